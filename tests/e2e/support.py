"""Shared pieces of the end-to-end tests.

Every test runs the real binary (TAVRO_BIN) in a fresh temporary directory and
checks what it wrote with readers that owe nothing to the program: a raw parser
of the ZIP records written here from the format's published layout, Python's
zipfile, zlib's inflate, and bsdtar and 7-Zip when they are installed.
"""
import contextlib
import os
import pwd
import shutil
import struct
import subprocess
import tempfile
import unittest
import zipfile
import zlib

TAVRO = os.environ.get("TAVRO_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tavro")

# 7-Zip's command: "7zz" from Debian's current 7zip package, "7z" from the older
# p7zip-full; None when neither is installed.
SEVEN_ZIP = shutil.which("7zz") or shutil.which("7z")

# Variables that change what the program does; tests start without them.
_PROGRAM_VARIABLES = ("TZ", "ZIPOPT", "ZIP", "LFN", "TMPDIR", "SOURCE_DATE_EPOCH")


def system_text(number):
    """The C library's text for an error number, as the program reports it."""
    return os.strerror(number).encode()


# The system calls in which a process sits when it writes or waits to write, by the
# kernel's architecture (the numbers /proc/PID/syscall shows): write, poll, ppoll.
_WRITE_LIKE_CALLS = {
    "x86_64": ("1", "7", "271"),
    "aarch64": ("64", None, "73"),
    "armv7l": ("4", "168", "336"),
    "armv8l": ("4", "168", "336"),
    "i686": ("4", "168", "309"),
    "s390x": ("4", "168", "302"),
    "ppc64le": ("4", "167", "281"),
}


def _call_is(fields, index):
    calls = _WRITE_LIKE_CALLS.get(os.uname().machine)
    if calls is None:  # an architecture without a table: any system call counts
        return bool(fields) and fields[0] not in ("running", "-1")
    return calls[index] is not None and fields[:1] == [calls[index]]


def blocked_polling(fields):
    """True when /proc/PID/syscall's fields show the process in poll or ppoll."""
    return _call_is(fields, 1) or _call_is(fields, 2)


def blocked_writing(fields, descriptor):
    """True when /proc/PID/syscall's fields show the process in a write to descriptor."""
    return _call_is(fields, 0) and (fields[1:2] == [hex(descriptor)] or
                                    os.uname().machine not in _WRITE_LIKE_CALLS)


def end_process(p, *descriptors):
    """Whatever a test did to a run it started: kills it if it still runs, reaps it,
    and closes its pipes and the given descriptors."""
    p.kill()
    p.wait()
    for stream in (p.stdin, p.stdout, p.stderr):
        if stream is not None:
            with contextlib.suppress(OSError):  # input the killed run never read
                stream.close()
    for descriptor in descriptors:
        os.close(descriptor)


def clean_environment(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in _PROGRAM_VARIABLES and not k.startswith("~")}
    env["LC_ALL"] = "C"
    env.update(extra)
    return env


def stdin_arguments(stdin):
    """subprocess.run's arguments for a run's standard input: None (/dev/null),
    bytes, or a file object."""
    if isinstance(stdin, (bytes, bytearray)):
        return {"input": bytes(stdin)}
    return {"stdin": subprocess.DEVNULL if stdin is None else stdin}


