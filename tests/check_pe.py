#!/usr/bin/env python3
# Checks the Windows program's headers, import table and version resource,
# as pefile reads them: a PE32 console program for Intel 80386, linked with no
# time stamp (so that one commit always gives the same bytes), that needs no
# DLL but KERNEL32.dll and msvcrt.dll and takes its thread services from the
# one and its C runtime functions from the other; its version resource gives
# the product name, description and version.
#
#     check_pe.py PROGRAM.exe PRODUCT DESCRIPTION VERSION
#     check_pe.py --stand-in PROGRAM.exe FOLDER
#
# The second makes, in FOLDER, the copy of the program whose thread starts the
# tests make fail: kernfail.dll (fail_create_thread.c) stands in its import
# table in KERNEL32.dll's place, a name of the same length, and not one other
# byte changes. Beside it, that DLL's exports as a .def: its own CreateThread,
# and every other function that the program takes from KERNEL32 forwarded
# there, as this toolchain's runtime takes them.
import os
import sys

import pefile

EXPECTED = {
    "KERNEL32.dll": {"CreateThread", "WaitForMultipleObjects", "CloseHandle", "ExitProcess"},
    "msvcrt.dll": {"printf", "fflush", "getchar", "wcscpy", "wcscat", "_setmode", "_fileno"},
}


def imports(image):
    # Maps each DLL named in the import table to the names taken from it.
    return {entry.dll.decode(): {symbol.name.decode() for symbol in entry.imports if symbol.name}
            for entry in getattr(image, "DIRECTORY_ENTRY_IMPORT", [])}


def version_faults(image, product, description, version):
    if not getattr(image, "VS_FIXEDFILEINFO", None):
        return ["has no version resource"]
    strings = {key.decode(): value.decode()
               for info in image.FileInfo for block in info if block.Key == b"StringFileInfo"
               for table in block.StringTable for key, value in table.entries.items()}
    expected = {"ProductName": product, "FileDescription": description,
                "FileVersion": version, "ProductVersion": version}
    faults = [f"{key} {strings.get(key)!r}, expected {value!r}"
              for key, value in expected.items() if strings.get(key) != value]
    fixed = image.VS_FIXEDFILEINFO[0]  # its numbers, as many as version gives
    numbers = (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
               fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF)
    fixed_version = ".".join(map(str, numbers[:version.count(".") + 1]))
    if fixed_version != version:
        faults.append(f"fixed file version {fixed_version}, expected {version}")
    return faults


def main(program, product, description, version):
    image = pefile.PE(program)
    header, optional = image.FILE_HEADER, image.OPTIONAL_HEADER
    faults = [fault for value, expected, fault in [
        (header.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"], "not for Intel 80386"),
        (optional.Magic, pefile.OPTIONAL_HEADER_MAGIC_PE, "not PE32"),
        (optional.Subsystem, pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"],
         "not a console program"),
        (header.TimeDateStamp, 0, f"time stamp {header.TimeDateStamp:#x} in the file header, "
                                  "expected none (0): the link is not reproducible"),
    ] if value != expected]
    table = imports(image)
    if set(table) != set(EXPECTED):
        faults.append(f"imports from {sorted(table)}, expected {sorted(EXPECTED)}")
    faults += [f"takes none of {sorted(missing)} from {dll}" for dll, names in EXPECTED.items()
               if (missing := names - table.get(dll, set()))]
    faults += version_faults(image, product, description, version)
    for fault in faults:
        print(f"{program}: {fault}", file=sys.stderr)
    return 1 if faults else 0


def stand_in(program, folder):
    image = pefile.PE(program)
    kernel32 = next(entry for entry in image.DIRECTORY_ENTRY_IMPORT
                    if entry.dll.upper() == b"KERNEL32.DLL")
    image.set_bytes_at_rva(kernel32.struct.Name, b"kernfail.dll")
    os.makedirs(folder, exist_ok=True)
    image.write(os.path.join(folder, os.path.basename(program)))
    with open(os.path.join(folder, "kernfail.def"), "w") as exports:
        exports.write("LIBRARY kernfail.dll\nEXPORTS\nCreateThread=FailingCreateThread@24\n")
        exports.writelines(f"{name}=KERNEL32.{name}\n" for name in sorted(
            imports(image)[kernel32.dll.decode()] - {"CreateThread"}))
    return 0


if __name__ == "__main__":
    sys.exit(stand_in(*sys.argv[2:]) if sys.argv[1] == "--stand-in" else main(*sys.argv[1:]))
