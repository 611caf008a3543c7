"""The one reader of ZIP packages in tools/: the extension package's check
(tools/payload_checks.py) and the inspector read a VSIX through it, as its
installer reads an Open Packaging Conventions package.

Every member is read through its central directory entry and its local
header, which must agree (name, method, sizes, CRC); the end record's counts
must be those of the directory, a zip64 locator must lead to a zip64 end
record, the members must be stored or deflated, lie one after the other
from the first byte on and end before the directory; their part names must
be relative, with forward slashes, without "." or ".." segments and unique
without regard to case; [Content_Types].xml and extension.vsixmanifest must
be there. Bytes after the end record (up to the longest comment the record
can have) are accepted, as unzip does.

Work and memory are bounded: the directory is read an entry at a time (at
most MEMBERS entries, each name at most NAME_LIMIT bytes), a member is inflated in pieces of CHUNK bytes and no
further than the size its entries declare, and the declared sizes of all
members together are refused above the caller's limit before any member is
inflated.

    check(file, limit): reads every member, or raises BadPackage.
    read_member(file, name, limit): the bytes of the member name (at most
        limit of them), read through both headers, inflated and CRC-checked.

BadPackage's reason is one line that reads after the file's name:
'"Corvala.vsix" is a damaged ZIP archive: its member ...'.
"""
import io
import os
import struct
import zlib

CHUNK = 1 << 20
# The end record's 16-bit count; a package needs no more parts.
MEMBERS = 0xFFFF
# The longest part name, in bytes: the installer writes each part as a file
# under the extension's folder, and a path of Windows (MAX_PATH) has at most
# 260 characters. It bounds the memory the directory takes (MEMBERS names).
NAME_LIMIT = 260
STORED, DEFLATED = 0, 8
METHODS = {1: "shrinking", 6: "imploding", 9: "Deflate64", 12: "bzip2", 14: "LZMA", 93: "Zstandard",
           95: "xz", 96: "JPEG", 98: "PPMd", 99: "AES encryption"}
# Stored and deflated members of any size need ZIP 4.5 (zip64) at most.
VERSION_NEEDED = 45
ENCRYPTED, DESCRIPTOR, STRONG_ENCRYPTION, DIRECTORY_ENCRYPTED = 0x0001, 0x0008, 0x0040, 0x2000
LOCAL, CENTRAL, END, END64, LOCATOR, DATA_DESCRIPTOR = (
    b"PK\3\4", b"PK\1\2", b"PK\5\6", b"PK\6\6", b"PK\6\7", b"PK\7\x08")
ZIP64_EXTRA = 0x0001
MASK16, MASK32 = 0xFFFF, 0xFFFFFFFF
CONTENT_TYPES = "[Content_Types].xml"
MANIFEST = "extension.vsixmanifest"


class BadPackage(Exception):
    """The file is not a package its installer reads; the reason is one line."""


class Member:
    __slots__ = ("raw_name", "name", "flags", "method", "crc", "compressed", "size", "offset", "data", "end")

    def __init__(self, raw_name, name, flags, method, crc, compressed, size, offset):
        self.raw_name, self.name, self.flags, self.method = raw_name, name, flags, method
        self.crc, self.compressed, self.size, self.offset = crc, compressed, size, offset
        self.data = None  # where its data begins, from its local header
        self.end = None   # where its data (and data descriptor) ends

    def damaged(self, reason):
        return BadPackage(f"is a damaged ZIP archive: its member {self.name!r} {reason}")

    def unreadable(self, reason):
        return BadPackage(f"is not a VSIX package: its member {self.name!r} {reason}")


def size_of(file):
    """The file's size as the system gives it (/proc's files say 0), or for a
    file object without a descriptor (io.BytesIO) its length."""
    try:
        return os.fstat(file.fileno()).st_size
    except (AttributeError, io.UnsupportedOperation):
        return file.seek(0, 2)


def read_at(file, offset, length):
    file.seek(offset)
    return file.read(length)


def check(file, limit, keep=None, keep_limit=0):
    """Reads every member of the package through both of its headers, inflating
    it in pieces; BadPackage when anything is not as its installer reads it,
    or when the members declare more than limit bytes together. With keep,
    the bytes of that part (at most keep_limit), read on the same pass, else None."""
    members = read_directory(file)
    files = [member for member in members if not member.name.endswith("/")]
    if not files:
        raise BadPackage("is a ZIP archive that holds no files")
    for required in (CONTENT_TYPES, MANIFEST):
        if part(files, required) is None:
            raise BadPackage(f"is not a VSIX package: it holds no {required}")
    declared = sum(member.size for member in members)
    if declared > limit:
        raise BadPackage(f"declares {declared} bytes of members, more than a bundle can carry ({limit} bytes)")
    kept = part(files, keep) if keep else None
    if kept is not None and kept.size > keep_limit:
        raise kept.damaged(f"is {kept.size} bytes, more than the {keep_limit} it may be")
    pieces = []
    for member in members:
        for piece in member_pieces(file, member):
            if member is kept:
                pieces.append(piece)
    return b"".join(pieces) if kept is not None else None


