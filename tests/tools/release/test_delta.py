"""The deltas of tools/release (quorbel_release.delta): the check that applies a delta before it is listed refuses
every fault it could have, and a delta file is read, before anything of it is used, to the rules a client holds it
to."""

import json
import os
import struct
import tempfile
import unittest

import harness
from harness import ARCHIVE, DELTA, PLATFORM, read_delta, write_delta
from quorbel_release import delta


def setUpModule():
    harness.set_up()


def tearDownModule():
    harness.tear_down()


class Deltas(unittest.TestCase):
    def test_the_check_refuses_a_delta_that_does_not_make_the_new_bundle(self):
        """The tool's check before a delta is listed: each fault in a delta file that the tool could write makes
        it refuse."""
        scratch = tempfile.mkdtemp(dir=harness.work)
        old_files, new_files = os.path.join(scratch, "old"), os.path.join(scratch, "new")
        os.mkdir(old_files)
        os.mkdir(new_files)
        old = delta.read_bundle_archive(os.path.join(harness.docroot, "earlier", f"QuorBel-0.1.10-{PLATFORM}.tar.gz"),
                                       old_files)
        new = delta.read_bundle_archive(os.path.join(harness.docroot, "delta", ARCHIVE), new_files)
        header = {"app": "QuorBel", "from": "0.1.10", "to": "0.2.0", "platform": PLATFORM}
        good, payload = read_delta(os.path.join(harness.docroot, "delta", DELTA))

        def entry(listing, path):
            return next(e for e in listing["entries"] if e["path"] == path)

        def flip_frame_byte(listing, payload):
            at = entry(listing, "assets/big.bin")
            middle = at["offset"] + at["length"] // 2
            return listing, payload[:middle] + bytes([payload[middle] ^ 1]) + payload[middle + 1:]

        def edit(change):
            def mutate(listing, payload):
                change(listing)
                return listing, payload
            return mutate

        cases = [
            # name, change to the good delta, a piece of the refusal
            ("a mode that differs", edit(lambda l: entry(l, "assets/run.sh").update(mode=0o644)),
             "'assets/run.sh' other than the new bundle"),
            ("the bundle folder's mode", edit(lambda l: l.update(mode=0o700)), "the bundle folder another mode"),
            ("a link's target", edit(lambda l: entry(l, "assets/link").update(target="same.txt")),
             "'assets/link' other than"),
            ("a path left out", edit(lambda l: l["entries"].remove(entry(l, "assets/new.txt"))),
             "missing: assets/new.txt"),
            ("a path besides", edit(lambda l: l["entries"].append({"path": "extra", "type": "dir", "mode": 0o755})),
             "extra: extra"),
            ("a removed path not listed", edit(lambda l: l["removed"].pop()), "`removed`"),
            ("a patch whose bytes are damaged", flip_frame_byte, "'assets/big.bin'"),
            ("a result hash that is not the file's",
             edit(lambda l: entry(l, "assets/new.txt").update(sha256="0" * 64)), "'assets/new.txt' comes out other"),
            ("a kept file that changed", edit(lambda l: entry(l, "assets/big.bin").update(
                op="keep", sourceSize=entry(l, "assets/big.bin")["size"],
                sourceSha256=entry(l, "assets/big.bin")["sha256"])), "'assets/big.bin' is not in the earlier bundle"),
            ("a patch from another source", edit(lambda l: entry(l, "quorbel").update(sourceSha256="1" * 64)),
             "'quorbel' is not in the earlier bundle"),
            ("a folder after what it holds", edit(lambda l: l["entries"].sort(key=lambda e: e["type"] == "dir")),
             "before, or without, the folder"),
            ("a path that leaves the bundle", edit(lambda l: entry(l, "assets/new.txt").update(path="../new.txt")),
             "leaves the bundle"),
            ("set-id bits", edit(lambda l: entry(l, "quorbel").update(mode=0o4755)), "more than permission bits"),
            ("a frame past the payload", edit(lambda l: entry(l, "assets/new.txt").update(offset=len(payload))),
             "outside the payload"),
            ("another earlier release", edit(lambda l: l.update({"from": "0.1.9"})), "`from` is '0.1.9'"),
        ]
        for name, mutate, error in cases:
            with self.subTest(name):
                listing, changed = mutate(json.loads(json.dumps(good)), payload)
                case = tempfile.mkdtemp(dir=scratch)
                write_delta(os.path.join(case, "delta"), listing, changed)
                with self.assertRaises(delta.DeltaProblem) as raised:
                    delta.check_delta(os.path.join(case, "delta"), header, old, new, case)
                self.assertIn(error, str(raised.exception))


