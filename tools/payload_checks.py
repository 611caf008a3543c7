"""What each payload of a release bundle must be, checked by `make bundle`
(tools/bundle.py) before it builds and by the inspector (tools/bundle_contents.py)
on what a bundle carries. Each check takes a seekable binary file (the
licence's also its name as typed) and returns the reason it fails, to follow
the payload's name, or None. The legacy setup is read through
tools/pe_image.py, the extension package through tools/zip_package.py.

Work and memory are bounded whatever the file: a file over its limit is
refused by its size before anything is read; the legacy setup's headers
alone are read (at most 1 MiB); the package is read in pieces of 1 MiB
(tools/zip_package.py); the licence, at most LICENCE_LIMIT bytes, is read
whole.

The CMake build itself does not check payloads: the test and benchmark
bundles carry empty and random ones on purpose.
"""
import re

import pe_image
import vsix_manifest
import zip_package
from zip_package import size_of

# The most that the three payloads of one bundle may be together: the
# largest bundle measured that Wine loads in both of its prefixes (64-bit
# and 32-bit Windows) was 1 984 MiB; this leaves room for the engine and for
# the address space that a 32-bit process needs besides its image
# (docs/release-engineering.md).
PAYLOADS_LIMIT = 1536 << 20
# The most a licence may be: far longer than any licence a person reads in
# a dialog (the GNU GPL 3 is 35 KiB), and short enough that the dialog's
# copy of it (two bytes a character) and its edit box stay small.
LICENCE_LIMIT = 1 << 20
IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_DLL = 0x2000


def empty_problem(file):
    if size_of(file) != 0:
        return None
    file.seek(0)
    if file.read(1):
        return ("is not a file of fixed contents: its size is 0 bytes, yet it holds data (a file of /proc or "
                "/sys); copy it to a file first")
    return "is empty"


def size_problem(file, limit, what):
    """Why the file is larger than limit bytes, or None; checked before it is read."""
    size = size_of(file)
    if size <= limit:
        return None
    return f"is {size} bytes, more than {what} ({limit} bytes)"


BUNDLE_LIMIT_TEXT = "a bundle that Windows loads can carry"


def payloads_problem(payloads):
    """Why payloads ((variable, role, size) each) cannot fit together in a
    bundle that Windows loads: the variable of the largest and the reason;
    None when they fit."""
    total = sum(size for _, _, size in payloads)
    if total <= PAYLOADS_LIMIT:
        return None
    variable = max(payloads, key=lambda payload: payload[2])[0]
    sizes = ", ".join(f"{role} {size}" for _, role, size in payloads)
    return variable, (f"the payloads are {total} bytes together ({sizes}), more than {BUNDLE_LIMIT_TEXT} "
                      f"({PAYLOADS_LIMIT} bytes)")


def legacy_setup_problem(file):
    """The legacy setup is a whole 32- or 64-bit Windows program that the
    loader maps (tools/pe_image.py) and not a DLL."""
    problem, _ = legacy_setup_reading(file)
    return problem


def legacy_setup_bits(file):
    """"32-bit" or "64-bit" for a legacy setup that passes its check, else None."""
    problem, bits = legacy_setup_reading(file)
    return None if problem else bits


def legacy_setup_reading(file):
    """The reason the file is not a whole legacy setup (or None), and its bits."""
    problem = empty_problem(file) or size_problem(file, PAYLOADS_LIMIT, BUNDLE_LIMIT_TEXT)
    if problem:
        return problem, None
    size = size_of(file)
    try:
        pe = pe_image.read_headers(file, size)
    except pe_image.BadImage as error:
        return str(error), None
    problem = pe_image.structure_problem(pe, size)
    if problem:
        return problem, None
    if pe.FILE_HEADER.Characteristics & IMAGE_FILE_DLL:
        return "is a DLL, not a program", None
    if not pe.FILE_HEADER.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE:
        return "is not an executable image (its file header does not mark it as one)", None
    return None, pe_image.bits(pe)


def extension_package_problem(file):
    """The extension package is a VSIX as its installer reads it (tools/zip_package.py)."""
    return extension_package_reading(file)[0]


def extension_package_reading(file):
    """The reason the file is not a VSIX as its installer reads it (or None),
    and its manifest's bytes, kept from the same reading."""
    problem = empty_problem(file) or size_problem(file, PAYLOADS_LIMIT, BUNDLE_LIMIT_TEXT)
    if problem:
        return problem, None
    try:
        return None, zip_package.check(file, PAYLOADS_LIMIT, zip_package.MANIFEST, vsix_manifest.MANIFEST_LIMIT)
    except zip_package.BadPackage as error:
        return str(error), None


def licence_size_problem(file):
    return size_problem(file, LICENCE_LIMIT, "a licence dialog sensibly shows")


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
    problem = empty_problem(file) or licence_size_problem(file) or blank_problem(file)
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
