#!/usr/bin/env python3
"""Packs files into a ZIP whose bytes depend on their names and contents only.

    deterministic_zip.py OUTPUT.zip SOURCE_DIR NAME...

The entries are the named files of SOURCE_DIR in the order given, deflated,
each with the same fixed time and permissions and no extra fields. (A tar
tool's ZIP writer adds each file's access and change times, which differ
between two checkouts of the same commit, and even between two builds.)
"""
import os
import sys
import zipfile

FIXED_TIME = (2012, 9, 12, 0, 0, 0)


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__.strip().splitlines()[2].strip())
    output, source, names = argv[1], argv[2], argv[3:]
    temporary = output + ".partial"
    with zipfile.ZipFile(temporary, "w") as archive:
        for name in names:
            with open(os.path.join(source, name), "rb") as file:
                data = file.read()
            entry = zipfile.ZipInfo(name, FIXED_TIME)
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.create_system = 3  # Unix, so that the permissions below apply
            entry.external_attr = 0o100644 << 16
            archive.writestr(entry, data, compresslevel=9)
    os.replace(temporary, output)


if __name__ == "__main__":
    main(sys.argv)