class TempDirTestCase(unittest.TestCase):
    """A test case with a fresh working directory self.dir."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tavro-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, data, mode=None):
        full = self.path(name)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        if mode is not None:
            os.chmod(full, mode)
        return full

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def run_tavro(self, *args, stdin=None, env=None, timeout=120, **extra_env):
        """Runs the binary in self.dir; stdout and stderr come back as bytes.

        stdin: None (an empty pipe), bytes, or a file object. env: the whole
        environment (default: clean_environment() plus extra_env)."""
        if env is None:
            env = clean_environment(**extra_env)
        return subprocess.run([TAVRO, *args], cwd=self.dir, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout, **stdin_arguments(stdin))

    def temp_files(self, directory=None):
        """Names of leftover temporary files (zi + 6 characters)."""
        directory = directory or self.dir
        return [n for n in os.listdir(directory)
                if len(n) == 8 and n.startswith("zi")]


class OtherUserTestCase(TempDirTestCase):
    """A test with a second user of the machine, self.other (a pwd entry), and a
    sticky folder everyone may write, self.shared, as /tmp is. The user is made only
    where the test runs as root, and removed again; elsewhere the test is skipped."""

    _users_made = 0

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("making a second user needs root")
        OtherUserTestCase._users_made += 1
        name = "tavro_t_%d_%d" % (os.getpid(), OtherUserTestCase._users_made)
        r = subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin",
                            "--user-group", name], capture_output=True)
        if r.returncode != 0:
            self.skipTest("cannot make a second user: %s" % r.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["userdel", name], capture_output=True)
        self.other = pwd.getpwnam(name)
        os.chmod(self.dir, 0o755)  # the other user reaches the folders inside
        self.shared = self.path("shared")
        os.mkdir(self.shared)
        os.chmod(self.shared, 0o1777)

    def as_other(self, path):
        """Gives what is at the path (a link itself, not its target) to the other user."""
        os.lchown(path, self.other.pw_uid, self.other.pw_gid)
        return path

    def folder_of_other(self, name):
        """A folder of the other user's own, which only that user may write."""
        folder = self.path(name)
        os.mkdir(folder)
        return self.as_other(folder)


# ---- a raw parser of the records ----

LOCAL = struct.Struct("<IHHHHHIIIHH")            # 30 bytes
CENTRAL = struct.Struct("<IHHHHHHIIIHHHHHII")    # 46 bytes
END = struct.Struct("<IHHHHIIH")                 # 22 bytes
DESCRIPTOR = struct.Struct("<IIII")              # 16 bytes


class Layout:
    """Every record of an archive, as the bytes say."""

    def __init__(self, data):
        self.data = data
        end_at = data.rfind(b"PK\x05\x06")
        if end_at < 0:
            raise AssertionError("no end record")
        (_, disk, cd_disk, this_disk, total, cd_size, cd_offset,
         comment_len) = END.unpack_from(data, end_at)
        self.end = dict(offset=end_at, disk=disk, cd_disk=cd_disk,
                        entries_this_disk=this_disk, entries=total,
                        cd_size=cd_size, cd_offset=cd_offset,
                        comment=data[end_at + 22:end_at + 22 + comment_len])
        self.central = []
        pos = cd_offset
        while data[pos:pos + 4] == b"PK\x01\x02":
            f = CENTRAL.unpack_from(data, pos)
            keys = ("signature", "version_made_by", "version_needed", "flags",
                    "method", "time", "date", "crc", "compressed_size",
                    "uncompressed_size", "name_length", "extra_length",
                    "comment_length", "disk_start", "internal_attributes",
                    "external_attributes", "local_offset")
            c = dict(zip(keys, f))
            p = pos + 46
            c["name"] = data[p:p + c["name_length"]]
            p += c["name_length"]
            c["extra"] = data[p:p + c["extra_length"]]
            p += c["extra_length"]
            c["comment"] = data[p:p + c["comment_length"]]
            p += c["comment_length"]
            self.central.append(c)
            pos = p
        self.local = [self._local(c) for c in self.central]
        self.preamble = data[:self.local[0]["offset"]] if self.local else data[:cd_offset]

    def _local(self, c):
        data, at = self.data, c["local_offset"]
        f = LOCAL.unpack_from(data, at)
        keys = ("signature", "version_needed", "flags", "method", "time",
                "date", "crc", "compressed_size", "uncompressed_size",
                "name_length", "extra_length")
        l = dict(zip(keys, f))
        if l["signature"] != 0x04034B50:
            raise AssertionError("no local header at %d" % at)
        l["offset"] = at
        p = at + 30
        l["name"] = data[p:p + l["name_length"]]
        p += l["name_length"]
        l["extra"] = data[p:p + l["extra_length"]]
        p += l["extra_length"]
        l["data_offset"] = p
        l["data"] = data[p:p + c["compressed_size"]]
        l["descriptor"] = None
        if l["flags"] & 8:
            d = DESCRIPTOR.unpack_from(data, p + c["compressed_size"])
            l["descriptor"] = dict(signature=d[0], crc=d[1],
                                   compressed_size=d[2], uncompressed_size=d[3])
        return l

    def entry(self, name):
        """(local, central) of the entry with this name (bytes or str)."""
        if isinstance(name, str):
            name = name.encode()
        for l, c in zip(self.local, self.central):
            if c["name"] == name:
                return l, c
        raise KeyError(name)

    def names(self):
        return [c["name"].decode("latin-1") for c in self.central]

    def content(self, name):
        """The entry's uncompressed bytes, inflated with zlib."""
        l, c = self.entry(name)
        if c["method"] == 0:
            return l["data"]
        if c["method"] != 8:
            raise AssertionError("unknown method %d" % c["method"])
        d = zlib.decompressobj(-15)
        out = d.decompress(l["data"]) + d.flush()
        if not d.eof:
            raise AssertionError("deflate stream of %r does not end" % name)
        return out


