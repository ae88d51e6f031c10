"""`tools/release rollout`: the editor changes the rollout member of a local latest.json and nothing else, refuses
what would leave a malformed one, and what it writes still verifies."""

import datetime
import json
import os
import tempfile
import unittest

import harness
from harness import dump, keys, load, ports, publish_copy, run, url


def setUpModule():
    harness.set_up()


def tearDownModule():
    harness.tear_down()


class RolloutEditor(unittest.TestCase):
    """The editor changes the rollout member and leaves every other byte of the manifest as it was."""

    def manifest(self, rollout=None, critical=None):
        """The good release's manifest, unsigned, with odd members beside the usual ones, written as the tool
        writes."""
        manifest = load(os.path.join(harness.docroot, "good", "latest.json"))
        result = {}
        for key, value in manifest.items():
            if key in ("sequence", "expires", "manifestSignature"):
                continue
            if key == "platforms":
                if critical is not None:
                    result["critical"] = critical
                if rollout is not None:
                    result["rollout"] = rollout
                result["x-extra"] = {"float": 1.0, "text": "\u00e9\u2603", "list": [1, 2.5, None, True]}
            result[key] = value
        return result

    def edit(self, manifest, *action):
        path = os.path.join(tempfile.mkdtemp(dir=harness.work), "latest.json")
        with open(path, "w") as f:
            f.write(manifest if isinstance(manifest, str) else dump(manifest))
        return run("rollout", path, *action), path

    def test_edits_only_the_rollout(self):
        start = "2027-01-01T00:00:00Z"
        schedule = {"start": start, "steps": [{"hours": 0, "percent": 10}, {"hours": 24, "percent": 50}]}
        halted = dict(schedule, halted=True)
        cases = [
            # name, rollout before (None: none), action, rollout after ("NOW": the time of the edit)
            ("a share replaces the schedule", schedule, ["--percent", "25"],
             {"start": start, "steps": [{"hours": 0, "percent": 25}]}),
            ("a lower share", schedule, ["--percent", "5"], {"start": start, "steps": [{"hours": 0, "percent": 5}]}),
            ("a fraction keeps a halt", halted, ["--percent", "12.5"],
             {"start": start, "steps": [{"hours": 0, "percent": 12.5}], "halted": True}),
            ("a share for a release without rollout", None, ["--percent", "100"],
             {"start": "NOW", "steps": [{"hours": 0, "percent": 100}]}),
            ("a halt", schedule, ["--halt"], dict(schedule, halted=True)),
            ("a halt in place of halted: false", dict(schedule, halted=False), ["--halt"], halted),
            ("a halt of a release without rollout", None, ["--halt"],
             {"start": "NOW", "steps": [{"hours": 0, "percent": 100}], "halted": True}),
            ("a resume", halted, ["--resume"], dict(schedule, halted=False)),
            ("a resume of a release that is not halted", schedule, ["--resume"], schedule),
        ]
        for name, before, action, after in cases:
            with self.subTest(name):
                for critical in (None, True):
                    manifest = self.manifest(before and json.loads(json.dumps(before)), critical)
                    done, path = self.edit(manifest, *action)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    with open(path) as f:
                        text = f.read()
                    edited = json.loads(text)
                    expected_rollout = dict(after)
                    if after["start"] == "NOW":
                        written = datetime.datetime.fromisoformat(edited["rollout"]["start"].replace("Z", "+00:00"))
                        now = datetime.datetime.now(datetime.timezone.utc)
                        self.assertLessEqual(abs((written - now).total_seconds()), 60)
                        expected_rollout["start"] = edited["rollout"]["start"]
                    # In its place; a new member goes last.
                    manifest["rollout"] = expected_rollout
                    self.assertEqual(text, dump(manifest))
                    self.assertEqual(list(edited["rollout"]), list(expected_rollout))

    def test_refuses_and_leaves_the_file_as_it_was(self):
        shrinking = {"start": "2027-01-01T00:00:00Z", "steps": [{"hours": 0, "percent": 50},
                                                               {"hours": 1, "percent": 10}]}
        cases = [
            # name, manifest (a text, or a rollout for the usual one), action, a piece of the refusal
            ("a share over 100", None, ["--percent", "101"], "--percent 101 is not a number from 0 to 100"),
            ("a negative share", None, ["--percent=-5"], "is not a number from 0 to 100"),
            ("a share that is no number", None, ["--percent", "ten"], "is not a number from 0 to 100"),
            ("a share that is not finite", None, ["--percent", "nan"], "is not a number from 0 to 100"),
            ("a malformed rollout to build on", shrinking, ["--percent", "20"], "fix it by hand first"),
            ("a malformed rollout to halt", shrinking, ["--halt"], "fix it by hand first"),
            ("two actions", None, ["--percent", "20", "--halt"], "not allowed with argument"),
            ("no action", None, [], "one of the arguments"),
            ("no JSON", "{", ["--halt"], "is not a manifest"),
            ("a member given twice", '{"rollout": {}, "rollout": {}}\n', ["--halt"], "appears twice"),
            ("no object", "[]\n", ["--halt"], "not a JSON object"),
            ("a number no reader holds", '{"x": 1e400}\n', ["--halt"], "is too large"),
        ]
        for name, manifest, action, error in cases:
            with self.subTest(name):
                text = manifest if isinstance(manifest, str) else dump(self.manifest(manifest))
                done, path = self.edit(text, *action)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(error, done.stderr)
                with open(path) as f:
                    self.assertEqual(f.read(), text)
                self.assertEqual(os.listdir(os.path.dirname(path)), ["latest.json"])

    def test_an_edited_manifest_verifies(self):
        name = "edited"
        folder = publish_copy(name)
        path = os.path.join(folder, "latest.json")
        for action, state in ((["--percent", "30"], "30% now"), (["--halt"], "halted")):
            with self.subTest(action=action):
                done = run("rollout", path, *action, "--secret-key", keys["old"]["secret"], "--secret-key",
                           keys["new"]["secret"])
                self.assertEqual(done.returncode, 0, done.stderr)
                done = run("verify", url(f"files/{name}/latest.json"), "--ca", ports["CA"], "--public-key",
                           keys["new"]["public"])
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(state, done.stdout.splitlines()[-1])


if __name__ == "__main__":
    unittest.main()
