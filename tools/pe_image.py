"""The one reader of Windows programs' headers in tools/: the legacy setup's
check (tools/payload_checks.py) and the inspector's reading of a bundle
(tools/bundle_reader.py) both go through it, and it reads through pefile.

A check of structure, as the loader needs it, not of content: an MZ header
whose offset leads to "PE\\0\\0", a file header of an x86 or x64 machine with
the optional header of that machine (PE32 for x86, PE32+ for x64) whose
SizeOfOptionalHeader is exactly its fixed fields and its data directories,
a SizeOfImage that covers the headers and every section, a section table
within the headers with sections in ascending, non-overlapping order, and headers,
sections and signature that lie inside the file. A changed byte of code or
data passes.

Only the headers are read (at most HEADERS_LIMIT bytes, from the start of
the file), whatever the file's size. Every reason is one line that reads
after the file's name: '"setup.exe" is cut short: ...'.
"""
import os
import sys

try:
    import pefile
except ImportError:
    sys.exit(f"{os.path.basename(sys.argv[0])}: needs Debian's python3-pefile (make deps installs it) and "
             f"/usr/bin/python3")

# Where a program's headers may end: a linker puts them in the first few
# KiB; an offset past this is damage, and it bounds what is read.
HEADERS_LIMIT = 1 << 20
# The file header's machines of 32- and 64-bit x86 programs: what they are,
# their optional header's magic number and kind, and its fixed fields' size.
MACHINES = {0x14C: ("32-bit", 0x10B, "PE32", 96), 0x8664: ("64-bit", 0x20B, "PE32+", 112)}
MAGICS = {0x10B: "PE32", 0x20B: "PE32+"}
DIRECTORIES = 16
SECURITY_DIRECTORY = 4


class BadImage(Exception):
    """The file is not a Windows program; the reason is one line."""


def read_headers(file, size):
    """The file's headers as pefile parses them from the first bytes (the MZ
    header, the PE headers and the section table), or BadImage."""
    file.seek(0)
    header = file.read(64)
    if header[:2] != b"MZ":
        raise BadImage("is not a Windows program (no MZ header)")
    if len(header) < 64:
        raise BadImage("is not a Windows program (no PE header after its MZ header)")
    offset = int.from_bytes(header[60:64], "little")
    if offset + 24 > HEADERS_LIMIT:
        raise BadImage(f"is not a Windows program: its MZ header puts the PE header at byte {offset}, past the "
                       f"first {HEADERS_LIMIT} bytes where a program's headers are")
    file.seek(offset)
    if file.read(4) != b"PE\0\0":
        raise BadImage("is not a Windows program (no PE header after its MZ header)")
    file_header = file.read(20)
    cut = f"is cut short: the file ({size} bytes) ends inside its headers"
    if len(file_header) < 20:
        raise BadImage(cut)
    sections = int.from_bytes(file_header[2:4], "little")
    optional_size = int.from_bytes(file_header[16:18], "little")
    end = offset + 24 + optional_size + 40 * sections
    if end > size:
        raise BadImage(cut)
    if end > HEADERS_LIMIT:
        raise BadImage(f"has headers that end at byte {end}, past the first {HEADERS_LIMIT} bytes where a "
                       f"program's headers are")
    file.seek(0)
    try:
        pe = pefile.PE(data=file.read(end), fast_load=True)
    except pefile.PEFormatError as error:
        raise BadImage(f"is not a Windows program ({error.value})")
    except Exception as error:  # pefile's own faults on damaged headers
        raise BadImage(f"has headers that cannot be read ({type(error).__name__}: {error})")
    # Given the headers alone, pefile counts two faults against every section (its bytes lie past its data)
    # and drops one at a third (a size or an address past 256 MiB) with every section after it: those are
    # read from the table here, as the loader reads them.
    table = end - 40 * sections
    for index in range(len(pe.sections), sections):
        section = pefile.SectionStructure(pe.__IMAGE_SECTION_HEADER_format__, pe=pe)
        section.__unpack__(pe.__data__[table + 40 * index:table + 40 * (index + 1)])
        section.set_file_offset(table + 40 * index)
        pe.sections.append(section)
    return pe


def bits(pe):
    """"32-bit" or "64-bit" for a machine of MACHINES, else None."""
    machine = MACHINES.get(pe.FILE_HEADER.Machine)
    return machine[0] if machine else None


