"""quorbel_release.manifest: the rules of a staged rollout as clients hold them (a schedule a client finds malformed
offers the release to nobody), the share a schedule gives at a time, the --rollout steps, and a manifest's text
counted and parsed as a client does before it reads a member."""

import datetime
import json
import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
from quorbel_release import manifest  # noqa: E402 (the path above comes first)

START = "2026-03-01T10:00:00Z"


def at(text, hours=0, minutes=0):
    """The instant `text` names, moved on by the hours and minutes given."""
    instant = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    return instant + datetime.timedelta(hours=hours, minutes=minutes)


class RolloutRules(unittest.TestCase):
    def test_takes_a_well_formed_schedule(self):
        cases = [
            {"start": "2026-03-01T12:00:00+02:00", "steps": [
                {"hours": 0, "percent": 1}, {"hours": 24, "percent": 10}, {"hours": 48, "percent": 25},
                {"hours": 72.5, "percent": 50}, {"hours": 96, "percent": 100}]},
            {"halted": True, "steps": [{"percent": 5, "hours": 0}], "start": START},
            {"start": START, "steps": [{"hours": 0, "percent": 10}, {"hours": 24, "percent": 10}], "halted": False},
            {"start": START, "steps": [{"hours": 0.5, "percent": 0}, {"hours": 1000000, "percent": 100}]},
        ]
        for rollout in cases:
            with self.subTest(json.dumps(rollout)):
                self.assertIsNone(manifest.rollout_problem(rollout))

    def test_refuses_every_malformed_schedule(self):
        # The client's own rows (tests/updater/check/rollout_test.cpp), then what only Python could mistake: a
        # boolean is an int there, and a float may be NaN.
        step = {"hours": 0, "percent": 5}
        cases = [
            ("50%", "`rollout` is not an object"),
            ({"steps": [step]}, "`rollout.start` null is not an RFC 3339 date-time"),
            ({"start": 1, "steps": [step]}, "`rollout.start` 1 is not an RFC 3339 date-time"),
            ({"start": "tomorrow", "steps": [step]}, '`rollout.start` "tomorrow" is not an RFC 3339 date-time'),
            ({"start": START}, "`rollout.steps` is not a non-empty array"),
            ({"start": START, "steps": []}, "`rollout.steps` is not a non-empty array"),
            ({"start": START, "steps": step}, "`rollout.steps` is not a non-empty array"),
            ({"start": START, "steps": [5]}, "`rollout.steps[0]` is not an object"),
            ({"start": START, "steps": [{"hours": 0}]}, "`rollout.steps[0]`.percent null is not a number from 0"),
            ({"start": START, "steps": [{"hours": "0", "percent": 5}]}, '`rollout.steps[0]`.hours "0" is not a number'),
            ({"start": START, "steps": [{"hours": 0, "percent": 101}]}, ".percent 101 is not a number from 0 to 100"),
            ({"start": START, "steps": [{"hours": 0, "percent": -1}]}, ".percent -1 is not a number from 0 to 100"),
            ({"start": START, "steps": [{"hours": -1, "percent": 5}]}, ".hours -1 is not a number >= 0"),
            ({"start": START, "steps": [{"hours": 5, "percent": 5}, {"hours": 5, "percent": 9}]},
             "`rollout.steps[1]`.hours 5 does not come after the step before it (5 hours)"),
            ({"start": START, "steps": [{"hours": 0, "percent": 50}, {"hours": 5, "percent": 9}]},
             "`rollout.steps[1]`.percent 9 is below the step before it (50)"),
            ({"start": START, "steps": [step], "halted": "yes"}, '`rollout.halted` "yes" is neither true nor false'),
            ({"start": START, "steps": [step], "halted": 1}, "`rollout.halted` 1 is neither true nor false"),
            ({"start": START, "steps": [{"hours": True, "percent": 5}]}, ".hours true is not a number >= 0"),
            ({"start": START, "steps": [{"hours": 0, "percent": False}]}, ".percent false is not a number from 0"),
            ({"start": START, "steps": [{"hours": float("nan"), "percent": 5}]}, ".hours NaN is not a number"),
            ({"start": START, "steps": [{"hours": 0, "percent": float("inf")}]}, ".percent Infinity is not a number"),
        ]
        for rollout, problem in cases:
            with self.subTest(json.dumps(rollout)):
                self.assertIn(problem, manifest.rollout_problem(rollout) or "")

    def test_share_follows_the_steps(self):
        # The client's schedule, which starts at START.
        schedule = {"start": "2026-03-01T12:00:00+02:00", "steps": [
            {"hours": 0, "percent": 1}, {"hours": 24, "percent": 10}, {"hours": 48, "percent": 25},
            {"hours": 72.5, "percent": 50}, {"hours": 96, "percent": 100}]}
        late = {"start": START, "steps": [{"hours": 2, "percent": 20}]}
        cases = [
            # rollout, the time, the share then
            (schedule, at(START, hours=-1), 0),
            (schedule, at(START), 1),
            (schedule, at(START, hours=23, minutes=59), 1),
            (schedule, at(START, hours=24), 10),
            (schedule, at(START, hours=72), 25),
            (schedule, at(START, hours=72, minutes=30), 50),
            (schedule, at(START, hours=96), 100),
            (schedule, at(START, hours=10000), 100),
            (dict(schedule, halted=True), at(START, hours=10000), 0),
            (dict(schedule, halted=False), at(START, hours=24), 10),
            (late, at(START, hours=1), 0),
            (dict(late, start="9999-12-31T23:59:59Z"), at(START), 0),
            (dict(late, start="0001-01-01T00:00:00Z"), at(START), 20),
        ]
        for rollout, now, share in cases:
            with self.subTest(start=rollout["start"], now=now.isoformat(), halted=rollout.get("halted")):
                self.assertEqual(manifest.rollout_share(rollout, now), share)


