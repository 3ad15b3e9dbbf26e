"""A file of 4 GiB + 1 byte, deflated into an archive file (its local header
rewritten in place) and onto a pipe (a data descriptor with 8-byte sizes), and
read back by every independent reader.

The file is sparse; deflating its zeros takes half a minute, so both archives are
made at once, and the script runs beside the other tests.
"""
import os
import struct
import subprocess
import unittest

from support import TAVRO, clean_environment
from zip64_support import ReadersTestCase, SparseContent, skip_unless_plain_build, zip64_fields

GIB4 = 2**32
BIG = SparseContent(GIB4 + 1, {0: b"head", 2**31: b"middle", GIB4 - 3: b"tail"})


def first_entry(path):
    """The local header fields, its ZIP64 field and, on a pipe, the descriptor."""
    with open(path, "rb") as f:
        data = f.read()
    l = struct.unpack_from("<IHHHHHIIIHH", data, 0)
    extra = data[30 + l[9]:30 + l[9] + l[10]]
    central_at = data.rfind(b"PK\x01\x02")
    c = struct.unpack_from("<IHHHHHHIIIHHHHHII", data, central_at)
    central_extra = data[central_at + 46 + c[10]:central_at + 46 + c[10] + c[11]]
    descriptor = None
    if l[2] & 8:
        compressed = struct.unpack("<Q", zip64_fields(central_extra)[8:16])[0] \
            if c[8] == 0xFFFFFFFF else c[8]
        descriptor = data[30 + l[9] + l[10] + compressed:][:24]
    return dict(version_needed=l[1], flags=l[2], crc=l[6], compressed=l[7],
                uncompressed=l[8], zip64=zip64_fields(extra), descriptor=descriptor,
                central_version_needed=c[2], central_crc=c[7], central_compressed=c[8],
                central_uncompressed=c[9], central_zip64=zip64_fields(central_extra))


class DeflatedEntryPastFourGibibytesTest(ReadersTestCase):

    def test_to_a_file_and_to_a_pipe(self):
        skip_unless_plain_build(self)
        BIG.write(self.path("big"))
        env = clean_environment()
        with open(self.path("pipe.zip"), "wb") as pipe_archive:
            to_file = subprocess.Popen([TAVRO, "file.zip", "big"], cwd=self.dir, env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
            # cat makes standard output a pipe.
            to_pipe = subprocess.Popen(["sh", "-c", '"$0" - big | cat', TAVRO], cwd=self.dir,
                                       env=env, stdin=subprocess.DEVNULL, stdout=pipe_archive,
                                       stderr=subprocess.PIPE)
            out, err = to_file.communicate(timeout=600)
            self.assertEqual(to_file.returncode, 0, err)
            self.assertEqual(out, b"  adding: big (deflated 100%)\n")
            _, err = to_pipe.communicate(timeout=600)
            self.assertEqual(to_pipe.returncode, 0, err)

        file_entry = first_entry(self.path("file.zip"))
        pipe_entry = first_entry(self.path("pipe.zip"))
        compressed = file_entry["central_compressed"]
        self.assertLess(compressed, 2**24)  # zeros deflate well: no ZIP64 for it
        # Rewritten in place: both sizes in the local ZIP64 field, no descriptor.
        self.assertEqual(file_entry["flags"] & 8, 0)
        self.assertEqual((file_entry["compressed"], file_entry["uncompressed"]),
                         (0xFFFFFFFF,) * 2)
        self.assertEqual(struct.unpack("<QQ", file_entry["zip64"]), (GIB4 + 1, compressed))
        self.assertEqual(file_entry["central_zip64"], struct.pack("<Q", GIB4 + 1))
        self.assertEqual(file_entry["central_uncompressed"], 0xFFFFFFFF)
        self.assertEqual((file_entry["version_needed"], file_entry["central_version_needed"]),
                         (45, 45))
        # On the pipe: zeros in the local field, the 24-byte descriptor has the sizes.
        self.assertEqual(pipe_entry["flags"] & 8, 8)
        self.assertEqual(pipe_entry["zip64"], bytes(16))
        self.assertEqual(struct.unpack("<IIQQ", pipe_entry["descriptor"]),
                         (0x08074B50, file_entry["central_crc"], compressed, GIB4 + 1))
        self.assertEqual(pipe_entry["version_needed"], 45)

        # Updated, each archive keeps the big entry byte for byte (the pipe's with its
        # 24-byte descriptor) ahead of the new one; the readers check the result.
        self.write("new.txt", b"added by the update\n")
        for archive in ("file.zip", "pipe.zip"):
            with open(self.path(archive), "rb") as f:
                entry_bytes = f.read(self.path_size(archive) - self.directory_bytes(archive))
            r = self.run_tavro(archive, "new.txt")
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(self.path(archive), "rb") as f:
                self.assertEqual(f.read(len(entry_bytes)), entry_bytes)
            self.readers.check(self, self.path(archive),
                               [("big", BIG), ("new.txt", b"added by the update\n")])

    def path_size(self, archive):
        return os.path.getsize(self.path(archive))

    def directory_bytes(self, archive):
        """Bytes from the central directory's start to the end of the file."""
        with open(self.path(archive), "rb") as f:
            data = f.read()
        end_at = data.rfind(b"PK\x05\x06")
        return len(data) - struct.unpack_from("<I", data, end_at + 16)[0]


if __name__ == "__main__":
    unittest.main()
