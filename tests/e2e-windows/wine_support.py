"""Running the Windows program under wine from the end-to-end tests.

The archives it writes are checked on the Linux side with the same independent
readers as the Linux program's (tests/e2e/support.py): a raw parser of the
records, zlib, Python's zipfile and bsdtar.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))

import support  # noqa: E402  (the Linux suite's helpers)
from support import TempDirTestCase, check_with_independent_readers, parse_zip  # noqa: E402,F401

TAVRO_EXE = os.environ.get("TAVRO_EXE") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build-windows", "tavro.exe")
TAVRO_LINUX_BIN = os.environ.get("TAVRO_LINUX_BIN")


def wine_environment(**extra):
    env = support.clean_environment(**extra)
    # Wine turns the Linux words and file names into UTF-16 by the locale's
    # character set: a UTF-8 one keeps every name.
    env["LC_ALL"] = "C.UTF-8"
    env.setdefault("WINEDEBUG", "-all")
    return env


def wait_for(predicate, seconds=20.0):
    """Whether predicate() comes true within the seconds, asked every 50 ms."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def crlf_to_lf(data):
    """Messages go through the runtime's text mode: lines end in CR LF there."""
    return data.replace(b"\r\n", b"\n")


# Wine itself now and then fails to start a process, before any of the program
# runs: about one start in a thousand here, "failed to map the shared user data"
# (c0000018, the address is taken), which WINEDEBUG=-all keeps silent. Such a run
# ends with status 1 having written nothing, and the program has no status 1: it
# never began, and is started again.
WINE_START_ATTEMPTS = 3


def never_started(returncode, stdout, stderr):
    return returncode == 1 and not stdout and not stderr


class WineTestCase(TempDirTestCase):
    def run_exe(self, *args, stdin=None, timeout=120, **extra_env):
        """Runs tavro.exe under wine in self.dir; stdout and stderr as bytes,
        line ends as on Linux."""
        for _ in range(WINE_START_ATTEMPTS):
            result = subprocess.run(["wine", TAVRO_EXE, *args], cwd=self.dir,
                                    env=wine_environment(**extra_env),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    timeout=timeout, **support.stdin_arguments(stdin))
            if not never_started(result.returncode, result.stdout, result.stderr):
                break
        return result

    def start_exe(self, *args, **extra_env):
        """Starts tavro.exe under wine with a standard input to write to."""
        return subprocess.Popen(["wine", TAVRO_EXE, *args], cwd=self.dir,
                                env=wine_environment(**extra_env), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def attrib(self, flag, name):
        """Sets a DOS attribute as a Windows user would (wine keeps it in an
        extended attribute of the Linux file)."""
        subprocess.run(["wine", "cmd", "/c", "attrib", flag, name], cwd=self.dir,
                       env=wine_environment(), check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def windows_path(self, *parts):
        """The drive-letter form of a path in self.dir (wine's Z: is /)."""
        return "Z:" + self.path(*parts).replace("/", "\\")

    def check_archive(self, name="arc.zip"):
        layout = check_with_independent_readers(self, self.path(name))
        return layout
