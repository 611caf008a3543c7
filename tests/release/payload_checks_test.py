"""The payload checks of make bundle and the inspector (tools/payload_checks.py,
which reads through tools/zip_package.py and tools/pe_image.py), called
directly on payloads made here: a table of damaged packages and legacy setups,
one row per kind of damage, each refused with its one line, and rows that
must stay accepted; every limit at exactly its bound and one byte over
(sparse files for the large ones); odd files; and the largest cases checked
again in a child process under a memory limit, whose peak is printed.
    payload_checks_test.py SOURCE WORK
"""
import io
import os
import resource
import shutil
import struct
import subprocess
import sys
import time
import warnings
import zipfile
import zlib

source, work = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(source, "tools"))
import payload_checks  # noqa: E402
import pe_image  # noqa: E402
import zip_package  # noqa: E402

# zipfile warns of the names written twice on purpose.
warnings.filterwarnings("ignore", "Duplicate name")
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
failures = []
LIMIT = payload_checks.PAYLOADS_LIMIT


def expect(name, problem, wanted):
    """The row's verdict: accepted when wanted is None, else one line holding wanted."""
    if wanted is None:
        if problem is not None:
            failures.append(f"{name}: refused, not accepted: {problem}")
    elif problem is None:
        failures.append(f"{name}: accepted, not refused with \"{wanted}\"")
    elif wanted not in problem or "\n" in problem:
        failures.append(f"{name}: the refusal is not one line saying \"{wanted}\": {problem}")


def package_problem(data):
    return payload_checks.extension_package_problem(io.BytesIO(bytes(data)))


def setup_problem(data):
    return payload_checks.legacy_setup_problem(io.BytesIO(bytes(data)))


# Packages: a VSIX of three deflated parts, and the places of its records.
PARTS = [("[Content_Types].xml", b'<Types><Default Extension="dll"/></Types>' * 3),
         ("extension.vsixmanifest", b"<PackageManifest/>\r\n" * 30),
         ("Corvala.dll", bytes(range(256)) * 40)]


