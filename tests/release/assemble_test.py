"""The assembler on the engine of this build tree, without Wine:

    assemble_test.py SOURCE_DIR SCRATCH_DIR ENGINE

Bundles around payloads of every shape are read back by pefile and by the
tools' own resource reader (the bytes, the checksum, the moved relocations);
the same inputs give the same bytes; the engines it cannot lay out and the
payloads that change while they are copied are refused, leaving OUTPUT as
it was."""
import hashlib
import os
import shutil
import struct
import sys

SOURCE, SCRATCH, ENGINE = sys.argv[1:4]
sys.path.insert(0, os.path.join(SOURCE, "tools"))
import assemble  # noqa: E402
import bundle_settings  # noqa: E402
import pe_resources  # noqa: E402
import pefile  # noqa: E402

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAIL: {what}", file=sys.stderr)


def scratch(name):
    path = os.path.join(SCRATCH, name)
    return path


def make_file(name, size, sparse=False):
    path = scratch(name)
    with open(path, "wb") as file:
        if sparse:
            file.truncate(size)
            file.seek(size // 2)
            file.write(b"middle")
        else:
            # Bytes that differ from one position to the next, so that a
            # piece copied to the wrong place shows.
            file.write(bytes((index * 7 + size) % 251 for index in range(size)))
    return path


SETTINGS = bundle_settings.check({"PACKAGE_ID": "Test.Assembler.Id", "EXIT_CODES": "ON", "WAIT_LIMIT": "5"},
                                 cmake=False, output_name="CVAssembled.exe")


def build(output, paths, engine_path=ENGINE):
    payloads = [assemble.open_payload(id_, setting, path, setting)
                for (id_, setting, _, _), path in zip(assemble.PAYLOADS, paths) if path is not None]
    try:
        return assemble.assemble(assemble.read_engine(engine_path), payloads, SETTINGS, output)
    finally:
        for payload in payloads:
            payload.file.close()


def sha(path):
    with open(path, "rb") as file:
        return hashlib.file_digest(file, "sha256").hexdigest()


def read_back(output, paths):
    """The bundle as pefile and as the tools' reader see it, against its inputs and its engine."""
    pe = pefile.PE(output)
    engine = pefile.PE(ENGINE)
    check(pe.OPTIONAL_HEADER.CheckSum == pe.generate_checksum(), f"{output}: checksum")
    names = [section.Name.rstrip(b"\0") for section in pe.sections]
    check(names == [section.Name.rstrip(b"\0") for section in engine.sections], f"{output}: the engine's sections")
    alignment = pe.OPTIONAL_HEADER.SectionAlignment
    for before, after in zip(pe.sections, pe.sections[1:]):
        check(before.VirtualAddress + before.Misc_VirtualSize <= after.VirtualAddress, f"{output}: sections overlap")
        check(after.VirtualAddress % alignment == 0, f"{output}: {after.Name} is not aligned")
        if before.SizeOfRawData and after.SizeOfRawData:
            check(before.PointerToRawData + before.SizeOfRawData <= after.PointerToRawData,
                  f"{output}: raw data overlaps")
    last = pe.sections[-1]
    check(pe.OPTIONAL_HEADER.SizeOfImage == pe_resources.aligned(last.VirtualAddress + last.Misc_VirtualSize,
                                                                  alignment), f"{output}: SizeOfImage")
    check(os.path.getsize(output) == last.PointerToRawData + last.SizeOfRawData, f"{output}: bytes after the image")
    # The relocations move unchanged, and the directory follows them.
    check(last.get_data() == engine.sections[-1].get_data(), f"{output}: the relocations changed")
    relocation = pe.OPTIONAL_HEADER.DATA_DIRECTORY[5]
    check(relocation.VirtualAddress == last.VirtualAddress, f"{output}: the relocation directory did not move")
    # Each code and data section is the engine's own.
    for section, original in zip(pe.sections[:-2], engine.sections[:-2]):
        check(section.get_data() == original.get_data(), f"{output}: {section.Name} changed")
    # Every resource through pefile, and through the tools' reader.
    found = {}
    for type_entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name_entry in type_entry.directory.entries:
            for language in name_entry.directory.entries:
                key = (str(type_entry.name) if type_entry.name else type_entry.id,
                       str(name_entry.name) if name_entry.name else name_entry.id, language.id)
                found[key] = pe.get_data(language.data.struct.OffsetToData, language.data.struct.Size)
    resource = next(section for section in pe.sections if section.Name.startswith(b".rsrc"))
    with open(output, "rb") as file:
        own = pe_resources.read_tree(file, resource.PointerToRawData, resource.VirtualAddress,
                                     resource.SizeOfRawData)
        for item in own:
            file.seek(item.offset)
            check(file.read(item.size) == found.get(item.key), f"{output}: {item.key} read two ways")
            check(item.offset % 8 == resource.PointerToRawData % 8, f"{output}: {item.key} is not 8-aligned")
    check(len(own) == len(found), f"{output}: the two readers find {len(own)} and {len(found)} resources")
    for (id_, _, _, _), path in zip(assemble.PAYLOADS, paths):
        if path is None:
            check(("BINARY", id_, 1033) not in found, f"{output}: payload {id_} without its file")
            continue
        with open(path, "rb") as file:
            check(found.get(("BINARY", id_, 1033)) == file.read(), f"{output}: payload {id_}")
    settings = bundle_settings.decode(found[(10, 136, 1033)])
    check(settings == {"ExitCodes": "ON", "Log": "OFF", "WaitLimit": "5", "Build": "1925",
                       "PackageId": "Test.Assembler.Id", "SupportUrl": "https://example.com/contact"},
          f"{output}: settings {settings}")
    check(found[(10, 134, 1033)] == struct.pack("<H", 1252), f"{output}: code page")
    for key in [key for key in found if key[0] != "BINARY" and key[0] != 10 and key[0] != 16]:
        check(key in engine_resources(), f"{output}: {key} is not the engine's")
    version = pefile.PE(output)
    strings = {}
    for info in version.FileInfo[0]:
        for table in getattr(info, "StringTable", []):
            strings.update({name.decode(): value.decode() for name, value in table.entries.items()})
    check(strings.get("FileVersion") == "1.0.1925.0" and strings.get("OriginalFilename") == "CVAssembled.exe",
          f"{output}: version texts {strings}")
    check(version.VS_FIXEDFILEINFO[0].FileVersionLS == 1925 << 16, f"{output}: file version")


def engine_resources():
    pe = pefile.PE(ENGINE)
    keys = set()
    for type_entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name_entry in type_entry.directory.entries:
            for language in name_entry.directory.entries:
                keys.add((str(type_entry.name) if type_entry.name else type_entry.id,
                          str(name_entry.name) if name_entry.name else name_entry.id, language.id))
    return keys


def shapes():
    """Payload shapes: empty, exactly a file alignment, odd sizes, one byte over, large and sparse."""
    sizes = [("empty", 0), ("one", 1), ("alignment", 512), ("alignment-1", 511), ("alignment+1", 513),
             ("odd", 4097), ("eight+3", 8 * 1000 + 3)]
    for name, size in sizes:
        yield name, [make_file(f"{name}.setup", size), make_file(f"{name}.vsix", size + 1),
                     make_file(f"{name}.txt", size + 2)]
    yield "no licence", [make_file("nolicence.setup", 700), make_file("nolicence.vsix", 300), None]
    yield "large and sparse", [make_file("sparse.setup", 96 << 20, sparse=True), make_file("small.vsix", 3),
                               make_file("small.txt", 5)]


def main():
    shutil.rmtree(SCRATCH, ignore_errors=True)
    os.makedirs(SCRATCH)
    for name, paths in shapes():
        output = scratch(f"{name.replace(' ', '-')}.exe")
        build(output, paths)
        read_back(output, paths)
        # The same inputs give the same bytes.
        again = scratch("again.exe")
        build(again, paths)
        check(sha(again) == sha(output), f"{name}: assembled twice, two files")
    refused_engines()
    changed_payloads()
    if failures:
        print(f"{len(failures)} checks failed", file=sys.stderr)
        return 1
    print("assembler: every shape read back two ways; refusals as expected")
    return 0


def patched_engine(name, change):
    data = bytearray(open(ENGINE, "rb").read())
    change(data)
    path = scratch(name)
    with open(path, "wb") as file:
        file.write(data)
    return path


def refused_engines():
    pe_offset = int.from_bytes(open(ENGINE, "rb").read()[60:64], "little")
    optional = pe_offset + 24
    rows = [
        # A certificate table after the last section, as signing appends one.
        ("signed", lambda data: (struct.pack_into("<II", data, optional + 96 + 8 * 4, len(data), 8),
                                 data.extend(struct.pack("<IHH", 8, 0x200, 2))), "it is signed"),
        ("appended", lambda data: data.extend(b"appended"), "8 bytes after its last section"),
        ("unstripped", lambda data: struct.pack_into("<II", data, pe_offset + 12, 1234, 5), "unstripped build"),
        ("not a program", lambda data: data.__setitem__(slice(0, 2), b"ZM"), "not a Windows program"),
        ("64-bit", lambda data: struct.pack_into("<H", data, pe_offset + 4, 0x8664), "not a 32-bit x86"),
        # Headers that the loader would refuse, read by the same checks as a legacy setup's.
        ("image too small", lambda data: struct.pack_into("<I", data, optional + 56, 0x1000),
         "its SizeOfImage (4096) does not cover its headers and sections"),
    ]
    paths = [make_file("r.setup", 10), make_file("r.vsix", 10), make_file("r.txt", 10)]
    rows.append(("a bundle", None, "it already carries"))
    for name, change, wanted in rows:
        engine = scratch("a-bundle.exe") if change is None else patched_engine(f"{name}.exe", change)
        if change is None:
            build(engine, paths)
        output = scratch("refused.exe")
        with open(output, "wb") as file:
            file.write(b"older")
        try:
            build(output, paths, engine_path=engine)
            check(False, f"engine {name}: assembled")
        except assemble.Refused as error:
            check(wanted in str(error), f"engine {name}: {error}")
        check(open(output, "rb").read() == b"older", f"engine {name}: OUTPUT changed")
        check(not [entry for entry in os.listdir(SCRATCH) if entry.endswith(".partial")],
              f"engine {name}: a partial file left")


def changed_payloads():
    """A payload that grows, shrinks or changes between its check and its copy."""
    rows = [("grows", lambda file: file.write(b"more")), ("shrinks", lambda file: file.truncate(100)),
            ("changes", lambda file: (file.seek(10), file.write(b"X")))]
    for name, change in rows:
        paths = [make_file(f"{name}.setup", 300000), make_file("c.vsix", 10), make_file("c.txt", 10)]
        payloads = [assemble.open_payload(id_, setting, path, setting)
                    for (id_, setting, _, _), path in zip(assemble.PAYLOADS, paths)]
        with open(paths[0], "r+b") as file:
            file.seek(0, os.SEEK_END)
            change(file)
        output = scratch("changed.exe")
        if os.path.exists(output):
            os.unlink(output)
        try:
            assemble.assemble(assemble.read_engine(ENGINE), payloads, SETTINGS, output)
            check(False, f"a payload that {name}: assembled")
        except assemble.Refused as error:
            check("LEGACY_SETUP: the file changed" in str(error), f"a payload that {name}: {error}")
        check(not os.path.exists(output), f"a payload that {name}: OUTPUT written")
        check(not [entry for entry in os.listdir(SCRATCH) if entry.endswith(".partial")],
              f"a payload that {name}: a partial file left")


if __name__ == "__main__":
    sys.exit(main())
