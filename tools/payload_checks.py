"""What each payload of a release bundle must be, checked by `make bundle`
(tools/bundle.py) before it builds and by the inspector (tools/bundle_contents.py)
on what a bundle carries. Each check takes a seekable binary file (the
licence's also its name as typed) and returns the reason it fails, to follow
the payload's name, or None.

The CMake build itself does not check payloads: the test and benchmark
bundles carry empty and random ones on purpose.
"""
import zipfile
import zlib

ZIP_CHUNK = 1 << 20


def size_of(file):
    file.seek(0, 2)
    return file.tell()


def empty_problem(file):
    return "is empty" if size_of(file) == 0 else None


def legacy_setup_problem(file):
    """The legacy setup is a Windows program: an MZ header whose PE offset leads to "PE\\0\\0"."""
    problem = empty_problem(file)
    if problem:
        return problem
    file.seek(0)
    header = file.read(64)
    if header[:2] != b"MZ":
        return "is not a Windows program (no MZ header)"
    if len(header) < 64:
        return "is not a Windows program (no PE header after its MZ header)"
    file.seek(int.from_bytes(header[60:64], "little"))
    if file.read(4) != b"PE\0\0":
        return "is not a Windows program (no PE header after its MZ header)"
    return None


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


def licence_problem(file, name):
    """The licence is text in the ANSI code page (Windows-1252 for US English) with
    CRLF line ends, which is what the licence dialog's edit box shows; name is
    the file as the user gave it, for the conversion commands."""
    problem = empty_problem(file)
    if problem:
        return problem
    file.seek(0)
    text = file.read()
    if text.startswith((b"\xff\xfe", b"\xfe\xff")):
        return (f"is UTF-16 text (it begins with a byte-order mark); the licence dialog shows ANSI "
                f"(Windows-1252) text: convert it with iconv -f UTF-16 -t CP1252 {name} > NEW")
    if text.startswith(b"\xef\xbb\xbf"):
        return (f"begins with a UTF-8 byte-order mark; the licence dialog shows ANSI (Windows-1252) "
                f"text: convert it with tail -c +4 {name} | iconv -f UTF-8 -t CP1252 > NEW")
    if b"\0" in text:
        return "is not text (it holds NUL bytes)"
    if max(text) >= 0x80 and is_utf8(text):
        return (f"is UTF-8 text with characters outside ASCII, which the licence dialog would show "
                f"as other characters (it shows ANSI, Windows-1252, text): convert it with "
                f"iconv -f UTF-8 -t CP1252 {name} > NEW")
    if text.count(b"\n") != text.count(b"\r\n"):
        lines = text.split(b"\n")[:-1]
        bare = next(number for number, line in enumerate(lines, 1) if not line.endswith(b"\r"))
        return (f"has line ends without CR (the first at line {bare}); the licence dialog breaks "
                f"lines at CRLF only: convert it with sed 's/\\r*$/\\r/' {name} > NEW")
    return None


def is_utf8(data):
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True
