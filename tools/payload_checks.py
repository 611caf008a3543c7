"""What each payload of a release bundle must be, checked by `make bundle`
(tools/bundle.py) before it builds and by the inspector (tools/bundle_contents.py)
on what a bundle carries. Each check takes a seekable binary file (the
licence's also its name as typed) and returns the reason it fails, to follow
the payload's name, or None.

The CMake build itself does not check payloads: the test and benchmark
bundles carry empty and random ones on purpose.
"""
import re
import struct
import zipfile
import zlib

ZIP_CHUNK = 1 << 20


def size_of(file):
    file.seek(0, 2)
    return file.tell()


def empty_problem(file):
    return "is empty" if size_of(file) == 0 else None


# The file header's machines of 32- and 64-bit x86 programs, each with its
# optional header's magic number and the offset of its data directories.
MACHINES = {0x14C: ("32-bit", 0x10B, 96), 0x8664: ("64-bit", 0x20B, 112)}
IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_DLL = 0x2000
SECURITY_DIRECTORY = 4


def legacy_setup_problem(file):
    """The legacy setup is a whole 32- or 64-bit Windows program: an MZ header
    whose PE offset leads to "PE\\0\\0", a file header of an x86 or x64
    executable that is not a DLL, the optional header of that machine, and
    headers, sections and signature that all lie inside the file."""
    problem, _ = legacy_setup_reading(file)
    return problem


def legacy_setup_bits(file):
    """"32-bit" or "64-bit" for a legacy setup that passes its check, else None."""
    problem, bits = legacy_setup_reading(file)
    return None if problem else bits


def legacy_setup_reading(file):
    """The reason the file is not a whole legacy setup (or None), and its bits."""
    problem = empty_problem(file)
    if problem:
        return problem, None
    size = size_of(file)
    file.seek(0)
    header = file.read(64)
    if header[:2] != b"MZ":
        return "is not a Windows program (no MZ header)", None
    if len(header) < 64:
        return "is not a Windows program (no PE header after its MZ header)", None
    pe = int.from_bytes(header[60:64], "little")
    file.seek(pe)
    if file.read(4) != b"PE\0\0":
        return "is not a Windows program (no PE header after its MZ header)", None
    cut = f"is cut short: the file ({size} bytes) ends inside its headers"
    file_header = file.read(20)
    if len(file_header) < 20:
        return cut, None
    machine, sections, _, _, _, optional_size, characteristics = struct.unpack("<HHIIIHH", file_header)
    if machine not in MACHINES:
        return (f"is a Windows program for another processor (machine {machine:#06x}); the legacy setup "
                f"must be a 32- or 64-bit x86 program"), None
    bits, magic, directories = MACHINES[machine]
    if characteristics & IMAGE_FILE_DLL:
        return "is a DLL, not a program", None
    if not characteristics & IMAGE_FILE_EXECUTABLE_IMAGE:
        return "is not an executable image (its file header does not mark it as one)", None
    optional = file.read(optional_size)
    if len(optional) < optional_size:
        return cut, None
    if optional_size < directories or int.from_bytes(optional[:2], "little") != magic:
        return f"has inconsistent headers: its optional header is not that of a {bits} program", None
    table = file.read(40 * sections)
    if len(table) < 40 * sections:
        return cut, None
    if sections == 0:
        return "has inconsistent headers: it has no sections", None
    headers = int.from_bytes(optional[60:64], "little")
    if headers > size:
        return f"is cut short: its headers describe {headers} bytes, the file has {size}", None
    for index in range(sections):
        entry = table[40 * index:40 * (index + 1)]
        raw_size, raw_offset = struct.unpack("<II", entry[16:24])
        if raw_size and raw_offset + raw_size > size:
            name = entry[:8].rstrip(b"\0").decode("ascii", "replace")
            return (f"is cut short: its section {name} ends at byte {raw_offset + raw_size}, the file has "
                    f"{size}"), None
    count = int.from_bytes(optional[directories - 4:directories], "little")
    at = directories + 8 * SECURITY_DIRECTORY
    if count > SECURITY_DIRECTORY and len(optional) >= at + 8:
        offset, length = struct.unpack("<II", optional[at:at + 8])
        if length and offset + length > size:
            return f"is cut short: its signature ends at byte {offset + length}, the file has {size}", None
    return None, bits


def extension_package_problem(file):
    """The extension package is a ZIP archive (a VSIX is one) with files whose CRCs all match."""
    problem = empty_problem(file)
    if problem:
        return problem
    try:
        archive = zipfile.ZipFile(file)
    except (zipfile.BadZipFile, OSError, ValueError) as error:
        return f"is not a ZIP archive (a VSIX is one): {error}"
    with archive:
        members = [member for member in archive.infolist() if not member.is_dir()]
        if not members:
            return "is a ZIP archive that holds no files"
        file.seek(0)
        if file.read(4) != b"PK\3\4":
            return "is not a plain ZIP archive (a VSIX is one): it does not begin with a ZIP entry"
        for member in members:
            try:
                with archive.open(member) as body:
                    while body.read(ZIP_CHUNK):
                        pass
            except zipfile.BadZipFile as error:
                if "CRC" in str(error):
                    return f"is a damaged ZIP archive: its member {member.filename!r} fails its CRC check"
                return f"is a damaged ZIP archive: its member {member.filename!r}: {error}"
            except (zlib.error, EOFError, OSError, RuntimeError, NotImplementedError, ValueError) as error:
                return f"is a damaged ZIP archive: its member {member.filename!r} cannot be read ({error})"
    return None


