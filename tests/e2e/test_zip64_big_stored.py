"""An entry of 4 GiB + 1 byte, stored, and the entries behind it, whose offsets
pass 4 GiB: written, updated, and read back by every independent reader.

The file is sparse (zeros with a few marked bytes); its suffix makes it stored, so
the archive grows at disk speed. A script of its own, so that it runs beside the
other tests.
"""
import os
import shutil
import struct
import unittest

from support import parse_zip
from zip64_support import (ReadersTestCase, SparseContent, end_records, skip_unless_plain_build,
                           zip64_fields)

GIB4 = 2**32
BIG = SparseContent(GIB4 + 1, {0: b"head", 2**31: b"middle", GIB4 - 3: b"tail"})


def local_and_central(path, names):
    """(local header fields, central header fields) by name, read from the raw
    records without loading the file."""
    end, record, _ = end_records(path)
    cd_offset = record[9] if record else end[6]
    found = {}
    with open(path, "rb") as f:
        f.seek(cd_offset)
        directory = f.read(record[8] if record else end[5])
        at = 0
        while directory[at:at + 4] == b"PK\x01\x02":
            c = struct.unpack_from("<IHHHHHHIIIHHHHHII", directory, at)
            name = directory[at + 46:at + 46 + c[10]].decode()
            extra = directory[at + 46 + c[10]:at + 46 + c[10] + c[11]]
            at += 46 + c[10] + c[11] + c[12]
            wide = zip64_fields(extra) or b""
            values = list(struct.unpack("<%dQ" % (len(wide) // 8), wide[:len(wide) // 8 * 8]))
            central = dict(version_needed=c[2], compressed=c[8], uncompressed=c[9],
                           offset=c[16], zip64=list(values))
            real = dict(central)
            for key in ("uncompressed", "compressed", "offset"):
                if real[key] == 0xFFFFFFFF:
                    real[key] = values.pop(0)
            f.seek(real["offset"])
            l = struct.unpack("<IHHHHHIIIHH", f.read(30))
            f.seek(l[9], os.SEEK_CUR)
            local = dict(version_needed=l[1], compressed=l[7], uncompressed=l[8],
                         zip64=zip64_fields(f.read(l[10])))
            found[name] = (local, central, real)
    return [found[n] for n in names]


class StoredEntryPastFourGibibytesTest(ReadersTestCase):

    def test_packed_updated_and_read_by_every_reader(self):
        skip_unless_plain_build(self)
        # The archive, then its temporary copy during the update.
        if shutil.disk_usage(self.dir).free < 3 * GIB4 + 2**30:
            self.skipTest("too little disk space for two 4 GiB archives")
        BIG.write(self.path("big.zip"))
        self.write("small.txt", b"behind the big entry\n" * 10)
        r = self.run_tavro("arc", "big.zip", "small.txt", timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        big, small = local_and_central(self.path("arc.zip"), ["big.zip", "small.txt"])

        # The big entry: both sizes in the local ZIP64 field, the central one has
        # exactly the two sizes (its offset 0 fits); version needed 4.5 in both.
        local, central, real = big
        self.assertEqual((local["compressed"], local["uncompressed"]), (0xFFFFFFFF,) * 2)
        self.assertEqual(struct.unpack("<QQ", local["zip64"]), (GIB4 + 1, GIB4 + 1))
        self.assertEqual(central["zip64"], [GIB4 + 1, GIB4 + 1])
        self.assertEqual((local["version_needed"], central["version_needed"]), (45, 45))
        # The small one: a classic local header, only the offset in the central field.
        local, central, real = small
        self.assertIsNone(local["zip64"])
        self.assertEqual(local["version_needed"], 20)
        self.assertEqual(central["zip64"], [real["offset"]])
        self.assertGreater(real["offset"], GIB4)
        self.assertEqual(central["version_needed"], 45)
        # The directory starts past 4 GiB: the ZIP64 end record and locator say where.
        end, record, locator = end_records(self.path("arc.zip"))
        # Central headers: 46 bytes, the name, the ZIP64 field (two values, one).
        cd_size = (46 + 7 + 4 + 16) + (46 + 9 + 4 + 8)
        self.assertEqual(end[3:7], (2, 2, cd_size, 0xFFFFFFFF))
        self.assertEqual(record[6:9], (2, 2, cd_size))
        self.assertGreater(record[9], GIB4)
        self.assertEqual(locator[2], record[9] + cd_size)

        # An update packs the small file again and adds one: the big entry is copied.
        self.write("small.txt", b"packed again\n")
        self.write("new.txt", b"added by the update\n")
        r = self.run_tavro("arc", "small.txt", "new.txt", timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"updating: small.txt (stored 0%)\n"
                                   b"  adding: new.txt (stored 0%)\n")
        self.assertEqual(self.temp_files(), [])
        self.readers.check(self, self.path("arc.zip"),
                           [("big.zip", BIG), ("small.txt", b"packed again\n"),
                            ("new.txt", b"added by the update\n")])


if __name__ == "__main__":
    unittest.main()
