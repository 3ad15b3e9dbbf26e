"""Names with colons, as Linux file systems allow them.

Perl and C++ manual pages (Dpkg::Vendor.3perl.gz, std::vector.3) and Maildir
files (1700000000.M1P2.host:2,S) hold colons; each is found, read and stored
under its own name, whether named, matched by a pattern or listed in a response
file. Only a ":" as the second character is a drive prefix, which the stored
name drops: ./c:notes.txt keeps it.
"""
import os
import unittest
import zipfile

from support import TempDirTestCase, check_with_independent_readers

FILES = {
    "dir/a::b.txt": b"two colons in a folder\n",
    "man3/Dpkg::Vendor.3perl.gz": b"a Perl manual page\n",
    "man3/Dpkg::Arch.3perl.gz": b"another Perl manual page\n",
    "man3/Dpkg.3perl.gz": b"the page without colons\n",
    "man3/std::vector.3": b"a C++ manual page\n",
    "dir/x:y:z": b"three parts\n",
    "Maildir/cur/1700000000.M1P2.host:2,S": b"Subject: a message\n",
    "c:notes.txt": b"a name that begins like a drive\n",
}


class ColonNameTest(TempDirTestCase):

    def setUp(self):
        super().setUp()
        for name, data in FILES.items():
            self.write(name, data)

    def archive(self, *args, status=0):
        """Archives args into a new archive; {stored name: contents} and the run."""
        archive = self.path("arc.zip")
        if os.path.exists(archive):
            os.remove(archive)
        r = self.run_tavro(archive, *args)
        self.assertEqual(r.returncode, status, r.stderr)
        check_with_independent_readers(self, archive)
        with zipfile.ZipFile(archive) as z:
            return {name: z.read(name) for name in z.namelist()}, r

    def test_each_name_is_read_and_stored_as_expected(self):
        cases = [
            # argument, {stored name: the file it was read from}
            ("dir/a::b.txt", {"dir/a::b.txt": "dir/a::b.txt"}),
            ("man3/Dpkg::Vendor.3perl.gz",
             {"man3/Dpkg::Vendor.3perl.gz": "man3/Dpkg::Vendor.3perl.gz"}),
            ("dir/x:y:z", {"dir/x:y:z": "dir/x:y:z"}),
            ("Maildir/cur/1700000000.M1P2.host:2,S",
             {"Maildir/cur/1700000000.M1P2.host:2,S": "Maildir/cur/1700000000.M1P2.host:2,S"}),
            # "c:" is a drive prefix to the name mapping; "./" keeps the name whole.
            ("c:notes.txt", {"notes.txt": "c:notes.txt"}),
            ("./c:notes.txt", {"c:notes.txt": "c:notes.txt"}),
            ("c*", {"notes.txt": "c:notes.txt"}),
            ("./c*", {"c:notes.txt": "c:notes.txt"}),
            ("man3/Dpkg::*", {"man3/Dpkg::Arch.3perl.gz": "man3/Dpkg::Arch.3perl.gz",
                              "man3/Dpkg::Vendor.3perl.gz": "man3/Dpkg::Vendor.3perl.gz"}),
            ("*/*::*", {"dir/a::b.txt": "dir/a::b.txt",
                        "man3/Dpkg::Arch.3perl.gz": "man3/Dpkg::Arch.3perl.gz",
                        "man3/Dpkg::Vendor.3perl.gz": "man3/Dpkg::Vendor.3perl.gz",
                        "man3/std::vector.3": "man3/std::vector.3"}),
            ("Maildir/cur/*:2,S",
             {"Maildir/cur/1700000000.M1P2.host:2,S": "Maildir/cur/1700000000.M1P2.host:2,S"}),
        ]
        for argument, expected in cases:
            with self.subTest(argument=argument):
                stored, _ = self.archive(argument)
                self.assertEqual(stored, {name: FILES[source]
                                          for name, source in expected.items()})

    def test_a_response_file_from_find_archives_every_name(self):
        names = sorted(name for name in FILES if name != "c:notes.txt")
        self.write("list", b"".join(name.encode() + b"\0" for name in names))
        stored, _ = self.archive("@list")
        self.assertEqual(stored, {name: FILES[name] for name in names})

    def test_a_name_with_colons_that_names_nothing_is_not_matched(self):
        stored, r = self.archive("a:b:c", "dir/no::such", "dir/a::b.txt", status=18)
        self.assertEqual(r.stderr, b"\tzip warning: name not matched: a:b:c\n"
                                   b"\tzip warning: name not matched: dir/no::such\n")
        self.assertEqual(stored, {"dir/a::b.txt": FILES["dir/a::b.txt"]})


if __name__ == "__main__":
    unittest.main()
