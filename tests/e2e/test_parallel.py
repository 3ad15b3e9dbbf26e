"""Packing on several threads: the archive, standard output, standard error and
the exit status are exactly those of one thread, on a file and on a pipe, for a
new archive and an update, for a tree and for large files and standard input,
which the writer deflates on all the threads; an interrupted parallel run leaves
nothing behind.
"""
import contextlib
import errno
import functools
import os
import random
import shutil
import signal
import subprocess
import threading
import time
import unittest
import zipfile

from support import (TAVRO, TempDirTestCase, check_with_independent_readers,
                     clean_environment, parse_zip, system_text)
from test_archiver import UNPRIVILEGED, binary_for_other_users
from test_safety import wait_for_progress_line

SANITIZED = os.environ.get("TAVRO_SANITIZED") == "1"
ONE_THREAD = {"TAVRO_THREADS": "1"}
MANY_THREADS = {"TAVRO_THREADS": "6"}


def text(n, seed):
    words = b"entry window block header stream match length code tree name data".split()
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
    return bytes(out[:n])


class ParallelRuns(TempDirTestCase):
    """Runs the binary on one thread and on several, on the same inputs."""

    def run_as_user(self, *args, stdin=None, **extra_env):
        """Runs the binary so that file permissions hold: as root, as an ordinary
        user, to whom everything but the unreadable file belongs. stdin: None (an
        empty pipe) or bytes."""
        if os.geteuid() != 0:
            return self.run_tavro(*args, stdin=stdin, **extra_env)
        for root, dirs, files in os.walk(self.dir):
            os.chown(root, UNPRIVILEGED, UNPRIVILEGED)
            for name in dirs + files:
                if name != "unreadable.txt":
                    os.chown(os.path.join(root, name), UNPRIVILEGED, UNPRIVILEGED)

        def drop_rights():
            os.setgid(UNPRIVILEGED)
            os.setuid(UNPRIVILEGED)
        feed = {"stdin": subprocess.DEVNULL} if stdin is None else {"input": stdin}
        return subprocess.run([binary_for_other_users(), *args], cwd=self.dir,
                              env=clean_environment(**extra_env), capture_output=True,
                              preexec_fn=drop_rights, **feed)

    def run_both(self, *args, to_pipe=False, seed_archive=None, stdin=None):
        """Runs one and several threads on the same inputs; returns both results
        as (status, archive bytes or None, stdout, stderr)."""
        results = []
        for threads in (ONE_THREAD, MANY_THREADS):
            archive = self.path("out.zip")
            if os.path.exists(archive):
                os.remove(archive)
            if seed_archive is not None:
                with open(archive, "wb") as f:
                    f.write(seed_archive)
            if to_pipe:
                r = self.run_as_user("-", *args, stdin=stdin, **threads)
                results.append((r.returncode, r.stdout, b"", r.stderr))
            else:
                r = self.run_as_user("out.zip", *args, stdin=stdin, **threads)
                written = None  # a run that ended early leaves none
                if os.path.exists(archive):
                    with open(archive, "rb") as f:
                        written = f.read()
                results.append((r.returncode, written, r.stdout, r.stderr))
        return results


