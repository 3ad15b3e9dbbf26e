#!/usr/bin/env python3
"""Holds the layers of src/ to their order: each folder includes only itself and
the folders below it, and only platform/ includes the operating system's headers,
POSIX's and Windows' alike.

    driver -> archive -> {compress, files} -> base -> platform
    compress is the codec alone: it includes nothing of the project but itself.

Usage: check_layers.py [SRC_DIR]   (default: the src/ beside tests/)
       check_layers.py --self-test (shows that an upward include is caught)
"""
import os
import re
import sys
import tempfile

MAY_INCLUDE = {
    "platform": set(),
    "base": {"platform"},
    "compress": set(),
    "files": {"base", "platform"},
    "archive": {"compress", "files", "base", "platform"},
    "driver": {"archive", "compress", "files", "base", "platform"},
}
SYSTEM_HEADERS = re.compile(r"#\s*include\s*<(unistd\.h|fcntl\.h|dirent\.h|langinfo\.h|"
                            r"pthread\.h|sched\.h|sys/[^>]+|"
                            r"windows\.h|winbase\.h|winnt\.h|io\.h|direct\.h|"
                            r"process\.h|conio\.h|share\.h)>", re.IGNORECASE)
# The rest of platform/ (windows_support.h, say) brings the system's headers along.
PLATFORM_INTERFACE = '"platform/platform.h"'
PROJECT_HEADER = re.compile(r'#\s*include\s*"([^"/]+)/[^"]+"')


def violations(src):
    found = []
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        if folder not in MAY_INCLUDE:
            found.append("%s: a folder outside the known layers" % folder)
            continue
        for root, _, files in os.walk(path):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                file = os.path.join(root, name)
                shown = os.path.relpath(file, src)
                with open(file, encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        m = PROJECT_HEADER.match(line.strip())
                        if m and m.group(1) != folder and m.group(1) not in MAY_INCLUDE[folder]:
                            found.append("%s:%d: %s may not include %s/" %
                                         (shown, number, folder, m.group(1)))
                        if (folder != "platform" and m and m.group(1) == "platform" and
                                PLATFORM_INTERFACE not in line):
                            found.append("%s:%d: only platform.h faces the other layers: %s" %
                                         (shown, number, line.strip()))
                        if folder != "platform" and SYSTEM_HEADERS.match(line.strip()):
                            found.append("%s:%d: only platform/ talks to the system: %s" %
                                         (shown, number, line.strip()))
    return found


def self_test():
    with tempfile.TemporaryDirectory() as src:
        for folder in ("base", "files"):
            os.mkdir(os.path.join(src, folder))
        with open(os.path.join(src, "base", "ok.h"), "w") as f:
            f.write('#include "files/names.h"\n')
        with open(os.path.join(src, "files", "names.h"), "w") as f:
            f.write('#include "base/errors.h"\n')
        with open(os.path.join(src, "files", "names.cpp"), "w") as f:
            f.write('#include <sys/stat.h>\n#include <windows.h>\n'
                    '#include "platform/windows_support.h"\n')
        found = violations(src)
        expected = ["base/ok.h:1: base may not include files/",
                    "files/names.cpp:1: only platform/ talks to the system: #include <sys/stat.h>",
                    "files/names.cpp:2: only platform/ talks to the system: #include <windows.h>",
                    "files/names.cpp:3: only platform.h faces the other layers: "
                    '#include "platform/windows_support.h"']
        if found != expected:
            print("self-test: expected %s, got %s" % (expected, found))
            return 1
    print("self-test: an upward include and system headers outside platform/ are caught")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..",
                                                     "src")
    found = violations(src)
    for line in found:
        print(line)
    if found:
        print("%d include(s) against the order of the layers" % len(found))
        return 1
    print("every include follows the order of the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
