"""The archives as other programs read them.

One mixed set of files (an empty file, text, binary, incompressible data, a name
in UTF-8, a name in Latin-1, a directory, a name with a stored suffix) goes into
an archive file, onto a pipe, and through an update of the archive. Each reader
at hand must list every name and return every byte exactly.

What a reader can do for a name that is not UTF-8 (and so carries no UTF-8 mark)
is its own affair; each check states what it expects:
- bsdtar, 7-Zip, Go's archive/zip and libzip's raw names give back the bytes;
- Python's zipfile and libzip's strict names read them as code page 437, and
  Java as the character set it is given: ISO-8859-1 here, since under its default
  (UTF-8) it refuses an archive with such a name. Marked names are read as UTF-8
  by all of them, whatever the setting.
A reader whose tool is missing is skipped with the Debian package that brings it.
"""
import hashlib
import os
import random
import shutil
import subprocess
import tempfile
import unittest
import zipfile

from support import SEVEN_ZIP, TAVRO, TempDirTestCase, clean_environment

TEXT = b"".join(b"line %d of a text that compresses well\n" % i for i in range(400))
BINARY = bytes(range(256)) * 40
NOISE = random.Random(11).randbytes(20000)

# Stored name -> content, None for a directory. A str name is written in UTF-8
# (and marked); a bytes name is Latin-1, not UTF-8.
FILES = {
    "empty.txt": b"",
    "text.txt": TEXT,
    "binary.bin": BINARY,
    "noise.bin": NOISE,
    "café.txt": "a name in UTF-8\n".encode(),
    b"na\xefve.txt": b"a name in Latin-1\n",
    "folder/": None,
    "packed.zip": b"stored, not deflated, for its suffix\n" * 10,
}
STORED_SUFFIX = "packed.zip"  # refused on a pipe, so the pipe's archive goes without it
# The update packs these again with new contents and adds the last one.
UPDATED = {"text.txt": TEXT + b"and one line more\n", "café.txt": b"changed\n",
           b"na\xefve.txt": b"changed too\n", "añadido.txt": b"added by the update\n"}

READER_ENV = clean_environment(LC_ALL="C.UTF-8")

JAVA_SOURCE = r"""
import java.io.*;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.util.Enumeration;
import java.util.zip.*;

// Lists an archive as "name-in-UTF-8-hex size sha256" lines, through ZipFile or
// ZipInputStream, with unmarked names read in the character set given.
public class ZipReaders {
    static String hex(byte[] bytes) {
        StringBuilder s = new StringBuilder();
        for (byte b : bytes) s.append(String.format("%02x", b & 0xff));
        return s.toString();
    }

    static String line(ZipEntry entry, InputStream in) throws Exception {
        MessageDigest sha = MessageDigest.getInstance("SHA-256");
        byte[] buffer = new byte[8192];
        long size = 0;
        for (int got; (got = in.read(buffer)) > 0; size += got) sha.update(buffer, 0, got);
        return hex(entry.getName().getBytes(StandardCharsets.UTF_8)) + " " + size + " "
            + hex(sha.digest());
    }

    public static void main(String[] args) throws Exception {
        Charset charset = Charset.forName(args[1]);
        if (args[0].equals("ZipFile")) {
            try (ZipFile zip = new ZipFile(new File(args[2]), charset)) {
                for (Enumeration<? extends ZipEntry> e = zip.entries(); e.hasMoreElements();) {
                    ZipEntry entry = e.nextElement();
                    try (InputStream in = zip.getInputStream(entry)) {
                        System.out.println(line(entry, in));
                    }
                }
            }
        } else {
            try (ZipInputStream zip = new ZipInputStream(new FileInputStream(args[2]), charset)) {
                for (ZipEntry entry; (entry = zip.getNextEntry()) != null;) {
                    System.out.println(line(entry, zip));
                }
            }
        }
    }
}
"""

GO_SOURCE = r"""
// Lists an archive as "name-bytes-hex size sha256" lines; Go keeps names as bytes.
package main

import (
	"archive/zip"
	"crypto/sha256"
	"encoding/hex"
	"fmt"
	"io"
	"os"
)

func main() {
	r, err := zip.OpenReader(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	defer r.Close()
	for _, f := range r.File {
		in, err := f.Open()
		if err != nil {
			fmt.Fprintln(os.Stderr, f.Name, err)
			os.Exit(1)
		}
		sum := sha256.New()
		size, err := io.Copy(sum, in)
		in.Close()
		if err != nil {
			fmt.Fprintln(os.Stderr, f.Name, err)
			os.Exit(1)
		}
		fmt.Printf("%s %d %s\n", hex.EncodeToString([]byte(f.Name)), size,
			hex.EncodeToString(sum.Sum(nil)))
	}
}
"""


