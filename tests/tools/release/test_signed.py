"""The manifest's own signature as the release writes it: the member last and once, each key's signature over the
bytes with the array written as [] (checked with the minisign tool), the sequence and the expiry; and the reading
of the member in a manifest's bytes that verify and the editors share."""

import base64
import datetime
import json
import os
import shutil
import tempfile
import unittest

import harness
from harness import keys, load, minisign_verify, release, signed_bytes

from quorbel_release.signed import blanked, find_signature_member

MEMBER = "manifestSignature"


def setUpModule():
    harness.set_up()


def tearDownModule():
    harness.tear_down()


class ReleaseSignsTheManifest(unittest.TestCase):
    def check_signed(self, path, signers):
        """The manifest at `path` carries one signature by each of `signers`, last, each verifying with the
        minisign tool over the bytes with [] put back and naming the manifest's sequence. Returns the manifest."""
        with open(path, "rb") as f:
            data = f.read()
        manifest = json.loads(data)
        self.assertEqual(list(manifest)[-1], MEMBER)
        self.assertEqual(data.count(b'"' + MEMBER.encode() + b'"'), 1)
        self.assertEqual(len(manifest[MEMBER]), len(signers))
        folder = tempfile.mkdtemp(dir=harness.work)
        with open(os.path.join(folder, "signed.json"), "wb") as f:
            f.write(signed_bytes(data))
        for index, (signer, text) in enumerate(zip(signers, manifest[MEMBER])):
            signature = os.path.join(folder, f"{index}.minisig")
            with open(signature, "wb") as f:
                f.write(base64.b64decode(text))
            self.assertEqual(minisign_verify(keys[signer]["public"], os.path.join(folder, "signed.json"), signature),
                             f"QuorBel manifest {manifest['sequence']}", signer)
            # The same signature does not cover the bytes as served, nor another key's.
            self.assertIsNone(minisign_verify(keys[signer]["public"], path, signature))
            self.assertIsNone(minisign_verify(keys["stranger"]["public"], os.path.join(folder, "signed.json"),
                                              signature))
        return manifest

    def test_every_key_signs_the_manifest_with_a_sequence_and_an_expiry(self):
        before = datetime.datetime.now(datetime.timezone.utc)
        out = os.path.join(harness.work, "signed-two")
        done = release(out, ["old", "new"], ("old", ["new"]), folder="x")
        self.assertEqual(done.returncode, 0, done.stderr)
        manifest = self.check_signed(os.path.join(out, "latest.json"), ["old", "new"])
        self.assertEqual(list(manifest)[-3:], ["sequence", "expires", MEMBER])
        self.assertIsInstance(manifest["sequence"], int)
        # A fresh folder still raises it: the sequence is at least the time of signing.
        self.assertGreaterEqual(manifest["sequence"], int(before.timestamp()) - 1)
        self.assertRegex(manifest["expires"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        expected = before + datetime.timedelta(days=30)
        self.assertLessEqual(abs((harness.utc(manifest["expires"]) - expected).total_seconds()), 120)
        self.assertIn(f"(sequence {manifest['sequence']}, expires {manifest['expires']})", done.stdout)

    def test_expires_option(self):
        cases = [
            # name, --expires, what is written (None: refused, with the piece of the refusal)
            ("a past date", "2020-01-01T00:00:00Z", "2020-01-01T00:00:00Z"),
            ("an offset, written in UTC", "2027-01-19T01:30:00+02:00", "2027-01-18T23:30:00Z"),
            ("fractions of a second dropped", "2027-01-19T00:00:00.75Z", "2027-01-19T00:00:00Z"),
            ("no date", "next month", None),
            ("no time zone", "2027-01-19T00:00:00", None),
        ]
        for index, (name, given, written) in enumerate(cases):
            with self.subTest(name):
                out = os.path.join(harness.work, f"expires-{index}")
                done = release(out, ["old"], ("old", ()), "--expires", given, folder="x")
                if written is None:
                    self.assertEqual(done.returncode, 1, done.stdout)
                    self.assertIn(f"--expires {given} is not an RFC 3339 date-time", done.stderr)
                    self.assertFalse(os.path.exists(os.path.join(out, "latest.json")))
                    continue
                self.assertEqual(done.returncode, 0, done.stderr)
                manifest = self.check_signed(os.path.join(out, "latest.json"), ["old"])
                self.assertEqual(manifest["expires"], written)

    def test_the_sequence_rises_above_the_replaced_and_the_earlier_releases(self):
        """A release folder or an earlier release whose manifest carries a sequence ahead of the clock (a clock
        set back, or many edits in a second): the new one is above it all the same."""
        ahead = int(datetime.datetime.now(datetime.timezone.utc).timestamp()) + 10**6

        def with_sequence(source, sequence):
            folder = tempfile.mkdtemp(dir=harness.work)
            os.rmdir(folder)
            shutil.copytree(os.path.join(harness.docroot, source), folder)
            path = os.path.join(folder, "latest.json")
            manifest = load(path)
            manifest["sequence"] = sequence
            with open(path, "w") as f:
                json.dump(manifest, f)
            return folder

        cases = [
            ("the release replaced", lambda out: (with_sequence("good", ahead), ["--replace"]), ahead + 1),
            ("an earlier release a delta is made from",
             lambda out: (out, ["--delta-from", with_sequence("earlier", ahead + 5)]), ahead + 6),
        ]
        for name, prepare, expected in cases:
            with self.subTest(name):
                out = os.path.join(harness.work, f"sequence-{expected}")
                out, extra = prepare(out)
                done = release(out, ["old"], ("old", ()), *extra, folder="x")
                self.assertEqual(done.returncode, 0, done.stderr)
                manifest = self.check_signed(os.path.join(out, "latest.json"), ["old"])
                self.assertEqual(manifest["sequence"], expected)


class FindsTheMember(unittest.TestCase):
    """The member is found by reading the bytes: strings and nesting followed, a name written with escapes is the
    same name, and a member anywhere but last, or twice, is refused."""

    def test_reading(self):
        signatures = '["c2ln", "a]b\\"[{"]'
        cases = [
            # name, manifest text, the bytes signed (None: no member; a str starting "!": a piece of the refusal)
            ("last", '{"version": "0.2.0", "manifestSignature": ' + signatures + "}\n",
             '{"version": "0.2.0", "manifestSignature": []}\n'),
            ("empty and spaced", '{ "a" : 1 ,\n "manifestSignature" : [ ] }',
             '{ "a" : 1 ,\n "manifestSignature" : [] }'),
            ("after nested arrays, objects and strings",
             '{"p": {"q": [1, {"r": "]}"}], "manifestSignature": [1]}, "n": "\\"manifestSignature\\": [",'
             ' "manifestSignature": ["x"]}',
             '{"p": {"q": [1, {"r": "]}"}], "manifestSignature": [1]}, "n": "\\"manifestSignature\\": [",'
             ' "manifestSignature": []}'),
            ("its name written with escapes", '{"a": true, "manifest\\u0053ignature": ["x"]}',
             '{"a": true, "manifest\\u0053ignature": []}'),
            ("absent", '{"version": "0.2.0", "platforms": {"manifestSignature": []}}', None),
            ("only in a string", '{"notes": "\\"manifestSignature\\": [\\"x\\"]"}', None),
            ("not last", '{"manifestSignature": ["x"], "version": "0.2.0"}', "!is not the last one"),
            ("twice", '{"manifestSignature": [], "version": "0.2.0", "manifestSignature": ["x"]}',
             "!is not the last one"),
            ("twice in a row", '{"manifestSignature": [], "manifestSignature": ["x"]}', "!appears twice"),
            ("twice, once with escapes", '{"manifest\\u0053ignature": [], "manifestSignature": ["x"]}',
             "!appears twice"),
            ("not an array", '{"manifestSignature": "x"}', "!is not an array"),
            ("an array never closed", '{"manifestSignature": ["x"', "!is not closed"),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                data = text.encode()
                if isinstance(expected, str) and expected.startswith("!"):
                    with self.assertRaises(ValueError) as caught:
                        find_signature_member(data)
                    self.assertIn(expected[1:], str(caught.exception))
                    continue
                member = find_signature_member(data)
                if expected is None:
                    self.assertIsNone(member)
                else:
                    self.assertEqual(blanked(data, member).decode(), expected)


if __name__ == "__main__":
    unittest.main()
