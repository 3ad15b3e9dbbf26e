"""ZIP64 records where the classic ones cannot say it: 70,000 entries written to a
file and to a pipe and updated, the ZIP64 archives of other tools updated, and
ZIP64 records with hostile values refused without harm.

An archive within the classic limits has no ZIP64 record: the other scripts hold
TAVRO's own archives to that, byte for byte.
"""
import os
import shutil
import struct
import subprocess
import unittest
import zipfile
import zlib

from support import SEVEN_ZIP, TAVRO, TempDirTestCase, clean_environment
from zip64_support import ReadersTestCase, end_records, zip64_fields

MANY = 70000


def entry_name(i):
    return "d/%05d" % i


def entry_content(i):
    return b"entry %d\n" % i


class ManyEntriesTest(ReadersTestCase):

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("d"))
        for i in range(MANY):
            with open(self.path(entry_name(i)), "wb") as f:
                f.write(entry_content(i))

    def test_written_to_a_file_and_a_pipe_and_updated(self):
        r = self.run_tavro("many", "d/*")
        self.assertEqual(r.returncode, 0, r.stderr[-500:])
        end, record, locator = end_records(self.path("many.zip"))
        # The classic counts hold the escape; size and offset fit and are real.
        self.assertEqual(end[3:5], (0xFFFF, 0xFFFF))
        self.assertIsNotNone(record, "no ZIP64 end record")
        self.assertEqual(record[1:6], (44, 45, 45, 0, 0))
        self.assertEqual(record[6:10], (MANY, MANY, end[5], end[6]))
        self.assertEqual(locator[1:], (0, end[6] + end[5], 1))
        with zipfile.ZipFile(self.path("many.zip")) as z:
            infos = z.infolist()
            # The entries themselves need nothing of ZIP64.
            self.assertEqual({i.extract_version for i in infos}, {10, 20})
            self.assertEqual(len(infos), MANY)

        # One entry packed again, one added: 70,001 entries.
        with open(self.path(entry_name(7)), "wb") as f:
            f.write(b"changed\n")
        self.write("added.txt", b"added\n")
        r = self.run_tavro("many", entry_name(7), "added.txt")
        self.assertEqual(r.returncode, 0, r.stderr[-500:])
        self.assertEqual(r.stdout, b"updating: d/00007 (stored 0%)\n"
                                   b"  adding: added.txt (stored 0%)\n")
        expected = [(entry_name(i), b"changed\n" if i == 7 else entry_content(i))
                    for i in range(MANY)] + [("added.txt", b"added\n")]
        self.readers.check(self, self.path("many.zip"), expected)

        with open(self.path("pipe.zip"), "wb") as f:
            r = subprocess.run(["sh", "-c", '"$0" - "d/*" | cat', TAVRO], cwd=self.dir,
                               env=clean_environment(), stdout=f, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr[-500:])
        self.assertEqual(end_records(self.path("pipe.zip"))[0][3:5], (0xFFFF, 0xFFFF))
        # Its entries have data descriptors; an update copies them with those.
        r = self.run_tavro("pipe.zip", "added.txt")
        self.assertEqual(r.returncode, 0, r.stderr[-500:])
        self.readers.check(self, self.path("pipe.zip"),
                           [(n, c) for n, c in expected if n.startswith("d/")] +
                           [("added.txt", b"added\n")])


def with_stub(data, stub):
    """The archive behind stub, its central offsets (in the central headers, the
    end record and the ZIP64 end record) moved by the stub's length, the locator's
    left as it was."""
    out = bytearray(stub + data)
    shift = len(stub)
    end_at = out.rfind(b"PK\x05\x06")
    record_at = end_at - 20 - 56
    cd_size, cd_offset = struct.unpack_from("<QQ", out, record_at + 40)
    struct.pack_into("<Q", out, record_at + 48, cd_offset + shift)
    if struct.unpack_from("<I", out, end_at + 16)[0] != 0xFFFFFFFF:
        struct.pack_into("<I", out, end_at + 16, cd_offset + shift)
    at = cd_offset + shift
    while out[at:at + 4] == b"PK\x01\x02":
        (name_length, extra_length, comment_length) = struct.unpack_from("<HHH", out, at + 28)
        local_offset = struct.unpack_from("<I", out, at + 42)[0]
        if local_offset == 0xFFFFFFFF:
            raise AssertionError("the test moves classic local offsets only")
        struct.pack_into("<I", out, at + 42, local_offset + shift)
        at += 46 + name_length + extra_length + comment_length
    return bytes(out)