class ReadingADelta(unittest.TestCase):
    """read_delta_file, on the bytes of a small delta: what a client would refuse is refused before any of it is
    applied, and what it takes is read back as written."""

    SHA = "ab" * 32

    def good(self):
        return {"app": "QuorBel", "from": "0.1.10", "to": "0.2.0", "platform": PLATFORM, "mode": 0o755, "entries": [
            {"path": "assets", "type": "dir", "mode": 0o755},
            {"path": "assets/link", "type": "link", "target": "../quorbel"},
            {"path": "quorbel", "type": "file", "mode": 0o755, "size": 9, "sha256": self.SHA, "op": "patch",
             "sourceSize": 8, "sourceSha256": "cd" * 32, "offset": 0, "length": 4},
            {"path": "assets/same", "type": "file", "mode": 0o644, "size": 1, "sha256": self.SHA, "op": "keep",
             "sourceSize": 1, "sourceSha256": self.SHA},
            {"path": "assets/new", "type": "file", "mode": 0o600, "size": 2, "sha256": self.SHA, "op": "add",
             "offset": 4, "length": 2},
        ], "removed": ["gone", "assets/gone"]}

    @staticmethod
    def encoded(listing, payload=b"framesxy"):
        text = listing if isinstance(listing, bytes) else json.dumps(listing).encode()
        return b"quorbel-delta 1\n" + struct.pack("<Q", len(text)) + text + payload

    def test_reads_back_what_a_client_takes(self):
        listing, payload = delta.read_delta_file(memoryview(self.encoded(self.good())))
        self.assertEqual(listing, self.good())
        self.assertEqual(bytes(payload), b"framesxy")

    def test_refuses_what_a_client_refuses(self):
        def entry(at, **change):
            """The entry at the path `at` changed; a member given None is taken out."""
            def mutate(listing):
                target = next(e for e in listing["entries"] if e["path"] == at)
                target.update(change)
                for name in [name for name, value in change.items() if value is None]:
                    del target[name]
            return mutate

        def add(item):
            return lambda listing: listing["entries"].append(item)

        def text(data):
            return lambda listing: data

        cases = [
            # name, change to the good list (or the list's bytes it returns), a piece of the refusal
            ("another magic line", None, "does not begin with the delta file's magic line"),
            ("a list longer than the file", "long", "its list is longer than the file"),
            ("a list that is no JSON", text(b"{"), "its list is not JSON"),
            ("a list that is no UTF-8", text(b'{"app": "\xff"}'), "its list is not JSON"),
            ("a member twice", text(b'{"app": "a", "app": "b"}'), "appears twice"),
            ("NaN", text(b'{"app": NaN}'), "NaN is not a JSON value"),
            ("no `to`", lambda l: l.pop("to"), "its list's `to` is missing or of the wrong kind"),
            ("a platform that is no string", lambda l: l.update(platform=1), "`platform` is missing"),
            ("no entries", lambda l: l.pop("entries"), "`entries` is missing"),
            ("no `removed`", lambda l: l.pop("removed"), "`removed` is missing"),
            ("an entry that is no object", add([]), "holds an entry that is not an object"),
            ("a bundle mode beyond permission bits", lambda l: l.update(mode=0o1755), "more than permission bits"),
            ("a negative mode", entry("assets", mode=-1), "`mode` is missing or of the wrong kind"),
            ("a mode that is a boolean", entry("assets", mode=True), "`mode` is missing or of the wrong kind"),
            ("set-id bits on a file", entry("quorbel", mode=0o4755), "more than permission bits"),
            ("an absolute path", entry("assets/new", path="/etc/new"), "which leaves the bundle"),
            ("a path up and out", entry("assets/new", path="assets/../../new"), "which leaves the bundle"),
            ("a path with an empty part", entry("assets/new", path="assets//new"), "which leaves the bundle"),
            ("a path of a dot", entry("assets/new", path="./new"), "which leaves the bundle"),
            ("a path with a NUL", entry("assets/new", path="assets/n\0w"), "which leaves the bundle"),
            ("an empty path", entry("assets/new", path=""), "which leaves the bundle"),
            ("a path too long", entry("assets/new", path="a" * 4097), "which leaves the bundle"),
            ("a path that is no string", entry("assets/new", path=7), "which leaves the bundle"),
            ("a path before its folder", lambda l: l["entries"].reverse(), "before, or without, the folder"),
            ("a path inside a file", entry("assets/new", path="quorbel/new"), "before, or without, the folder"),
            ("a path twice", add({"path": "assets", "type": "dir", "mode": 0o755}), "holds 'assets' twice"),
            ("a type of its own", add({"path": "fifo", "type": "fifo"}), "is of the type 'fifo'"),
            ("a link without a target", entry("assets/link", target=""), "has no target"),
            ("a link target with a NUL", entry("assets/link", target="a\0b"), "has no target"),
            ("an op of its own", entry("assets/new", op="move"), "has the op 'move'"),
            ("a hash that is no SHA-256", entry("assets/new", sha256="ab" * 31), "is not a SHA-256"),
            ("a source hash that is no SHA-256", entry("quorbel", sourceSha256="xyz"), "is not a SHA-256"),
            ("a patch without its source's size", entry("quorbel", sourceSize=None), "`sourceSize` is missing"),
            ("a kept file with other bytes", entry("assets/same", sha256="ef" * 32), "keeps 'assets/same' but gives"),
            ("an added file without its frame", entry("assets/new", offset=None), "`offset` is missing"),
            ("a frame that starts past the payload", entry("assets/new", offset=9, length=0), "outside the payload"),
            ("a frame that ends past the payload", entry("assets/new", offset=4, length=5), "outside the payload"),
            ("a size that is negative", entry("assets/new", size=-2), "`size` is missing or of the wrong kind"),
            ("a removed path that leaves the bundle", lambda l: l["removed"].append("../x"), "which leaves the bundle"),
        ]
        for name, change, error in cases:
            with self.subTest(name):
                if change is None:
                    data = b"quorbel-delta 2\n" + self.encoded(self.good())[16:]
                elif change == "long":
                    data = self.encoded(self.good())[:-20]
                else:
                    listing = self.good()
                    made = change(listing)
                    data = self.encoded(made if isinstance(made, bytes) else listing)
                with self.assertRaises(delta.DeltaProblem) as raised:
                    delta.read_delta_file(memoryview(data))
                self.assertIn(error, str(raised.exception))

    def test_takes_a_frame_that_ends_with_the_payload_and_an_empty_one_at_its_end(self):
        for offset, length in ((2, 6), (8, 0)):
            with self.subTest(offset=offset, length=length):
                listing = self.good()
                listing["entries"][4].update(offset=offset, length=length)
                self.assertEqual(delta.read_delta_file(memoryview(self.encoded(listing)))[0], listing)


if __name__ == "__main__":
    unittest.main()
