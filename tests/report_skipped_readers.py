#!/usr/bin/env python3
"""After `make check`: one line for each end-to-end test that was skipped because a
reader (or another tool) is not installed, with the package that brings it, so that a green run on a
machine without those readers does not look like one that ran them all.

Reads the ctest log of the run (BUILD_DIR/Testing/Temporary/LastTest.log), where
every test's `unittest -v` output is kept. --self-test checks the parsing on a
sample of that output.
"""
import os
import re
import sys

# "test_bsdtar (test_readers.ReadersTest.test_bsdtar) ... skipped 'bsdtar not installed
# (libarchive-tools)'"; a test with a docstring prints it between the name and "...".
TEST_LINE = re.compile(r"^(test\w*) \(([\w.]+)\)")
SKIPPED = re.compile(r"\.\.\. skipped '(.*not installed \((?:Debian package )?(.+?)\).*)'$")


def skipped_readers(lines):
    """(test, reason, package) for each skip of a missing reader, in log order."""
    found, test = [], None
    for line in lines:
        line = line.rstrip("\n")
        header = TEST_LINE.match(line)
        if header:
            test = header.group(2)
        skipped = SKIPPED.search(line)
        if skipped and test is not None:
            found.append((test, skipped.group(1), skipped.group(2)))
    return found


def report(found):
    return ["skipped for want of a reader or tool: %s (%s; install %s)" % (test, reason, package)
            for test, reason, package in found]


def self_test():
    sample = [
        "test_bsdtar (test_readers.ReadersTest.test_bsdtar) ... skipped 'bsdtar not installed "
        "(libarchive-tools)'",
        "test_python_zipfile (test_readers.ReadersTest.test_python_zipfile) ... ok",
        "test_go_archive_zip (test_readers.ReadersTest.test_go_archive_zip)",
        "The Go reader lists every entry. ... skipped 'go not installed (golang-go)'",
        "test_other (test_x.T.test_other) ... skipped 'needs root'",
        "test_blocks (test_readme.T.test_blocks) ... skipped 'git is not installed (Debian "
        "package git)'",
    ]
    expected = [
        "skipped for want of a reader or tool: test_readers.ReadersTest.test_bsdtar (bsdtar not "
        "installed (libarchive-tools); install libarchive-tools)",
        "skipped for want of a reader or tool: test_readers.ReadersTest.test_go_archive_zip (go "
        "not installed (golang-go); install golang-go)",
        "skipped for want of a reader or tool: test_readme.T.test_blocks (git is not installed "
        "(Debian package git); install git)",
    ]
    got = report(skipped_readers(sample))
    if got != expected:
        print("\n".join(got))
        return 1
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    log = os.path.join(argv[1], "Testing", "Temporary", "LastTest.log")
    try:
        with open(log, errors="replace") as f:
            lines = report(skipped_readers(f))
    except FileNotFoundError:
        return 0
    for line in lines:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
