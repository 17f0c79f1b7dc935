#!/usr/bin/env python3
# Makes a copy of the Windows program whose thread starts can be made to fail
# (fail_create_thread.c): in the copy's import table kernfail.dll stands in
# KERNEL32.dll's place, a name of the same length; not one other byte
# changes. Beside it, that DLL's export table as a .def: its own CreateThread,
# and every other function that the program takes from KERNEL32 forwarded
# there, read from the program's import table as this toolchain built it.
#
#     start_failure_copy.py PROGRAM.exe FOLDER
import os
import sys

import pefile

STAND_IN = "kernfail"


def main(program, folder):
    image = pefile.PE(program)
    kernel32 = next(entry for entry in image.DIRECTORY_ENTRY_IMPORT
                    if entry.dll.lower() == b"kernel32.dll")
    image.set_bytes_at_rva(kernel32.struct.Name, f"{STAND_IN}.dll".encode())
    os.makedirs(folder, exist_ok=True)
    image.write(os.path.join(folder, os.path.basename(program)))
    names = sorted(symbol.name.decode() for symbol in kernel32.imports if symbol.name)
    with open(os.path.join(folder, f"{STAND_IN}.def"), "w") as definitions:
        definitions.write(f"LIBRARY {STAND_IN}.dll\nEXPORTS\n")
        for name in names:
            own = name == "CreateThread"
            definitions.write(f"{name}={'FailingCreateThread@24' if own else 'KERNEL32.' + name}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
