"""tools/release making a release, as a publisher runs it: signed with several keys, the rollout and critical
members it writes, and deltas from earlier releases, made, checked and refused. Real minisign keys, the real zstd
tool and the real tool throughout."""

import base64
import contextlib
import datetime
import io
import os
import shutil
import sys
import tarfile
import tempfile
import unittest
import unittest.mock

import harness
from harness import (ARCHIVE, DELTA, PLATFORM, TOOL, assets, apply_delta, binary, delta_release, dump, keys, load,
                     minisign_verify, read_delta, release, run, tree, unpacked, url)
from quorbel_release import delta
from quorbel_release import release as release_command


def setUpModule():
    harness.set_up()


def tearDownModule():
    harness.tear_down()


class Publishing(unittest.TestCase):
    def setUp(self):
        self.out = tempfile.mkdtemp(dir=harness.work, prefix="out-")
        os.rmdir(self.out)

    def assert_refused(self, done, error):
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertIn(error, done.stderr)
        self.assertFalse(os.path.exists(self.out) and os.listdir(self.out), "a refused release leaves no files")

    def test_a_release_signed_with_two_keys_lists_both_signatures(self):
        done = release(self.out, ["old", "new"], ("old", ["new"]), "--public-key", keys["old"]["public"],
                       "--public-key", keys["new"]["public"], folder="x")
        self.assertEqual(done.returncode, 0, done.stderr)
        entry = load(os.path.join(self.out, "latest.json"))["platforms"][PLATFORM]
        self.assertEqual(list(entry), ["signature", "signatures", "url", "unpackedSize", "size"])
        archive = os.path.join(self.out, ARCHIVE)
        files = {"old": archive + ".minisig", "new": f"{archive}.{keys['new']['id']}.minisig"}
        self.assertEqual(sorted(os.listdir(self.out)),
                         sorted(["latest.json", ARCHIVE] + [os.path.basename(f) for f in files.values()]))
        # The first key's signature where every client looks, the next in `signatures`; both are the files
        # beside the archive, and each verifies with its own key and names the release.
        for name, text in (("old", entry["signature"]), ("new", entry["signatures"][0])):
            with open(files[name], "rb") as f:
                self.assertEqual(base64.b64decode(text), f.read(), name)
            self.assertEqual(minisign_verify(keys[name]["public"], archive, files[name]), f"QuorBel 0.2.0 {PLATFORM}")
        self.assertEqual(len(entry["signatures"]), 1)

    def test_the_installation_helper_goes_beside_the_program(self):
        folder = tempfile.mkdtemp(dir=harness.work)
        program = os.path.join(folder, "quorbel")
        shutil.copyfile(binary(), program)
        alone = os.path.join(tempfile.mkdtemp(dir=harness.work), "quorbel")
        shutil.copyfile(program, alone)
        other = os.path.join(folder, "another-helper")
        for path, data in ((os.path.join(folder, "quorbel-install"), b"the helper beside"), (other, b"another")):
            with open(path, "wb") as f:
                f.write(data)
        cases = [
            # name, --binary, more arguments, the helper's bytes in the bundle (None: none), refusal
            ("the one beside --binary", program, [], b"the helper beside", None),
            ("the one --helper names", program, ["--helper", other], b"another", None),
            ("none beside --binary", alone, [], None, None),
            ("a --helper that is not there", program, ["--helper", other + ".missing"], None,
             f"no quorbel-install at {other}.missing"),
        ]
        for name, program_path, extra, helper, error in cases:
            with self.subTest(name):
                self.setUp()
                done = run("--version", "0.2.0", "--binary", program_path, "--secret-key", keys["old"]["secret"],
                           "--base-url", url("files/x/"), "--out", self.out, *extra)
                if error:
                    self.assert_refused(done, error)
                    continue
                self.assertEqual(done.returncode, 0, done.stderr)
                with tarfile.open(os.path.join(self.out, ARCHIVE)) as tar:
                    names = tar.getnames()
                    listed = tar.extractfile("QuorBel/.bundle-release").read().decode().splitlines()
                    self.assertEqual("QuorBel/quorbel-install" in names, helper is not None)
                    self.assertEqual("path quorbel-install" in listed, helper is not None)
                    if helper is not None:
                        member = tar.getmember("QuorBel/quorbel-install")
                        self.assertEqual(member.mode & 0o777, 0o755)
                        self.assertEqual(tar.extractfile(member).read(), helper)

    def test_signing_keys_must_include_one_the_binary_trusts(self):
        cases = [
            # name, signers, (pubkey, additionalPubkeys) of the binary, --public-key, refusal (None: made)
            ("only a key the binary does not trust", ["stranger"], ("old", []), [],
             "the release would strand its own next update"),
            ("the new key alone, which the binary trusts as an additional key", ["new"], ("old", ["new"]), [], None),
            ("a key it does not trust beside one it trusts", ["stranger", "old"], ("old", []), [], None),
            ("a public key that no signature verifies with", ["old"], ("old", []), ["new"],
             f"no signature of the release verifies with --public-key {keys['new']['public']}"),
            ("the same key twice", ["old", "old"], ("old", []), [], "is given twice"),
        ]
        for name, signers, trusts, public, error in cases:
            with self.subTest(name):
                self.setUp()
                extra = [a for key in public for a in ("--public-key", keys[key]["public"])]
                done = release(self.out, signers, trusts, *extra, folder="x")
                if error:
                    self.assert_refused(done, error)
                else:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    entry = load(os.path.join(self.out, "latest.json"))["platforms"][PLATFORM]
                    signed = [base64.b64decode(s).decode().splitlines()[1] for s in
                              [entry["signature"]] + entry.get("signatures", [])]
                    ids = [base64.b64decode(line)[2:10][::-1].hex().upper() for line in signed]
                    self.assertEqual(ids, [keys[k]["id"] for k in signers])

    def test_refuses_an_unreadable_additional_key(self):
        arguments = ["--version", "0.2.0", "--binary", binary(raw_additional=["bm90IGEga2V5"]), "--secret-key",
                     keys["old"]["secret"], "--base-url", url("files/x/"), "--out", self.out]
        self.assert_refused(run(*arguments), "the additionalPubkeys[0] compiled into")

    def test_an_output_folder_that_holds_a_release_is_written_over_only_with_replace(self):
        def copy_of(name, manifest=None):
            def fill(out):
                shutil.copytree(os.path.join(harness.docroot, name), out)
                if manifest:
                    path = os.path.join(out, "latest.json")
                    text = load(path)
                    manifest(text)
                    with open(path, "w") as f:
                        f.write(dump(text))
            return fill

        def halted(out):
            copy_of("delta")(out)
            done = run("rollout", os.path.join(out, "latest.json"), "--halt", "--secret-key", keys["old"]["secret"])
            assert done.returncode == 0, done.stderr

        def only(name):
            def fill(out):
                os.mkdir(out)
                with open(os.path.join(out, name), "w") as f:
                    f.write("{" if name == "latest.json" else "archive bytes")
            return fill

        def a_file(out):
            with open(out, "w") as f:
                f.write("not a folder")

        staged = {"start": "2020-01-01T00:00:00Z", "steps": [{"hours": 0, "percent": 30}]}
        cases = [
            # name, what --out holds before, more arguments, pieces of the refusal (None: made)
            ("an empty folder", os.mkdir, [], None),
            ("a folder of other files", only("notes.txt"), [], None),
            ("a halted release with a delta", halted, [],
             ["version 0.2.0", f"for {PLATFORM}", "its rollout halted", "deltas from 0.1.10", ARCHIVE, DELTA]),
            ("a release in a staged rollout", copy_of("good", lambda m: m.update(rollout=staged)), [],
             ["version 0.2.0", "a staged rollout from 2020-01-01T00:00:00Z, 30% now", "no deltas"]),
            ("a critical release", copy_of("good", lambda m: m.update(critical=True)), [],
             ["critical", "no staged rollout"]),
            ("an archive without its manifest", only(f"QuorBel-0.1.10-{PLATFORM}.tar.gz"), [],
             ["no latest.json", f"the files QuorBel-0.1.10-{PLATFORM}.tar.gz"]),
            ("a manifest that is not one", only("latest.json"), [], ["a latest.json that is not a readable manifest"]),
            ("a file, not a folder", a_file, [], ["is not a folder"]),
            ("a halted release with --replace", halted, ["--replace"], None),
        ]
        for name, fill, extra, pieces in cases:
            with self.subTest(name):
                self.setUp()
                fill(self.out)
                before = tree(self.out) if os.path.isdir(self.out) else None
                done = release(self.out, ["old"], ("old", []), *extra, folder="x")
                if pieces is not None:
                    self.assertEqual(done.returncode, 1, done.stdout)
                    self.assertTrue(done.stderr.startswith(f"release: --out {self.out} "), done.stderr)
                    for piece in pieces:
                        self.assertIn(piece, done.stderr)
                    if before is not None:
                        self.assertIn("or give --replace to write over this one", done.stderr)
                        self.assertEqual(tree(self.out), before, "a refused release leaves the folder as it was")
                    continue
                self.assertEqual(done.returncode, 0, done.stderr)
                manifest = load(os.path.join(self.out, "latest.json"))
                self.assertNotIn("rollout", manifest)
                self.assertNotIn("deltas", manifest["platforms"][PLATFORM])
                if "--replace" in extra:
                    self.assertIn(f"replaced what {self.out} held: version 0.2.0; for {PLATFORM}; its rollout halted",
                                  done.stdout)
                else:
                    self.assertNotIn("replaced", done.stdout)
                    self.assertEqual({k: v for k, v in before.items() if k}.items() - tree(self.out).items(), set())

    def test_critical_and_rollout_members(self):
        start = "2027-01-01T00:00:00Z"
        cases = [
            # name, arguments, the members written between pub_date and platforms, or a piece of the refusal
            ("an ordinary release", [], {}),
            ("critical", ["--critical"], {"critical": True}),
            ("a schedule", ["--rollout", "0:10,24:50,72:100", "--rollout-start", start],
             {"rollout": {"start": start, "steps": [{"hours": 0, "percent": 10}, {"hours": 24, "percent": 50},
                                                    {"hours": 72, "percent": 100}]}}),
            ("fractions, spaces and an offset", ["--rollout", "0.5:12.5, 48:100", "--rollout-start",
                                                 "2027-01-01T08:00:00+02:00"],
             {"rollout": {"start": "2027-01-01T08:00:00+02:00",
                          "steps": [{"hours": 0.5, "percent": 12.5}, {"hours": 48, "percent": 100}]}}),
            ("a step after no time", ["--rollout", "1:0"], {"rollout": {"start": "NOW", "steps": [{"hours": 1, "percent": 0}]}}),
            ("hours that do not increase", ["--rollout", "0:10,0:20"], "does not come after the step before it"),
            ("hours that go back", ["--rollout", "24:10,12:20"], "does not come after the step before it"),
            ("a share that shrinks", ["--rollout", "0:50,24:40"], "is below the step before it"),
            ("a share over 100", ["--rollout", "0:101"], "is not a number from 0 to 100"),
            ("negative hours", ["--rollout=-1:10"], "is not HOURS:PERCENT"),
            ("not a number", ["--rollout", "nan:10"], "is not HOURS:PERCENT"),
            ("infinity", ["--rollout", "0:inf"], "is not HOURS:PERCENT"),
            ("an exponent", ["--rollout", "1e3:10"], "is not HOURS:PERCENT"),
            ("no steps", ["--rollout", ""], "is not HOURS:PERCENT"),
            ("a trailing comma", ["--rollout", "0:10,"], "is not HOURS:PERCENT"),
            ("hours without a share", ["--rollout", "24"], "is not HOURS:PERCENT"),
            ("a start that is no date", ["--rollout", "0:10", "--rollout-start", "2024-02-30T10:00:00Z"],
             "is not an RFC 3339 date-time"),
            ("a start without a schedule", ["--rollout-start", start], "--rollout-start needs --rollout"),
            ("critical with a schedule", ["--critical", "--rollout", "0:10"], "--critical and --rollout together"),
        ]
        for name, extra, expected in cases:
            with self.subTest(name):
                self.setUp()
                before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
                done = release(self.out, ["old"], ("old", []), *extra, folder="x")
                if isinstance(expected, str):
                    self.assert_refused(done, expected)
                    continue
                self.assertEqual(done.returncode, 0, done.stderr)
                manifest = load(os.path.join(self.out, "latest.json"))
                if expected.get("rollout", {}).get("start") == "NOW":
                    written = datetime.datetime.fromisoformat(manifest["rollout"]["start"].replace("Z", "+00:00"))
                    self.assertLessEqual(abs((written - before).total_seconds()), 60)
                    expected["rollout"]["start"] = manifest["rollout"]["start"]
                self.assertEqual(list(manifest), ["version", "notes", "pub_date", *expected, "platforms", "sequence",
                                                  "expires", "manifestSignature"])
                self.assertEqual({k: manifest[k] for k in expected}, expected)


