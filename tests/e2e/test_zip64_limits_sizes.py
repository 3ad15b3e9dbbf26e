"""Every size at the 32-bit limit (2^32 - 2, 2^32 - 1, 2^32 and 2^32 + 1 bytes of
zeros), from standard input and from a regular (sparse) file, into an archive file
and onto a pipe. Each archive's records are checked from its own bytes (the
descriptor's width, the offsets that follow it) and it is read back by Python's
zipfile and bsdtar, which test its CRC. Standard input of 4 GiB or more has no
local ZIP64 field to take its sizes, so its run is refused and leaves no archive.

The rows go four at a time, both readers at once; a script of its own, so that it runs beside
the other tests.
"""
import os
import shutil
import struct
import subprocess
import unittest
import zlib
from concurrent.futures import ThreadPoolExecutor

from support import TAVRO, TempDirTestCase, clean_environment
from zip64_support import READER_ENV, skip_unless_plain_build, zip64_fields

GIB4 = 2**32
SIZES = (GIB4 - 2, GIB4 - 1, GIB4, GIB4 + 1)
CHUNK = 1 << 24
ZEROS = bytes(CHUNK)

# Python's zipfile in a process of its own: testzip checks every CRC.
PYTHON_READER = r"""
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(z.testzip(), [(i.filename, i.file_size, i.CRC) for i in z.infolist()])
"""


def crcs_of_zeros(sizes):
    """{size: CRC-32 of that many zero bytes}, for ascending sizes."""
    crcs, crc, done = {}, 0, 0
    for size in sizes:
        while done < size:
            n = min(CHUNK, size - done)
            crc = zlib.crc32(ZEROS[:n], crc)
            done += n
        crcs[size] = crc
    return crcs


