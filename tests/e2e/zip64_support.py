"""Independent readers run side by side on archives too large or too full for the
classic records: Python's zipfile, bsdtar, 7-Zip, Java's ZipFile and
ZipInputStream, and Go's archive/zip. Each one that is installed must read the
whole archive and give back every entry with its content; a missing one is
skipped with a note of the Debian package that brings it.
"""
import hashlib
import os
import shutil
import struct
import subprocess
import tempfile

from support import SEVEN_ZIP, TempDirTestCase, clean_environment
from test_readers import build_java_and_go_readers

READER_ENV = clean_environment(LC_ALL="C.UTF-8")

# Python's zipfile as a separate process, so that it runs beside the others: it
# tests every CRC, then prints the same listing lines as the Java and Go listers.
PYTHON_LISTER = r"""
import hashlib, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None:
        sys.exit("bad CRC: %s" % bad)
    for info in z.infolist():
        sha, size = hashlib.sha256(), 0
        with z.open(info) as f:
            while chunk := f.read(1 << 20):
                sha.update(chunk)
                size += len(chunk)
        print(info.filename.encode().hex(), size, sha.hexdigest())
"""


def size_of(content):
    return content.size if isinstance(content, SparseContent) else len(content or b"")


def digest(sha, content):
    """sha updated with content: bytes, None (a directory) or a SparseContent."""
    for chunk in content.chunks() if isinstance(content, SparseContent) else [content or b""]:
        sha.update(chunk)
    return sha


class ReadersTestCase(TempDirTestCase):
    """A test case whose tests share one Readers, built once for the class."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.readers = Readers()

    @classmethod
    def tearDownClass(cls):
        cls.readers.close()
        super().tearDownClass()


class Readers:
    """Builds the Java and Go listers once; runs every reader at hand at once."""

    def __init__(self):
        self.tools = tempfile.mkdtemp(prefix="tavro-zip64-readers-")
        self.missing = build_java_and_go_readers(self.tools)
        with open(os.path.join(self.tools, "lister.py"), "w") as f:
            f.write(PYTHON_LISTER)
        if not shutil.which("bsdtar"):
            self.missing["bsdtar"] = "bsdtar not installed (libarchive-tools)"
        if not SEVEN_ZIP:
            self.missing["7-Zip"] = "7-Zip not installed (7zip)"

    def close(self):
        shutil.rmtree(self.tools, True)

    def commands(self, path, streaming=True):
        """Reader name -> command whose output the checks compare. Listers print one
        "name-hex size sha256" line per entry; bsdtar's command prints the SHA-256
        of every entry's content in archive order; 7-Zip's tests every CRC."""
        commands = {"python": ["python3", os.path.join(self.tools, "lister.py"), path]}
        if "java" not in self.missing:
            apis = ("ZipFile", "ZipInputStream") if streaming else ("ZipFile",)
            for api in apis:
                commands["java " + api] = ["java", "-cp", self.tools, "ZipReaders", api,
                                           "UTF-8", path]
        if "go" not in self.missing:
            commands["go"] = [os.path.join(self.tools, "reader"), path]
        if "bsdtar" not in self.missing:
            commands["bsdtar"] = ["sh", "-c", 'bsdtar -xOf "$1" | sha256sum', "sh", path]
        if SEVEN_ZIP:
            commands["7-Zip"] = [SEVEN_ZIP, "t", path]
        return commands

    def check(self, test, path, entries, streaming=True):
        """Every reader lists entries [(name, content)] with their
        contents. The readers run in parallel; a failing one names itself."""
        expected = ["%s %d %s" % (name.encode().hex(), size_of(content),
                                  digest(hashlib.sha256(), content).hexdigest())
                    for name, content in entries]
        concatenated = hashlib.sha256()
        for _, content in entries:
            digest(concatenated, content)
        running = {name: subprocess.Popen(command, env=READER_ENV, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE)
                   for name, command in self.commands(path, streaming).items()}
        results = {name: p.communicate(timeout=900) + (p.returncode,)
                   for name, p in running.items()}
        for name, (out, err, status) in results.items():
            with test.subTest(reader=name, archive=os.path.basename(path)):
                test.assertEqual(status, 0, out[-2000:] + err[-2000:])
                if name == "bsdtar":
                    test.assertEqual(out.split()[0].decode(), concatenated.hexdigest())
                elif name == "7-Zip":
                    test.assertIn(b"Everything is Ok", out)
                    total = sum(size_of(c) for _, c in entries)
                    test.assertRegex(out, rb"\nSize: +%d\n" % total)
                else:
                    test.assertEqual(out.decode().splitlines(), expected)


class SparseContent:
    """Bytes of a large file that is mostly a hole: zeros with a few marks."""

    def __init__(self, size, marks):
        self.size, self.marks = size, dict(marks)

    def write(self, path):
        with open(path, "wb") as f:
            for at, data in self.marks.items():
                f.seek(at)
                f.write(data)
            f.truncate(self.size)

    def chunks(self, step=1 << 24):
        at = 0
        for mark_at, data in sorted(self.marks.items()) + [(self.size, b"")]:
            while at < mark_at:
                n = min(step, mark_at - at)
                yield bytes(n)
                at += n
            yield data
            at += len(data)


# ---- the ZIP64 records as the bytes say ----

def zip64_fields(extra):
    """The data of the ZIP64 extra field (tag 1) in an extra block, or None."""
    at = 0
    while at + 4 <= len(extra):
        tag, length = struct.unpack_from("<HH", extra, at)
        if tag == 1:
            return extra[at + 4:at + 4 + length]
        at += 4 + length
    return None


def end_records(path):
    """(classic end record, ZIP64 end record or None, locator or None) as tuples."""
    with open(path, "rb") as f:
        f.seek(0, os.SEEK_END)
        size = f.tell()
        f.seek(max(0, size - 65536 - 200))
        tail = f.read()
    at = tail.rfind(b"PK\x05\x06")
    end = struct.unpack_from("<IHHHHIIH", tail, at)
    if tail[at - 20:at - 16] != b"PK\x06\x07":
        return end, None, None
    locator = struct.unpack_from("<IIQI", tail, at - 20)
    record = struct.unpack_from("<IQHHIIQQQQ", tail, at - 20 - 56)
    return end, record, locator


def skip_unless_plain_build(test):
    """Four gibibytes through a sanitizer's build take far longer than the tests
    may: the plain build packs them, the sanitizer builds check the same code on
    the small ZIP64 cases."""
    if os.environ.get("TAVRO_SANITIZED") == "1":
        test.skipTest("a 4 GiB entry is packed by the plain build only")
