"""Progress on a terminal while a long entry is packed: drawn after the entry's line
on a pseudo-terminal, erased so that the screen keeps exactly the designed line;
nothing drawn off a terminal or with TERM=dumb; a terminal that goes away while it
is drawn on changes nothing of the run."""
import os
import pty
import random
import re
import select
import signal
import subprocess
import tty
import unittest
import zipfile

from support import TAVRO, TempDirTestCase, check_with_independent_readers, clean_environment

SANITIZED = os.environ.get("TAVRO_SANITIZED") == "1"
# Four letters at random deflate slowly enough on one thread that the line is drawn
# several times. The sanitizer trees run many times slower: there a small file
# still shows that the terminal keeps the designed line, drawn on or not.
BIG_BYTES = (1 << 20) if SANITIZED else (48 << 20)
LEAST_DRAWINGS = 0 if SANITIZED else 3

# One drawing: back over the text drawn before, the share read and the rate, then
# "erase to the end of the line"; the erasure alone ends it.
DRAWING = re.compile(rb"\x08*(?:  \d+%  \d+(?:\.\d+)? [kMG]B/s)?\x1b\[K")
PERCENT_DRAWN = re.compile(rb"%  [\d.]+ [kMG]B/s\x1b\[K")


def screen_of(output):
    """The rows a terminal shows after the output: printable bytes overwrite, "\\r",
    backspace, "\\n" and "ESC [ K" move and erase (no wrapping: the lines are short)."""
    rows, row, column = [b""], 0, 0
    i = 0
    while i < len(output):
        c = output[i:i + 1]
        if c == b"\r":
            column = 0
        elif c == b"\x08":
            column = max(column - 1, 0)
        elif c == b"\n":
            rows.append(b"")
            row, column = row + 1, 0
        elif output.startswith(b"\x1b[K", i):
            rows[row] = rows[row][:column]
            i += 2
        else:
            line = rows[row].ljust(column)
            rows[row] = line[:column] + c + line[column + 1:]
            column += 1
        i += 1
    return rows


class ProgressTest(TempDirTestCase):
    def setUp(self):
        super().setUp()
        letters = bytes(b"acgt"[i & 3] for i in range(256))
        self.write("big.bin", random.Random(22).randbytes(BIG_BYTES).translate(letters))

    def start_on_terminal(self, archive, term):
        """Starts a one-thread run with standard output on a raw pseudo-terminal;
        returns (process, the terminal's other end)."""
        master, slave = pty.openpty()
        tty.setraw(slave)
        env = clean_environment(TAVRO_THREADS="1")
        env.pop("TERM", None)
        env["TERM"] = term
        process = subprocess.Popen([TAVRO, archive, "big.bin"], cwd=self.dir,
                                   stdin=subprocess.DEVNULL, stdout=slave,
                                   stderr=subprocess.PIPE, env=env)
        self.addCleanup(process.kill)
        os.close(slave)
        return process, master

    def read_terminal(self, master, until=None):
        """The terminal's output up to the program's end, or up to the first match of
        the pattern `until`."""
        output = b""
        while until is None or not until.search(output):
            ready, _, _ = select.select([master], [], [], 120)
            self.assertTrue(ready, "no output from the program on the terminal")
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the program is gone, and with it the terminal's other end
                break
            if not chunk:
                break
            output += chunk
        return output

    def finish_on_terminal(self, process, master):
        """Reads the terminal to the run's end; returns what it got."""
        output = self.read_terminal(master)
        os.close(master)
        stderr = process.stderr.read()
        process.stderr.close()
        self.assertEqual(process.wait(timeout=60), 0, stderr)
        self.assertEqual(stderr, b"")
        return output

    def test_long_entry_shows_progress_that_leaves_the_designed_line(self):
        # The three runs go at once, to take the time of one; the archives are in
        # folders of their own, so that no run waits for another to create one.
        for folder in ("off", "dumb", "live"):
            os.mkdir(self.path(folder))
        off = subprocess.Popen([TAVRO, "off/a.zip", "big.bin"], cwd=self.dir,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE,
                               env=clean_environment(TAVRO_THREADS="1", TERM="xterm"))
        self.addCleanup(off.kill)
        dumb_run = self.start_on_terminal("dumb/a.zip", "dumb")
        live_run = self.start_on_terminal("live/a.zip", "xterm")
        live = self.finish_on_terminal(*live_run)
        dumb = self.finish_on_terminal(*dumb_run)
        designed, stderr = off.communicate(timeout=60)
        self.assertEqual(off.returncode, 0, stderr)
        self.assertRegex(designed, rb"^  adding: big\.bin \(deflated \d+%\)\n$")

        self.assertTrue(dumb.endswith(designed), dumb[-200:])
        self.assertNotRegex(dumb, rb"[\r\x08\x1b]")

        drawings = [m.group(0) for m in DRAWING.finditer(live)]
        self.assertGreaterEqual(len([d for d in drawings if b"%" in d]), LEAST_DRAWINGS,
                                live[-400:])
        # The drawings, and nothing else, are what the terminal got beyond the
        # designed output; after them the screen is the designed one.
        self.assertEqual(DRAWING.sub(b"", live), dumb)
        self.assertEqual(screen_of(live), screen_of(dumb))

        for folder in ("dumb", "live"):
            self.assertEqual(self.read(folder + "/a.zip"), self.read("off/a.zip"), folder)
        check_with_independent_readers(self, self.path("live/a.zip"))

    def test_interrupt_while_drawing_leaves_the_designed_line(self):
        process, master = self.start_on_terminal("cut.zip", "xterm")
        output = self.read_terminal(master, until=PERCENT_DRAWN)
        if not PERCENT_DRAWN.search(output):
            self.skipTest("the entry was packed before anything was drawn")
        process.send_signal(signal.SIGINT)
        output += self.read_terminal(master)
        os.close(master)
        stderr = process.stderr.read()
        process.stderr.close()
        self.assertEqual(process.wait(timeout=60), 9)
        self.assertEqual(stderr, b"\nzip error: Interrupted (aborting)\n")
        # The error line went to standard error; the terminal's line is the designed one.
        self.assertEqual(screen_of(output)[-1], b"  adding: big.bin")
        self.assertEqual(self.temp_files(), [])
        self.assertFalse(os.path.exists(self.path("cut.zip")))

    def test_terminal_gone_while_drawing_changes_nothing(self):
        # Writes to the terminal fail from then on, as for the designed lines: the
        # run goes on and ends as it would have.
        process, master = self.start_on_terminal("gone.zip", "xterm")
        self.read_terminal(master, until=PERCENT_DRAWN)
        os.close(master)
        stderr = process.stderr.read()
        process.stderr.close()
        self.assertEqual(process.wait(timeout=120), 0, stderr)
        self.assertEqual(stderr, b"")
        with open(self.path("big.bin"), "rb") as f:
            expected = f.read()
        with zipfile.ZipFile(self.path("gone.zip")) as archive:
            self.assertEqual(archive.read("big.bin"), expected)


if __name__ == "__main__":
    unittest.main()