def part(members, name):
    """The member whose name is the part name name: part names compare without
    regard to case (check_names refuses two that differ only in case)."""
    folded = name.casefold()
    return next((member for member in members if member.name.casefold() == folded), None)


def read_member(file, name, limit):
    """The bytes of the member name, read through its directory entry and its
    local header, inflated and CRC-checked; BadPackage when it is missing,
    larger than limit bytes or damaged, or the package's directory is. file
    is a binary file open for reading, or a path."""
    if isinstance(file, (str, bytes, os.PathLike)):
        try:
            with open(file, "rb") as opened:
                return read_member(opened, name, limit)
        except OSError as error:
            raise BadPackage(f"cannot be read ({error.strerror or error})")
    members = read_directory(file)
    member = part(members, name)
    if member is None:
        raise BadPackage(f"is not a VSIX package: it holds no {name}")
    if member.size > limit:
        raise member.damaged(f"is {member.size} bytes, more than the {limit} it may be")
    return b"".join(member_pieces(file, member))


def read_directory(file):
    """The members, from the central directory that the end record describes,
    each checked against its local header."""
    size = size_of(file)
    first = read_at(file, 0, 4)
    if first != LOCAL:
        if first in (CENTRAL, END):
            raise BadPackage("is a ZIP archive that holds no files")
        raise BadPackage("is not a ZIP archive (a VSIX is one): it does not begin with a ZIP entry")
    count, directory_size, directory_offset, directory_end = read_end(file, size)
    if directory_offset + directory_size != directory_end:
        raise BadPackage(f"is a damaged ZIP archive: its directory of {directory_size} bytes at byte "
                         f"{directory_offset} does not end where its end record begins (byte {directory_end})")
    members = read_entries(file, count, directory_offset, directory_size)
    check_names(members)
    at = 0
    for index, member in enumerate(sorted(members, key=lambda member: member.offset)):
        if index == 0 and member.offset != 0:
            raise BadPackage(f"is not a plain ZIP archive (a VSIX is one): its first member begins at byte "
                             f"{member.offset}, not at its first byte")
        if member.offset < at:
            raise member.damaged(f"begins at byte {member.offset}, inside the member before it")
        read_local_header(file, member, directory_offset)
        at = member.end
    return members


def read_end(file, size):
    """The member count, directory size, directory offset and where the
    directory must end, from the end record (and the zip64 end record that
    its locator names)."""
    tail_start = max(0, size - 22 - MASK16)
    tail = read_at(file, tail_start, size - tail_start)
    at = len(tail)
    while True:
        at = tail.rfind(END, 0, at)
        if at < 0:
            raise BadPackage("is not a ZIP archive (a VSIX is one): it has no end record")
        record = tail[at:at + 22]
        if len(record) == 22 and at + 22 + int.from_bytes(record[20:22], "little") <= len(tail):
            break
    end = tail_start + at
    disk, directory_disk, on_disk, count, directory_size, directory_offset, _ = struct.unpack(
        "<HHHHIIH", record[4:22])
    check_disks(disk, directory_disk, on_disk, count)
    locator = read_at(file, end - 20, 20) if end >= 20 else b""
    if locator[:4] != LOCATOR:
        return count, directory_size, directory_offset, end
    disk, end64, disks = struct.unpack("<IQI", locator[4:20])
    record64 = read_at(file, end64, 56) if end64 < size else b""
    if disk or disks > 1 or record64[:4] != END64 or len(record64) < 56:
        raise BadPackage(f"is a damaged ZIP archive: its zip64 locator points at byte {end64}, where there is "
                         f"no zip64 end record")
    disk, directory_disk, on_disk64, count64, size64, offset64 = struct.unpack("<IIQQQQ", record64[16:56])
    check_disks(disk, directory_disk, on_disk64, count64)
    for what, short, long, mask in (("member count", count, count64, MASK16),
                                    ("directory size", directory_size, size64, MASK32),
                                    ("directory offset", directory_offset, offset64, MASK32)):
        if short != mask and short != long:
            raise BadPackage(f"is a damaged ZIP archive: its end record gives the {what} {short}, its zip64 "
                             f"end record {long}")
    return count64, size64, offset64, end64


