"""The screens, seen on a pseudo-terminal: the banner, the usage line and the
version screen; and "-v" refused when standard output is not a terminal."""
import os
import pty
import select
import subprocess
import tty
import unittest

from support import TAVRO, TempDirTestCase, check_with_independent_readers, clean_environment

CP437_BOX = {"top": (b"\xda", b"\xc4", b"\xbf"), "side": b"\xb3",
             "bottom": (b"\xc0", b"\xc4", b"\xd9")}
UTF8_BOX = {"top": ("\u250c".encode(), "\u2500".encode(), "\u2510".encode()),
            "side": "\u2502".encode(),
            "bottom": ("\u2514".encode(), "\u2500".encode(), "\u2518".encode())}

USAGE = b"Usage: TAVRO filename.zip @<Includelist>.SFN\n"


class ScreensTest(TempDirTestCase):
    def run_on_terminal(self, *args, **variables):
        """Runs the binary with standard output on a raw pseudo-terminal (no line-end
        translation); returns (status, terminal bytes, standard error bytes)."""
        master, slave = pty.openpty()
        tty.setraw(slave)
        process = subprocess.Popen([TAVRO, *args], cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=slave, stderr=subprocess.PIPE,
                                   env=clean_environment(**variables))
        os.close(slave)
        output = b""
        while True:
            ready, _, _ = select.select([master], [], [], 30)
            if not ready:
                process.kill()
                self.fail("no output from the program on the terminal")
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the last holder of the terminal's other end is gone
                break
            if not chunk:
                break
            output += chunk
        os.close(master)
        stderr = process.stderr.read()
        process.stderr.close()
        return process.wait(timeout=30), output, stderr

    def banner(self, box):
        def rule(left, line, right):
            return left + line * 64 + right + b"\n"
        return rule(*box["top"]), box["side"], rule(*box["bottom"])

    def assert_banner(self, output, box):
        """Checks the banner at the start of output; returns what follows it."""
        top, side, bottom = self.banner(box)
        self.assertTrue(output.startswith(top), output[:80])
        rest = output[len(top):]
        line, rest = rest.split(b"\n", 1)
        self.assertTrue(line.startswith(side + b" TAVRO v1.0") and line.endswith(side), line)
        self.assertEqual(len(line) - 2 * len(side), 64, line)
        self.assertTrue(rest.startswith(bottom + b"\n"), rest[:80])
        return rest[len(bottom) + 1:]

    def test_banner_and_usage_without_arguments(self):
        cases = [("code page 437", {"LC_ALL": "C"}, CP437_BOX),
                 ("UTF-8", {"LC_ALL": "C.UTF-8"}, UTF8_BOX),
                 # The screens are decided before the words of ZIPOPT are inserted.
                 ("ZIPOPT holds words", {"LC_ALL": "C", "ZIPOPT": "arc a.txt"}, CP437_BOX)]
        for what, variables, box in cases:
            with self.subTest(what):
                status, output, stderr = self.run_on_terminal(**variables)
                self.assertEqual(status, 0, stderr)
                self.assertEqual(stderr, b"")
                self.assertEqual(self.assert_banner(output, box), USAGE)
                self.assertEqual(os.listdir(self.dir), [])

    def test_version_screen_shows_the_variables_as_set(self):
        status, output, stderr = self.run_on_terminal("-v", ZIPOPT="", TMPDIR="  /var/tmp")
        self.assertEqual(status, 0, stderr)
        screen = self.assert_banner(output, CP437_BOX).decode("ascii")
        lines = screen.split("\n")
        # Two notice lines, seven lines about the program (the fourth and the
        # seventh empty), then the build line broken after "for ".
        self.assertEqual((lines[5], lines[8]), ("", ""), screen)
        self.assertTrue(lines[9].startswith("Compiled with ") and lines[9].endswith(" for "),
                        lines[9])
        self.assertTrue(screen.endswith(
            "\nMS-DOS (32-bit) on Dec  4 2000.\n\n"
            "Zip special compilation options:\n"
            "\tASM_CRC\n\tASMV\n\tUSE_EF_UT_TIME\n"
            "\nZip environment options:\n"
            "             ZIP:  [none]\n"
            "          ZIPOPT:  [none]\n"
            "          TMPDIR:    /var/tmp\n"), screen)
        for address in ("@", "http", "www.", "://"):
            self.assertNotIn(address, screen)

        status, output, _ = self.run_on_terminal("-v", ZIP="  -q x", ZIPOPT="a.zip")
        self.assertEqual(status, 0)
        self.assertTrue(output.endswith(b"             ZIP:    -q x\n"
                                        b"          ZIPOPT:  a.zip\n"
                                        b"          TMPDIR:  [none]\n"), output)

    def test_v_with_another_argument_is_an_option(self):
        status, output, stderr = self.run_on_terminal("-v", "arc")
        self.assertEqual(status, 16)
        self.assertEqual(self.assert_banner(output, CP437_BOX), b"")
        self.assertEqual(stderr, b"\nzip error: Invalid command arguments (no such option: v)\n")

    def test_an_ordinary_run_on_a_terminal_starts_with_the_banner(self):
        self.write("a.txt", "some text\n")
        status, output, stderr = self.run_on_terminal("arc", "a.txt")
        self.assertEqual(status, 0, stderr)
        self.assertTrue(self.assert_banner(output, CP437_BOX).startswith(b"  adding: a.txt ("))
        self.assertEqual(check_with_independent_readers(self, self.path("arc.zip")).names(),
                         ["a.txt"])

    def test_v_is_refused_when_standard_output_is_no_terminal(self):
        r = self.run_tavro("-v")
        self.assertEqual(r.returncode, 16)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr, b"\nzip error: Invalid command arguments (no such option: v)\n")


if __name__ == "__main__":
    unittest.main()