def list_in(text, encoding):
    """A list as a Windows tool writes it: Notepad's UTF-8 with its mark,
    PowerShell 5's or "cmd /u"'s UTF-16 with theirs."""
    return {"utf-8-sig": b"\xef\xbb\xbf" + text.encode(),
            "utf-16-le": b"\xff\xfe" + text.encode("utf-16-le"),
            "utf-16-be": b"\xfe\xff" + text.encode("utf-16-be")}[encoding]


LIST_ENCODINGS = ("utf-8-sig", "utf-16-le", "utf-16-be")


def parse_zip(path_or_bytes):
    if isinstance(path_or_bytes, (bytes, bytearray)):
        return Layout(bytes(path_or_bytes))
    with open(path_or_bytes, "rb") as f:
        return Layout(f.read())


def check_with_independent_readers(test, path):
    """Asserts that every independent reader at hand accepts the archive whole.

    Returns the raw Layout for further checks."""
    layout = parse_zip(path)
    # The records agree with one another, and zlib inflates each entry to its CRC.
    test.assertEqual(layout.end["entries"], len(layout.central) % 65536)
    test.assertEqual(layout.end["entries_this_disk"], layout.end["entries"])
    for l, c in zip(layout.local, layout.central):
        test.assertEqual(l["name"], c["name"])
        data = layout.content(c["name"])
        test.assertEqual(len(data), c["uncompressed_size"], c["name"])
        test.assertEqual(zlib.crc32(data), c["crc"], c["name"])
        if l["descriptor"] is not None:
            test.assertEqual(l["descriptor"]["signature"], 0x08074B50)
            test.assertEqual(l["descriptor"]["crc"], c["crc"])
            test.assertEqual(l["descriptor"]["compressed_size"], c["compressed_size"])
            test.assertEqual(l["descriptor"]["uncompressed_size"], c["uncompressed_size"])
        else:
            test.assertEqual((l["crc"], l["compressed_size"], l["uncompressed_size"]),
                             (c["crc"], c["compressed_size"], c["uncompressed_size"]))
    with zipfile.ZipFile(path) as z:
        test.assertIsNone(z.testzip())
    if shutil.which("bsdtar"):
        r = subprocess.run(["bsdtar", "-tf", path], capture_output=True)
        test.assertEqual(r.returncode, 0, r.stderr)
    if SEVEN_ZIP:
        r = subprocess.run([SEVEN_ZIP, "t", path], capture_output=True)
        test.assertEqual(r.returncode, 0, r.stdout + r.stderr)
    return layout