class RolloutSteps(unittest.TestCase):
    def test_reads_the_steps_as_json_writes_them(self):
        # Whole numbers stay whole in latest.json (10, not 10.0).
        cases = [
            ("0:10,24:50,72:100", '[{"hours": 0, "percent": 10}, {"hours": 24, "percent": 50}, '
                                  '{"hours": 72, "percent": 100}]'),
            (" 0.5 : 12.5 , 48:100 ", '[{"hours": 0.5, "percent": 12.5}, {"hours": 48, "percent": 100}]'),
            ("1000000:100", '[{"hours": 1000000, "percent": 100}]'),
            ("007:010", '[{"hours": 7, "percent": 10}]'),
        ]
        for text, written in cases:
            with self.subTest(text):
                self.assertEqual(json.dumps(manifest.parse_rollout_steps(text)), written)

    def test_refuses_what_is_not_plain_decimal_steps(self):
        cases = ["", "0:10,", "24", ":10", "10:", "-1:10", "+1:10", "1e3:10", "nan:10", "0:inf", "0x10:5", "1.:5",
                 ".5:5", "0:10:20", "0;10", "12345678:1", "1:1.1234567", "٣:10"]
        for text in cases:
            with self.subTest(text):
                self.assertIn("is not HOURS:PERCENT", manifest.parse_rollout_steps(text))
        self.assertIn("lies more than 1000000 hours after the start", manifest.parse_rollout_steps("1000001:10"))


class ManifestText(unittest.TestCase):
    def test_counts_values_as_a_client_does(self):
        # The client's own rows (tests/updater/check/manifest_test.cpp): a client refuses a manifest of more than
        # 5000 values unread, and verify must say so where a client would.
        cases = [
            ("", 0),
            ("1", 1),
            ('  "text" ', 1),
            ("[]", 1),
            ("[ ]", 1),
            ("{}", 1),
            ("[1,2,3]", 4),
            ("[[],[[]],{}]", 5),
            ('{"a":1,"b":[true,null],"c":{"d":"e"}}', 7),
            ('{"[,:{":"],}:"}', 2),
            (r'["\"", "\\", "\\\"[1,2]"]', 4),
            ('{\n\t"a" : [ 1 , 2 ] \r\n}', 4),
            ("-12.5e3", 1),
        ]
        for text, values in cases:
            with self.subTest(text):
                self.assertEqual(manifest.count_json_values(text), values)

    def test_depth_counts_brackets_outside_strings_only(self):
        cases = [
            ("[[1]]", 2, False),
            ("[[[1]]]", 2, True),
            ('{"a": {"b": []}}', 3, False),
            ('{"a": {"b": [{}]}}', 3, True),
            ('["[[[[", "{{{{"]', 1, False),
            (r'["\"[[[["]', 1, False),
            ("[]" * 100, 1, False),
        ]
        for text, limit, deeper in cases:
            with self.subTest(text=text, limit=limit):
                self.assertEqual(manifest.nests_deeper_than(text, limit), deeper)

    def test_parses_only_what_every_reader_reads_alike(self):
        cases = [
            ('{"a": {"b": 1, "b": 2}}', "the member \"b\" appears twice in one object"),
            ('{"a": NaN}', "NaN is not a JSON value"),
            ('{"a": [Infinity]}', "Infinity is not a JSON value"),
            ('{"a": -Infinity}', "-Infinity is not a JSON value"),
            ('{"a": 1e400}', "the number 1e400 is too large"),
            ('{"a": -1.5e999}', "is too large"),
        ]
        for text, error in cases:
            with self.subTest(text):
                with self.assertRaises(ValueError) as raised:
                    manifest.parse_manifest_text(text)
                self.assertIn(error, str(raised.exception))
        self.assertEqual(manifest.parse_manifest_text('{"a": 1.5e300, "b": [{"a": 1}], "c": {"a": 2}}'),
                         {"a": 1.5e300, "b": [{"a": 1}], "c": {"a": 2}})


if __name__ == "__main__":
    unittest.main()
