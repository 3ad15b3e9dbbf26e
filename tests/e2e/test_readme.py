"""The README's shell examples, pasted into a copy of the repository.

Each ```sh block runs with bash -e -o pipefail at the top of a copy that holds
the sources, the manual page and the binary as build/tavro, made a git
repository; the build and test commands themselves are left out. A second paste
of a block must succeed too, and the blocks leave nothing behind but archives.
The recipes for archiving a whole folder store what they say they store.
"""
import os
import re
import shutil
import subprocess
import unittest
import zipfile

from support import TAVRO, TempDirTestCase, clean_environment

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def shell_blocks():
    with open(os.path.join(ROOT, "README.md")) as f:
        return re.findall(r"```sh\n(.*?)```", f.read(), re.S)


def folder_recipes():
    with open(os.path.join(ROOT, "README.md")) as f:
        section = f.read().split("### Archiving a whole folder", 1)[1]
    return re.search(r"```sh\n(.*?)```", section, re.S).group(1)


class ReadmeExamplesTest(TempDirTestCase):

    def setUp(self):
        super().setUp()
        if not shutil.which("git"):
            self.skipTest("git is not installed (Debian package git)")
        for part in ("src", "man"):
            shutil.copytree(os.path.join(ROOT, part), self.path(part))
        for name in ("README.md", "Makefile"):
            shutil.copy(os.path.join(ROOT, name), self.path(name))
        subprocess.run(["git", "init", "-q"], cwd=self.dir, check=True)
        subprocess.run(["git", "add", "src", "man", "README.md", "Makefile"], cwd=self.dir,
                       check=True)
        os.mkdir(self.path("build"))
        os.symlink(os.path.abspath(TAVRO), self.path("build", "tavro"))

    def paste(self, block):
        script = "\n".join(line.replace("make && ", "") for line in block.splitlines()
                           if not line.startswith("make check"))
        r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script],
                           cwd=self.dir, env=clean_environment(),
                           stdin=subprocess.DEVNULL, capture_output=True)
        self.assertEqual(r.returncode, 0, script + "\n" + r.stderr.decode())

    def test_every_shell_example_runs_in_the_repository_twice(self):
        before = set(os.listdir(self.dir))
        blocks = shell_blocks()
        self.assertGreaterEqual(len(blocks), 3)
        for number, block in enumerate(blocks):
            for attempt in (1, 2):
                with self.subTest(block=number, attempt=attempt):
                    self.paste(block)
        left = set(os.listdir(self.dir)) - before
        self.assertEqual({name for name in left if not name.endswith(".zip")}, set())

    def test_the_folder_recipes_store_the_whole_folder(self):
        self.paste(folder_recipes())
        under_src = set()
        for top, folders, files in os.walk(self.path("src")):
            relative = os.path.relpath(top, self.dir)
            under_src.add(relative + "/")
            under_src.update(os.path.join(relative, name) for name in files)
        tracked = subprocess.run(["git", "ls-files"], cwd=self.dir, capture_output=True,
                                 text=True, check=True).stdout.split()

        def names(archive):
            with zipfile.ZipFile(self.path(archive)) as z:
                self.assertIsNone(z.testzip())
                return z.namelist()

        self.assertEqual(set(names("src-levels.zip")), under_src)
        # The list from find is sorted, and so is the archive made from it.
        self.assertEqual(names("src-all.zip"), sorted(under_src))
        self.assertEqual(set(names("src-but-platform.zip")),
                         {n for n in under_src if not n.startswith("src/platform/")})
        self.assertEqual(names("tracked.zip"), tracked)
        self.assertFalse(os.path.exists(self.path("files.lst")))


if __name__ == "__main__":
    unittest.main()
