#!/usr/bin/python3
"""Prints, as JSON, what a bundle's engine reads at start and what Windows
shows of it: the settings resource (RCDATA 136) decoded as the engine
decodes it, the version resource's texts and file version, the licence's code
page, all read through the tools' own readers (tools/pe_resources.py) in pieces.
    bundle_settings_of.py BUNDLE"""
import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))
import bundle_settings  # noqa: E402
import pe_image  # noqa: E402
import pe_resources  # noqa: E402

with open(sys.argv[1], "rb") as file:
    pe = pe_image.read_headers(file, os.fstat(file.fileno()).st_size)
    section = next(s for s in pe.sections if s.Name.rstrip(b"\0") == b".rsrc")
    found = {r.key: r for r in pe_resources.read_tree(file, section.PointerToRawData, section.VirtualAddress,
                                                        section.SizeOfRawData)}

    def body(key):
        file.seek(found[key].offset)
        return file.read(found[key].size)

    report = bundle_settings.decode(body((pe_resources.RT_RCDATA, 136, 1033)))
    report["CodePage"] = struct.unpack("<H", body((pe_resources.RT_RCDATA, 134, 1033)))[0]
    version = body((pe_resources.RT_VERSION, 1, 1033))
    ms, ls = struct.unpack_from("<II", version, 48)
    report["file_version"] = f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
    # The texts: each String block is length, value length (characters), type, key, value.
    text = version.decode("utf-16-le", "replace")
    for name in ("CompanyName", "FileDescription", "FileVersion", "InternalName", "LegalCopyright",
                 "OriginalFilename", "ProductName", "ProductVersion"):
        at = text.find(name + "\0")
        if at >= 0:
            head = 2 * at - 6
            characters = struct.unpack_from("<H", version, head + 2)[0]
            start = (2 * (at + len(name) + 1) + 3) & ~3
            report[name] = version[start:start + 2 * characters].decode("utf-16-le").rstrip("\0")
json.dump(report, sys.stdout, ensure_ascii=False)