def entries_from_records(test, data):
    """[(name, content)] of an archive as its own records say, ZIP64 ones included:
    the end records agree with one another and with the directory, and every central
    header finds its local header, whose data inflate (or are stored) to the CRC and
    size that the central header names. Also returns the first local header's offset."""
    end_at = data.rfind(b"PK\x05\x06")
    _, _, _, _, count, cd_size, cd_offset, _ = struct.unpack_from("<IHHHHIIH", data, end_at)
    directory_end = end_at
    if data[end_at - 20:end_at - 16] == b"PK\x06\x07":
        record_at = struct.unpack_from("<Q", data, end_at - 20 + 8)[0]
        test.assertEqual(record_at, end_at - 20 - 56, "the locator misses the ZIP64 end record")
        record = struct.unpack_from("<IQHHIIQQQQ", data, record_at)
        test.assertEqual(record[0], 0x06064B50)
        count, cd_size, cd_offset = record[7], record[8], record[9]
        directory_end = record_at
    test.assertEqual(cd_offset + cd_size, directory_end, "the directory does not end at its record")
    entries, at, first_local = [], cd_offset, directory_end
    while at < directory_end:
        c = struct.unpack_from("<IHHHHHHIIIHHHHHII", data, at)
        test.assertEqual(c[0], 0x02014B50)
        name = data[at + 46:at + 46 + c[10]]
        extra = data[at + 46 + c[10]:at + 46 + c[10] + c[11]]
        at += 46 + c[10] + c[11] + c[12]
        wide = list(struct.unpack_from("<%dQ" % (len(zip64_fields(extra) or b"") // 8),
                                       zip64_fields(extra) or b""))
        uncompressed, compressed, offset = c[9], c[8], c[16]
        if uncompressed == 0xFFFFFFFF and wide:
            uncompressed = wide.pop(0)
        if compressed == 0xFFFFFFFF and wide:
            compressed = wide.pop(0)
        if offset == 0xFFFFFFFF and wide:
            offset = wide.pop(0)
        l = struct.unpack_from("<IHHHHHIIIHH", data, offset)
        test.assertEqual(l[0], 0x04034B50, name)
        test.assertEqual(data[offset + 30:offset + 30 + l[9]], name)
        start = offset + 30 + l[9] + l[10]
        stored = data[start:start + compressed]
        content = stored if c[4] == 0 else zlib.decompress(stored, -15)
        test.assertEqual((len(content), zlib.crc32(content)), (uncompressed, c[7]), name)
        first_local = min(first_local, offset)
        entries.append((name.decode(), None if name.endswith(b"/") else content))
    test.assertEqual(len(entries), count)
    return entries, first_local


class PeerArchivesTest(TempDirTestCase):
    """ZIP64 archives of other tools: every entry comes through an update intact.
    What each archive holds comes from the inputs it was made of, never from a
    reader, since some of them are put together by hand."""

    def update_and_check(self, archive, entries, preamble=b""):
        self.write("new.txt", b"added by TAVRO\n")
        r = self.run_tavro(archive, "new.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        expected = entries + [("new.txt", b"added by TAVRO\n")]
        data = self.read(archive)
        found, first_local = entries_from_records(self, data)
        self.assertEqual(found, expected)
        self.assertEqual(data[:first_local], preamble)
        # And every reader at hand takes the new archive whole.
        with zipfile.ZipFile(self.path(archive)) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual([(i.filename, z.read(i)) for i in z.infolist()],
                             [(n, c or b"") for n, c in expected])
        if SEVEN_ZIP:
            t = subprocess.run([SEVEN_ZIP, "t", self.path(archive)], capture_output=True)
            self.assertEqual(t.returncode, 0, t.stdout + t.stderr)
        if shutil.which("bsdtar"):
            t = subprocess.run(["bsdtar", "-xOf", self.path(archive)], capture_output=True)
            self.assertEqual(t.returncode, 0, t.stderr)
            self.assertEqual(t.stdout, b"".join(c or b"" for _, c in expected))

    def test_python_zipfile(self):
        text = b"a line that Python's zipfile deflates\n" * 30
        # Seekable: the local headers carry ZIP64 fields, the central ones not.
        with zipfile.ZipFile(self.path("seekable.zip"), "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("plain.txt", b"no ZIP64 here\n")
            with z.open("forced.txt", "w", force_zip64=True) as f:
                f.write(text)
        # Streamed: data descriptors with 8-byte sizes.
        streamed = subprocess.run(["python3", "-c", """if True:
            import sys, zipfile
            with zipfile.ZipFile(sys.stdout.buffer, "w", zipfile.ZIP_DEFLATED) as z:
                with z.open("streamed.txt", "w", force_zip64=True) as f:
                    f.write(sys.argv[1].encode() * 30)
                z.writestr("plain.txt", b"after it\\n")
            """, "streamed line\n"], capture_output=True, check=True).stdout
        self.write("streamed.zip", streamed)
        for archive, entries in (
                ("seekable.zip", [("plain.txt", b"no ZIP64 here\n"), ("forced.txt", text)]),
                ("streamed.zip", [("streamed.txt", b"streamed line\n" * 30),
                                  ("plain.txt", b"after it\n")])):
            with self.subTest(archive):
                self.update_and_check(archive, entries)

    def test_bsdtar(self):
        if not shutil.which("bsdtar"):
            self.skipTest("bsdtar not installed (libarchive-tools)")
        self.write("a.txt", b"alpha\n" * 50)
        self.write("b.txt", b"beta\n")
        subprocess.run(["bsdtar", "--format", "zip", "--options", "zip:zip64", "-cf",
                        "file.zip", "a.txt", "b.txt"], cwd=self.dir, check=True)
        streamed = subprocess.run(["bsdtar", "--format", "zip", "--options", "zip:zip64",
                                   "-cf", "-", "a.txt", "b.txt"], cwd=self.dir,
                                  capture_output=True, check=True).stdout
        self.write("stream.zip", streamed)
        self.assertIsNotNone(end_records(self.path("file.zip"))[1], "bsdtar wrote no ZIP64")
        # A stub put in front, with the offsets moved by a tool that knows only the
        # classic records: the locator still names the old place.
        self.write("preamble.zip", with_stub(self.read("file.zip"), b"#!stub\n" * 100))
        entries = [("a.txt", b"alpha\n" * 50), ("b.txt", b"beta\n")]
        for archive, preamble in (("file.zip", b""), ("stream.zip", b""),
                                  ("preamble.zip", b"#!stub\n" * 100)):
            with self.subTest(archive):
                self.update_and_check(archive, entries, preamble)

    def test_7zip(self):
        if not SEVEN_ZIP:
            self.skipTest("7-Zip not installed (7zip)")
        # 7-Zip writes ZIP64 records only where they are needed: past 65,535 entries.
        os.mkdir(self.path("d"))
        for i in range(MANY):
            with open(self.path(entry_name(i)), "wb") as f:
                f.write(entry_content(i))
        subprocess.run([SEVEN_ZIP, "a", "-tzip", "seven.zip", "d"], cwd=self.dir,
                       check=True, capture_output=True)
        self.assertIsNotNone(end_records(self.path("seven.zip"))[1], "7-Zip wrote no ZIP64")
        # 7-Zip puts the folder first and sorts the names.
        self.update_and_check("seven.zip", [("d/", None)] + [
            (entry_name(i), entry_content(i)) for i in range(MANY)])


# ---- ZIP64 records with chosen values ----

def zip64_archive(entries, classic_uncompressed=None, second_field=False):
    """A stored archive whose central headers keep every size and offset in ZIP64
    fields, and whose counts, directory size and offset stand in the ZIP64 end
    record: (bytes, offset of each entry's central ZIP64 field data).
    classic_uncompressed: the central headers have no ZIP64 field and this classic
    uncompressed size in both headers. second_field: a second ZIP64 field, with
    other values, follows the first."""
    out = bytearray()
    offsets = []
    for name, data in entries:
        offsets.append(len(out))
        crc = zipfile.crc32(data)
        uncompressed = len(data) if classic_uncompressed is None else classic_uncompressed
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 0, 0, 0x21, crc, len(data),
                           uncompressed, len(name), 0) + name + data
    cd_offset = len(out)
    field_at = []
    for (name, data), offset in zip(entries, offsets):
        field = struct.pack("<HHQQQ", 1, 24, len(data), len(data), offset)
        if second_field:
            field += struct.pack("<HHQQQ", 1, 24, len(data) + 1, len(data) + 1, offset + 1)
        classic = (0xFFFFFFFF,) * 3
        if classic_uncompressed is not None:
            field, classic = b"", (len(data), classic_uncompressed, offset)
        out += struct.pack("<IHHHHHHIIIHHHHHI", 0x02014B50, 45, 45, 0, 0, 0, 0x21,
                           zipfile.crc32(data), classic[0], classic[1], len(name), len(field),
                           0, 0, 0, 0) + struct.pack("<I", classic[2]) + name
        field_at.append(len(out) + 4)
        out += field
    cd_size = len(out) - cd_offset
    zip64_end = len(out)
    out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, len(entries), len(entries),
                       cd_size, cd_offset)
    out += struct.pack("<IIQI", 0x07064B50, 0, zip64_end, 1)
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return bytes(out), field_at


ENTRIES = [(b"one.txt", b"first entry\n"), (b"two.txt", b"second entry\n")]


def central_offset(data):
    """Where the central directory starts: the ZIP64 end record says so, or the end
    record when there is none."""
    end_at = data.rfind(b"PK\x05\x06")
    if data[end_at - 20:end_at - 16] == b"PK\x06\x07":
        return struct.unpack_from("<Q", data, end_at - 20 - 56 + 48)[0]
    return struct.unpack_from("<I", data, end_at + 16)[0]


def central_headers(data):
    """The central headers' bytes, each whole, in the directory's order."""
    headers, at = [], central_offset(data)
    while data[at:at + 4] == b"PK\x01\x02":
        lengths = struct.unpack_from("<HHH", data, at + 28)
        length = 46 + sum(lengths)
        headers.append(data[at:at + length])
        at += length
    return headers


class ChosenZip64ValuesTest(TempDirTestCase):

    def test_values_are_taken_from_the_zip64_records(self):
        data, _ = zip64_archive(ENTRIES)
        self.write("arc.zip", data)
        self.write("new.txt", b"new\n")
        r = self.run_tavro("arc", "new.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        with zipfile.ZipFile(self.path("arc.zip")) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual([(i.filename, z.read(i)) for i in z.infolist()],
                             [(n.decode(), c) for n, c in ENTRIES] + [("new.txt", b"new\n")])
        # The directory needs no ZIP64 end record any more; the copied entries, at
        # their old offsets, keep their central headers byte for byte, ZIP64 fields
        # with the values that fit included.
        end, record, _ = end_records(self.path("arc.zip"))
        self.assertIsNone(record)
        self.assertEqual(end[3:5], (3, 3))
        self.assertEqual(central_headers(self.read("arc.zip"))[:2], central_headers(data))

    def test_a_size_of_0xffffffff_without_a_zip64_field_stands_for_itself(self):
        # Stored, its uncompressed size 0xFFFFFFFF in both headers and no ZIP64 field
        # anywhere: a classic reader takes it at its word, and so does the copy.
        data, _ = zip64_archive(ENTRIES[:1], classic_uncompressed=0xFFFFFFFF)
        self.write("arc.zip", data)
        self.write("new.txt", b"new\n")
        r = self.run_tavro("arc", "new.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        new = self.read("arc.zip")
        self.assertEqual(central_headers(new)[0], central_headers(data)[0])
        self.assertEqual(new[:central_offset(data)], data[:central_offset(data)])

    def test_hostile_values_are_refused_and_the_archive_kept(self):
        good, field_at = zip64_archive(ENTRIES)
        end_at = len(good) - 22
        zip64_end_at = end_at - 20 - 56
        cd_size = struct.unpack_from("<Q", good, zip64_end_at + 40)[0]

        def patched(at, fmt, value):
            data = bytearray(good)
            struct.pack_into(fmt, data, at, value)
            return bytes(data)

        # A field too short for the three values its escapes ask for.
        short = bytearray(good)
        struct.pack_into("<H", short, field_at[1] - 2, 16)
        cases = {
            "compressed size past the file": (patched(field_at[0] + 8, "<Q", 2**63), 3),
            "size that wraps the sum": (patched(field_at[0] + 8, "<Q", 2**64 - 20), 3),
            "offset past the file": (patched(field_at[1] + 16, "<Q", 2**62), 2),
            "field too short": (bytes(short), 3),
            # Either field could be the one that holds.
            "two ZIP64 fields": (zip64_archive(ENTRIES, second_field=True)[0], 3),
            "entry count": (patched(zip64_end_at + 32, "<Q", 2**40), 3),
            "directory size past the file": (patched(zip64_end_at + 40, "<Q", 2**60), 3),
            # The walk would begin at the second header and miss the first.
            "directory size one header short": (
                patched(zip64_end_at + 40, "<Q", cd_size - (46 + 7 + 28)), 3),
        }
        self.write("new.txt", b"new\n")
        for label, (data, status) in cases.items():
            with self.subTest(label):
                self.write("arc.zip", data)
                r = self.run_tavro("arc.zip", "new.txt", timeout=20)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(self.read("arc.zip"), data)
                self.assertEqual(self.temp_files(), [])


if __name__ == "__main__":
    unittest.main()
