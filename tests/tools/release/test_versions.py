"""quorbel_release.versions: the tool ranks versions and reads dates as the clients do (the order decides which
releases a delta may start from; a date a client refuses fails its check)."""

import datetime
import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
from quorbel_release import versions  # noqa: E402 (the path above comes first)


class VersionOrder(unittest.TestCase):
    def test_ranks_as_a_client_ranks(self):
        # Each pair in ascending order: the rows of the client's own test (tests/updater/check/semver_test.cpp).
        ascending = [
            ("0.1.10", "0.1.11"),
            ("0.1.9", "0.1.10"),
            ("0.1.10-beta", "0.1.10"),
            ("0.1.10", "0.1.10+2"),
            ("0.1.10", "0.1.10+build.1"),
            ("1.0.0-0", "1.0.0-1"),
            ("1.0.0-alpha", "1.0.0-alpha.1"),
            ("1.0.0-alpha.1", "1.0.0-alpha.beta"),
            ("1.0.0-alpha.beta", "1.0.0-beta"),
            ("1.0.0-beta.2", "1.0.0-beta.11"),
            ("1.0.0-beta.11", "1.0.0-rc.1"),
            ("1.0.0-rc.1", "1.0.0"),
            ("1.0.0+1", "1.0.0+a"),
            ("1.0.0+2", "1.0.0+10"),
            ("1.0.0+0", "1.0.0+00"),
            ("1.0.0+00", "1.0.0+1"),
            ("1.0.0+1", "1.0.0+01"),
            ("1.0.0+a", "1.0.0+a.1"),
            ("1.0.0+A", "1.0.0+a"),
            ("1.0.0-rc+zzz", "1.0.0"),
            ("2.0.0", "10.0.0"),
            ("0.9.99", "0.10.0"),
        ]
        for lower, higher in ascending:
            with self.subTest(f"{lower} < {higher}"):
                self.assertEqual(versions.compare_versions(lower, higher), -1)
                self.assertEqual(versions.compare_versions(higher, lower), 1)
        for same in ("0.2.0", "1.0.0-rc.1", "1.0.0+build.7", "1.0.0-a.1+b.2"):
            with self.subTest(same=same):
                self.assertEqual(versions.compare_versions(same, same), 0)


class Dates(unittest.TestCase):
    def test_reads_rfc3339_as_a_client_does(self):
        # The rows of the client's own test (tests/updater/check/datetime_test.cpp) on which the two agree: the
        # instant to the second (a schedule counts hours). The client also takes a leap second (23:59:60) and the
        # year 0, which the tool refuses: a release the tool writes never holds them.
        utc = datetime.timezone.utc
        taken = [
            ("2024-05-01T10:00:00.500+00:00", datetime.datetime(2024, 5, 1, 10, 0, 0, tzinfo=utc)),
            ("2024-05-01T10:00:00Z", datetime.datetime(2024, 5, 1, 10, 0, 0, tzinfo=utc)),
            ("2024-05-01t10:00:00z", datetime.datetime(2024, 5, 1, 10, 0, 0, tzinfo=utc)),
            ("2024-05-01T10:00:00-00:00", datetime.datetime(2024, 5, 1, 10, 0, 0, tzinfo=utc)),
            ("2024-05-01T10:00:00.000+02:00", datetime.datetime(2024, 5, 1, 8, 0, 0, tzinfo=utc)),
            ("2024-05-01T10:00:00.123456789123-05:30", datetime.datetime(2024, 5, 1, 15, 30, 0, tzinfo=utc)),
            ("2024-02-29T00:00:00Z", datetime.datetime(2024, 2, 29, tzinfo=utc)),
        ]
        for text, instant in taken:
            with self.subTest(text):
                parsed = versions.parse_rfc3339(text)
                self.assertIsNotNone(parsed)
                self.assertEqual(parsed.astimezone(utc).replace(microsecond=0), instant)
        refused = ["2024-05-01", "2024-13-01T00:00:00Z", "2024-05-01 10:00:00Z", "2024-05-01T24:00:00Z",
                   "2024-05-01T10:00:00", "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00+0100",
                   "2024-05-01T10:00:00Zjunk", "2023-02-29T00:00:00Z", "2016-12-30T23:59:60Z", "24-05-01T10:00:00Z",
                   "2024-05-01T10:00:00+24:00", "2024-05-01T10:00:00+01:60", "2024-04-31T10:00:00Z", ""]
        for text in refused:
            with self.subTest(text):
                self.assertIsNone(versions.parse_rfc3339(text))


if __name__ == "__main__":
    unittest.main()