class Deltas(unittest.TestCase):
    def setUp(self):
        self.out = tempfile.mkdtemp(dir=harness.work, prefix="out-")
        os.rmdir(self.out)

    def test_a_delta_from_an_earlier_release_is_listed_signed_and_makes_the_new_bundle(self):
        folder = os.path.join(harness.docroot, "delta")
        entry = load(os.path.join(folder, "latest.json"))["platforms"][PLATFORM]
        listed = entry["deltas"]["0.1.10"]
        path = os.path.join(folder, DELTA)
        self.assertEqual(list(entry["deltas"]), ["0.1.10"])
        self.assertEqual(list(listed), ["url", "signature", "signatures", "size"])
        self.assertEqual(listed["url"], url(f"files/delta/{DELTA}"))
        self.assertEqual(listed["size"], os.path.getsize(path))
        # Signed with both keys, each signature the file beside the delta, the comment naming both releases.
        files = {"old": path + ".minisig", "new": f"{path}.{keys['new']['id']}.minisig"}
        for name, text in (("old", listed["signature"]), ("new", listed["signatures"][0])):
            with open(files[name], "rb") as f:
                self.assertEqual(base64.b64decode(text), f.read(), name)
            self.assertEqual(minisign_verify(keys[name]["public"], path, files[name]),
                             f"QuorBel 0.2.0 {PLATFORM} 0.1.10")
        archive_size = os.path.getsize(os.path.join(folder, ARCHIVE))
        self.assertIn(f"delta from 0.1.10: {DELTA}, {listed['size']} bytes, "
                      f"{100 * listed['size'] / archive_size:.1f} % of the full archive", delta_release["stdout"])

        listing, payload = read_delta(path)
        self.assertEqual({k: listing[k] for k in ("app", "from", "to", "platform", "mode")},
                         {"app": "QuorBel", "from": "0.1.10", "to": "0.2.0", "platform": PLATFORM, "mode": 0o755})
        entries = {e["path"]: e for e in listing["entries"]}
        cases = [
            # path, what the list holds for it
            ("assets/big.bin", {"type": "file", "op": "patch"}),
            ("assets/same.txt", {"type": "file", "op": "keep", "mode": 0o644}),
            ("assets/run.sh", {"type": "file", "op": "keep", "mode": 0o755}),  # the same bytes, now a program
            ("assets/new.txt", {"type": "file", "op": "add"}),
            ("assets/tiny.txt", {"type": "file", "op": "add"}),  # a patch of one byte is not smaller
            ("assets/empty", {"type": "file", "op": "add", "size": 0}),
            ("assets/folder", {"type": "file", "op": "add"}),  # a folder before
            ("assets/kind", {"type": "dir", "mode": 0o755}),  # a file before
            ("assets/link", {"type": "link", "target": "big.bin"}),
            ("quorbel", {"type": "file", "op": "patch", "mode": 0o755}),
            (".bundle-identifier", {"type": "file", "op": "keep"}),
        ]
        for name, expected in cases:
            with self.subTest(name):
                self.assertEqual({k: entries[name].get(k) for k in expected}, expected)
        self.assertEqual(sorted(listing["removed"]), ["assets/folder/inner.txt", "assets/gone.txt"])
        self.assertLess(entries["assets/big.bin"]["length"], 3000)
        self.assertLess(len(payload), os.path.getsize(os.path.join(folder, ARCHIVE)) / 4)
        for entry in listing["entries"]:
            parent = entry["path"].rpartition("/")[0]
            self.assertTrue(not parent or entries[parent]["type"] == "dir" and
                            listing["entries"].index(entries[parent]) < listing["entries"].index(entry), entry)

        # Applied to the earlier bundle, by this test's own reading and by the tool's check, it makes what the
        # full archive unpacks to, byte for byte, with every mode and link.
        scratch = tempfile.mkdtemp(dir=harness.work)
        earlier = unpacked(os.path.join(harness.docroot, "earlier", f"QuorBel-0.1.10-{PLATFORM}.tar.gz"),
                           os.path.join(scratch, "earlier"))
        new = unpacked(os.path.join(folder, ARCHIVE), os.path.join(scratch, "new"))
        self.assertEqual(tree(apply_delta(path, earlier, os.path.join(scratch, "applied"))), tree(new))
        old_files, new_files, check = (os.path.join(scratch, n) for n in ("old-files", "new-files", "check"))
        for made in (old_files, new_files, check):
            os.mkdir(made)
        earlier_archive = os.path.join(harness.docroot, "earlier", f"QuorBel-0.1.10-{PLATFORM}.tar.gz")
        old_bundle = delta.read_bundle_archive(earlier_archive, old_files)
        new_bundle = delta.read_bundle_archive(os.path.join(folder, ARCHIVE), new_files)
        header = {"app": "QuorBel", "from": "0.1.10", "to": "0.2.0", "platform": PLATFORM}
        delta.check_delta(path, header, old_bundle, new_bundle, check)

    def test_a_delta_that_fails_the_check_is_not_published(self):
        make = release_command.make_delta

        def damaged(path, *arguments):
            make(path, *arguments)
            with open(path, "r+b") as f:
                f.seek(-10, os.SEEK_END)
                byte = f.read(1)
                f.seek(-10, os.SEEK_END)
                f.write(bytes([byte[0] ^ 0xFF]))

        arguments = ["--version", "0.2.0", "--binary", binary(), "--secret-key", keys["old"]["secret"],
                     "--base-url", url("files/x/"), "--out", self.out, "--include", assets("0.2.0-damaged"),
                     "--delta-from", os.path.join(harness.docroot, "earlier")]
        error = io.StringIO()
        with contextlib.redirect_stderr(error), contextlib.redirect_stdout(io.StringIO()), \
                unittest.mock.patch.object(sys, "argv", [TOOL, *arguments]), \
                unittest.mock.patch.object(release_command, "make_delta", damaged):
            with self.assertRaises(SystemExit) as exited:
                release_command.release_main()
        self.assertEqual(exited.exception.code, 1)
        self.assertIn("the delta from 0.1.10 fails its check and is not published", error.getvalue())
        self.assertEqual(os.listdir(self.out), [], "a refused release leaves no files")

    def test_refuses_a_delta_from_what_is_not_an_earlier_signed_release(self):
        earlier = os.path.join(harness.docroot, "earlier")
        earlier_archive = f"QuorBel-0.1.10-{PLATFORM}.tar.gz"

        def copy_of_earlier(change):
            folder = tempfile.mkdtemp(dir=harness.work)
            shutil.copytree(earlier, folder, dirs_exist_ok=True)
            change(folder)
            return folder

        def tampered(folder):
            """The earlier bundle with one byte of its program changed, packed again under the same name."""
            bundle = unpacked(os.path.join(folder, earlier_archive), os.path.join(folder, "unpacked"))
            with open(os.path.join(bundle, "quorbel"), "r+b") as f:
                f.write(b"\x7fELG")
            with tarfile.open(os.path.join(folder, earlier_archive), "w:gz") as tar:
                tar.add(bundle, arcname="QuorBel")
            shutil.rmtree(os.path.dirname(bundle))

        def signed_by_stranger(folder):
            made = release(folder, ["stranger"], ("stranger", ()), "--replace", version="0.1.10", folder="x")
            assert made.returncode == 0, made.stderr

        def manifest(change):
            def mutate(folder):
                path = os.path.join(folder, "latest.json")
                text = load(path)
                change(text)
                with open(path, "w") as f:
                    f.write(dump(text))
            return mutate

        cases = [
            # name, --delta-from folders, a piece of the refusal
            ("an earlier bundle tampered with", [copy_of_earlier(tampered)], "its archive does not verify as "
             f"'QuorBel 0.1.10 {PLATFORM}' with any key that"),
            ("an earlier release signed by a key the build does not trust", [copy_of_earlier(signed_by_stranger)],
             "its archive does not verify as"),
            ("an earlier manifest relabelled", [copy_of_earlier(manifest(lambda m: m.update(version="0.1.11")))],
             "its archive does not verify as 'QuorBel 0.1.11"),
            ("a folder without a release", [tempfile.mkdtemp(dir=harness.work)],
             "give the output folder of an earlier run"),
            ("no entry for the platform", [copy_of_earlier(manifest(lambda m: m.update(
                platforms={"windows-x86_64": m["platforms"][PLATFORM]})))], f"no entry with `url` and `signature` "
             f"for the platform {PLATFORM}"),
            ("an archive that is not there", [copy_of_earlier(lambda f: os.remove(os.path.join(f, earlier_archive)))],
             f"'{earlier_archive}', is not in the folder"),
            ("an archive name that leaves the folder", [copy_of_earlier(manifest(lambda m: m["platforms"][PLATFORM]
                                                                                 .update(url=url("files/..%2F..%2Fx"))))],
             "is not in the folder"),
            ("the same release", [os.path.join(harness.docroot, "good")],
             "holds 0.2.0, which is not earlier than 0.2.0"),
            ("a later release", [copy_of_earlier(manifest(lambda m: m.update(version="0.10.0")))],
             "holds 0.10.0, which is not earlier than 0.2.0"),
            ("the same earlier release twice", [earlier, copy_of_earlier(lambda f: None)],
             "a delta from 0.1.10 is asked for twice"),
        ]
        for name, folders, error in cases:
            with self.subTest(name):
                self.setUp()
                extra = [a for folder in folders for a in ("--delta-from", folder)]
                done = release(self.out, ["old"], ("old", ()), "--include", assets(f"0.2.0-{name}"), *extra,
                               folder="x")
                self.assertNotEqual(done.returncode, 0, done.stdout)
                self.assertIn(error, done.stderr)
                self.assertFalse(os.path.exists(self.out) and os.listdir(self.out), "a refused release leaves no files")


if __name__ == "__main__":
    unittest.main()
