"""Names that differ only in letter case.

A name finds the old entry of exactly its own name first; only where none has it
does it take an entry whose name differs in case alone (a DOS archive's
README.TXT packed again from readme.txt), and never one that another name took.
Every entry must hold its own file's data, on a new archive and on an update.
"""
import os
import shutil
import subprocess
import unittest
import zipfile

from support import TAVRO, TempDirTestCase, check_with_independent_readers, clean_environment

NETFILTER = "/usr/include/linux/netfilter"
# The pairs of the kernel's netfilter headers that differ only in case.
NETFILTER_PAIRS = ("CONNMARK", "DSCP", "MARK", "RATEEST", "TCPMSS")


class LetterCaseTest(TempDirTestCase):

    def contents(self, archive="u.zip"):
        check_with_independent_readers(self, self.path(archive))
        with zipfile.ZipFile(self.path(archive)) as z:
            return {name: z.read(name) for name in z.namelist()}

    def tavro_ok(self, *args):
        r = self.run_tavro(*args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode()

    def test_each_name_keeps_its_own_data(self):
        # (names already in the archive, names of the run) -> every entry its own file.
        cases = [
            ((), ("README", "readme")),
            (("README", "readme"), ("README", "readme")),
            (("README", "readme"), ("readme", "README")),
            (("README", "readme"), ("readme",)),
            (("README",), ("README", "readme")),
            (("README",), ("readme", "README")),
        ]
        for before, names in cases:
            with self.subTest(before=before, names=names):
                for name in ("README", "readme", "u.zip"):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                if before:
                    for name in before:
                        self.write(name, "old %s\n" % name)
                    self.tavro_ok("u.zip", *before)
                for name in names:
                    self.write(name, "new %s\n" % name)
                out = self.tavro_ok("u.zip", *names)
                expected = {name: ("old %s\n" % name).encode() for name in before}
                expected.update({name: ("new %s\n" % name).encode() for name in names})
                self.assertEqual(self.contents(), expected)
                for name in names:
                    verb = "updating:" if name in before else "  adding:"
                    self.assertEqual(out.count("%s %s " % (verb, name)), 1, out)

    def test_a_name_of_another_case_packs_an_entry_no_name_of_its_own_took(self):
        self.write("README.TXT", "dos\n")
        self.tavro_ok("u.zip", "README.TXT")
        os.rename(self.path("README.TXT"), self.path("readme.txt"))
        self.write("readme.txt", "packed again\n")
        out = self.tavro_ok("u.zip", "readme.txt")
        self.assertIn("updating: README.TXT", out)
        self.assertEqual(self.contents(), {"README.TXT": b"packed again\n"})
        # Two other spellings: the first takes the entry, the second is a new entry.
        self.write("Readme.txt", "second\n")
        self.tavro_ok("u.zip", "readme.txt", "Readme.txt")
        self.assertEqual(self.contents(),
                         {"README.TXT": b"packed again\n", "Readme.txt": b"second\n"})

    def test_a_file_named_as_the_archive_but_for_case_is_added(self):
        self.write("a.txt", "a\n")
        self.tavro_ok("u.zip", "a.txt")
        self.write("U.ZIP", "not the archive\n")
        self.tavro_ok("u.zip", "U.ZIP")
        self.assertEqual(self.contents(), {"a.txt": b"a\n", "U.ZIP": b"not the archive\n"})

    def folder_recipe_twice(self, folder):
        """The README's find recipe, as a new archive and then as an update of it with
        every file changed."""
        recipe = 'find %s -print0 | sort -z > files.lst && "$TAVRO" u.zip @files.lst' % folder
        for run in ("new", "update"):
            if run == "update":
                for top, _, files in os.walk(self.path(folder)):
                    for name in files:
                        with open(os.path.join(top, name), "ab") as f:
                            f.write(b"/* changed */\n")
            r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", recipe], cwd=self.dir,
                               env=clean_environment(TAVRO=os.path.abspath(TAVRO)),
                               capture_output=True)
            # No long-name list beside files.lst: the run ends with its notice.
            self.assertIn(r.returncode, (0, 18), r.stderr)
            stored = self.contents()
            for name, data in stored.items():
                if not name.endswith("/"):
                    with self.subTest(run=run, name=name):
                        self.assertEqual(data, self.read(name))
            self.assertEqual(len(stored), sum(1 + len(files)
                                              for _, _, files in os.walk(self.path(folder))))

    def test_the_folder_recipe_on_names_of_netfilter(self):
        for pair in NETFILTER_PAIRS:
            for name in ("xt_%s.h" % pair, "xt_%s.h" % pair.lower()):
                self.write("netfilter/" + name, "/* %s */\n" % name)
        self.folder_recipe_twice("netfilter")

    @unittest.skipUnless(os.path.isdir(NETFILTER), NETFILTER + " is missing (linux-libc-dev)")
    def test_the_folder_recipe_on_the_kernels_netfilter_headers(self):
        shutil.copytree(NETFILTER, self.path("netfilter"))
        self.folder_recipe_twice("netfilter")


if __name__ == "__main__":
    unittest.main()
