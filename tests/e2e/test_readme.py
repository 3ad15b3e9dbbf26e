"""The README's shell examples, pasted into a copy of the repository.

Each ```sh block runs with bash -e -o pipefail at the top of a copy that holds
the sources, the manual page and the binary as build/tavro; the build and test
commands themselves are left out. A second paste of a block must succeed too.
"""
import os
import re
import shutil
import subprocess
import unittest

from support import TAVRO, TempDirTestCase, clean_environment

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def shell_blocks():
    with open(os.path.join(ROOT, "README.md")) as f:
        return re.findall(r"```sh\n(.*?)```", f.read(), re.S)


class ReadmeExamplesTest(TempDirTestCase):

    def test_every_shell_example_runs_in_the_repository_twice(self):
        for part in ("src", "man"):
            shutil.copytree(os.path.join(ROOT, part), self.path(part))
        for name in ("README.md", "Makefile"):
            shutil.copy(os.path.join(ROOT, name), self.path(name))
        os.mkdir(self.path("build"))
        os.symlink(os.path.abspath(TAVRO), self.path("build", "tavro"))

        blocks = shell_blocks()
        self.assertGreaterEqual(len(blocks), 3)
        for number, block in enumerate(blocks):
            script = "\n".join(line.replace("make && ", "") for line in block.splitlines()
                               if not line.startswith("make check"))
            for attempt in (1, 2):
                with self.subTest(block=number, attempt=attempt):
                    r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script],
                                       cwd=self.dir, env=clean_environment(),
                                       stdin=subprocess.DEVNULL, capture_output=True)
                    self.assertEqual(r.returncode, 0, script + "\n" + r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