def check_disks(disk, directory_disk, on_disk, count):
    """An end record of a package on one disk: both disk numbers 0, and its two member counts the same."""
    if disk or directory_disk:
        raise BadPackage("is a ZIP archive of several disks, which a VSIX cannot be")
    if on_disk != count:
        raise BadPackage(f"is a damaged ZIP archive: its end record counts {on_disk} members on its disk and "
                         f"{count} in all")


def read_entries(file, count, offset, length):
    """The central directory's entries, read one at a time: exactly count of
    them in exactly length bytes."""
    if count > MEMBERS:
        raise BadPackage(f"has {count} members, more than a package may have ({MEMBERS})")
    members = []
    file.seek(offset)
    used = 0
    while used < length:
        if len(members) == count:
            raise BadPackage(f"is a damaged ZIP archive: its end record's member count is {count}, its "
                             f"directory holds more")
        fixed = file.read(46)
        if len(fixed) < 46 or fixed[:4] != CENTRAL:
            raise BadPackage(f"is a damaged ZIP archive: its directory entry {len(members) + 1} at byte "
                             f"{offset + used} is not one")
        (needed, flags, method, _, _, crc, compressed, size, name_length, extra_length, comment_length,
         disk, _, _, local) = struct.unpack("<2xHHHHHIIIHHHHHII", fixed[4:46])
        if name_length > NAME_LIMIT:
            raise BadPackage(f"is not a VSIX package: the part name of its directory entry {len(members) + 1} is "
                             f"{name_length} bytes long, more than a path of Windows can hold ({NAME_LIMIT})")
        raw_name = file.read(name_length)
        extra = file.read(extra_length)
        file.seek(comment_length, 1)
        used += 46 + name_length + extra_length + comment_length
        if len(raw_name) < name_length or len(extra) < extra_length or used > length:
            raise BadPackage(f"is a damaged ZIP archive: its directory entry {len(members) + 1} runs past the "
                             f"end of its directory")
        name = decode_name(raw_name, flags)
        size, compressed, local, disk = zip64_values(extra, [(size, MASK32), (compressed, MASK32),
                                                             (local, MASK32), (disk, MASK16)], name)
        member = Member(raw_name, name, flags, method, crc, compressed, size, local)
        check_entry(member, needed, disk)
        members.append(member)
    if len(members) != count:
        raise BadPackage(f"is a damaged ZIP archive: its end record's member count is {count}, its directory "
                         f"holds {len(members)}")
    return members


def decode_name(raw, flags):
    return raw.decode("utf-8" if flags & 0x0800 else "cp437", errors="replace")


def zip64_field(extra):
    """The data of the zip64 extra field among the extra fields, or None."""
    at = 0
    while at + 4 <= len(extra):
        tag, length = struct.unpack_from("<HH", extra, at)
        if tag == ZIP64_EXTRA:
            return extra[at + 4:at + 4 + length]
        at += 4 + length
    return None


def has_zip64(extra):
    return zip64_field(extra) is not None


def zip64_values(extra, fields, name):
    """The fields, with those that hold their mark (all bits set) taken in
    order from the zip64 extra field."""
    wide = zip64_field(extra) or b""
    values = []
    for value, mask in fields:
        if value == mask:
            width = 4 if mask == MASK16 else 8
            if len(wide) < width:
                raise BadPackage(f"is a damaged ZIP archive: its member {name!r} has no zip64 field for a size "
                                 f"or offset that needs one")
            value, wide = int.from_bytes(wide[:width], "little"), wide[width:]
        values.append(value)
    return values


def check_entry(member, needed, disk):
    if member.flags & (ENCRYPTED | STRONG_ENCRYPTION | DIRECTORY_ENCRYPTED):
        raise member.unreadable("is encrypted; a VSIX's members are not")
    if member.method not in (STORED, DEFLATED):
        kind = METHODS.get(member.method, "an unknown method")
        raise member.unreadable(f"is compressed with {kind} (method {member.method}); a VSIX's members are stored "
                             f"or deflated")
    if needed & 0xFF > VERSION_NEEDED:
        version = needed & 0xFF
        raise member.unreadable(f"needs ZIP version {version // 10}.{version % 10} to be read; stored and deflated "
                             f"members need at most 4.5")
    if disk:
        raise BadPackage("is a ZIP archive of several disks, which a VSIX cannot be")
    if member.method == STORED and member.compressed != member.size:
        raise member.damaged(f"is stored, but its directory gives {member.compressed} bytes stored and "
                             f"{member.size} bytes of content")


