"""The README's shell examples, pasted into a copy of the repository.

Each ```sh block runs with bash -e -o pipefail at the top of a copy that holds
the sources, the manual page and the binary as build/tavro, made a git
repository; the build and test commands themselves are left out, and a block
whose extractor is not installed is skipped. A second paste of a block must
succeed too, and the blocks leave nothing behind, at any depth, but the archives
they make at the top. The recipes for archiving a whole folder store what they
say they store, and pass by a FIFO and a dangling link; the files they get back
have their contents and times; the EPUB recipe keeps its mimetype entry bare.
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


def first_block_of(heading):
    with open(os.path.join(ROOT, "README.md")) as f:
        section = f.read().split("\n" + heading + "\n", 1)[1]
    return re.search(r"```sh\n(.*?)```", section, re.S).group(1)


# Commands of the recipes that need a tool beyond the repository's own.
EXTRACTORS = ("bsdtar", "7zz")
ARCHIVE_SUFFIXES = (".zip", ".epub")


def every_path(top):
    paths = set()
    for folder, folders, files in os.walk(top):
        for name in folders + files:
            paths.add(os.path.relpath(os.path.join(folder, name), top))
    return paths


class ReadmeLinksTest(unittest.TestCase):

    def test_every_link_within_the_readme_names_a_heading(self):
        with open(os.path.join(ROOT, "README.md")) as f:
            text = re.sub(r"```.*?```", "", f.read(), flags=re.S)
        # A heading's anchor: lower case, punctuation dropped, blanks as hyphens.
        anchors = {re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
                   for heading in re.findall(r"^#+ (.*)$", text, re.M)}
        links = set(re.findall(r"\]\(#([^)]+)\)", text))
        self.assertGreater(len(links), 10)
        self.assertEqual(links - anchors, set())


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

    def paste(self, block, **environment):
        script = "\n".join(line.replace("make && ", "") for line in block.splitlines()
                           if not line.startswith("make check"))
        # A recipe that waits for ever (on a FIFO, say) fails instead of hanging.
        r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script],
                           cwd=self.dir, env=clean_environment(**environment),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, script + "\n" + r.stderr.decode())

    def missing_extractor(self, block):
        return next((tool for tool in EXTRACTORS if tool in block and not shutil.which(tool)),
                    None)

    def test_every_shell_example_runs_in_the_repository_twice(self):
        before = every_path(self.dir)
        blocks = shell_blocks()
        self.assertGreaterEqual(len(blocks), 8)
        for number, block in enumerate(blocks):
            for attempt in (1, 2):
                with self.subTest(block=number, attempt=attempt):
                    missing = self.missing_extractor(block)
                    if missing:
                        self.skipTest(missing + " is not installed")
                    self.paste(block)
        left = every_path(self.dir) - before
        archives = {name for name in left if name.endswith(ARCHIVE_SUFFIXES) and "/" not in name}
        self.assertEqual(left - archives, set())
        for name in archives:
            self.assertTrue(zipfile.is_zipfile(self.path(name)), name)

    def test_the_folder_recipes_store_the_whole_folder(self):
        # Neither trap in a tree stops the recipes: a FIFO nobody writes to and a
        # link to nothing.
        os.mkfifo(self.path("src", "files", "waiting.fifo"))
        os.symlink("nowhere", self.path("src", "files", "dangling"))
        self.paste(first_block_of("## Archiving a whole folder"))
        under_src = set()
        for top, folders, files in os.walk(self.path("src")):
            relative = os.path.relpath(top, self.dir)
            under_src.add(relative + "/")
            under_src.update(os.path.join(relative, name) for name in files
                             if os.path.isfile(os.path.join(top, name)))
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

    def test_the_files_got_back_have_their_contents_and_times(self):
        block = first_block_of("## Getting files back")
        missing = self.missing_extractor(block)
        if missing:
            self.skipTest(missing + " is not installed")
        os.utime(self.path("src", "files", "names.cpp"), (1600000001, 1600000001))
        self.paste("find src -print0 | sort -z > files.lst && build/tavro src-all.zip @files.lst",
                   TZ="UTC")
        self.paste(block.replace("rm -r restored", ""), TZ="UTC")
        for top, folders, files in os.walk(self.path("src")):
            for name in files:
                original = os.path.join(top, name)
                restored = self.path("restored", os.path.relpath(original, self.dir))
                with open(original, "rb") as a, open(restored, "rb") as b:
                    self.assertEqual(a.read(), b.read(), restored)
                # DOS times step by two seconds, an odd one rounded up.
                gap = os.stat(restored).st_mtime - int(os.stat(original).st_mtime)
                self.assertIn(gap, (0, 1, 2), restored)

    def test_the_epub_recipe_stores_a_bare_mimetype_first(self):
        self.paste(first_block_of("### EPUB and OpenDocument files"), TZ="UTC")
        with zipfile.ZipFile(self.path("book.epub")) as z:
            first, *rest = z.infolist()
            self.assertEqual((first.filename, first.compress_type, first.extra),
                             ("mimetype", zipfile.ZIP_STORED, b""))
            self.assertEqual(z.read("mimetype"), b"application/epub+zip")
            self.assertEqual([e.filename for e in rest],
                             ["META-INF/", "META-INF/container.xml"])
            # The rest was added with TZ set: the trap the recipe steps around.
            self.assertTrue(all(e.extra.startswith(b"UT") for e in rest))


if __name__ == "__main__":
    unittest.main()
