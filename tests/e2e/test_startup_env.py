"""Start-up's rewriting of the arguments: response files, the words of ZIPOPT and
ZIP, arguments handed over in "~" environment entries, and the TZ test."""
import os
import subprocess
import sys
import unittest

from support import TAVRO, TempDirTestCase, check_with_independent_readers, clean_environment

# Replaces itself by the program with an environment given entry by entry, so that
# the "~" entries can come first and need no "=".
LAUNCHER = r"""
import ctypes, sys
program, count = sys.argv[1], int(sys.argv[2])
argv = sys.argv[3:3 + count]
envp = sys.argv[3 + count:]
def vector(items):
    v = (ctypes.c_char_p * (len(items) + 1))()
    v[:-1] = [i.encode() for i in items]
    return v
ctypes.CDLL(None, use_errno=True).execve(program.encode(), vector(argv), vector(envp))
sys.exit("execve failed: %d" % ctypes.get_errno())
"""


class ResponseFileTest(TempDirTestCase):
    def setUp(self):
        super().setUp()
        for name in ("a.txt", "b.txt", "c.txt", "with blank.txt"):
            self.write(name, "data of %s\n" % name)

    def test_split_form_gives_one_argument_per_word(self):
        self.write("files.rsp", "a.txt b.txt\r\nc.txt\n")
        r = self.run_tavro("arc", "@files.rsp")
        self.assertEqual(r.returncode, 0, r.stderr)
        layout = check_with_independent_readers(self, self.path("arc.zip"))
        self.assertEqual(layout.names(), ["a.txt", "b.txt", "c.txt"])

    def test_nul_form_keeps_blanks_and_nested_files_expand(self):
        self.write("blank.rsp", b"with blank.txt\0")
        self.write("outer.rsp", "a.txt '@blank.rsp' c.txt\x1a")
        r = self.run_tavro("arc", "@outer.rsp", "b.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        layout = check_with_independent_readers(self, self.path("arc.zip"))
        self.assertEqual(layout.names(), ["a.txt", "with blank.txt", "c.txt", "b.txt"])
        self.assertEqual(layout.content("with blank.txt"), self.read("with blank.txt"))

    def test_at_word_naming_no_file_reaches_the_walk(self):
        r = self.run_tavro("arc", "a.txt", "@nothing.rsp")
        self.assertEqual(r.returncode, 18)
        self.assertEqual(r.stderr, b"\tzip warning: name not matched: @nothing.rsp\n")
        self.assertEqual(check_with_independent_readers(self, self.path("arc.zip")).names(),
                         ["a.txt"])


class EnvironmentOptionsTest(TempDirTestCase):
    def setUp(self):
        super().setUp()
        for name in ("a.txt", "b.txt", "c.txt"):
            self.write(name, "data of %s\n" % name)

    def test_words_go_before_the_typed_arguments(self):
        cases = [
            ("ZIP alone", {"ZIP": "arc a.txt"}, ["a.txt", "c.txt"]),
            ("blank ZIPOPT falls through", {"ZIPOPT": " \t ", "ZIP": "  arc\tb.txt "},
             ["b.txt", "c.txt"]),
            ("ZIPOPT wins", {"ZIPOPT": "arc a.txt", "ZIP": "other b.txt"}, ["a.txt", "c.txt"]),
        ]
        for what, variables, names in cases:
            with self.subTest(what):
                if os.path.exists(self.path("arc.zip")):
                    os.remove(self.path("arc.zip"))
                r = self.run_tavro("c.txt", **variables)
                self.assertEqual(r.returncode, 0, r.stderr)
                layout = check_with_independent_readers(self, self.path("arc.zip"))
                self.assertEqual(layout.names(), names)
                self.assertFalse(os.path.exists(self.path("other.zip")))

    def test_zipopt_alone_names_the_archive(self):
        r = self.run_tavro(ZIPOPT="x.zip", ZIP="y.zip")
        self.assertEqual(r.returncode, 12)
        self.assertEqual(r.stderr, b"\nzip error: Nothing to do! (x.zip)\n")
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.txt", "b.txt", "c.txt"])

    def test_an_option_from_zip_is_rejected(self):
        r = self.run_tavro("arc", "a.txt", ZIP="-v")
        self.assertEqual(r.returncode, 16)
        self.assertEqual(r.stderr, b"\nzip error: Invalid command arguments (no such option: v)\n")
        self.assertFalse(os.path.exists(self.path("arc.zip")))

    def test_time_zone_decides_the_extra_field(self):
        for tz, has_field in ((None, False), ("", False), ("UTC0", True)):
            with self.subTest(tz=tz):
                if os.path.exists(self.path("arc.zip")):
                    os.remove(self.path("arc.zip"))
                variables = {} if tz is None else {"TZ": tz}
                r = self.run_tavro("arc", "a.txt", **variables)
                self.assertEqual(r.returncode, 0, r.stderr)
                local, central = check_with_independent_readers(
                    self, self.path("arc.zip")).entry("a.txt")
                # The extended timestamp field has the header id "UT".
                self.assertEqual(local["extra"][:2] == b"UT", has_field, local["extra"])
                self.assertEqual(central["extra"][:2] == b"UT", has_field, central["extra"])
                if not has_field:
                    self.assertEqual((local["extra"], central["extra"]), (b"", b""))


class TildeArgumentsTest(TempDirTestCase):
    def launch(self, argv, environment):
        return subprocess.run(
            [sys.executable, "-c", LAUNCHER, TAVRO, str(len(argv)), *argv, *environment],
            cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)

    def test_leading_tilde_entries_replace_the_arguments(self):
        self.write("a file.txt", "handed over\n")
        self.write("typed.txt", "typed\n")
        rest = ["%s=%s" % kv for kv in clean_environment().items()]
        r = self.launch(["tavro", "typed", "typed.txt"],
                        ["~anything", "~handed", "~a file.txt", *rest])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(self.path("typed.zip")))
        layout = check_with_independent_readers(self, self.path("handed.zip"))
        self.assertEqual(layout.names(), ["a file.txt"])
        self.assertEqual(layout.content("a file.txt"), b"handed over\n")

    def test_without_leading_tilde_entries_the_typed_arguments_stay(self):
        self.write("typed.txt", "typed\n")
        rest = ["%s=%s" % kv for kv in clean_environment().items()]
        r = self.launch(["tavro", "typed", "typed.txt"], [*rest, "~handed", "~typed.txt"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(self.path("handed.zip")))
        self.assertEqual(check_with_independent_readers(self, self.path("typed.zip")).names(),
                         ["typed.txt"])


if __name__ == "__main__":
    unittest.main()
