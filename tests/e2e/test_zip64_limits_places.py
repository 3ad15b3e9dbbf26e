"""The other 32-bit and 16-bit limits of the records: a local header and a central
directory that start at exactly 0xFFFFFFFF, and 65,534, 65,535 and 65,536 entries.
Each archive's records are checked from its own bytes and it is read back by
Python's zipfile and bsdtar, which test every CRC.

The large entry is a sparse file stored (its suffix says so), so the archive grows
at disk speed. A script of its own, so that it runs beside the other tests.
"""
import os
import shutil
import struct
import subprocess
import unittest

from support import TempDirTestCase
from zip64_support import READER_ENV, end_records, skip_unless_plain_build, zip64_fields

CHUNK = 1 << 24
ZEROS = bytes(CHUNK)
# A stored entry named big.zip: a local header of 30 bytes, its name and the local
# ZIP64 field (20 bytes) that a file of this size gets, then its data.
BIG_NAME = "big.zip"
BIG_SIZE = 0xFFFFFFFF - (30 + len(BIG_NAME) + 20)

PYTHON_READER = r"""
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(z.testzip(), len(z.infolist()))
"""


def central_directory(path):
    """The central headers as (name, classic offset, ZIP64 field data, version
    needed), read from where the end records say the directory is."""
    end, record, _ = end_records(path)
    offset, size = (record[9], record[8]) if record else (end[6], end[5])
    with open(path, "rb") as f:
        f.seek(offset)
        directory = f.read(size)
    headers, at = [], 0
    while at < len(directory):
        c = struct.unpack_from("<IHHHHHHIIIHHHHHII", directory, at)
        name = directory[at + 46:at + 46 + c[10]].decode()
        extra = directory[at + 46 + c[10]:at + 46 + c[10] + c[11]]
        headers.append((name, c[16], zip64_fields(extra), c[2]))
        at += 46 + c[10] + c[11] + c[12]
    return headers


class ReadBackTestCase(TempDirTestCase):

    def read_back(self, archive, count, contents):
        """Python's zipfile tests every CRC and counts the entries; bsdtar's
        extraction to standard output gives back contents, every CRC tested."""
        path = self.path(archive)
        python = subprocess.run(["python3", "-c", PYTHON_READER, path], env=READER_ENV,
                                capture_output=True, timeout=600)
        self.assertEqual((python.returncode, python.stdout), (0, b"None %d\n" % count),
                         python.stderr[-2000:])
        if not shutil.which("bsdtar"):
            return  # not installed (libarchive-tools)
        with subprocess.Popen(["bsdtar", "-xOf", path], env=READER_ENV,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE) as bsdtar:
            pending = b""
            for piece in contents + [b""]:
                if isinstance(piece, bytes):
                    pending += piece
                    continue
                # A number of zeros, compared as they come, after the bytes before them.
                self.assertEqual(bsdtar.stdout.read(len(pending)), pending)
                pending = b""
                while piece > 0:
                    chunk = bsdtar.stdout.read(min(CHUNK, piece))
                    self.assertTrue(chunk, "bsdtar's output ends early")
                    self.assertEqual(chunk, ZEROS[:len(chunk)])
                    piece -= len(chunk)
            self.assertEqual(bsdtar.stdout.read(), pending)
            self.assertEqual(bsdtar.wait(timeout=60), 0, bsdtar.stderr.read())


class PlacesAtTheThirtyTwoBitLimitTest(ReadBackTestCase):

    def test_directory_and_then_a_local_header_at_exactly_0xffffffff(self):
        skip_unless_plain_build(self)
        if shutil.disk_usage(self.dir).free < 2 * BIG_SIZE + 2**30:
            self.skipTest("too little disk space for two 4 GiB archives")
        with open(self.path(BIG_NAME), "wb") as f:
            f.truncate(BIG_SIZE)
        r = self.run_tavro("arc", BIG_NAME, timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        # The directory starts at 0xFFFFFFFF: the escape in the end record, the
        # ZIP64 end record and its locator say where. The entry's own values fit.
        end, record, locator = end_records(self.path("arc.zip"))
        self.assertEqual(end[3:7], (1, 1, 46 + len(BIG_NAME), 0xFFFFFFFF))
        self.assertEqual(record[6:10], (1, 1, end[5], 0xFFFFFFFF))
        self.assertEqual(locator[2], 0xFFFFFFFF + end[5])
        self.read_back("arc.zip", 1, [BIG_SIZE])

        # The update puts the new entry's local header at 0xFFFFFFFF, where the old
        # directory began: the offset goes into its ZIP64 field.
        self.write("small.txt", b"at the limit\n")
        r = self.run_tavro("arc", "small.txt", timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        big, small = central_directory(self.path("arc.zip"))
        self.assertEqual(big, (BIG_NAME, 0, None, 45))
        self.assertEqual(small, ("small.txt", 0xFFFFFFFF, struct.pack("<Q", 0xFFFFFFFF), 45))
        with open(self.path("arc.zip"), "rb") as f:
            f.seek(0xFFFFFFFF)
            self.assertEqual(f.read(4), b"PK\x03\x04")
        self.read_back("arc.zip", 2, [BIG_SIZE, b"at the limit\n"])
        self.assertEqual(self.temp_files(), [])


class EntryCountsAtTheSixteenBitLimitTest(ReadBackTestCase):

    def test_65534_65535_and_65536_entries(self):
        os.mkdir(self.path("d"))
        names = ["d/%05d" % i for i in range(65536)]
        for name in names:
            with open(self.path(name), "wb") as f:
                f.write(name.encode())
        # The largest archive first; then a file fewer each time.
        for count in (65536, 65535, 65534):
            with self.subTest(count=count):
                if count < 65536:
                    os.unlink(self.path(names[count]))
                archive = "n%d.zip" % count
                r = self.run_tavro(archive, "d/*", timeout=600)
                self.assertEqual(r.returncode, 0, r.stderr[-500:])
                end, record, locator = end_records(self.path(archive))
                # Below 65,535 the classic counts say it, with no ZIP64 record; 65,535
                # is the escape value, which some readers take as "look for ZIP64".
                self.assertEqual(end[3:5], (count,) * 2 if count < 65535 else (0xFFFF,) * 2)
                self.assertEqual(record is None, count < 65535)
                if record:
                    self.assertEqual(record[6:10], (count, count, end[5], end[6]))
                    self.assertEqual(locator[2], end[6] + end[5])
                self.assertEqual([h[0] for h in central_directory(self.path(archive))],
                                 names[:count])
                self.read_back(archive, count, [n.encode() for n in names[:count]])


if __name__ == "__main__":
    unittest.main()
