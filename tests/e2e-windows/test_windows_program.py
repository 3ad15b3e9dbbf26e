"""tavro.exe is one file that runs on a bare Windows: PE32+ for x86-64, linked
statically, loading none but the system's own DLLs."""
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


if __name__ == "__main__":
    unittest.main()
