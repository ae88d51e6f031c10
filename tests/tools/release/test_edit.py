"""`tools/release critical`, `refresh` and `withdraw`, and the rollout editor on a signed manifest: each edit is
signed again by the keys given with a raised sequence, changes only what it says, and a signed manifest is never
left unsigned."""

import base64
import datetime
import json
import os
import shutil
import tempfile
import unittest

import harness
from harness import PLATFORM, binary, keys, load, minisign_verify, ports, publish_copy, run, signed_bytes, url

MEMBER = "manifestSignature"
SIGNING = ("sequence", "expires", MEMBER)


def setUpModule():
    harness.set_up()


def tearDownModule():
    harness.tear_down()


def secret(*names):
    arguments = []
    for name in names:
        arguments += ["--secret-key", keys[name]["secret"]]
    return arguments


def signers_of(path):
    """The keys (of the tests' keys) whose signature of the manifest at `path` verifies over the bytes with []
    put back and names its sequence; the member must be last and once."""
    with open(path, "rb") as f:
        data = f.read()
    manifest = json.loads(data)
    assert list(manifest)[-1] == MEMBER and data.count(b'"manifestSignature"') == 1, data
    folder = tempfile.mkdtemp(dir=harness.work)
    signed = os.path.join(folder, "signed.json")
    with open(signed, "wb") as f:
        f.write(signed_bytes(data))
    found = []
    for index, text in enumerate(manifest[MEMBER]):
        signature = os.path.join(folder, f"{index}.minisig")
        with open(signature, "wb") as f:
            f.write(base64.b64decode(text))
        for name in keys:
            if minisign_verify(keys[name]["public"], signed, signature) == f"QuorBel manifest {manifest['sequence']}":
                found.append(name)
    return found


def copy_of_good():
    path = os.path.join(tempfile.mkdtemp(dir=harness.work), "latest.json")
    shutil.copyfile(os.path.join(harness.docroot, "good", "latest.json"), path)
    return path


def without_signing(manifest):
    return {k: v for k, v in manifest.items() if k not in SIGNING}


