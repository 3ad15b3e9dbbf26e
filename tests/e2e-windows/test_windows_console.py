"""The Windows program's messages on a console and elsewhere, under wine: a console
(wine makes one of a pty, here tmux's) shows names and the banner's boxes as
text, a line at a time; a file, a pipe or NUL gets the bytes, a buffer at a time."""
import os
import pty
import select
import shutil
import subprocess
import time
import tty
import unittest

from wine_support import TAVRO_EXE, WineTestCase, wine_environment

TMUX = shutil.which("tmux")


class ConsoleTest(WineTestCase):
    def run_on_console(self, *args, trace=None):
        """Runs tavro.exe with standard output on a console and standard error on a
        file; the screen's text, the exit status and standard error."""
        status = self.path("status")
        errors = self.path("errors")
        env = wine_environment(WINEDEBUG=trace or "-all")
        line = " ".join("'%s'" % a for a in ["wine", TAVRO_EXE, *args])
        socket = self.path("tmux.sock")
        subprocess.run([TMUX, "-S", socket, "-u", "new-session", "-d", "-x", "200", "-y", "50",
                        "cd '%s' && %s 2>'%s'; echo $? >'%s'; sleep 600"
                        % (self.dir, line, errors, status)], env=env, check=True)
        self.addCleanup(subprocess.run, [TMUX, "-S", socket, "kill-server"],
                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 120
        while not (os.path.exists(status) and self.read("status").strip()):
            self.assertLess(time.monotonic(), deadline, "the run did not end")
            time.sleep(0.2)
        screen = subprocess.run([TMUX, "-S", socket, "capture-pane", "-p", "-J", "-S", "-"],
                                capture_output=True, check=True, env=env).stdout.decode()
        return screen, int(self.read("status")), self.read("errors")

    @unittest.skipUnless(TMUX, "tmux is not installed")
    def test_names_and_the_banners_boxes_show_as_text_a_line_at_a_time(self):
        names = ["Grüße.txt", "Ελληνικά.txt", "日本語.txt"]
        for name in names:
            self.write(name, "text\n")
        screen, status, errors = self.run_on_console("arc.zip", *names,
                                                     trace="trace+console")
        self.assertEqual(status, 0, errors)
        lines = screen.splitlines()
        self.assertEqual(lines[0], "┌" + "─" * 64 + "┐")
        self.assertEqual(lines[1], "│ TAVRO v1.0 - ZIP archiver with long-name companion lists"
                                   + " " * 7 + "│")
        self.assertEqual(lines[2], "└" + "─" * 64 + "┘")
        for name in names:
            self.assertIn("  adding: %s (stored 0%%)" % name, lines)
        # The banner in one call, each progress line in its two halves.
        calls = errors.count(b":WriteConsoleW ")
        self.assertLessEqual(calls, 1 + 2 * len(names))
        self.assertGreater(calls, 0)

    def test_a_thousand_files_to_nul_are_not_written_a_character_at_a_time(self):
        files = 1000
        for i in range(files):
            self.write("f%04d.txt" % i, "%d\n" % i)
        r = subprocess.run(["wine", "cmd", "/c", "%s arc.zip *.txt > NUL" % TAVRO_EXE],
                           cwd=self.dir, env=wine_environment(WINEDEBUG="trace+file"),
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)
        with self.subTest("the archive"):
            self.assertEqual(len(self.check_archive().names()), files)
        # About 33 bytes of messages per file, once one write a character: now a
        # line's two halves, as the program flushes them, as to a file.
        writes = r.stderr.count(b":WriteFile ")
        self.assertLessEqual(writes, 3 * files)
        # In text mode the runtime asked the device whether it is a console before
        # each of those writes (the console's mode, 0x00504000).
        with self.subTest("no console question a write"):
            self.assertLess(r.stderr.count(b",0x00504000,"), files // 10)

    def test_a_serial_port_gets_the_bytes_a_file_gets(self):
        # A character device whose bytes can be read: wine's COM7 on a raw pty.
        master, port = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, port)
        tty.setraw(port)
        device = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "com7")
        if os.path.lexists(device):
            os.remove(device)
        os.symlink(os.ttyname(port), device)
        self.addCleanup(os.remove, device)
        self.write("a.txt", "a\n")
        r = subprocess.run(["wine", "cmd", "/c", "%s arc.zip a.txt gone.txt > COM7 2>&1" % TAVRO_EXE],
                           cwd=self.dir, env=wine_environment(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=120)
        self.assertEqual(r.returncode, 18)
        received = b""
        while select.select([master], [], [], 1.0)[0]:
            received += os.read(master, 4096)
        self.assertEqual(received, b"\tzip warning: name not matched: gone.txt\r\n"
                                   b"  adding: a.txt (stored 0%)\r\n")

    def test_to_a_file_the_bytes_stay_as_they_were(self):
        self.write("Grüße.txt", "text\n")
        r = self.run_exe("arc.zip", "Grüße.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "  adding: Grüße.txt (stored 0%)\r\n".encode())


if __name__ == "__main__":
    unittest.main()
