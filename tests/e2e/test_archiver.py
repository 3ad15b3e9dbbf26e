"""The archiver end to end: creating, updating and refusing archives.

Each test runs the real binary in a fresh directory and reads what it wrote with
the independent readers of support.py, plus exact checks of the record fields.
"""
import atexit
import errno
import os
import pty
import random
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import zipfile

from support import (TAVRO, TempDirTestCase, check_with_independent_readers,
                     clean_environment, parse_zip, system_text)

TEXT = b"".join(b"line %d of a text that compresses well\n" % i for i in range(300))
NOISE = random.Random(7).randbytes(6000)

# 2000-12-04 12:00:00 UTC and its extended timestamp field.
MOMENT = 975931200
MOMENT_FIELD = bytes([0x55, 0x54, 0x05, 0x00, 0x01, 0x40, 0x87, 0x2B, 0x3A])

UNPRIVILEGED = 65534  # the conventional "nobody"


_copied_binary = None


def binary_for_other_users():
    """The binary itself when every user can run it where it lies; otherwise
    (a clone under a private home such as /root, mode 0700) a copy in a
    directory that every user can reach, removed when the tests end."""
    global _copied_binary
    path = os.path.abspath(TAVRO)
    reachable = os.stat(path).st_mode & stat.S_IXOTH
    parent = os.path.dirname(path)
    while reachable and parent != os.path.dirname(parent):
        reachable = os.stat(parent).st_mode & stat.S_IXOTH
        parent = os.path.dirname(parent)
    if reachable:
        return path
    if _copied_binary is None:
        directory = tempfile.mkdtemp(prefix="tavro-bin-")
        atexit.register(shutil.rmtree, directory, True)
        os.chmod(directory, 0o755)
        _copied_binary = os.path.join(directory, "tavro")
        shutil.copy2(path, _copied_binary)
        os.chmod(_copied_binary, 0o755)
    return _copied_binary


def percent_saved(total, packed):
    if total > 0xFFFFFF:
        total, packed = (total + 128) // 256, (packed + 128) // 256
    if total <= packed:
        return 0
    return ((total - packed) * 200 // total + 1) // 2


def progress_line(prefix, name, central):
    """The line the archiver prints for an entry it packed."""
    if central["method"] == 8:
        saved = percent_saved(central["uncompressed_size"], central["compressed_size"])
        return "%s%s (deflated %d%%)\n" % (prefix, name, saved)
    return "%s%s (stored 0%%)\n" % (prefix, name)


def local_dos_time(moment, env):
    """The packed DOS date/time of moment under the time-zone rules of env."""
    code = ("import time; t = time.localtime(%d); "
            "print(((t.tm_year - 1980) << 25 | t.tm_mon << 21 | t.tm_mday << 16 | "
            "t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec // 2))" % moment)
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True,
                         capture_output=True).stdout
    return int(out)


def entry_block(layout, name):
    """The bytes of an entry as it lies in the archive: local header to data end."""
    l, c = layout.entry(name)
    end = l["data_offset"] + c["compressed_size"] + (16 if l["descriptor"] else 0)
    return layout.data[l["offset"]:end]


def central_without_offset(layout, name):
    c = dict(layout.entry(name)[1])
    del c["local_offset"]
    return c