class SignedEdits(unittest.TestCase):
    def test_each_edit_is_signed_again_and_raises_the_sequence(self):
        """One manifest through every edit in turn, as a publisher's day goes: each is signed by the keys given,
        its sequence above the one before (several edits fall in one second), and only its own member changes."""
        path = copy_of_good()
        earlier = load(os.path.join(harness.docroot, "earlier", "latest.json"))
        steps = [
            # name, command, arguments, keys, the change to the manifest's other members
            ("a share", "rollout", ["--percent", "20"], ["old", "new"],
             lambda m, a: m.update(rollout={"start": a["rollout"]["start"], "steps": [{"hours": 0, "percent": 20}]})),
            ("a halt", "rollout", ["--halt"], ["old"], lambda m, a: m["rollout"].update(halted=True)),
            ("critical", "critical", ["on"], ["new"], lambda m, a: m.update(critical=True)),
            ("a resume", "rollout", ["--resume"], ["old", "new"], lambda m, a: m["rollout"].update(halted=False)),
            ("not critical", "critical", ["off"], ["old"], lambda m, a: m.pop("critical")),
            ("a refresh", "refresh", [], ["new", "old"], lambda m, a: None),
            ("a withdrawal", "withdraw", ["--version", "0.2.0", "--to-release",
                                          os.path.join(harness.docroot, "earlier"), "--reason", "it loses settings"],
             ["old"], lambda m, a: m.update(withdrawn=[{
                 "version": "0.2.0", "to": "0.1.10", "reason": "it loses settings",
                 "platforms": {PLATFORM: {k: v for k, v in earlier["platforms"][PLATFORM].items()
                                          if k != "deltas"}}}])),
        ]
        before = load(path)
        for name, command, arguments, signers, change in steps:
            with self.subTest(name):
                done = run(command, path, *arguments, *secret(*signers))
                self.assertEqual(done.returncode, 0, done.stderr)
                after = load(path)
                self.assertEqual(signers_of(path), signers)
                self.assertGreater(after["sequence"], before["sequence"])
                self.assertIn(f"sequence {after['sequence']}", done.stdout)
                expected = without_signing(before)
                change(expected, after)
                self.assertEqual(without_signing(after), expected)
                self.assertEqual(list(after)[-3:], list(SIGNING))
                before = after

    def test_a_signed_manifest_is_not_edited_without_a_key(self):
        cases = [
            # name, arguments, a piece of the refusal
            ("a share", ["rollout", "--percent", "20"], "is signed; give the --secret-key(s) to sign it again"),
            ("a halt", ["rollout", "--halt"], "is signed; give the --secret-key(s)"),
            ("critical", ["critical", "on"], "is signed; give the --secret-key(s)"),
            ("a refresh", ["refresh"], "refresh needs --secret-key"),
            ("a withdrawal", ["withdraw", "--version", "0.2.0", "--to-release",
                              os.path.join(harness.docroot, "earlier"), "--reason", "r"], "withdraw needs --secret-key"),
            ("an expiry on its own", ["rollout", "--halt", "--expires", "2030-01-01T00:00:00Z"],
             "is signed; give the --secret-key(s)"),
        ]
        for name, arguments, error in cases:
            with self.subTest(name):
                path = copy_of_good()
                with open(path, "rb") as f:
                    text = f.read()
                command, *rest = arguments
                done = run(command, path, *rest)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(error, done.stderr)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), text)
                self.assertEqual(os.listdir(os.path.dirname(path)), ["latest.json"])

    def test_the_present_signature_is_checked_when_asked(self):
        """With --public-key, a copy changed since it was signed is not signed anew: a halt lifted by whoever
        served the copy would otherwise come back signed."""
        def lifted(text):
            return text.replace('"version": "0.2.0"', '"version": "0.2.1"')

        cases = [
            # name, change to the signed text, public keys, a piece of the refusal (None: edited)
            ("as signed", lambda t: t, ["old"], None),
            ("as signed, the other key", lambda t: t, ["new"], None),
            ("a byte changed", lifted, ["old", "new"], "does not verify with"),
            ("signed by a key not given", lambda t: t, ["stranger"], "no signature is by a given key"),
            ("unsigned", lambda t: json.dumps(without_signing(json.loads(t))), ["old"], "is not signed"),
        ]
        for name, change, public, error in cases:
            with self.subTest(name):
                path = copy_of_good()
                with open(path) as f:
                    text = change(f.read())
                with open(path, "w") as f:
                    f.write(text)
                arguments = [a for key in public for a in ("--public-key", keys[key]["public"])]
                done = run("critical", path, "on", *secret("old"), *arguments)
                if error is None:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(signers_of(path), ["old"])
                    continue
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(error, done.stderr)
                with open(path) as f:
                    self.assertEqual(f.read(), text)

    def test_refresh_and_its_expiry(self):
        now = datetime.datetime.now(datetime.timezone.utc)
        cases = [
            # name, more arguments, the expiry written ("+N": N days from now)
            ("the default", [], "+30"),
            ("a date", ["--expires", "2031-02-03T04:05:06Z"], "2031-02-03T04:05:06Z"),
            ("a past date", ["--expires", "2001-01-01T00:00:00Z"], "2001-01-01T00:00:00Z"),
        ]
        for name, extra, expires in cases:
            with self.subTest(name):
                path = copy_of_good()
                before = load(path)
                done = run("refresh", path, *secret("old"), *extra)
                self.assertEqual(done.returncode, 0, done.stderr)
                after = load(path)
                self.assertEqual(without_signing(after), without_signing(before))
                self.assertEqual(signers_of(path), ["old"])
                if expires.startswith("+"):
                    expected = now + datetime.timedelta(days=int(expires[1:]))
                    self.assertLessEqual(abs((harness.utc(after["expires"]) - expected).total_seconds()), 120)
                else:
                    self.assertEqual(after["expires"], expires)
        done = run("refresh", copy_of_good(), *secret("old"), "--expires", "soon")
        self.assertEqual(done.returncode, 1)
        self.assertIn("--expires soon is not an RFC 3339 date-time", done.stderr)

    def test_an_unsigned_manifest_is_signed_by_its_first_signed_edit(self):
        path = copy_of_good()
        unsigned = without_signing(load(path))
        with open(path, "w") as f:
            json.dump(unsigned, f)
        done = run("critical", path, "on", *secret("new"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(signers_of(path), ["new"])
        self.assertIs(load(path)["critical"], True)


class Withdraw(unittest.TestCase):
    earlier = property(lambda self: os.path.join(harness.docroot, "earlier"))

    def withdraw(self, path, *extra, signers=("old",), version="0.2.0", to=None):
        return run("withdraw", path, "--version", version, "--to-release", to or self.earlier, "--reason",
                   "it loses settings", *secret(*signers), *extra)

    def test_the_member_and_its_expiry(self):
        now = datetime.datetime.now(datetime.timezone.utc)
        path = copy_of_good()
        done = self.withdraw(path)
        self.assertEqual(done.returncode, 0, done.stderr)
        manifest = load(path)
        entry = load(os.path.join(self.earlier, "latest.json"))["platforms"][PLATFORM]
        self.assertEqual(manifest["withdrawn"], [{
            "version": "0.2.0", "to": "0.1.10", "reason": "it loses settings",
            "platforms": {PLATFORM: {k: entry[k] for k in ("url", "signature", "size", "unpackedSize")}}}])
        # Within 7 days: a withdrawal that a mirror replays sends nobody back for long.
        self.assertLessEqual(abs((harness.utc(manifest["expires"]) - now - datetime.timedelta(days=7)).total_seconds()), 120)
        self.assertIn("own release 0.2.0 is withdrawn", done.stdout)
        self.assertIn("only with a signature by their primary key", done.stderr)
        self.assertIn(keys["old"]["id"], done.stderr)
        # Every later signing of it keeps to 7 days; --expires says otherwise.
        done = run("rollout", path, "--halt", *secret("old"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertLessEqual(harness.utc(load(path)["expires"]) - now, datetime.timedelta(days=7, minutes=2))
        done = self.withdraw(path, "--expires", "2040-01-01T00:00:00Z")
        self.assertEqual(done.returncode, 0, done.stderr)
        manifest = load(path)
        self.assertEqual(manifest["expires"], "2040-01-01T00:00:00Z")
        self.assertEqual(len(manifest["withdrawn"]), 1, "withdrawing a release again replaces its entry")

    def test_refusals_leave_the_file_as_it_was(self):
        later = os.path.join(harness.work, "withdraw-later")
        made = harness.release(later, ["old"], ("old", ()), version="0.3.0", folder="x")
        self.assertEqual(made.returncode, 0, made.stderr)
        cases = [
            # name, arguments to withdraw(), a piece of the refusal
            ("a release to go back to that is newer", dict(to=later), "which is not earlier than 0.2.0"),
            ("the same release", dict(version="0.1.10"), "which is not earlier than 0.1.10"),
            ("a folder without a release", dict(to=harness.work), "give the output folder of an earlier run"),
            ("a version that is none", dict(version="two"), "--version two is not a semantic version"),
            ("a build whose primary key does not sign it",
             dict(extra=["--binary", binary("old", ["new"])], signers=("new",)),
             f"no --secret-key is the primary key (key id {keys['old']['id']})"),
            ("a reason of two lines", dict(extra=["--reason", "one\ntwo"]), "--reason must be one line"),
        ]
        for name, arguments, error in cases:
            with self.subTest(name):
                path = copy_of_good()
                with open(path, "rb") as f:
                    text = f.read()
                done = self.withdraw(path, *arguments.pop("extra", []), **arguments)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(error, done.stderr)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), text)
                self.assertEqual(os.listdir(os.path.dirname(path)), ["latest.json"])

    def test_a_build_whose_primary_key_signs_it(self):
        path = copy_of_good()
        done = self.withdraw(path, "--binary", binary("old", ["new"]), signers=("new", "old"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(signers_of(path), ["new", "old"])


class ServedEdits(unittest.TestCase):
    def test_an_edited_manifest_verifies(self):
        """What each command writes passes `verify` as served, and prints its sequence."""
        name = "served-edits"
        path = os.path.join(publish_copy(name), "latest.json")
        for command, arguments in (("critical", ["on"]), ("refresh", []),
                                   ("withdraw", ["--version", "0.2.0", "--to-release",
                                                 os.path.join(harness.docroot, "earlier"), "--reason", "r"])):
            with self.subTest(command):
                done = run(command, path, *arguments, *secret("old", "new"))
                self.assertEqual(done.returncode, 0, done.stderr)
                done = run("verify", url(f"files/{name}/latest.json"), "--ca", ports["CA"], "--public-key",
                           keys["old"]["public"], "--public-key", keys["new"]["public"])
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(f"manifest sequence {load(path)['sequence']}, signed by key id {keys['old']['id']}, "
                              f"{keys['new']['id']}", done.stdout.splitlines()[-1])


if __name__ == "__main__":
    unittest.main()