def name_bytes(name):
    return name.encode() if isinstance(name, str) else name


def name_read_as(name, legacy):
    """The name as a reader that reads unmarked names in `legacy` returns it."""
    return name if isinstance(name, str) else name.decode(legacy)


def listing_lines(entries, name_as_listed):
    """The lines the Java and Go listers print for entries: the name as the lister
    has it (bytes), its size and its SHA-256."""
    return ["%s %d %s" % (name_as_listed(n).hex(), len(c or b""),
                          hashlib.sha256(c or b"").hexdigest()) for n, c in entries]


def build_java_and_go_readers(tools):
    """Compiles the Java and Go listers into tools; returns, for each one that
    cannot be built here, the reason (by "java" and "go")."""
    missing = {}
    if not (shutil.which("javac") and shutil.which("java")):
        missing["java"] = "javac and java not installed (default-jdk-headless)"
    else:
        with open(os.path.join(tools, "ZipReaders.java"), "w") as f:
            f.write(JAVA_SOURCE)
        subprocess.run(["javac", "-d", tools, "ZipReaders.java"], cwd=tools, check=True,
                       capture_output=True)
    if not shutil.which("go"):
        missing["go"] = "go not installed (golang-go)"
    else:
        with open(os.path.join(tools, "reader.go"), "w") as f:
            f.write(GO_SOURCE)
        go_env = dict(READER_ENV, GOCACHE=os.path.join(tools, "cache"),
                      GOPATH=os.path.join(tools, "gopath"), GOPROXY="off", GOFLAGS="",
                      GOTOOLCHAIN="local")
        subprocess.run(["go", "build", "-o", "reader", "reader.go"], cwd=tools, env=go_env,
                       check=True, capture_output=True)
    return missing