def one_entry_records(data):
    """The one entry of an archive as its records say: the central header's values
    (ZIP64 ones taken where its escapes ask), the local header's sizes and ZIP64
    field, the descriptor if any, and where the directory starts."""
    end_at = data.rfind(b"PK\x05\x06")
    cd_offset = struct.unpack_from("<I", data, end_at + 16)[0]
    if data[end_at - 20:end_at - 16] == b"PK\x06\x07":
        cd_offset = struct.unpack_from("<Q", data, end_at - 20 - 56 + 48)[0]
    c = struct.unpack_from("<IHHHHHHIIIHHHHHII", data, cd_offset)
    extra = data[cd_offset + 46 + c[10]:cd_offset + 46 + c[10] + c[11]]
    field = zip64_fields(extra) or b""
    wide = list(struct.unpack("<%dQ" % (len(field) // 8), field))
    values = {}
    for key, classic in (("uncompressed", c[9]), ("compressed", c[8]), ("offset", c[16])):
        values[key] = wide.pop(0) if classic == 0xFFFFFFFF and field else classic
    l = struct.unpack_from("<IHHHHHIIIHH", data, values["offset"])
    data_at = values["offset"] + 30 + l[9] + l[10]
    local_field = zip64_fields(data[data_at - l[10]:data_at])
    descriptor = None
    descriptor_end = data_at + values["compressed"]
    if l[2] & 8:
        # The width follows the local ZIP64 field, as a streaming reader takes it.
        if local_field is not None:
            descriptor = struct.unpack_from("<IIQQ", data, descriptor_end)
            descriptor_end += 24
        else:
            descriptor = struct.unpack_from("<IIII", data, descriptor_end)
            descriptor_end += 16
    return dict(crc=c[7], version_needed=c[2], local_sizes=(l[7], l[8]),
                local_field=local_field, descriptor=descriptor, descriptor_end=descriptor_end,
                cd_offset=cd_offset, **values)


class SizesAtTheThirtyTwoBitLimitTest(TempDirTestCase):

    def test_every_size_from_each_source_to_each_output(self):
        skip_unless_plain_build(self)
        for size in SIZES:
            with open(self.path("zeros-%d" % size), "wb") as f:
                f.truncate(size)
        rows = [(source, output, size) for source in ("stdin", "file")
                for output in ("file", "pipe") for size in SIZES]
        with ThreadPoolExecutor(4) as pool:
            crcs = pool.submit(crcs_of_zeros, SIZES)
            results = list(pool.map(self.pack_and_read, rows))
            crcs = crcs.result()
        for (source, output, size), (status, err, data, readers) in zip(rows, results):
            with self.subTest(source=source, output=output, size=size):
                self.check_row(source, output, size, crcs[size], status, err, data, readers)

    def pack_and_read(self, row):
        """Packs one row and reads the archive back: (status, standard error, the
        archive's bytes, {reader: its result}). Runs on a worker thread."""
        source, output, size = row
        archive = self.path("%s-%s-%d.zip" % row)
        name = "-" if source == "stdin" else "zeros-%d" % size
        feed = None
        if source == "stdin":
            feed = subprocess.Popen(["head", "-c", str(size), "/dev/zero"],
                                    stdout=subprocess.PIPE)
        stdin = feed.stdout if feed else subprocess.DEVNULL
        to_pipe = output == "pipe"
        with open(archive if to_pipe else os.devnull, "wb") as sink:
            run = subprocess.Popen([TAVRO, "-" if to_pipe else archive, name], cwd=self.dir,
                                   env=clean_environment(), stdin=stdin,
                                   stdout=subprocess.PIPE if to_pipe else sink,
                                   stderr=subprocess.PIPE)
            if feed:
                feed.stdout.close()
            # cat makes standard output a pipe.
            cat = subprocess.Popen(["cat"], stdin=run.stdout, stdout=sink) if to_pipe else None
            if to_pipe:
                run.stdout.close()
            err = run.stderr.read()
            run.stderr.close()
            status = run.wait(timeout=600)
            for process in (feed, cat):
                if process:
                    process.wait(timeout=60)
        if status != 0 or not os.path.exists(archive):
            return status, err, None, {}
        with open(archive, "rb") as f:
            data = f.read()
        return status, err, data, self.read_back(archive)

    def read_back(self, archive):
        """Both readers at once: {reader: what it gave}."""
        python = subprocess.Popen(["python3", "-c", PYTHON_READER, archive], env=READER_ENV,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        readers = {}
        if shutil.which("bsdtar"):
            with subprocess.Popen(["bsdtar", "-xOf", archive], env=READER_ENV,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE) as bsdtar:
                count, zeros = 0, True
                while chunk := bsdtar.stdout.read(CHUNK):
                    count += len(chunk)
                    zeros = zeros and chunk == ZEROS[:len(chunk)]
                readers["bsdtar"] = (bsdtar.wait(timeout=60), bsdtar.stderr.read(), count, zeros)
        with python:
            readers["python"] = (python.wait(timeout=600), python.stdout.read())
        return readers

    def check_row(self, source, output, size, crc, status, err, data, readers):
        if source == "stdin" and size >= GIB4:
            self.assertEqual(status, 14, err)
            self.assertTrue(err.endswith(b"zip error: Output file write failure "
                                         b"(-: 4 GiB or more, too large for a zip entry)\n"), err)
            if output == "file":
                self.assertFalse(os.path.exists(self.path("stdin-file-%d.zip" % size)))
            self.assertEqual(self.temp_files(), [])
            return
        self.assertEqual(status, 0, err)
        entry = one_entry_records(data)
        self.assertEqual((entry["uncompressed"], entry["crc"]), (size, crc))
        # A regular file's size asks for the local ZIP64 field from the start;
        # standard input gets none, and its 32-bit fields hold up to 0xFFFFFFFF.
        has_field = source == "file"
        self.assertEqual(entry["local_field"] is not None, has_field)
        self.assertEqual(entry["version_needed"], 45 if has_field or size >= GIB4 - 1 else 20)
        if output == "pipe":
            self.assertEqual(entry["descriptor"][:2], (0x08074B50, crc))
            self.assertEqual(entry["descriptor"][2:], (entry["compressed"], size))
        else:
            self.assertIsNone(entry["descriptor"])
            self.assertEqual(entry["local_sizes"],
                             (0xFFFFFFFF,) * 2 if has_field else (entry["compressed"], size))
        # The directory follows the entry's last byte.
        self.assertEqual(entry["descriptor_end"], entry["cd_offset"])

        python_status, python_out = readers["python"]
        self.assertEqual(python_status, 0, python_out)
        self.assertEqual(python_out.decode(), "None %r\n" % [(
            "-" if source == "stdin" else "zeros-%d" % size, size, crc)])
        if "bsdtar" not in readers:
            return  # not installed (libarchive-tools)
        bsdtar_status, bsdtar_err, count, zeros = readers["bsdtar"]
        self.assertEqual(bsdtar_status, 0, bsdtar_err)
        self.assertEqual((count, zeros), (size, True))


if __name__ == "__main__":
    unittest.main()