class ParallelTest(ParallelRuns):

    def make_tree(self):
        rng = random.Random(11)
        for i in range(40):
            self.write("t/text%02d.txt" % i, text(rng.randrange(1, 60000), i))
            self.write("t/bin%02d.bin" % i, bytes(rng.randrange(40) for _ in range(5000 + 97 * i)))
            self.write("t/noise%02d.dat" % i, rng.randbytes(rng.choice([100, 3000, 70000])))
        self.write("t/empty.txt", b"")
        self.write("t/packed.zip", rng.randbytes(5000))  # stored by its suffix
        self.write("t/large.dat", text(5 << 20, 99))  # past what a worker packs in memory
        os.mkdir(self.path("t", "sub"))
        self.write("t/unreadable.txt", b"secret\n", mode=0)
        stamp = 1_600_000_000
        for root, dirs, files in os.walk(self.path("t")):
            for name in dirs + files:
                os.utime(os.path.join(root, name), (stamp, stamp))

    def test_many_threads_write_what_one_thread_writes(self):
        self.make_tree()
        names = ["t/*", "t/sub"]
        for to_pipe in (False, True):
            with self.subTest(pipe=to_pipe):
                # The stored suffix cannot go to a pipe: leave it out there.
                arguments = names if not to_pipe else ["t/*.txt", "t/*.bin", "t/*.dat", "t/sub"]
                one, many = self.run_both(*arguments, to_pipe=to_pipe)
                self.assertIn(b"could not open for reading: t/unreadable.txt", one[3])
                self.assertEqual(one, many)
                self.assertEqual(one[0], 18, one[3])
                with open(self.path("check.zip"), "wb") as f:
                    f.write(one[1])
                check_with_independent_readers(self, self.path("check.zip"))

    def test_an_update_on_many_threads_is_the_update_on_one(self):
        self.make_tree()
        r = self.run_tavro("out.zip", "t/text0*.txt", "t/bin1*.bin", **ONE_THREAD)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("out.zip"), "rb") as f:
            seed = f.read()
        for i in range(0, 10, 3):
            self.write("t/text%02d.txt" % i, text(20000 + i, 100 + i))
        one, many = self.run_both("t/*", seed_archive=seed)
        self.assertEqual(one, many)

    def test_what_needs_every_name_ends_the_run_as_on_one_thread(self):
        # The threads pack while the names are still being found: whatever a name
        # found after hundreds of files settles (a repeat, two files for one stored
        # name, the archive itself, a name that matches nothing, an old entry to
        # pack again, which goes before every new file, also one a name takes in
        # another letter case once every name is in) ends the run as on one.
        for i in range(300):
            self.write("t/f%03d.txt" % i, text(50 + 7 * i, i))
        self.write("seed.txt", b"an old entry\n")
        r = self.run_tavro("seed.zip", "seed.txt", **ONE_THREAD)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("seed.zip"), "rb") as f:
            seed = f.read()
        self.write("seed.txt", b"an old entry, changed\n")
        self.write("Seed.txt", b"the old entry in another case\n")
        cases = [
            ("an exact repeat", ["t/*", "t/f007.txt"], None, 0),
            ("one stored name twice", ["t/*", "./t/f007.txt"], None, 16),
            ("the archive itself", ["t/*", "*.zip"], seed, 0),
            ("a name not matched", ["t/*", "nothere"], None, 18),
            ("an old entry found last", ["t/*", "seed.txt"], seed, 0),
            ("an old entry taken in another case", ["t/*", "Seed.txt"], seed, 0),
        ]
        for label, arguments, seed_archive, status in cases:
            with self.subTest(label):
                one, many = self.run_both(*arguments, seed_archive=seed_archive)
                self.assertEqual(one, many)
                self.assertEqual(one[0], status, one[3])

    def test_an_interrupted_parallel_run_leaves_the_old_archive_or_ends_as_done(self):
        """Whenever the signal comes, the exit status says which archive is there:
        9 and the old bytes with nothing else left behind, or the run's own status
        and the complete new archive."""
        # Long enough a run for signals early, midway and late; a sanitized run is
        # slow enough with less.
        for i in range(6):
            self.write("big/%d.txt" % i, text((1 << 19) if SANITIZED else (3 << 20), 200 + i))
        for i in range(30):
            self.write("t/text%02d.txt" % i, text(1000 + 500 * i, i))
        r = self.run_tavro("out.zip", "t/text00.txt", **ONE_THREAD)
        self.assertEqual(r.returncode, 0, r.stderr)
        old = self.read("out.zip")
        started = time.monotonic()
        r = self.run_tavro("out.zip", "big/*", "t/*", **MANY_THREADS)
        whole_run = time.monotonic() - started
        done_status = r.returncode
        new = self.read("out.zip")
        self.assertNotEqual(new, old)
        interrupted = 0
        # Early, mid-run, and around the end, where the new archive takes its place.
        delays = [0, 0.05, 0.15] + [whole_run * f for f in (0.6, 0.9, 1.0, 1.1)]
        for delay in delays:
            with self.subTest(delay=delay):
                self.write("out.zip", old)
                process = subprocess.Popen([TAVRO, "out.zip", "big/*", "t/*"], cwd=self.dir,
                                           env=clean_environment(**MANY_THREADS),
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                # The first progress line: the run is packing, its handler in place.
                process.stdout.read(len(b"  adding: "))
                time.sleep(delay)
                process.send_signal(signal.SIGINT)
                _, err = process.communicate(timeout=600)
                self.assertEqual(self.temp_files(), [])
                if process.returncode == done_status:
                    self.assertNotIn(b"Interrupted", err)
                    self.assertEqual(self.read("out.zip"), new)
                    continue
                self.assertEqual(process.returncode, 9, err)
                interrupted += 1
                self.assertEqual(self.read("out.zip"), old)
        self.assertGreater(interrupted, 0, "every run ended before its signal")


# Sanitized binaries run many times slower: there the files are cut to
# just past what a worker packs into memory, and standard input to a few segments
# of the parallel deflater.
LARGE = 12 << 20
LARGE_FILE = (4 << 20) + 1 if SANITIZED else LARGE
LARGE_STDIN = (3 << 19) if SANITIZED else LARGE


@functools.lru_cache(maxsize=None)
def large_inputs(size):
    """Inputs of `size` bytes by stored name: text, a binary (the program itself,
    repeated), bytes that do not compress, zeros, periodic data, and one mixing
    them all."""
    rng = random.Random(23)
    with open(TAVRO, "rb") as f:
        program = f.read()
    part = -(-size // 3)
    periods = (b"abc", rng.randbytes(258), rng.randbytes(20000))
    inputs = {
        "text.txt": text(size, 31),
        "program.bin": (program * (size // len(program) + 1))[:size],
        "noise.dat": rng.randbytes(size),
        "zeros.dat": bytes(size),
        "periodic.dat": b"".join((p * (part // len(p) + 1))[:part] for p in periods)[:size],
    }
    # Every kind in turn, in pieces that do not fall on any power of two.
    kinds = list(inputs.values())
    piece = size // 10 + 1234
    mixed = bytearray()
    for at in range(0, size, piece):
        mixed += kinds[at // piece % len(kinds)][at:at + piece]
    inputs["mixed.dat"] = bytes(mixed)
    return inputs


def large_files():
    """Files the writer deflates itself, on all the threads: every kind past what
    a worker packs into memory, and the smallest such file."""
    if SANITIZED:
        return {"mixed.dat": large_inputs(LARGE_FILE)["mixed.dat"]}
    return dict(large_inputs(LARGE_FILE), **{"edge.txt": text((4 << 20) + 1, 37)})


def without_entry_times(archive):
    """The archive with its entries' times and dates zeroed in both headers:
    standard input takes the moment of the run."""
    layout = parse_zip(archive)
    out = bytearray(archive)
    at = layout.end["cd_offset"]
    for l, c in zip(layout.local, layout.central):
        out[l["offset"] + 10:l["offset"] + 14] = bytes(4)
        out[at + 12:at + 16] = bytes(4)
        at += 46 + c["name_length"] + c["extra_length"] + c["comment_length"]
    return bytes(out)


def threads_taking_interrupts(pid):
    """The threads of the process that do not block SIGINT and SIGTERM."""
    wanted = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
    taking = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                status = f.read()
        except FileNotFoundError:
            continue  # the thread has ended
        blocked = int(status.split("SigBlk:")[1].split()[0], 16)
        if blocked & wanted != wanted:
            taking.append(int(tid))
    return taking


class LargeEntryTest(ParallelRuns):
    """Entries the writer streams itself (larger files and standard input) are
    deflated on all the threads with the bytes of one."""

    def assert_same_runs(self, one, many):
        self.assertEqual((one[0], one[2], one[3]), (many[0], many[2], many[3]))
        if one[1] != many[1]:
            at = next(i for i, (a, b) in enumerate(zip(one[1], many[1])) if a != b)
            self.fail("the archives differ from byte %d (sizes %d and %d)"
                      % (at, len(one[1]), len(many[1])))

    def check_archive(self, archive, expected):
        """Independent readers accept the archive, which holds exactly `expected`
        (stored name -> bytes)."""
        path = self.path("check.zip")
        with open(path, "wb") as f:
            f.write(archive)
        check_with_independent_readers(self, path)
        with zipfile.ZipFile(path) as z:
            self.assertEqual(sorted(z.namelist()), sorted(expected))
            for name, data in expected.items():
                self.assertTrue(z.read(name) == data, name)

    def test_large_files_on_many_threads_are_what_one_thread_writes(self):
        expected = {"big/" + name: data for name, data in large_files().items()}
        for name, data in expected.items():
            self.write(name, data)
        for to_pipe in (False, True):
            with self.subTest(pipe=to_pipe):
                one, many = self.run_both("big/*", to_pipe=to_pipe)
                self.assert_same_runs(one, many)
                self.assertEqual(one[0], 0, one[3])
                self.check_archive(one[1], expected)

    def test_standard_input_on_many_threads_is_what_one_thread_writes(self):
        for name, data in large_inputs(LARGE_STDIN).items():
            for to_pipe in (False, True) if name == "mixed.dat" else (False,):
                with self.subTest(name, pipe=to_pipe):
                    one, many = self.run_both("-", to_pipe=to_pipe, stdin=data)
                    self.assert_same_runs(*((r[0], without_entry_times(r[1]), *r[2:])
                                            for r in (one, many)))
                    self.assertEqual(one[0], 0, one[3])
                    self.check_archive(one[1], {"-": data})

    def test_an_interrupt_while_a_large_entry_is_deflated_leaves_the_old_archive(self):
        self.write("a.txt", b"the old archive's entry\n")
        r = self.run_tavro("out.zip", "a.txt", **ONE_THREAD)
        self.assertEqual(r.returncode, 0, r.stderr)
        old = self.read("out.zip")
        mixed = large_inputs(LARGE_STDIN)["mixed.dat"]
        self.write("large.dat", large_inputs(LARGE)["mixed.dat"] * 4)
        for name in (b"-", b"large.dat"):
            with self.subTest(name.decode()):
                from_stdin = name == b"-"
                p = subprocess.Popen([TAVRO, "out.zip", name.decode()], cwd=self.dir,
                                     env=clean_environment(**MANY_THREADS),
                                     stdin=subprocess.PIPE if from_stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                fed = threading.Event()
                if from_stdin:
                    # Standard input flows on until the run ends: the signal comes
                    # while the entry is being deflated.
                    def feed():
                        sent = 0
                        try:
                            while True:
                                p.stdin.write(mixed)
                                sent += len(mixed)
                                if sent >= 8 << 20 or SANITIZED:
                                    fed.set()
                        except OSError:
                            fed.set()
                    feeder = threading.Thread(target=feed)
                    feeder.start()
                try:
                    wait_for_progress_line(self, p, name)
                    if from_stdin:
                        self.assertTrue(fed.wait(60))
                    else:
                        time.sleep(0.02)  # past opening the file, into its data
                    # The deflater's threads leave the interrupts to the writer.
                    self.assertLessEqual(set(threads_taking_interrupts(p.pid)), {p.pid})
                    p.send_signal(signal.SIGINT)
                    status = p.wait(timeout=60)
                    stderr = p.stderr.read()
                finally:
                    p.kill()
                    p.wait()
                    if from_stdin:
                        feeder.join()
                        with contextlib.suppress(OSError):  # what the run never read
                            p.stdin.close()
                    p.stdout.close()
                    p.stderr.close()
                if status == 0 and not from_stdin:
                    continue  # the file was packed before the signal: nothing to check
                self.assertEqual(status, 9, stderr)
                self.assertEqual(stderr, b"\nzip error: Interrupted (aborting)\n")
                self.assertEqual(self.temp_files(), [])
                self.assertEqual(self.read("out.zip"), old)


class ParallelDiskFullTest(TempDirTestCase):
    """A disk that fills up under a parallel run: the same message, status and
    untouched old archive as under one thread."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        os.mkdir(self.path("small"))
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % (512 * 1024), "tmpfs",
                            self.path("small")], capture_output=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % r.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", self.path("small")])

    def test_a_full_disk_ends_a_parallel_run_as_it_ends_one_thread(self):
        rng = random.Random(5)
        for i in range(30):
            self.write("in/%02d.dat" % i, rng.randbytes(40000))
        r = self.run_tavro("small/arc", "in/00.dat", **ONE_THREAD)
        self.assertEqual(r.returncode, 0, r.stderr)
        old = self.read("small/arc.zip")
        results = []
        for threads in (ONE_THREAD, MANY_THREADS):
            r = self.run_tavro("small/arc", "in/*", **threads)
            results.append((r.returncode, r.stdout, r.stderr))
            self.assertEqual(self.read("small/arc.zip"), old)
            self.assertEqual(os.listdir(self.path("small")), ["arc.zip"])
        self.assertNotEqual(results[0][0], 0)
        self.assertEqual(results[0], results[1])



class ReadErrorTest(TempDirTestCase):
    """A file whose reading fails (this process's memory, read at offset 0, fails
    with an I/O error) is warned about at its own turn, deflated or stored, from
    a file or standard input, on one thread and on several, and the run ends 18."""

    def setUp(self):
        super().setUp()
        if not os.path.exists("/proc/self/mem"):
            self.skipTest("no /proc/self/mem")

    @staticmethod
    def warning(name):
        return (b"\nzip warning: " + system_text(errno.EIO) + b"\n"
                b"\tzip warning: could not read input file: %s\n" % name)

    def test_files_that_cannot_be_read_are_warned_about_at_their_turn(self):
        self.write("a.txt", text(20000, 1))
        self.write("b.txt", text(30000, 2))
        os.symlink("/proc/self/mem", self.path("mem"))          # deflated
        os.symlink("/proc/self/mem", self.path("memory.zip"))   # stored
        for threads in (ONE_THREAD, MANY_THREADS):
            with self.subTest(threads=threads["TAVRO_THREADS"]):
                if os.path.exists(self.path("out.zip")):
                    os.remove(self.path("out.zip"))
                r = self.run_tavro("out.zip", "a.txt", "mem", "b.txt", "memory.zip", **threads)
                self.assertEqual(r.returncode, 18, r.stderr)
                self.assertEqual(r.stderr, self.warning(b"mem") + self.warning(b"memory.zip"))
                with zipfile.ZipFile(self.path("out.zip")) as z:
                    self.assertEqual(z.namelist(), ["a.txt", "mem", "b.txt", "memory.zip"])
                    self.assertEqual(z.read("mem"), b"")
                    self.assertEqual(z.read("memory.zip"), b"")
                    self.assertEqual(z.read("b.txt"), text(30000, 2))

    def test_standard_input_that_cannot_be_read_is_warned_about(self):
        for threads in (ONE_THREAD, MANY_THREADS):
            with self.subTest(threads=threads["TAVRO_THREADS"]):
                if os.path.exists(self.path("out.zip")):
                    os.remove(self.path("out.zip"))
                with open("/proc/self/mem", "rb") as memory:
                    r = self.run_tavro("out.zip", "-", stdin=memory, **threads)
                self.assertEqual(r.returncode, 18, r.stderr)
                self.assertEqual(r.stderr, self.warning(b"-"))
                with zipfile.ZipFile(self.path("out.zip")) as z:
                    self.assertEqual(z.read("-"), b"")


@unittest.skipIf(SANITIZED, "the sanitizers reserve more address space than the limits")
class MemoryLimitTest(TempDirTestCase):
    """Under a limit of address space the default number of threads succeeds
    where one thread does, with its archive: a run that cannot get memory for its
    threads goes on with fewer."""

    def test_a_limit_one_thread_meets_is_met_on_the_default_threads(self):
        prlimit = shutil.which("prlimit")
        if prlimit is None:
            self.skipTest("no prlimit")
        chunk = text(1 << 20, 3)
        # Standard input cannot be read again: its threads must fit from the start.
        cases = [(3 << 20, 100, "data.txt"), (3 << 20, 400, "data.txt"),
                 (3 << 20, 800, "data.txt"), (43_000_000, 400, "data.txt"),
                 (43_000_000, 400, "-")]
        for size, limit_mib, name in cases:
            with self.subTest(size=size, limit=limit_mib, name=name):
                self.write("data.txt", b"".join(b"%d\n" % i + chunk
                                                for i in range(size // len(chunk) + 1))[:size])
                archives = []
                for threads in ({"TAVRO_THREADS": "1"}, {}):
                    if os.path.exists(self.path("out.zip")):
                        os.remove(self.path("out.zip"))
                    with open(self.path("data.txt"), "rb") as data:
                        r = subprocess.run([prlimit, "--as=%d" % (limit_mib << 20), TAVRO,
                                            "out.zip", name], cwd=self.dir, stdin=data,
                                           env=clean_environment(**threads), capture_output=True)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    archives.append(self.read("out.zip"))
                if name == "-":  # standard input's entry has the time of the run
                    archives = [without_entry_times(a) for a in archives]
                self.assertTrue(archives[0] == archives[1])

    def test_a_larger_limit_never_fails_where_a_smaller_one_succeeds(self):
        """One thread, an incompressible file: from the smallest limit that succeeds
        on, every larger one does (a helper thread once started only above some
        limit, and then left the packing too little)."""
        prlimit = shutil.which("prlimit")
        if prlimit is None:
            self.skipTest("no prlimit")
        self.write("random.bin", random.Random(8).randbytes(5 << 20))
        # A thread's stack is as large as the stack limit: at 1 MiB the limits
        # where a thread's start depends on its stack lie within 4 MiB of the first.
        step_kib, statuses = 128, []
        for limit_kib in range(4 << 10, 64 << 10, step_kib):
            if os.path.exists(self.path("out.zip")):
                os.remove(self.path("out.zip"))
            r = subprocess.run([prlimit, "--as=%d" % (limit_kib << 10), "--stack=%d" % (1 << 20),
                                TAVRO, "out.zip", "random.bin"], cwd=self.dir,
                               stdin=subprocess.DEVNULL,
                               env=clean_environment(TAVRO_THREADS="1"), capture_output=True)
            statuses.append((limit_kib, r.returncode))
            succeeded = [limit for limit, status in statuses if status == 0]
            if succeeded and limit_kib - succeeded[0] >= 4 << 10:
                break
        self.assertTrue(succeeded, statuses)
        self.assertEqual([(limit, status) for limit, status in statuses
                          if limit >= succeeded[0] and status != 0], [])

    def test_memory_the_threads_cannot_get_leaves_the_run_to_one_thread(self):
        """A limit of data memory, which the threads meet while they pack: the entry
        that ran short is packed again on one thread, and so is the rest."""
        prlimit = shutil.which("prlimit")
        if prlimit is None:
            self.skipTest("no prlimit")
        chunk = text(1 << 20, 4)
        names = []
        for i in range(1, 41):
            names.append(self.write("many/f%02d" % i, (b"%d\n" % i + chunk)[:i * 50000]))
        names.append(self.write("big.txt", chunk * 6))
        for limit_mib in (20, 100):
            with self.subTest(limit=limit_mib):
                archives = []
                for threads in ({"TAVRO_THREADS": "1"}, {}):
                    if os.path.exists(self.path("out.zip")):
                        os.remove(self.path("out.zip"))
                    r = subprocess.run([prlimit, "--data=%d" % (limit_mib << 20), TAVRO,
                                        "out.zip", "many/*", "big.txt"], cwd=self.dir,
                                       stdin=subprocess.DEVNULL,
                                       env=clean_environment(**threads), capture_output=True)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    archives.append(self.read("out.zip"))
                self.assertTrue(archives[0] == archives[1])

if __name__ == "__main__":
    unittest.main()