class ReaderMatrixTest(TempDirTestCase):

    @classmethod
    def setUpClass(cls):
        cls.tools = tempfile.mkdtemp(prefix="tavro-readers-")
        missing = build_java_and_go_readers(cls.tools)
        cls.java_error = missing.get("java")
        cls.go_error = missing.get("go")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tools, True)

    def setUp(self):
        super().setUp()
        self.source = os.path.join(os.fsencode(self.dir), b"source")
        os.mkdir(self.source)
        for name, content in FILES.items():
            self.put(name, content)
        self.archives = self.make_archives()

    def put(self, name, content):
        path = os.path.join(self.source, name_bytes(name).rstrip(b"/"))
        if content is None:
            os.mkdir(path)
        else:
            with open(path, "wb") as f:
                f.write(content)

    def tavro(self, *args):
        r = subprocess.run([TAVRO, *args], cwd=self.source, env=clean_environment(),
                           stdin=subprocess.DEVNULL, capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def make_archives(self):
        """Case name -> (archive path, [(stored name, content)] in archive order)."""
        names = [name_bytes(n) for n in FILES]
        every = list(FILES.items())
        self.tavro("../file.zip", *names)

        piped = [n for n in names if n != STORED_SUFFIX.encode()]
        with open(self.path("pipe.zip"), "wb") as f:
            f.write(self.tavro("-", *piped))

        shutil.copy(self.path("file.zip"), self.path("update.zip"))
        for name, content in UPDATED.items():
            self.put(name, content)
        self.tavro("../update.zip", *[name_bytes(n) for n in UPDATED])
        updated = [(n, UPDATED.get(n, c)) for n, c in every]
        updated += [(n, c) for n, c in UPDATED.items() if n not in FILES]

        return {"file": (self.path("file.zip"), every),
                "pipe": (self.path("pipe.zip"), [(n, c) for n, c in every if n != STORED_SUFFIX]),
                "update": (self.path("update.zip"), updated)}

    def cases(self):
        return [(case, path, entries) for case, (path, entries) in self.archives.items()]

    def run_reader(self, command, **kwargs):
        r = subprocess.run(command, env=READER_ENV, capture_output=True, **kwargs)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr[-2000:])
        return r.stdout

    def assert_extracted(self, directory, entries):
        """The tree a reader extracted holds every entry, byte for byte."""
        found = {}
        for root, dirs, files in os.walk(directory):
            for name in dirs + files:
                full = os.path.join(root, name)
                relative = os.path.relpath(full, directory)
                if os.path.isdir(full):
                    found[relative + b"/"] = None
                else:
                    with open(full, "rb") as f:
                        found[relative] = f.read()
        self.assertEqual(found, {name_bytes(n): c for n, c in entries})

    def test_python_zipfile(self):
        for case, path, entries in self.cases():
            with self.subTest(case=case), zipfile.ZipFile(path) as z:
                self.assertIsNone(z.testzip())
                infos = z.infolist()
                self.assertEqual([i.filename for i in infos],
                                 [name_read_as(n, "cp437") for n, _ in entries])
                for info, (_, content) in zip(infos, entries):
                    self.assertEqual(info.is_dir(), content is None)
                    self.assertEqual(z.read(info), content or b"")

    def test_bsdtar(self):
        if not shutil.which("bsdtar"):
            self.skipTest("bsdtar not installed (libarchive-tools)")
        for case, path, entries in self.cases():
            with self.subTest(case=case):
                out = tempfile.mkdtemp(dir=self.dir).encode()
                self.run_reader(["bsdtar", "-xf", path, "-C", out])
                self.assert_extracted(out, entries)

    def test_7zip(self):
        if not SEVEN_ZIP:
            self.skipTest("7-Zip not installed (7zip)")
        for case, path, entries in self.cases():
            with self.subTest(case=case):
                self.run_reader([SEVEN_ZIP, "t", path])
                out = tempfile.mkdtemp(dir=self.dir).encode()
                self.run_reader([SEVEN_ZIP, "x", "-y", b"-o" + out, path])
                self.assert_extracted(out, entries)

    def test_java_zipfile_and_zipinputstream(self):
        if self.java_error:
            self.skipTest(self.java_error)
        # Unmarked names in ISO-8859-1, printed in UTF-8.
        as_listed = lambda name: name_read_as(name, "latin-1").encode()
        for case, path, entries in self.cases():
            for api in ("ZipFile", "ZipInputStream"):
                with self.subTest(case=case, api=api):
                    out = self.run_reader(["java", "-cp", self.tools, "ZipReaders", api,
                                           "ISO-8859-1", path])
                    self.assertEqual(out.decode().splitlines(), listing_lines(entries, as_listed))

    def test_go_archive_zip(self):
        if self.go_error:
            self.skipTest(self.go_error)
        for case, path, entries in self.cases():
            with self.subTest(case=case):
                out = self.run_reader([os.path.join(self.tools, "reader"), path])
                self.assertEqual(out.decode().splitlines(), listing_lines(entries, name_bytes))

    def test_libzip_ziptool_and_zipcmp(self):
        if not (shutil.which("ziptool") and shutil.which("zipcmp")):
            self.skipTest("ziptool and zipcmp not installed (libzip-tools)")
        for case, path, entries in self.cases():
            with self.subTest(case=case):
                out = self.run_reader(["ziptool", path, "get_num_entries", "0"])
                self.assertEqual(out, b"%d entries in archive\n" % len(entries))
                for index, (name, content) in enumerate(entries):
                    # Raw names are the bytes; under the strict convention unmarked
                    # names are CP437 (its default guess takes any UTF-8 for UTF-8).
                    for flag, expected in (("-r", name_bytes(name)),
                                           ("-s", name_read_as(name, "cp437").encode())):
                        stat = self.run_reader(["ziptool", flag, path, "stat", str(index)])
                        self.assertIn(b"\nname: '" + expected + b"'\n", b"\n" + stat, flag)
                    self.assertEqual(self.run_reader(["ziptool", path, "cat", str(index)]),
                                     content or b"")
                # The same names and contents as a reference archive written by
                # Python's zipfile, with every name as libzip reads TAVRO's.
                reference = os.path.join(self.dir, "reference.zip")
                with zipfile.ZipFile(reference, "w") as z:
                    for name, content in entries:
                        z.writestr(name_read_as(name, "cp437"), content or b"")
                self.run_reader(["zipcmp", "-t", path, reference])

if __name__ == "__main__":
    unittest.main()
