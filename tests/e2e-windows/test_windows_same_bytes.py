"""The Windows and the Linux program write the same archive bytes for the same
files wherever names, times and attributes agree: a plain file is 0x20 on both,
a directory 0x10, and wine shows the Linux files' own times."""
import os
import subprocess
import unittest

from wine_support import TAVRO_LINUX_BIN, WineTestCase, support

# 2025-07-14 10:20:30 UTC: summer time where the time zone has one.
SUMMER = 1752488430


@unittest.skipUnless(TAVRO_LINUX_BIN and os.path.exists(TAVRO_LINUX_BIN),
                     "the Linux program is not built (make)")
class SameBytesTest(WineTestCase):
    def setUp(self):
        super().setUp()
        self.write("text.txt", "".join("line %d of the text\n" % i for i in range(5000)))
        self.write("small.txt", "small\n")
        self.write("Grüße/Straße.txt", "non-ASCII names\n")
        self.write("empty.txt", "")
        self.write("random.bin", os.urandom(200_000))
        for name in ("text.txt", "small.txt", "Grüße/Straße.txt", "empty.txt", "random.bin",
                     "Grüße"):
            os.chmod(self.path(name), 0o755 if os.path.isdir(self.path(name)) else 0o644)
            os.utime(self.path(name), (SUMMER, SUMMER))

    def both(self, args, **extra_env):
        windows = self.run_exe("win.zip", *args, **extra_env)
        self.assertEqual(windows.returncode, 0, windows.stderr)
        linux = subprocess.run([TAVRO_LINUX_BIN, "linux.zip", *args], cwd=self.dir,
                               env=support.clean_environment(**extra_env),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(linux.returncode, 0, linux.stderr)
        self.assertEqual(windows.stdout.replace(b"\r\n", b"\n"), linux.stdout)
        return self.read("win.zip"), self.read("linux.zip")

    def test_same_bytes_without_a_time_zone(self):
        args = ["text.txt", "small.txt", "Grüße", "Grüße/Straße.txt", "empty.txt", "random.bin"]
        windows, linux = self.both(args)
        self.assertEqual(windows, linux)
        self.check_archive("win.zip")

    def test_same_bytes_with_a_time_zone_and_its_extra_fields(self):
        args = ["text.txt", "Grüße/Straße.txt"]
        windows, linux = self.both(args, TZ="EST5EDT")
        self.assertEqual(windows, linux)
        layout = self.check_archive("win.zip")
        self.assertNotEqual(layout.central[0]["extra"], b"")

    def test_same_times_by_rules_the_runtime_does_not_know(self):
        # 2025-03-20 12:00 UTC: summer time in New York, not yet in Berlin; in
        # July winter in Sydney. The runtime put New York's rules on both.
        march = 1742472000
        os.utime(self.path("small.txt"), (march, march))
        for tz in ("CET-1CEST,M3.5.0,M10.5.0/3", "AEST-10AEDT,M10.1.0,M4.1.0/3"):
            with self.subTest(TZ=tz):
                for name in ("win.zip", "linux.zip"):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                windows, linux = self.both(["text.txt", "small.txt"], TZ=tz)
                self.assertEqual(windows, linux)

    def test_a_time_zone_it_cannot_honour_is_refused_with_a_warning(self):
        r = self.run_exe("win.zip", "small.txt", TZ="Europe/Berlin")
        self.assertEqual(r.returncode, 18, r.stderr)
        self.assertEqual(r.stderr.replace(b"\r\n", b"\n"),
                         b"\tzip warning: TZ not understood, local times are UTC: Europe/Berlin\n")
        linux = subprocess.run([TAVRO_LINUX_BIN, "linux.zip", "small.txt"], cwd=self.dir,
                               env=support.clean_environment(TZ="UTC0"), capture_output=True)
        self.assertEqual(linux.returncode, 0, linux.stderr)
        self.assertEqual(self.read("win.zip"), self.read("linux.zip"))

    def test_same_bytes_on_one_thread_and_on_many(self):
        self.write("big.txt", "".join("%d squared is %d\n" % (i, i * i) for i in range(300_000)))
        for threads in ("1", "4"):
            windows, linux = self.both(["big.txt", "text.txt"], TAVRO_THREADS=threads)
            self.assertEqual(windows, linux, threads)


if __name__ == "__main__":
    unittest.main()