def package(parts=PARTS, method=zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", method) as archive:
        for name, data in parts:
            archive.writestr(name, data)
    return bytearray(buffer.getvalue())


def layout(data):
    """The end record's offset, the directory's offset and each member's
    directory entry and local header offsets."""
    end = data.rindex(b"PK\5\6")
    count, _, directory = struct.unpack_from("<HII", data, end + 10)
    entries, at = [], directory
    for _ in range(count):
        name, extra, comment = struct.unpack_from("<HHH", data, at + 28)
        entries.append((at, struct.unpack_from("<I", data, at + 42)[0]))
        at += 46 + name + extra + comment
    return end, directory, entries


def put(data, offset, layout_, *values):
    data = bytearray(data)
    struct.pack_into(layout_, data, offset, *values)
    return data


def central(data, index, field, layout_, *values):
    return put(data, layout(data)[2][index][0] + field, layout_, *values)


def local(data, index, field, layout_, *values):
    return put(data, layout(data)[2][index][1] + field, layout_, *values)


def both(data, index, central_field, local_field, layout_, *values):
    return local(central(data, index, central_field, layout_, *values), index, local_field, layout_, *values)


def end_record(data, field, layout_, *values):
    return put(data, layout(data)[0] + field, layout_, *values)


def zip64(data, record_at=None):
    """The package with a zip64 end record and its locator before the end
    record, whose fields then hold their marks; the locator names record_at
    (by default the zip64 end record)."""
    end, directory, entries = layout(data)
    size = end - directory
    record = struct.pack("<4sQHHIIQQQQ", b"PK\6\6", 44, 45, 45, 0, 0, len(entries), len(entries), size, directory)
    locator = struct.pack("<4sIQI", b"PK\6\7", 0, end if record_at is None else record_at, 1)
    tail = struct.pack("<4sHHHHIIH", b"PK\5\6", 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return data[:end] + record + locator + tail


def member_data(data, index):
    """Where the member's stored bytes begin."""
    at = layout(data)[2][index][1]
    name, extra = struct.unpack_from("<HH", data, at + 26)
    return at + 30 + name + extra


def flipped(data, offset):
    data = bytearray(data)
    data[offset] ^= 0xFF
    return data


good = package()
stored = package(method=zipfile.ZIP_STORED)
end, directory, entries = layout(good)
dll_size = len(PARTS[2][1])
first_entry_length = 46 + len(PARTS[0][0])
lzma = package(method=zipfile.ZIP_LZMA)
# An LZMA member's properties (after its 4-byte header): the dictionary size at byte 1.
lzma_huge_dictionary = put(lzma, member_data(lzma, 1) + 5, "<I", 0xFFFFFFFF)
streamed = io.BytesIO()


class Unseekable(io.RawIOBase):
    """A stream zipfile cannot seek in: it writes data descriptors."""

    def writable(self):
        return True

    def write(self, data):
        streamed.write(data)
        return len(data)


with zipfile.ZipFile(Unseekable(), "w", zipfile.ZIP_DEFLATED) as archive:
    for name, data in PARTS:
        with archive.open(name, "w") as member:
            member.write(data)

PACKAGES = [
    # name, package, what the refusal says (None: accepted)
    ("intact", good, None),
    ("trailing bytes after the end record", good + b"\0trailing" * 100, None),
    ("an end record with a comment", end_record(good, 20, "<H", 7) + b"comment", None),
    ("stored members", stored, None),
    ("data descriptors", streamed.getvalue(), None),
    ("a zip64 end record", zip64(good), None),
    ("folder entries", package(PARTS + [("lib/", b"")]), None),
    ("version needed 6.4", central(good, 0, 6, "<H", 64), "its member '[Content_Types].xml' needs ZIP version 6.4"),
    ("LZMA members", lzma, "its member '[Content_Types].xml' is compressed with LZMA (method 14); a VSIX's"),
    ("damaged LZMA data", flipped(lzma, member_data(lzma, 2) + 20), "is compressed with LZMA (method 14)"),
    ("an LZMA member with a 4 GiB dictionary", lzma_huge_dictionary, "is compressed with LZMA (method 14)"),
    ("bzip2 members", package(method=zipfile.ZIP_BZIP2), "is compressed with bzip2 (method 12)"),
    ("a directory comment that swallows the other entries",
     central(good, 0, 32, "<H", layout(good)[0] - directory - first_entry_length),
     "its end record's member count is 3, its directory holds 1"),
    ("no manifest", package(PARTS[:1] + PARTS[2:]), "is not a VSIX package: it holds no extension.vsixmanifest"),
    ("no content types", package(PARTS[1:]), "is not a VSIX package: it holds no [Content_Types].xml"),
    ("a local header's CRC", local(good, 2, 14, "<I", 0x12345678),
     "its member 'Corvala.dll' has CRC 0x12345678, "),
    ("a local header's sizes", local(good, 2, 22, "<I", dll_size + 1),
     f"and {dll_size + 1} bytes of content in its local header"),
    ("a local header's method", local(good, 1, 8, "<H", 0),
     "its member 'extension.vsixmanifest' has the method 0 in its local header, 8 in the directory"),
    ("a local header's name", put(good, entries[2][1] + 30, "<B", ord("X")),
     "its member 'Corvala.dll' is named 'Xorvala.dll' in its local header"),
    ("an end record that counts 0", end_record(good, 8, "<HH", 0, 0), "its end record's member count is 0, its directory "
     "holds more"),
    ("an end record that counts 0xFFFF", end_record(good, 8, "<HH", 0xFFFF, 0xFFFF),
     "its end record's member count is 65535, its directory holds 3"),
    ("an end record that counts 1 of 3", end_record(good, 8, "<HH", 1, 1),
     "its end record's member count is 1, its directory holds more"),
    ("an end record of several disks", end_record(good, 4, "<H", 1), "is a ZIP archive of several disks"),
    ("an end record whose two counts differ", end_record(good, 8, "<H", 2),
     "its end record counts 2 members on its disk and 3 in all"),
    ("a directory that does not end at the end record", end_record(good, 16, "<I", directory - 1),
     f"its directory of {end - directory} bytes at byte {directory - 1} does not end where its end record begins"),
    ("a zip64 locator that points nowhere", zip64(good, record_at=0),
     "its zip64 locator points at byte 0, where there is no zip64 end record"),
    ("data that inflates past its declared size", both(good, 2, 24, 22, "<I", dll_size - 1),
     f"its member 'Corvala.dll' inflates past its declared size of {dll_size - 1} bytes"),
    ("data that inflates short of its declared size", both(good, 2, 24, 22, "<I", dll_size + 1),
     f"its member 'Corvala.dll' inflates to {dll_size} bytes, not the {dll_size + 1} its headers declare"),
    ("damaged deflated data", flipped(good, member_data(good, 2) + 3), "is a damaged ZIP archive: its member "
     "'Corvala.dll'"),
    ("a changed stored byte", flipped(stored, member_data(stored, 2) + 3),
     "its member 'Corvala.dll' fails its CRC check"),
    ("a name twice", package(PARTS + [PARTS[2]]), "the part names 'Corvala.dll' and 'Corvala.dll' are the same"),
    ("a name twice in other cases", package(PARTS + [("corvala.DLL", b"x")]),
     "the part names 'Corvala.dll' and 'corvala.DLL' are the same without regard to case"),
    ("a .. segment", package(PARTS + [("lib/../../evil.dll", b"x")]),
     "the part name 'lib/../../evil.dll' has an empty, \".\" or \"..\" segment"),
    ("an absolute name", package(PARTS + [("/evil.dll", b"x")]), "the part name '/evil.dll' is absolute"),
    ("a drive letter", package(PARTS + [("C:/evil.dll", b"x")]), "the part name 'C:/evil.dll' is absolute"),
    ("a backslash", package(PARTS + [("lib\\evil.dll", b"x")]), "the part name 'lib\\\\evil.dll' holds a backslash"),
    ("a name of the longest length", package(PARTS + [("n" * zip_package.NAME_LIMIT, b"x")]), None),
    ("a name one byte longer", package(PARTS + [("n" * (zip_package.NAME_LIMIT + 1), b"x")]),
     f"the part name of its directory entry 4 is {zip_package.NAME_LIMIT + 1} bytes long, more than a path of "
     f"Windows can hold ({zip_package.NAME_LIMIT})"),
    ("declared sizes past the bundle's limit", both(good, 2, 24, 22, "<I", LIMIT),
     f"declares {LIMIT + sum(len(data) for _, data in PARTS[:2])} bytes of members, more than a bundle can carry "
     f"({LIMIT} bytes)"),
    ("an encrypted member", both(good, 1, 8, 6, "<H", 1), "its member 'extension.vsixmanifest' is encrypted"),
    ("a stored member whose sizes differ", both(stored, 2, 20, 18, "<I", 10),
     "its member 'Corvala.dll' is stored, but its directory gives 10 bytes stored and"),
    ("two entries for one local header", central(good, 2, 42, "<I", entries[1][1]),
     "begins at byte"),
    ("data before the first entry", b"MZ" + bytes(100) + good, "does not begin with a ZIP entry"),
    ("cut in half", good[:len(good) // 2], "is not a ZIP archive (a VSIX is one): it has no end record"),
    ("an end record's comment past the end", end_record(good, 20, "<H", 7), "it has no end record"),
    ("random bytes", bytes(range(256)) * 4, "is not a ZIP archive"),
    ("no members", package([]), "is a ZIP archive that holds no files"),
    ("only folders", package([("lib/", b"")]), "is a ZIP archive that holds no files"),
    ("empty", b"", "is empty"),
]
for name, data, wanted in PACKAGES:
    try:
        expect(f"package, {name}", package_problem(data), wanted)
    except Exception as error:  # a traceback is a failure of the row, not of the table
        failures.append(f"package, {name}: {type(error).__name__}: {error}")

# zip_package.read_member: the member's bytes through both headers, within a limit.
manifest = PARTS[1][1]
good_path = os.path.join(work, "good.vsix")
with open(good_path, "wb") as file:
    file.write(good)
for name, data, member, limit, wanted in [
        ("the manifest", good, "extension.vsixmanifest", len(manifest), manifest),
        ("the manifest, one byte over its limit", good, "extension.vsixmanifest", len(manifest) - 1,
         f"its member 'extension.vsixmanifest' is {len(manifest)} bytes, more than the {len(manifest) - 1}"),
        ("a missing member", good, "missing.xml", 100, "it holds no missing.xml"),
        ("a local header's CRC", local(good, 1, 14, "<I", 1), "extension.vsixmanifest", 1 << 20,
         "has CRC 0x00000001, "),
        ("LZMA", lzma, "extension.vsixmanifest", 1 << 20, "is compressed with LZMA"),
        ("the manifest, by the package's path", good_path, "extension.vsixmanifest", 1 << 20, manifest),
        ("a path that is missing", os.path.join(work, "missing.vsix"), "extension.vsixmanifest", 1 << 20,
         "cannot be read (No such file or directory)")]:
    try:
        got = zip_package.read_member(data if isinstance(data, str) else io.BytesIO(bytes(data)), member, limit)
    except zip_package.BadPackage as error:
        got = str(error)
    if got != wanted if isinstance(wanted, bytes) else not isinstance(got, str) or wanted not in got:
        failures.append(f"read_member, {name}: {got[:200]!r}")


# Legacy setups: a one-section program of each kind, made here, and damage to its headers.
def program(machine=0x14C, plus=False, optional_size=None, size_of_image=0x2000, characteristics=0x0102,
            sections=1, directories=16, headers=0x200, pe_offset=64, raw_size=0x200, signature=None):
    fixed = 112 if plus else 96
    optional = bytearray(fixed + 8 * 16)
    if plus:
        struct.pack_into("<HBBIIIII", optional, 0, 0x20B, 14, 0, 0x200, 0, 0, 0x1000, 0x1000)
        struct.pack_into("<QII", optional, 24, 0x140000000, 0x1000, 0x200)
        struct.pack_into("<QQQQII", optional, 72, 0x100000, 0x1000, 0x100000, 0x1000, 0, directories)
    else:
        struct.pack_into("<HBBIIIIII", optional, 0, 0x10B, 2, 0, 0x200, 0, 0, 0x1000, 0x1000, 0x2000)
        struct.pack_into("<III", optional, 28, 0x400000, 0x1000, 0x200)
        struct.pack_into("<IIIIII", optional, 72, 0x100000, 0x1000, 0x100000, 0x1000, 0, directories)
    struct.pack_into("<HHHHHH", optional, 40, 6, 0, 0, 0, 6, 0)
    struct.pack_into("<IIIIHH", optional, 52, 0, size_of_image, headers, 0, 2, 0)
    if signature:
        struct.pack_into("<II", optional, fixed + 8 * 4, *signature)
    optional = bytes(optional[:fixed + 8 * directories])
    section = struct.pack("<8sIIIIIIHHI", b".text", 0x10, 0x1000, raw_size, headers, 0, 0, 0, 0, 0x60000020)
    head = (b"MZ" + bytes(58) + struct.pack("<I", pe_offset)).ljust(pe_offset, b"\0") + b"PE\0\0" + \
        struct.pack("<HHIIIHH", machine, sections, 0, 0, 0,
                    len(optional) if optional_size is None else optional_size, characteristics) + \
        optional + section * sections
    return bytearray(head.ljust(headers, b"\0") + b"\x31\xc0\xc3".ljust(0x200, b"\xcc"))


x86 = program()
x64 = program(machine=0x8664, plus=True, characteristics=0x22)
# The headers' last byte at exactly the reader's bound, and one byte past it.
at_bound = pe_image.HEADERS_LIMIT - 24 - 224 - 40
SETUPS = [
    ("a 32-bit program", x86, None),
    ("a 64-bit program", x64, None),
    ("a bit flip in its code", flipped(x86, 0x201), None),
    ("bytes after its image", x86 + bytes(5000), None),
    ("headers that end at the reader's bound",
     program(pe_offset=at_bound, headers=pe_image.HEADERS_LIMIT, size_of_image=pe_image.HEADERS_LIMIT + 0x2000),
     None),
    ("headers one byte past the reader's bound",
     program(pe_offset=at_bound + 8, headers=pe_image.HEADERS_LIMIT + 0x200,
             size_of_image=pe_image.HEADERS_LIMIT + 0x2000),
     f"has headers that end at byte {pe_image.HEADERS_LIMIT + 8}, past the first {pe_image.HEADERS_LIMIT} bytes"),
    ("a PE header past the reader's bound", put(x86, 60, "<I", pe_image.HEADERS_LIMIT),
     f"its MZ header puts the PE header at byte {pe_image.HEADERS_LIMIT}, past the first"),
    ("SizeOfOptionalHeader of a PE32+ over PE32", program(optional_size=240),
     "its SizeOfOptionalHeader is 240, not the 96 bytes of a PE32 optional header and 8 for each of its 16"),
    ("SizeOfOptionalHeader short of its directories", program(optional_size=200),
     "its SizeOfOptionalHeader is 200, not the 96 bytes"),
    ("17 data directories", program(directories=17), "for each of its 17 data directories (at most 16)"),
    ("SizeOfImage 0", program(size_of_image=0),
     "its SizeOfImage (0) does not cover its headers and sections, which end at 4112"),
    ("SizeOfImage short of its section", program(size_of_image=0x1008), "its SizeOfImage (4104) does not cover"),
    ("an x64 machine over a PE32 optional header", program(machine=0x8664),
     "its file header's machine (0x8664) is that of a 64-bit program, its optional header is PE32, not PE32+"),
    ("an x86 machine over a PE32+ optional header", program(plus=True, characteristics=0x22),
     "its file header's machine (0x014c) is that of a 32-bit program, its optional header is PE32+, not PE32"),
    ("another processor", program(machine=0x1C0), "is a Windows program for another processor (machine 0x01c0)"),
    ("a section past the end", program(raw_size=0x400), "is cut short: its section .text ends at byte 1536, the file "
     "has 1024"),
    ("headers past the end", put(x86, 64 + 24 + 60, "<I", 0x800),
     "is cut short: its headers describe 2048 bytes, the file has 1024"),
    ("a signature past the end", program(signature=(0x400, 0x100)),
     "is cut short: its signature ends at byte 1280, the file has 1024"),
    ("cut in its headers", x86[:300], "is cut short: the file (300 bytes) ends inside its headers"),
    ("no sections", program(sections=0), "it has no sections"),
    ("a DLL", program(characteristics=0x2102), "is a DLL, not a program"),
    ("not an executable image", program(characteristics=0x0100), "is not an executable image"),
    ("no MZ header", b"echo not a program\r\n", "is not a Windows program (no MZ header)"),
    ("no PE header", put(x86, 64, "<I", 0), "is not a Windows program (no PE header after its MZ header)"),
    ("a 68-byte stub", x86[:64] + b"PE\0\0", "is cut short: the file (68 bytes) ends inside its headers"),
    ("empty", b"", "is empty"),
]
for name, data, wanted in SETUPS:
    try:
        expect(f"legacy setup, {name}", setup_problem(data), wanted)
    except Exception as error:
        failures.append(f"legacy setup, {name}: {type(error).__name__}: {error}")
if payload_checks.legacy_setup_bits(io.BytesIO(bytes(x64))) != "64-bit":
    failures.append("legacy setup, a 64-bit program: not reported as 64-bit")

# Odd files: a /proc file says 0 bytes and holds data.
fixed = "is not a file of fixed contents: its size is 0 bytes, yet it holds data"
for name, check in [("legacy setup", payload_checks.legacy_setup_problem),
                    ("extension package", payload_checks.extension_package_problem),
                    ("licence", lambda file: payload_checks.licence_problem(file, "status"))]:
    with open("/proc/self/status", "rb") as file:
        expect(f"{name}, /proc/self/status", check(file), fixed)


# Limits at exactly their bound and one byte over.
def licence(size):
    line = b"Corvala licence terms, line after line.\r\n"
    body = line * ((size - 2) // len(line))
    return body + b"x" * (size - 2 - len(body)) + b"\r\n"


LICENCE = payload_checks.LICENCE_LIMIT
expect("licence at its limit", payload_checks.licence_problem(io.BytesIO(licence(LICENCE)), "l"), None)
expect("licence one byte over", payload_checks.licence_problem(io.BytesIO(licence(LICENCE + 1)), "l"),
       f"is {LICENCE + 1} bytes, more than a licence dialog sensibly shows ({LICENCE} bytes)")
third = LIMIT // 3
expect("payloads together at the limit",
       payload_checks.payloads_problem([("LEGACY_SETUP", "legacy setup", third), ("LICENCE_TEXT", "licence", 2),
                                        ("EXTENSION_PACKAGE", "extension package", LIMIT - third - 2)]), None)
over = payload_checks.payloads_problem([("LEGACY_SETUP", "legacy setup", third), ("LICENCE_TEXT", "licence", 3),
                                        ("EXTENSION_PACKAGE", "extension package", LIMIT - third - 2)])
if over != ("EXTENSION_PACKAGE", f"the payloads are {LIMIT + 1} bytes together (legacy setup {third}, licence 3, "
                                 f"extension package {LIMIT - third - 2}), more than a bundle that Windows loads "
                                 f"can carry ({LIMIT} bytes)"):
    failures.append(f"payloads together one byte over: {over}")


def sparse_setup(path, size):
    with open(path, "wb") as file:
        file.write(x86)
        file.truncate(size)


def stored_package(path, size):
    """A valid package of exactly size bytes, whose last part is stored zeros (a hole)."""
    parts = PARTS[:2]
    head = package(parts, zipfile.ZIP_STORED)
    end, directory, _ = layout(head)
    name = b"payload.bin"
    content = size - directory - 30 - len(name) - (end - directory) - 46 - len(name) - 22
    crc = 0
    zeros = bytes(1 << 20)
    for left in range(content, 0, -len(zeros)):
        crc = zlib.crc32(zeros[:min(left, len(zeros))], crc)
    header = struct.pack("<4sHHHHHIIIHH", b"PK\3\4", 20, 0, 0, 0, 0x21, crc, content, content, len(name), 0)
    entry = struct.pack("<4sHHHHHHIIIHHHHHII", b"PK\1\2", 20, 20, 0, 0, 0, 0x21, crc, content, content, len(name),
                        0, 0, 0, 0, 0, directory)
    entries = head[directory:end] + entry + name
    with open(path, "wb") as file:
        file.write(head[:directory] + header + name)
        file.seek(content, 1)
        file.write(entries + struct.pack("<4sHHHHIIH", b"PK\5\6", 0, 0, 3, 3, len(entries),
                                         directory + 30 + len(name) + content, 0))
    assert os.path.getsize(path) == size


def deflated_package(path, declared):
    """A valid package whose parts declare exactly declared bytes: the last
    part is deflated zeros."""
    content = declared - sum(len(data) for _, data in PARTS[:2])
    deflater = zlib.compressobj(1, zlib.DEFLATED, -15)
    zeros = bytes(1 << 20)
    pieces, crc = [], 0
    for left in range(content, 0, -len(zeros)):
        piece = zeros[:min(left, len(zeros))]
        crc = zlib.crc32(piece, crc)
        pieces.append(deflater.compress(piece))
    pieces.append(deflater.flush())
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in PARTS[:2]:
            archive.writestr(name, data)
    data = bytearray(open(path, "rb").read())
    end, directory, _ = layout(data)
    name = b"zeros.bin"
    stream = b"".join(pieces)
    header = struct.pack("<4sHHHHHIIIHH", b"PK\3\4", 20, 0, 8, 0, 0x21, crc, len(stream), content, len(name), 0)
    entry = struct.pack("<4sHHHHHHIIIHHHHHII", b"PK\1\2", 20, 20, 0, 8, 0, 0x21, crc, len(stream), content,
                        len(name), 0, 0, 0, 0, 0, directory)
    entries = data[directory:end] + entry + name
    members = data[:directory] + header + name + stream
    with open(path, "wb") as file:
        file.write(members + entries + struct.pack("<4sHHHHIIH", b"PK\5\6", 0, 0, 3, 3, len(entries), len(members), 0))


def members_package(path, count):
    """count members, each name (but the first two) of the longest length a
    part name may have: the most memory a package's directory takes."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        for name, data in PARTS:
            archive.writestr(name, data)
        for index in range(count - len(PARTS)):
            archive.writestr(f"p/{index:05}/".ljust(zip_package.NAME_LIMIT, "n"), b"")


big = {
    "setup-at-limit": (sparse_setup, LIMIT), "setup-over": (sparse_setup, LIMIT + 1),
    "package-at-limit": (stored_package, LIMIT), "package-over": (stored_package, LIMIT + 1),
    "declared-at-limit": (deflated_package, LIMIT),
    "members-at-limit": (members_package, zip_package.MEMBERS),
    "members-over": (members_package, zip_package.MEMBERS + 1),
}
for name, (make, size) in big.items():
    make(os.path.join(work, name), size)
# The same package declaring one byte more (its deflated data then inflates short): refused before inflating.
with open(os.path.join(work, "declared-at-limit"), "rb") as file:
    data = file.read()
with open(os.path.join(work, "declared-over"), "wb") as file:
    file.write(both(data, 2, 24, 22, "<I", LIMIT - sum(len(data) for _, data in PARTS[:2]) + 1))
LIMITS = [
    ("setup-at-limit", payload_checks.legacy_setup_problem, None),
    ("setup-over", payload_checks.legacy_setup_problem,
     f"is {LIMIT + 1} bytes, more than a bundle that Windows loads can carry ({LIMIT} bytes)"),
    ("package-at-limit", payload_checks.extension_package_problem, None),
    ("package-over", payload_checks.extension_package_problem,
     f"is {LIMIT + 1} bytes, more than a bundle that Windows loads can carry ({LIMIT} bytes)"),
    ("declared-at-limit", payload_checks.extension_package_problem, None),
    ("declared-over", payload_checks.extension_package_problem,
     f"declares {LIMIT + 1} bytes of members, more than a bundle can carry ({LIMIT} bytes)"),
    ("members-at-limit", payload_checks.extension_package_problem, None),
    ("members-over", payload_checks.extension_package_problem,
     f"has {zip_package.MEMBERS + 1} members, more than a package may have ({zip_package.MEMBERS})"),
]
for name, check, wanted in LIMITS:
    started = time.monotonic()
    with open(os.path.join(work, name), "rb") as file:
        expect(name, check(file), wanted)
    seconds = time.monotonic() - started
    # Refused by size or declared size: before anything is read or inflated.
    if wanted and seconds > 1:
        failures.append(f"{name}: the refusal took {seconds:.1f} s, as if the file had been read")
    print(f"{name}: {seconds:.2f} s")

# The largest cases again in a child process whose address space is limited
# to MEMORY: each must still be accepted, and its peak resident memory is shown.
MEMORY = 256 << 20
child = f"""
import sys
sys.path.insert(0, {os.path.join(source, "tools")!r})
import payload_checks
checks = {{"setup": payload_checks.legacy_setup_problem, "package": payload_checks.extension_package_problem,
           "declared": payload_checks.extension_package_problem, "members": payload_checks.extension_package_problem}}
for name in ("setup", "package", "declared", "members"):
    with open({work!r} + "/" + name + "-at-limit", "rb") as file:
        print(name, checks[name](file))
with open({work!r} + "/licence-at-limit", "rb") as file:
    print("licence", payload_checks.licence_problem(file, "l"))
"""
with open(os.path.join(work, "licence-at-limit"), "wb") as file:
    file.write(licence(LICENCE))
limited = subprocess.run(["/usr/bin/python3", "-c", child], capture_output=True, text=True, timeout=120,
                         preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (MEMORY, MEMORY)))
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
lines = limited.stdout.split("\n")[:-1]
if limited.returncode != 0 or lines != [f"{name} None" for name in ("setup", "package", "declared", "members",
                                                                       "licence")]:
    failures.append(f"under a {MEMORY >> 20} MiB address space: exit {limited.returncode}, {limited.stdout!r} "
                    f"{limited.stderr[-500:]!r}")
print(f"the largest cases under a {MEMORY >> 20} MiB address space: peak resident memory {peak:.1f} MiB")

for failure in failures:
    print(f"FAILED: {failure}", file=sys.stderr)
if failures:
    print(f"{len(failures)} checks failed; the files are in {work}", file=sys.stderr)
    sys.exit(1)
shutil.rmtree(work)
print("all checks passed")
