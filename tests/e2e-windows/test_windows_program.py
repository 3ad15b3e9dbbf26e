"""tavro.exe is one file that runs on a bare Windows: PE32+ for x86-64, linked
statically, loading none but the system's own DLLs, with a manifest that
declares it long-path aware."""
import shutil
import struct
import subprocess
import unittest

from wine_support import TAVRO_EXE

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ntdll.dll", "advapi32.dll", "bcrypt.dll",
               "user32.dll"}
OBJDUMP = shutil.which("x86_64-w64-mingw32-objdump")


class ProgramFileTest(unittest.TestCase):
    def test_a_pe32_plus_console_program_for_x86_64(self):
        with open(TAVRO_EXE, "rb") as f:
            data = f.read(4096)
        self.assertEqual(data[:2], b"MZ")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        self.assertEqual(data[pe:pe + 4], b"PE\0\0")
        machine = struct.unpack_from("<H", data, pe + 4)[0]
        self.assertEqual(machine, 0x8664)
        optional = pe + 24
        self.assertEqual(struct.unpack_from("<H", data, optional)[0], 0x20B)  # PE32+
        subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        self.assertEqual(subsystem, 3)  # the console

    @unittest.skipUnless(OBJDUMP, "x86_64-w64-mingw32-objdump is not installed")
    def test_only_the_systems_dlls_are_loaded(self):
        out = subprocess.run([OBJDUMP, "-p", TAVRO_EXE], capture_output=True, text=True,
                             check=True).stdout
        dlls = {line.split(":", 1)[1].strip().lower() for line in out.splitlines()
                if "DLL Name:" in line}
        self.assertTrue(dlls)
        self.assertLessEqual(dlls, SYSTEM_DLLS)

    def test_the_manifest_declares_long_path_awareness(self):
        manifest = process_manifest(TAVRO_EXE)
        self.assertIsNotNone(manifest, "no manifest resource number 1")
        self.assertRegex(manifest, rb"<longPathAware[^>]*>true</longPathAware>")


def process_manifest(path):
    """The bytes of the resource of type 24 (a manifest) and number 1 (the one
    a process reads at its start), or None."""
    with open(path, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    resource_rva = struct.unpack_from("<I", data, optional + 112 + 2 * 8)[0]
    table = optional + optional_size
    for i in range(sections):
        _, virtual_size, rva, _, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
        if rva <= resource_rva < rva + virtual_size:
            base = raw + resource_rva - rva
            break
    else:
        return None

    def entry(directory, wanted):
        named, numbered = struct.unpack_from("<HH", data, base + directory + 12)
        for k in range(named + numbered):
            ident, target = struct.unpack_from("<II", data, base + directory + 16 + 8 * k)
            if wanted is None or ident == wanted:
                return target & 0x7FFFFFFF
        return None

    level = 0
    for wanted in (24, 1, None):
        level = entry(level, wanted)
        if level is None:
            return None
    data_rva, size = struct.unpack_from("<II", data, base + level)
    return data[base + data_rva - resource_rva:base + data_rva - resource_rva + size]


if __name__ == "__main__":
    unittest.main()