class ArchiveTestCase(TempDirTestCase):

    def make_archive(self, *names, archive="arc"):
        r = self.run_tavro(archive, *names)
        self.assertEqual(r.returncode, 0, r.stderr)
        return self.read(archive if archive.endswith(".zip") else archive + ".zip")

    def assert_untouched(self, name, data, mtime_ns):
        self.assertEqual(self.read(name), data)
        self.assertEqual(os.stat(self.path(name)).st_mtime_ns, mtime_ns)
        self.assertEqual(self.temp_files(), [])

    def snapshot(self, name):
        return self.read(name), os.stat(self.path(name)).st_mtime_ns

    def run_unprivileged(self, *args, keep_owner=(), directory_mode=0o777):
        """Runs the binary as a user without special rights, so that file
        permissions refuse access as they would for any user. The files named
        in keep_owner stay the test's own."""
        if os.geteuid() != 0:
            return self.run_tavro(*args)
        parent = os.path.dirname(self.dir)
        while parent != os.path.dirname(parent):
            if not os.stat(parent).st_mode & stat.S_IXOTH:
                self.skipTest("%s is closed to other users" % parent)
            parent = os.path.dirname(parent)
        os.chmod(self.dir, directory_mode)
        for root, dirs, files in os.walk(self.dir):
            for n in dirs + files:
                if n not in keep_owner:
                    os.chown(os.path.join(root, n), UNPRIVILEGED, UNPRIVILEGED)

        def drop_rights():
            os.setgid(UNPRIVILEGED)
            os.setuid(UNPRIVILEGED)
        return subprocess.run([binary_for_other_users(), *args], cwd=self.dir, env=clean_environment(),
                              stdin=subprocess.DEVNULL, capture_output=True,
                              preexec_fn=drop_rights)