# The Windows ANSI code pages a licence may be written in (LICENCE_CODE_PAGE),
# each with the name of Python's codec for it.
LICENCE_CODE_PAGES = {page: f"cp{page}" for page in (
    "874", "932", "936", "949", "950", "1250", "1251", "1252", "1253", "1254", "1255", "1256", "1257", "1258")}
# The licence's code page when the build records none, as bundles did before
# they recorded one: the running system's ANSI code page.
ANSI = "ANSI"


def licence_code_page(value):
    """The code page that a LICENCE_CODE_PAGE value names, "1251" for 1251, CP1251
    or Windows-1251 in any case, ANSI for ANSI; empty is 1252; None for any other."""
    if not value:
        return "1252"
    if not value.isascii():
        return None
    upper = value.upper()
    if upper == ANSI:
        return ANSI
    match = re.fullmatch(r"(?:CP|WINDOWS-)?([0-9]+)", upper)
    return match.group(1) if match and match.group(1) in LICENCE_CODE_PAGES else None


def code_page_text(code_page):
    """How the messages name the code page, and iconv's name for it."""
    if code_page == ANSI:
        return "text in the running system's ANSI code page (Windows-1252 for US English)", "CP1252"
    return f"Windows-{code_page} text", f"CP{code_page}"


def licence_problem(file, name, code_page="1252"):
    """The licence is 8-bit text in its code page (LICENCE_CODE_PAGE; a Windows
    ANSI code page, or ANSI for the running system's) with CRLF line ends, which
    is what the licence dialog's edit box shows; name is the file as the user
    gave it, for the conversion commands."""
    problem = empty_problem(file) or blank_problem(file)
    if problem:
        return problem
    file.seek(0)
    text = file.read()
    shown, iconv = code_page_text(code_page)
    if text.startswith((b"\xff\xfe", b"\xfe\xff")):
        return (f"is UTF-16 text (it begins with a byte-order mark); the licence dialog shows {shown}: "
                f"convert it with iconv -f UTF-16 -t {iconv} {name} > NEW")
    if text.startswith(b"\xef\xbb\xbf"):
        return (f"begins with a UTF-8 byte-order mark; the licence dialog shows {shown}: "
                f"convert it with tail -c +4 {name} | iconv -f UTF-8 -t {iconv} > NEW")
    if b"\0" in text:
        return "is not text (it holds NUL bytes)"
    if max(text) >= 0x80 and is_utf8(text):
        return (f"is UTF-8 text with characters outside ASCII, which the licence dialog would show "
                f"as other characters (it shows {shown}): convert it with "
                f"iconv -f UTF-8 -t {iconv} {name} > NEW")
    problem = code_page_problem(text, code_page)
    if problem:
        return problem
    if text.count(b"\n") != text.count(b"\r\n"):
        lines = text.split(b"\n")[:-1]
        bare = next(number for number, line in enumerate(lines, 1) if not line.endswith(b"\r"))
        return (f"has line ends without CR (the first at line {bare}); the licence dialog breaks "
                f"lines at CRLF only: convert it with sed 's/\\r*$/\\r/' {name} > NEW")
    lone = re.search(rb"\r(?!\n)", text)
    if lone:
        line = len(re.findall(rb"\r\n|\r|\n", text[:lone.start()])) + 1
        return (f"has line ends without LF (a CR alone, the first at line {line}); the licence dialog breaks "
                f"lines at CRLF only: convert it with perl -pe 's/\\r\\n?|\\n/\\r\\n/g' {name} > NEW")
    return None


def blank_problem(file):
    """A licence of spaces, tabs and line ends alone shows an empty box above
    the dialog's "you agree" line: the reason, when no byte of the file shows
    as a character in Windows-1252 (a byte it does not define counts as one,
    for the other checks to name), or None."""
    file.seek(0)
    characters = file.read().decode("cp1252", errors="replace")
    if any(character.isprintable() and not character.isspace() for character in characters):
        return None
    return ("has no printable character (only white space, line ends or control characters); the licence "
            "dialog would show an empty licence")


def code_page_problem(text, code_page):
    """Why the bytes are not text in the code page, naming the first bytes that
    Python's codec for it finds undefined, or None; ANSI is not checked, since
    the system that shows the licence decides."""
    if code_page == ANSI:
        return None
    codec = LICENCE_CODE_PAGES[code_page]
    try:
        text.decode(codec)
    except UnicodeDecodeError as error:
        found = " ".join(f"0x{byte:02X}" for byte in text[error.start:error.end])
        line = text.count(b"\n", 0, error.start) + 1
        return (f"is not Windows-{code_page} text: {found} at line {line} (byte {error.start}) is undefined "
                f"in code page {code_page} (Python's {codec} codec: {error.reason}); set LICENCE_CODE_PAGE to "
                f"the code page the licence is written in")
    return None


def is_utf8(data):
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True
