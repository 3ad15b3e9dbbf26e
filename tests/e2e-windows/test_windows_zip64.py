"""ZIP64 from the Windows program: an entry over 4 GiB (a sparse file) and an
archive of more than 65,535 entries, each read back on the Linux side."""
import os
import struct
import subprocess
import unittest
import zipfile

from wine_support import WineTestCase, parse_zip

ZIP64_END = b"PK\x06\x06"


class Zip64Test(WineTestCase):
    def test_an_entry_over_4_gib(self):
        size = (4 << 30) + 12345
        with open(self.path("big.bin"), "wb") as f:
            f.truncate(size)  # sparse: zeros that take no room
        self.write("small.txt", "after the big one\n")
        r = self.run_exe("arc.zip", "big.bin", "small.txt", timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        # The raw parser of the Linux suite reads no ZIP64 fields: the records are
        # looked at here, the contents read by zipfile and listed by bsdtar.
        local, central = parse_zip(self.path("arc.zip")).entry("big.bin")
        # The sizes are in the ZIP64 field of both headers.
        self.assertEqual(central["uncompressed_size"], 0xFFFFFFFF)
        self.assertTrue(local["extra"].startswith(b"\x01\x00"))
        self.assertTrue(central["extra"].startswith(b"\x01\x00"))
        with zipfile.ZipFile(self.path("arc.zip")) as z:
            info = z.getinfo("big.bin")
            self.assertEqual(info.file_size, size)
            self.assertEqual(z.read("small.txt"), b"after the big one\n")
            # Inflated whole, with its CRC checked at the end.
            with z.open("big.bin") as entry:
                total = 0
                while block := entry.read(1 << 24):
                    self.assertEqual(block.count(0), len(block))
                    total += len(block)
            self.assertEqual(total, size)
        listing = subprocess.run(["bsdtar", "-tvf", self.path("arc.zip")], capture_output=True)
        self.assertEqual(listing.returncode, 0, listing.stderr[:500])
        self.assertIn(b" %d " % size, listing.stdout)

    def test_more_than_65535_entries(self):
        # Made by Python's zipfile, so that the run only reads and copies them.
        count = 65535
        with zipfile.ZipFile(self.path("arc.zip"), "w") as z:
            for i in range(count):
                z.writestr("e%05d" % i, b"%d" % i)
        self.write("one more.txt", "the 65,536th\n")
        r = self.run_exe("arc.zip", "one more.txt", timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        data = self.read("arc.zip")
        end = data[data.rfind(b"PK\x05\x06"):]
        entries_here, entries = struct.unpack_from("<HH", end, 8)
        self.assertEqual((entries_here, entries), (0xFFFF, 0xFFFF))
        zip64_end = data.rfind(ZIP64_END)
        self.assertGreater(zip64_end, 0)
        self.assertEqual(struct.unpack_from("<Q", data, zip64_end + 32)[0], count + 1)
        with zipfile.ZipFile(self.path("arc.zip")) as z:
            self.assertEqual(z.read("one more.txt"), b"the 65,536th\n")
            self.assertEqual(z.read("e65534"), b"65534")
            self.assertEqual(len(z.infolist()), count + 1)
            self.assertIsNone(z.testzip())
        listing = subprocess.run(["bsdtar", "-tf", self.path("arc.zip")], capture_output=True)
        self.assertEqual(listing.returncode, 0, listing.stderr[:500])
        self.assertEqual(len(listing.stdout.splitlines()), count + 1)


if __name__ == "__main__":
    unittest.main()