class CreateTest(ArchiveTestCase):

    def test_each_kind_of_entry_gets_exact_headers_and_progress_line(self):
        self.write("hello.txt", TEXT)
        self.write("noise.bin", NOISE)
        self.write("empty.txt", b"")
        self.write("ro.txt", b"read only\n" * 20, mode=0o444)
        os.mkdir(self.path("sub"))
        r = self.run_tavro("arc", "hello.txt", "noise.bin", "empty.txt", "ro.txt", "sub")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")

        layout = check_with_independent_readers(self, self.path("arc.zip"))
        # name: method, version needed, internal attributes, external attributes
        expected = {
            "hello.txt": (8, 20, 1, 0x20),
            "noise.bin": (0, 10, 0, 0x20),  # deflating does not pay: stored
            "empty.txt": (0, 10, 1, 0x20),
            "ro.txt": (8, 20, 1, 0x21),
            "sub/": (0, 10, 0, 0x10),
        }
        sources = {"hello.txt": TEXT, "noise.bin": NOISE, "empty.txt": b"",
                   "ro.txt": b"read only\n" * 20, "sub/": b""}
        self.assertEqual(layout.names(), list(expected))
        offset, lines = 0, []
        for l, c in zip(layout.local, layout.central):
            name = c["name"].decode()
            with self.subTest(name):
                self.assertEqual((c["method"], c["version_needed"], c["internal_attributes"],
                                  c["external_attributes"]), expected[name])
                self.assertEqual(c["version_made_by"], 23)
                self.assertEqual((c["flags"], l["flags"]), (0, 0))
                self.assertEqual((l["version_needed"], l["method"], l["time"], l["date"]),
                                 (c["version_needed"], c["method"], c["time"], c["date"]))
                self.assertEqual((c["extra"], l["extra"], c["comment"], c["disk_start"]),
                                 (b"", b"", b"", 0))
                self.assertIsNone(l["descriptor"])
                self.assertEqual(c["local_offset"], offset)  # entries follow without gaps
                self.assertEqual(layout.content(name), sources[name])
            offset = l["data_offset"] + c["compressed_size"]
            lines.append(progress_line("  adding: ", name, c))
        self.assertEqual(layout.entry("sub/")[1]["crc"], 0)
        self.assertGreater(layout.entry("hello.txt")[1]["uncompressed_size"],
                           3 * layout.entry("hello.txt")[1]["compressed_size"])
        self.assertEqual(r.stdout.decode(), "".join(lines))
        end = layout.end
        self.assertEqual((end["disk"], end["cd_disk"], end["entries"], end["cd_offset"]),
                         (0, 0, 5, offset))
        self.assertEqual(end["cd_size"], sum(46 + len(c["name"]) for c in layout.central))
        self.assertEqual(len(layout.data), end["offset"] + 22)

    def test_stored_suffixes_decide_on_the_disk_name(self):
        stored = ["DATA.ZIP", "data.zip", "x.Z", "x.z", "a.arc", "b.LZH", "c.arj", "d.zoo"]
        deflated = ["zip", "a.zipx", "e.zip.txt"]
        for name in stored + deflated:
            self.write(name, TEXT)
        r = self.run_tavro("arc.zip", *stored, *deflated)
        self.assertEqual(r.returncode, 0, r.stderr)
        layout = check_with_independent_readers(self, self.path("arc.zip"))
        for name in stored + deflated:
            with self.subTest(name):
                c = layout.entry(name)[1]
                if name in stored:
                    self.assertEqual((c["method"], c["internal_attributes"]), (0, 0))
                    self.assertIn(b"  adding: %s (stored 0%%)\n" % name.encode(), r.stdout)
                else:
                    self.assertEqual(c["method"], 8)
                self.assertEqual(layout.content(name), TEXT)

    def test_time_zone_decides_timestamp_field_and_local_time(self):
        self.write("a.txt", TEXT)
        os.mkdir(self.path("sub"))
        for name in ("a.txt", "sub"):
            os.utime(self.path(name), (MOMENT, MOMENT))
        for tz in (None, "", "UTC0", "EST5"):
            with self.subTest(TZ=tz):
                env = clean_environment() if tz is None else clean_environment(TZ=tz)
                if os.path.exists(self.path("arc.zip")):
                    os.remove(self.path("arc.zip"))
                r = self.run_tavro("arc", "a.txt", "sub", env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                layout = check_with_independent_readers(self, self.path("arc.zip"))
                field = MOMENT_FIELD if tz else b""
                for l, c in zip(layout.local, layout.central):
                    self.assertEqual((l["extra"], c["extra"]), (field, field))
                    self.assertEqual(c["date"] << 16 | c["time"], local_dos_time(MOMENT, env))


class UpdateTest(ArchiveTestCase):

    def test_named_file_repacked_in_place_others_copied_new_ones_appended(self):
        self.write("a.txt", TEXT)
        self.write("b.txt", b"first version\n")
        self.write("c.bin", NOISE)
        old = parse_zip(self.make_archive("a.txt", "b.txt", "c.bin"))

        self.write("b.txt", TEXT + b"second version, longer\n")
        self.write("d.txt", b"new\n" * 50)
        r = self.run_tavro("arc", "b.txt", "d.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        new = check_with_independent_readers(self, self.path("arc.zip"))
        self.assertEqual(new.names(), ["a.txt", "b.txt", "c.bin", "d.txt"])
        self.assertEqual(r.stdout.decode(),
                         progress_line("updating: ", "b.txt", new.entry("b.txt")[1]) +
                         progress_line("  adding: ", "d.txt", new.entry("d.txt")[1]))
        for name in ("a.txt", "c.bin"):
            self.assertEqual(entry_block(new, name), entry_block(old, name))
            self.assertEqual(central_without_offset(new, name), central_without_offset(old, name))
        self.assertEqual(new.content("b.txt"), TEXT + b"second version, longer\n")

    def test_preamble_and_archive_comment_carried_over(self):
        stub = b"MZ" + bytes(range(256)) * 3 + bytes(230)
        self.assertEqual(len(stub), 1000)
        self.write("arc.zip", stub)
        with zipfile.ZipFile(self.path("arc.zip"), "a") as z:
            z.writestr("old.txt", TEXT, compress_type=zipfile.ZIP_DEFLATED)
            z.comment = b"ten bytes!"
        old = parse_zip(self.read("arc.zip"))
        self.write("new.txt", TEXT)

        r = self.run_tavro("arc", "new.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        new = check_with_independent_readers(self, self.path("arc.zip"))
        self.assertEqual(r.stdout.decode(),
                         "arc.zip: found a preamble of 1000 bytes\n" +
                         progress_line("  adding: ", "new.txt", new.entry("new.txt")[1]))
        self.assertEqual(new.data[:1000], stub)
        self.assertEqual(new.central[0]["local_offset"], 1000)
        self.assertEqual(new.end["comment"], b"ten bytes!")
        self.assertEqual(entry_block(new, "old.txt"), entry_block(old, "old.txt"))

    def test_bare_end_record_archive_keeps_its_comment(self):
        self.write("arc.zip", b"PK\x05\x06" + bytes(16) + b"\x05\x00hello")
        self.write("a.txt", TEXT)
        r = self.run_tavro("arc", "a.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        layout = check_with_independent_readers(self, self.path("arc.zip"))
        self.assertEqual((layout.names(), layout.end["comment"]), (["a.txt"], b"hello"))

    def test_archive_never_added_to_itself(self):
        self.write("a.txt", TEXT)
        self.make_archive("a.txt")
        self.write("b.txt", b"b\n")
        for args in (["*"], ["arc.zip", "b.txt"], ["./arc.zip", "b.txt"]):
            with self.subTest(args=args):
                r = self.run_tavro("arc", *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                layout = check_with_independent_readers(self, self.path("arc.zip"))
                self.assertNotIn("arc.zip", layout.names())
                self.assertIn("b.txt", layout.names())

    def test_permissions_kept_and_new_archive_gets_ordinary_mode(self):
        self.write("a.txt", TEXT)
        self.make_archive("a.txt")
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("arc.zip")).st_mode), 0o666 & ~umask)
        os.chmod(self.path("arc.zip"), 0o640)
        self.write("b.txt", b"b\n")
        self.make_archive("b.txt")
        self.assertEqual(stat.S_IMODE(os.stat(self.path("arc.zip")).st_mode), 0o640)

    def test_hard_linked_archive_updated_through_both_names(self):
        self.write("a.txt", TEXT)
        self.make_archive("a.txt")
        os.link(self.path("arc.zip"), self.path("other.zip"))
        self.write("b.txt", b"b\n")
        self.write("c.txt", b"c\n")
        self.make_archive("b.txt")
        self.make_archive("c.txt", archive="other.zip")
        for name in ("arc.zip", "other.zip"):
            layout = check_with_independent_readers(self, self.path(name))
            self.assertEqual(layout.names(), ["a.txt", "b.txt", "c.txt"])
        self.assertTrue(os.path.samefile(self.path("arc.zip"), self.path("other.zip")))


class RefusalTest(ArchiveTestCase):

    def test_name_not_matched_warns_and_exits_18(self):
        self.write("a.txt", TEXT)
        r = self.run_tavro("arc", "a.txt", "nosuch.txt")
        self.assertEqual(r.returncode, 18)
        self.assertEqual(r.stderr, b"\tzip warning: name not matched: nosuch.txt\n")
        layout = check_with_independent_readers(self, self.path("arc.zip"))
        self.assertEqual(layout.names(), ["a.txt"])

    def test_nothing_to_do_writes_nothing(self):
        r = self.run_tavro("arc", "nosuch.txt")
        self.assertEqual(r.returncode, 12)
        self.assertEqual(r.stderr, b"\tzip warning: name not matched: nosuch.txt\n"
                                   b"\nzip error: Nothing to do! (arc.zip)\n")
        self.assertEqual(os.listdir(self.dir), [])

        self.write("a.txt", TEXT)
        self.make_archive("a.txt")
        before = self.snapshot("arc.zip")
        for args in (["arc"], ["arc", "arc.zip"]):
            with self.subTest(args=args):
                r = self.run_tavro(*args)
                self.assertEqual((r.returncode, r.stdout), (12, b""))
                self.assertEqual(r.stderr, b"\nzip error: Nothing to do! (arc.zip)\n")
                self.assert_untouched("arc.zip", *before)

    def test_options_rejected_and_archive_untouched(self):
        self.write("a.txt", TEXT)
        self.write("present.lst", "*.txt\n")
        self.make_archive("a.txt")
        before = self.snapshot("arc.zip")
        missing_list = (b"zip I/O error: " + system_text(errno.ENOENT) + b"\n"
                        b"\nzip error: File not found or no read permission (missing.lst)\n")
        cases = [
            (["-q"], 16, b"\nzip error: Invalid command arguments (no such option: q)\n"),
            (["-v"], 16, b"\nzip error: Invalid command arguments (no such option: v)\n"),
            (["arc", "-q"], 16, b"\nzip error: Invalid command arguments (no such option: q)\n"),
            (["arc", "a.txt", "--"], 16,
             b"\nzip error: Invalid command arguments (no such option: -)\n"),
            (["arc", "-i@present.lst"], 16,
             b"\nzip error: Invalid command arguments (no such option: i)\n"),
            # the list files are opened before the walk rejects anything
            (["arc", "-ri@missing.lst"], 18, missing_list),
            (["-q", "-x@missing.lst"], 18, missing_list),
        ]
        for args, status, stderr in cases:
            with self.subTest(args=args):
                r = self.run_tavro(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (status, b"", stderr))
                self.assert_untouched("arc.zip", *before)

    def test_damaged_archive_refused_with_exact_warnings(self):
        self.write("a.txt", TEXT)
        good = self.make_archive("a.txt")
        local_crc = 14  # the CRC's first byte in the local header at offset 0

        def with_local_bytes(changes):
            data = bytearray(good)
            for at, value in changes.items():
                data[at] = value
            return bytes(data)
        mismatched = with_local_bytes({local_crc: good[local_crc] ^ 0xFF,
                                       local_crc + 1: good[local_crc + 1] ^ 0x0F})
        cases = {
            "empty file": (b"",
                           b"\tzip warning: missing end signature--probably not a zip file (did you\n"
                           b"\tzip warning: remember to use binary mode when you transferred it?)\n"),
            "local and central differ": (
                mismatched,
                b"\tzip warning: local and central headers differ for a.txt\n" +
                b"\tzip warning:  offset 10--local = %02x, central = %02x\n"
                % (mismatched[local_crc], good[local_crc]) +
                b"\tzip warning:  offset 11--local = %02x, central = %02x\n"
                % (mismatched[local_crc + 1], good[local_crc + 1])),
            "local header missing": (with_local_bytes({0: ord("X")}),
                                     b"\tzip warning: local header not found for a.txt\n"),
        }
        self.write("b.txt", b"b\n")
        for label, (data, warnings) in cases.items():
            with self.subTest(label):
                self.write("arc.zip", data)
                before = self.snapshot("arc.zip")
                r = self.run_tavro("arc", "b.txt")
                self.assertEqual((r.returncode, r.stdout), (3, b""))
                self.assertEqual(r.stderr,
                                 warnings + b"\nzip error: Zip file structure invalid (arc.zip)\n")
                self.assert_untouched("arc.zip", *before)


class UnreadableFileTest(ArchiveTestCase):
    """Files the user may not read; run without special rights."""

    def test_old_entry_whose_file_cannot_be_read_is_copied_unchanged(self):
        self.write("a.txt", TEXT)
        self.write("b.txt", b"b\n")
        old = parse_zip(self.make_archive("a.txt", "b.txt"))
        os.chmod(self.path("a.txt"), 0)
        r = self.run_unprivileged("arc", "a.txt", "b.txt")
        self.assertEqual(r.returncode, 18, r.stderr)
        new = check_with_independent_readers(self, self.path("arc.zip"))
        self.assertEqual(r.stdout.decode(),
                         "updating: a.txt\n" +
                         progress_line("updating: ", "b.txt", new.entry("b.txt")[1]))
        self.assertEqual(r.stderr, b"a.txt: " + system_text(errno.EACCES) + b"\n"
                                   b"\tzip warning: could not open for reading: a.txt\n"
                                   b"\tzip warning: will just copy entry over: a.txt\n")
        self.assertEqual(entry_block(new, "a.txt"), entry_block(old, "a.txt"))

    def test_new_archive_of_unreadable_files_is_written_empty(self):
        self.write("x.txt", TEXT, mode=0)
        r = self.run_unprivileged("arc", "x.txt")
        self.assertEqual((r.returncode, r.stdout), (18, b"  adding: x.txt\n"), r.stderr)
        self.assertEqual(r.stderr, b"zip warning: " + system_text(errno.EACCES) + b"\n"
                                   b"\tzip warning: could not open for reading: x.txt\n"
                                   b"\tzip warning: zip file empty\n")
        self.assertEqual(self.read("arc.zip"), b"PK\x05\x06" + bytes(18))

    def test_archive_that_cannot_be_written_is_refused_before_any_work(self):
        self.write("a.txt", TEXT)
        self.make_archive("a.txt")
        self.write("b.txt", b"b\n")
        os.chmod(self.path("arc.zip"), 0o444)
        before = self.snapshot("arc.zip")
        r = self.run_unprivileged("arc", "b.txt")
        self.assertEqual((r.returncode, r.stdout), (15, b""))
        self.assertEqual(r.stderr, b"zip I/O error: " + system_text(errno.EACCES) + b"\n"
                                   b"\nzip error: Could not create output file (arc.zip)\n")
        self.assert_untouched("arc.zip", *before)


    def test_failed_replacement_leaves_new_archive_under_temporary_name(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to make an archive that only its owner may replace")
        self.write("a.txt", TEXT)
        self.make_archive("a.txt")
        self.write("b.txt", b"b\n")
        # Anyone may write the archive, but in a sticky directory only its owner
        # may rename another file over it.
        os.chmod(self.path("arc.zip"), 0o666)
        before = self.snapshot("arc.zip")
        r = self.run_unprivileged("arc", "b.txt", keep_owner=("arc.zip",),
                                  directory_mode=0o1777)
        self.assertEqual(r.returncode, 15, r.stderr)
        [temp] = self.temp_files()
        self.assertEqual(r.stderr,
                         b"\tzip warning: new zip file left as: %s\n" % temp.encode() +
                         b"zip I/O error: Operation not permitted\n"
                         b"\nzip error: Could not create output file"
                         b" (was replacing the original zip file)\n")
        layout = check_with_independent_readers(self, self.path(temp))
        self.assertEqual(layout.names(), ["a.txt", "b.txt"])
        os.remove(self.path(temp))
        self.assert_untouched("arc.zip", *before)


class StandardOutputTest(ArchiveTestCase):

    def archive_from(self, data):
        self.write("out.zip", data)
        return check_with_independent_readers(self, self.path("out.zip"))

    def test_archive_to_pipe_has_data_descriptors(self):
        self.write("a.txt", TEXT)
        self.write("empty.txt", b"")
        r = self.run_tavro("-", "a.txt", "empty.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        layout = self.archive_from(r.stdout)
        self.assertEqual(r.stderr.decode(),
                         "".join(progress_line("  adding: ", c["name"].decode(), c)
                                 for c in layout.central))
        for l, c in zip(layout.local, layout.central):
            self.assertEqual((l["flags"], c["flags"]), (8, 8))
            self.assertEqual((l["crc"], l["compressed_size"], l["uncompressed_size"]), (0, 0, 0))
            self.assertIsNotNone(l["descriptor"])
        # An empty file on a pipe is the two-byte empty deflate stream.
        l, c = layout.entry("empty.txt")
        self.assertEqual((c["method"], l["data"]), (8, b"\x03\x00"))
        self.assertIn(b"  adding: empty.txt (deflated 0%)\n", r.stderr)

    def test_archive_to_regular_file_is_rewritten_in_place(self):
        self.write("a.txt", TEXT)
        self.write("b.bin", NOISE)
        with open(self.path("out.zip"), "wb") as out:
            r = subprocess.run([TAVRO, "-", "a.txt", "b.bin"], cwd=self.dir, stdout=out,
                               stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               env=clean_environment())
        self.assertEqual(r.returncode, 0, r.stderr)
        layout = check_with_independent_readers(self, self.path("out.zip"))
        self.assertEqual(layout.names(), ["a.txt", "b.bin"])
        for l, c in zip(layout.local, layout.central):
            self.assertEqual((l["flags"], c["flags"], l["descriptor"]), (0, 0, None))
        self.assertEqual(self.temp_files(), [])

    def test_archive_appended_to_an_empty_file_is_complete(self):
        self.write("a.txt", TEXT)
        with open(self.path("out.zip"), "ab") as out:
            r = subprocess.run([TAVRO, "-", "a.txt"], cwd=self.dir, stdout=out,
                               stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               env=clean_environment())
        self.assertEqual(r.returncode, 0, r.stderr)
        layout = check_with_independent_readers(self, self.path("out.zip"))
        self.assertEqual(layout.content("a.txt"), TEXT)

    def test_archive_behind_existing_data_is_refused_before_writing(self):
        self.write("a.txt", TEXT)
        for mode in ("ab", "r+b"):
            self.write("out.zip", b"keep me")
            with open(self.path("out.zip"), mode) as out:
                if mode == "r+b":
                    out.seek(7)
                r = subprocess.run([TAVRO, "-", "a.txt"], cwd=self.dir, stdout=out,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                   env=clean_environment())
            self.assertEqual(r.returncode, 16, mode)
            self.assertIn(b"zip error: Invalid command arguments (cannot write zip file "
                          b"behind existing data on standard output)", r.stderr)
            self.assertEqual(self.read("out.zip"), b"keep me", mode)

    def test_no_arguments_zips_standard_input_to_standard_output(self):
        r = self.run_tavro(stdin=TEXT, TZ="UTC0")
        self.assertEqual(r.returncode, 0, r.stderr)
        layout = self.archive_from(r.stdout)
        self.assertEqual(layout.names(), ["-"])
        l, c = layout.entry("-")
        self.assertEqual((c["external_attributes"], c["extra"], l["extra"]), (0, b"", b""))
        self.assertEqual(layout.content("-"), TEXT)
        self.assertEqual(r.stderr.decode(), progress_line("  adding: ", "-", c))

    def test_standard_input_as_entry_of_an_archive_file(self):
        r = self.run_tavro("arc", "-", stdin=TEXT, TZ="UTC0")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        layout = check_with_independent_readers(self, self.path("arc.zip"))
        l, c = layout.entry("-")
        self.assertEqual((c["flags"], c["external_attributes"], c["extra"]), (0, 0, b""))
        self.assertEqual(layout.content("-"), TEXT)
        self.assertEqual(r.stdout.decode(), progress_line("  adding: ", "-", c))

    def test_stored_file_refused_on_a_pipe(self):
        self.write("x.zip", TEXT)
        r = self.run_tavro("-", "x.zip")
        self.assertEqual(r.returncode, 16)
        self.assertTrue(r.stderr.endswith(
            b"\nzip error: Invalid command arguments"
            b" (zip -0 not supported for I/O on pipes or devices)\n"), r.stderr)

    def test_terminal_refused_as_archive(self):
        leader, follower = pty.openpty()
        self.addCleanup(os.close, leader)
        with os.fdopen(follower, "wb") as terminal:
            r = subprocess.run([TAVRO, "-"], cwd=self.dir, stdout=terminal,
                               stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               env=clean_environment())
        self.assertEqual(r.returncode, 16)
        self.assertEqual(r.stderr,
                         b"\nzip error: Invalid command arguments (cannot write zip file to terminal)\n")


if __name__ == "__main__":
    unittest.main()