def check_names(members):
    """Part names as the Open Packaging Conventions take them."""
    seen = {}
    for member in members:
        name = member.name
        segments = name.rstrip("/").split("/") if name.endswith("/") else name.split("/")
        if "\\" in name:
            problem = "holds a backslash; part names use forward slashes"
        elif name.startswith("/") or (len(name) > 1 and name[1] == ":"):
            problem = "is absolute; part names are relative to the package"
        elif any(segment in ("", ".", "..") for segment in segments):
            problem = "has an empty, \".\" or \"..\" segment"
        elif "\0" in name or "\ufffd" in name:
            problem = "is not a readable name"
        else:
            problem = None
        if problem:
            raise BadPackage(f"is not a VSIX package: the part name {name!r} {problem}")
        folded = name.casefold()
        if folded in seen:
            raise BadPackage(f"is not a VSIX package: the part names {seen[folded]!r} and {name!r} are the same "
                             f"without regard to case")
        seen[folded] = name


def read_local_header(file, member, directory_offset):
    """Checks the member's local header against its directory entry and sets
    where its data begins and ends (with its data descriptor)."""
    header = read_at(file, member.offset, 30)
    if len(header) < 30 or header[:4] != LOCAL:
        raise member.damaged(f"has no local header at byte {member.offset}, where its directory entry points")
    _, flags, method, _, _, crc, compressed, size, name_length, extra_length = struct.unpack(
        "<HHHHHIIIHH", header[4:30])
    raw_name = file.read(name_length)
    extra = file.read(extra_length)
    if len(extra) < extra_length:
        raise member.damaged("has a local header cut short")
    if raw_name != member.raw_name:
        raise member.damaged(f"is named {decode_name(raw_name, flags)!r} in its local header")
    if method != member.method:
        raise member.damaged(f"has the method {method} in its local header, {member.method} in the directory")
    if (flags ^ member.flags) & DESCRIPTOR:
        raise member.damaged("has a data descriptor by one of its headers and not by the other")
    member.data = member.offset + 30 + name_length + extra_length
    end = member.data + member.compressed
    if flags & DESCRIPTOR:
        described = read_descriptor(file, member, end, has_zip64(extra))
        end += described[0]
        crc, compressed, size = described[1:]
    elif size == MASK32 or compressed == MASK32:
        size, compressed = zip64_values(extra, [(size, MASK32), (compressed, MASK32)], member.name)
    if (crc, compressed, size) != (member.crc, member.compressed, member.size):
        raise member.damaged(f"has CRC {crc:#010x}, {compressed} bytes stored and {size} bytes of content in its "
                             f"local header, CRC {member.crc:#010x}, {member.compressed} and {member.size} in the "
                             f"directory")
    if end > directory_offset:
        raise member.damaged(f"runs to byte {end}, past the start of the directory (byte {directory_offset})")
    member.end = end


def read_descriptor(file, member, at, wide):
    """The data descriptor after the member's data: its length, CRC and sizes
    (8-byte sizes when the local header has a zip64 field)."""
    body = read_at(file, at, 24 if wide else 16)
    signed = body[:4] == DATA_DESCRIPTOR
    if signed:
        body = body[4:]
    layout = "<IQQ" if wide else "<III"
    length = struct.calcsize(layout)
    if len(body) < length:
        raise member.damaged("has a data descriptor cut short")
    return (length + 4 * signed,) + struct.unpack(layout, body[:length])


def member_pieces(file, member):
    """The member's content in pieces of at most CHUNK bytes, inflated no
    further than its declared size; BadPackage when it is damaged."""
    file.seek(member.data)
    remaining = member.compressed
    inflater = zlib.decompressobj(-15) if member.method == DEFLATED else None
    produced = 0
    crc = 0
    pending = b""
    while True:
        if not pending and remaining:
            pending = file.read(min(CHUNK, remaining))
            if not pending:
                raise member.damaged("is cut short: the file ends inside its data")
            remaining -= len(pending)
        if inflater is None:
            if not pending:
                break
            piece, pending = pending, b""
        else:
            if inflater.eof:
                break
            try:
                piece = inflater.decompress(pending, CHUNK)
            except zlib.error as error:
                raise member.damaged(f"cannot be inflated: its deflated data is damaged ({error})")
            pending = inflater.unconsumed_tail
            if not piece and not pending and not remaining:
                break
        produced += len(piece)
        if produced > member.size:
            raise member.damaged(f"inflates past its declared size of {member.size} bytes")
        crc = zlib.crc32(piece, crc)
        yield piece
    if inflater is not None:
        if not inflater.eof:
            raise member.damaged("is cut short: its deflated data ends before its last block")
        if remaining or inflater.unused_data:
            raise member.damaged(f"has its deflated data end before its {member.compressed} stored bytes do")
    if produced != member.size:
        raise member.damaged(f"inflates to {produced} bytes, not the {member.size} its headers declare")
    if crc != member.crc:
        raise member.damaged("fails its CRC check")