def structure_problem(pe, size):
    """Why the loader would not map the program whose headers pe holds and
    whose file has size bytes, or None: its machine, its optional header,
    SizeOfImage, and its headers, sections and signature inside the file."""
    machine = pe.FILE_HEADER.Machine
    if machine not in MACHINES:
        return (f"is a Windows program for another processor (machine {machine:#06x}); it must be a 32- or "
                f"64-bit x86 program")
    kind_bits, magic, kind, fixed = MACHINES[machine]
    optional = pe.OPTIONAL_HEADER
    if optional.Magic != magic:
        found = MAGICS.get(optional.Magic, f"magic {optional.Magic:#06x}")
        return (f"has inconsistent headers: its file header's machine ({machine:#06x}) is that of a {kind_bits} "
                f"program, its optional header is {found}, not {kind}")
    directories = optional.NumberOfRvaAndSizes
    wanted = fixed + 8 * directories
    if directories > DIRECTORIES or pe.FILE_HEADER.SizeOfOptionalHeader != wanted:
        return (f"has inconsistent headers: its SizeOfOptionalHeader is {pe.FILE_HEADER.SizeOfOptionalHeader}, "
                f"not the {fixed} bytes of a {kind} optional header and 8 for each of its {directories} data "
                f"directories (at most {DIRECTORIES})")
    if not pe.sections:
        return "has inconsistent headers: it has no sections"
    image_end = max([optional.SizeOfHeaders] + [section.VirtualAddress + (section.Misc_VirtualSize or
                                                                          section.SizeOfRawData)
                                                for section in pe.sections])
    if optional.SizeOfImage < image_end:
        return (f"has inconsistent headers: its SizeOfImage ({optional.SizeOfImage}) does not cover its headers "
                f"and sections, which end at {image_end}")
    return section_table_problem(pe) or cut_short_problem(pe, size)


def section_table_problem(pe):
    """Why the loader would refuse the section table, or None: a table that runs
    past the headers into the first section's bytes, or sections that are not
    in ascending address order or overlap in memory."""
    table_end = (pe.DOS_HEADER.e_lfanew + 24 + pe.FILE_HEADER.SizeOfOptionalHeader +
                 40 * pe.FILE_HEADER.NumberOfSections)
    headers = pe.OPTIONAL_HEADER.SizeOfHeaders
    first = min([section.PointerToRawData for section in pe.sections if section.SizeOfRawData] + [headers])
    if table_end > min(headers, first):
        return (f"has inconsistent headers: its section table ends at byte {table_end}, past its headers' "
                f"{headers} bytes or into its first section (at byte {first})")
    alignment = pe.OPTIONAL_HEADER.SectionAlignment or 1
    # pefile sorts its sections by address; the loader takes them in the table's order.
    table = sorted(pe.sections, key=lambda section: section.get_file_offset())
    for before, after in zip(table, table[1:]):
        names = [section.Name.rstrip(b"\0").decode("ascii", "replace") for section in (before, after)]
        if after.VirtualAddress <= before.VirtualAddress:
            return (f"has sections out of order: {names[1]} (address {after.VirtualAddress:#x}) follows "
                    f"{names[0]} (address {before.VirtualAddress:#x}); Windows maps sections in ascending order")
        end = before.VirtualAddress + -(-(before.Misc_VirtualSize or before.SizeOfRawData) // alignment) * alignment
        if after.VirtualAddress < end:
            return (f"has overlapping sections: {names[0]} reaches address {end:#x}, past the start of "
                    f"{names[1]} at {after.VirtualAddress:#x}")
    return None


def cut_short_problem(pe, size):
    """Why the headers describe bytes past the end of the file, or None."""
    headers = pe.OPTIONAL_HEADER.SizeOfHeaders
    if headers > size:
        return f"is cut short: its headers describe {headers} bytes, the file has {size}"
    for section in pe.sections:
        end = section.PointerToRawData + section.SizeOfRawData
        if section.SizeOfRawData and end > size:
            name = section.Name.rstrip(b"\0").decode("ascii", "replace")
            return f"is cut short: its section {name} ends at byte {end}, the file has {size}"
    offset, length = certificate_table(pe)
    if length and offset + length > size:
        return f"is cut short: its signature ends at byte {offset + length}, the file has {size}"
    return None


def image_end(pe):
    """Where the bytes that the headers describe end in the file: the
    headers, every section and the signature. Bytes after it belong to no
    part of the program."""
    end = pe.OPTIONAL_HEADER.SizeOfHeaders
    for section in pe.sections:
        end = max(end, section.PointerToRawData + section.SizeOfRawData)
    offset, length = certificate_table(pe)
    return max(end, offset + length)


def certificate_table(pe):
    """File offset and size of the Authenticode signature; (0, 0) when there is none."""
    directories = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    if SECURITY_DIRECTORY >= len(directories) or directories[SECURITY_DIRECTORY].Size == 0:
        return 0, 0
    # Its VirtualAddress is a file offset, not an address.
    return directories[SECURITY_DIRECTORY].VirtualAddress, directories[SECURITY_DIRECTORY].Size
