"""An update on a file system that shares blocks between files (XFS with reflink, on
a loop-mounted image): the new archive shares the old entries' blocks instead of
copying them, and an update that is interrupted, or finds no room for what it adds,
leaves the old archive byte for byte as it was."""
import errno
import fcntl
import os
import random
import shutil
import signal
import struct
import subprocess
import unittest

from support import (TAVRO, TempDirTestCase, check_with_independent_readers, clean_environment,
                     end_process, system_text)
from test_safety import wait_for_progress_line

FS_IOC_FIEMAP = 0xC020660B
FIEMAP_FLAG_SYNC = 0x1
FIEMAP_EXTENT_LAST = 0x1
FIEMAP_EXTENT_SHARED = 0x2000
FIEMAP_HEADER = struct.Struct("=QQIIII")      # start, length, flags, mapped, count, reserved
FIEMAP_EXTENT = struct.Struct("=QQQQQIIII")   # logical, physical, length, 2 reserved, flags, 3


def shared_bytes(path, below):
    """How many of the file's bytes before offset `below` lie in blocks that it
    shares with another file, as the file system's extent map (FIEMAP) says."""
    shared, start, count = 0, 0, 256
    with open(path, "rb") as f:
        while start < below:
            request = bytearray(FIEMAP_HEADER.size + count * FIEMAP_EXTENT.size)
            FIEMAP_HEADER.pack_into(request, 0, start, below - start, FIEMAP_FLAG_SYNC, 0,
                                    count, 0)
            fcntl.ioctl(f.fileno(), FS_IOC_FIEMAP, request)
            mapped = FIEMAP_HEADER.unpack_from(request, 0)[3]
            if mapped == 0:
                break
            for i in range(mapped):
                logical, _, length, _, _, flags, _, _, _ = FIEMAP_EXTENT.unpack_from(
                    request, FIEMAP_HEADER.size + i * FIEMAP_EXTENT.size)
                if flags & FIEMAP_EXTENT_SHARED:
                    shared += max(0, min(logical + length, below) - max(logical, start))
                start = logical + length
                if flags & FIEMAP_EXTENT_LAST:
                    return shared
    return shared


def used_bytes(directory):
    os.sync()
    s = os.statvfs(directory)
    return (s.f_blocks - s.f_bfree) * s.f_frsize


class XfsTestCase(TempDirTestCase):
    """self.xfs: an XFS file system with reflink, mounted from an image in self.dir."""

    image_bytes = 320 * 2**20  # mkfs.xfs makes nothing smaller than 300 MiB

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("mounting a file system image needs root")
        if shutil.which("mkfs.xfs") is None:
            self.skipTest("mkfs.xfs is not installed (package xfsprogs)")
        image = self.path("xfs.img")
        with open(image, "wb") as f:
            f.truncate(self.image_bytes)
        r = subprocess.run(["mkfs.xfs", "-q", "-m", "reflink=1", image], capture_output=True)
        if r.returncode != 0:
            self.skipTest("cannot make an XFS image: %s" % r.stderr.decode().strip())
        self.xfs = self.path("xfs")
        os.mkdir(self.xfs)
        r = subprocess.run(["mount", "-o", "loop", image, self.xfs], capture_output=True)
        if r.returncode != 0:
            self.skipTest("cannot mount an XFS image here: %s" % r.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", self.xfs])
        self.block = os.statvfs(self.xfs).f_bsize

    def make_archive(self):
        """xfs/arc.zip with entries of a few MiB that do not compress, on the disk;
        returns its bytes."""
        noise = random.Random(21)
        self.write("a.bin", noise.randbytes(4 * 2**20 + 333))
        self.write("b.bin", noise.randbytes(3 * 2**20 + 777))
        self.write("c.txt", b"a line of text\n" * 1000)
        r = self.run_tavro("xfs/arc", "a.bin", "b.bin", "c.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        os.sync()
        return self.read("xfs/arc.zip")


class SharedBlocksTest(XfsTestCase):

    def test_update_shares_the_old_entries_blocks(self):
        old = self.make_archive()
        old_central = check_with_independent_readers(self, self.path("xfs/arc.zip")).end["cd_offset"]
        # The old archive's blocks stay referenced by this copy once the new archive
        # has taken the name: the disk shows what the update itself cost.
        subprocess.run(["cp", "--reflink=always", self.path("xfs/arc.zip"),
                        self.path("xfs/kept.zip")], check=True)
        self.write("new.txt", b"added\n")
        before = used_bytes(self.xfs)
        r = self.run_tavro("xfs/arc", "new.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        grown = used_bytes(self.xfs) - before

        new = self.read("xfs/arc.zip")
        layout = check_with_independent_readers(self, self.path("xfs/arc.zip"))
        self.assertEqual(layout.names(), ["a.bin", "b.bin", "c.txt", "new.txt"])
        self.assertEqual(new[:old_central], old[:old_central])
        # Every whole block of the old entries is shared; only the one that the old
        # entries share with what follows them is the new archive's own.
        self.assertGreaterEqual(shared_bytes(self.path("xfs/arc.zip"), old_central),
                                old_central // self.block * self.block)
        self.assertLess(grown, 1 * 2**20, "a copy of %d bytes grew the disk by %d" %
                        (old_central, grown))


class FailedUpdateTest(XfsTestCase):

    def run_interrupted(self, sig):
        """Adds standard input, which stays open, so that the entry "-" is being
        packed, behind the old entries already copied, when the signal arrives."""
        p = subprocess.Popen([TAVRO, "xfs/arc", "-"], cwd=self.dir, env=clean_environment(),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        try:
            p.stdin.write(b"some text to pack\n" * 5000)
            p.stdin.flush()
            wait_for_progress_line(self, p)
            p.send_signal(sig)
            return p.wait(timeout=20), p.stderr.read()
        finally:
            end_process(p)

    def test_interrupted_update_leaves_the_old_archive_byte_for_byte(self):
        old = self.make_archive()
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                status, stderr = self.run_interrupted(sig)
                if sig != signal.SIGKILL:
                    self.assertEqual(status, 9)
                    self.assertEqual(stderr, b"\nzip error: Interrupted (aborting)\n")
                    self.assertEqual(self.temp_files(self.xfs), [])
                self.assertEqual(self.read("xfs/arc.zip"), old)
                for leftover in self.temp_files(self.xfs):  # a kill leaves it where it must
                    os.remove(os.path.join(self.xfs, leftover))

    def test_no_room_for_the_new_entry_leaves_the_old_archive_byte_for_byte(self):
        old = self.make_archive()
        # The copy of the old entries takes no room; the new entry does not fit.
        free = shutil.disk_usage(self.xfs).free
        with open(os.path.join(self.xfs, "filler"), "wb") as f:
            f.truncate(0)
            os.posix_fallocate(f.fileno(), 0, free - 2 * 2**20)
        self.write("new.bin", random.Random(4).randbytes(4 * 2**20))
        r = self.run_tavro("xfs/arc", "new.bin")
        self.assertIn(r.returncode, (10, 14), r.stderr)
        self.assertIn(b"zip I/O error: " + system_text(errno.ENOSPC) + b"\n", r.stderr)
        self.assertEqual(self.temp_files(self.xfs), [])
        self.assertEqual(self.read("xfs/arc.zip"), old)


if __name__ == "__main__":
    unittest.main()
