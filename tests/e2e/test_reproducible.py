"""Reproducible archives: SOURCE_DATE_EPOCH.

With the variable set, no time recorded for a new entry is later than it (older
times stay), standard input gets it as its time, and the DOS date and time are
taken in UTC, so that neither a touch nor the builder's time zone changes the
archive. A malformed value ends the run with status 16 before anything is
written. Expected times are worked out here with Python's own UTC calendar.
"""
import os
import struct
import time
import unittest
import zipfile

from support import TempDirTestCase, check_with_independent_readers, parse_zip

EPOCH = 1700000001  # 2023-11-14 22:13:21 UTC, an odd second
DAY = 86400


def utc_dos_fields(t):
    """The DOS date_time tuple of t in UTC, an odd second rounded up."""
    return time.gmtime(t + (t & 1))[:6]


def ut_time(extra):
    """The modification time of the extended timestamp field, or None."""
    if not extra:
        return None
    header, size, flags, mtime = struct.unpack("<HHBI", extra)
    assert (header, size, flags) == (0x5455, 5, 1), extra
    return mtime


class SourceDateEpochTest(TempDirTestCase):

    def setUp(self):
        super().setUp()
        # file: (its modification time, the time recorded for it)
        self.times = {
            "older.txt": (EPOCH - 1000 - 1, EPOCH - 1001),
            "equal.txt": (EPOCH, EPOCH),
            "later.txt": (EPOCH + 30 * DAY, EPOCH),
            "dir": (EPOCH + 100, EPOCH),
        }
        for name in self.times:
            if name == "dir":
                os.mkdir(self.path(name))
            else:
                self.write(name, name * 50)
        self.stamp()

    def stamp(self):
        for name, (mtime, _) in self.times.items():
            os.utime(self.path(name), (mtime, mtime))

    def build(self, archive, *names, status=0, **env):
        r = self.run_tavro(archive, *names, stdin=b"from standard input\n", **env)
        self.assertEqual(r.returncode, status, r.stderr)
        return r

    def test_times_are_clamped_and_taken_in_utc_whatever_tz(self):
        names = ["older.txt", "equal.txt", "later.txt", "dir", "-"]
        archives = {}
        for tz in (None, "UTC0", "JST-9"):
            with self.subTest(tz=tz):
                env = {"SOURCE_DATE_EPOCH": str(EPOCH)}
                if tz is not None:
                    env["TZ"] = tz
                archive = "tz-%s.zip" % tz
                self.build(archive, *names, **env)
                layout = check_with_independent_readers(self, self.path(archive))
                archives[tz] = self.read(archive)
                with zipfile.ZipFile(self.path(archive)) as z:
                    recorded = {i.filename: (i.date_time, ut_time(i.extra)) for i in z.infolist()}
                # The DOS form never goes past the limit: its odd second is rounded down.
                expected = {
                    "older.txt": (utc_dos_fields(EPOCH - 1001), EPOCH - 1001),
                    "equal.txt": (time.gmtime(EPOCH - 1)[:6], EPOCH),
                    "later.txt": (time.gmtime(EPOCH - 1)[:6], EPOCH),
                    "dir/": (time.gmtime(EPOCH - 1)[:6], EPOCH),
                    "-": (time.gmtime(EPOCH - 1)[:6], None),
                }
                if tz is None:  # no time zone: no timestamp field, as ever
                    expected = {name: (dos, None) for name, (dos, _) in expected.items()}
                self.assertEqual(recorded, expected)
                for local, central in zip(layout.local, layout.central):
                    self.assertEqual(local["extra"], central["extra"])
        # Whatever the zone, as long as TZ is set: the same bytes.
        self.assertEqual(archives["UTC0"], archives["JST-9"])

    def test_a_touch_between_two_builds_changes_nothing(self):
        # A fresh checkout: every file is at least as new as the limit.
        names = ["equal.txt", "later.txt", "dir", "-"]
        self.build("first.zip", *names, SOURCE_DATE_EPOCH=str(EPOCH), TZ="UTC0")
        now = time.time()
        for name in names[:-1]:
            os.utime(self.path(name), (now, now))
        self.build("second.zip", *names, SOURCE_DATE_EPOCH=str(EPOCH), TZ="America/New_York")
        self.assertEqual(self.read("first.zip"), self.read("second.zip"))

    def test_a_limit_before_1980_gives_the_first_dos_day(self):
        for value in ("100", "-5"):
            with self.subTest(value=value):
                self.build("arc%s.zip" % value, "later.txt", "-", SOURCE_DATE_EPOCH=value)
                with zipfile.ZipFile(self.path("arc%s.zip" % value)) as z:
                    self.assertEqual({i.date_time for i in z.infolist()}, {(1980, 1, 1, 0, 0, 0)})

    def test_a_time_before_1970_is_the_timestamps_first_second(self):
        # Its bits as they were read as a time in 2106.
        self.times["ancient.txt"] = (-100, -100)
        self.write("ancient.txt", "old\n")
        self.stamp()
        cases = [("later.txt", {"SOURCE_DATE_EPOCH": "-100"}), ("ancient.txt", {}),
                 ("ancient.txt", {"SOURCE_DATE_EPOCH": str(EPOCH)})]
        for name, env in cases:
            with self.subTest(name=name, env=env):
                self.build("arc.zip", name, TZ="UTC0", **env)
                layout = check_with_independent_readers(self, self.path("arc.zip"))
                local, central = layout.entry(name)
                self.assertEqual((ut_time(local["extra"]), ut_time(central["extra"])), (0, 0))
                os.remove(self.path("arc.zip"))

    def test_values_past_what_the_timestamp_holds_are_refused(self):
        for value in ("9200000000000000000", "-9200000000000000000", "4294967296",
                      "-2147483649"):
            with self.subTest(value=value):
                r = self.build("new.zip", "later.txt", "-", status=16, SOURCE_DATE_EPOCH=value)
                self.assertEqual(r.stderr, b"\nzip error: Invalid command arguments "
                                 b"(SOURCE_DATE_EPOCH is outside -2147483648 to 4294967295: "
                                 + value.encode() + b")\n")
                self.assertFalse(os.path.exists(self.path("new.zip")))
        # The ends themselves are times the fields record.
        self.build("last.zip", "later.txt", "-", TZ="UTC0", SOURCE_DATE_EPOCH="4294967295")
        with zipfile.ZipFile(self.path("last.zip")) as z:
            self.assertEqual(z.getinfo("-").date_time, (2106, 2, 7, 6, 28, 14))
        self.build("first.zip", "later.txt", "-", SOURCE_DATE_EPOCH="-2147483648")

    def test_an_empty_value_is_no_value(self):
        self.build("without.zip", "older.txt", "later.txt", "dir", TZ="UTC0")
        self.build("empty.zip", "older.txt", "later.txt", "dir", TZ="UTC0", SOURCE_DATE_EPOCH="")
        self.assertEqual(self.read("without.zip"), self.read("empty.zip"))

    def test_old_entries_copied_unchanged_keep_their_bytes(self):
        self.build("arc.zip", "later.txt", TZ="UTC0")
        old = self.read("arc.zip")
        old_entry = old[:parse_zip(old).end["cd_offset"]]
        self.build("arc.zip", "equal.txt", TZ="UTC0", SOURCE_DATE_EPOCH=str(EPOCH))
        new = self.read("arc.zip")
        self.assertEqual(new[:len(old_entry)], old_entry)
        with zipfile.ZipFile(self.path("arc.zip")) as z:
            self.assertEqual(z.getinfo("later.txt").date_time,
                             utc_dos_fields(EPOCH + 30 * DAY))

    def test_malformed_values_end_the_run_before_anything_is_written(self):
        self.build("arc.zip", "older.txt")
        before = self.read("arc.zip")
        for value in ("abc", "1.5", "+5", "--5", "-", "5-", " 5", "1e9", "0x10",
                      "9223372036854775808", "-9223372036854775809"):
            with self.subTest(value=value):
                for archive in ("arc.zip", "new.zip", "-"):
                    r = self.build(archive, "later.txt", status=16, SOURCE_DATE_EPOCH=value)
                    self.assertEqual(r.stderr, b"\nzip error: Invalid command arguments "
                                     b"(SOURCE_DATE_EPOCH is not a number of seconds: "
                                     + value.encode() + b")\n")
                    self.assertEqual(r.stdout, b"")
                self.assertEqual(self.read("arc.zip"), before)
                self.assertFalse(os.path.exists(self.path("new.zip")))
                self.assertEqual(self.temp_files(), [])


if __name__ == "__main__":
    unittest.main()
