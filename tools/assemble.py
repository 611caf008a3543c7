#!/usr/bin/python3
"""Writes a bundle from the engine and the payloads, with no compiler,
resource compiler or linker:

    assemble.py --settings FILE [--check]

FILE (written by CMake's corvala_add_bundle) holds one CORVALA_NAME=VALUE a
line, backslashes and line breaks written as \\\\ and \\n: ENGINE, OUTPUT,
the payloads (LEGACY_SETUP, EXTENSION_PACKAGE, LICENCE_TEXT) and the
settings of tools/bundle_settings.py, each checked there and refused naming
its CMake setting. --check checks the settings only (the signing settings
too) and that the files named exist, and prints the texts as checked
(NAME=VALUE, the defaults of the empty ones filled in). make bundle
(tools/bundle.py) calls assemble() itself.

The bundle is the engine's headers and sections with a new resource section:
the engine's own resources together with the payloads 130 to 132 (type
"BINARY", language 1033), the licence's code page (RCDATA 134), the
settings (RCDATA 136) and the version resource. The sections after the
resources (GNU ld's .reloc) follow it unchanged; their addresses move. The
payloads are copied in pieces from the files that were checked, exactly as
many bytes as were checked and hashed as they go: a file that changed
meanwhile is refused. The PE checksum is computed as the file is written.
The bundle is written beside OUTPUT and renamed over it. The same inputs
give the same bytes.
"""
import concurrent.futures
import hashlib
import io
import os
import struct
import sys
import tempfile

import bundle_settings
import pe_image
import pe_resources
import vsix_manifest
import zip_package

PROGRAM = "assemble.py"
PIECE = 1 << 20
# An engine is about 70 KiB; more than this is not an engine of this project.
ENGINE_LIMIT = 16 << 20
LANGUAGE = 1033
PAYLOAD_TYPE = "BINARY"
LICENCE_CODE_PAGE_ID = 134
# Payload ids, their settings and what they are: the one payload table.
PAYLOADS = [
    (130, "LEGACY_SETUP", "legacy setup", "CVLSetup.exe"),
    (131, "EXTENSION_PACKAGE", "extension package", "CvLSetup.vsix"),
    (132, "LICENCE_TEXT", "licence", "licence.txt"),
]
OWN_IDS = {(PAYLOAD_TYPE, id_) for id_, _, _, _ in PAYLOADS} | {
    (pe_resources.RT_RCDATA, LICENCE_CODE_PAGE_ID), (pe_resources.RT_RCDATA, bundle_settings.SETTINGS_ID),
    (pe_resources.RT_VERSION, 1)}
CHECKSUM_OFFSET = 64  # in the optional header
RESOURCE_DIRECTORY, SECURITY_DIRECTORY, RELOCATION_DIRECTORY = 2, 4, 5
# A section header, and the fields of it that the assembler reads and changes.
SECTION_HEADER = "<8sIIIIIIHHI"
SIZE, ADDRESS, RAW_SIZE, RAW_POINTER = 1, 2, 3, 4


class Refused(Exception):
    """The engine or a payload cannot make a bundle; one line says why."""


class Engine:
    """What the assembler needs of an engine: its bytes, its layout and its own resources."""


def read_engine(path):
    """The engine at path, laid out for assembling, or Refused with the reason."""
    try:
        with open(path, "rb") as file:
            data = file.read(ENGINE_LIMIT + 1)
    except OSError as error:
        raise Refused(f'"{path}" cannot be read ({error.strerror})')
    if len(data) > ENGINE_LIMIT:
        raise Refused(f'"{path}" is larger than an engine can be ({ENGINE_LIMIT} bytes)')
    engine = Engine()
    engine.path, engine.data = path, data

    def refuse(reason):
        raise Refused(f'"{path}" is not an engine that can be assembled: {reason}')

    # The headers through the tools' one reader of them, as the legacy setup's check reads a program's.
    try:
        pe = pe_image.read_headers(io.BytesIO(data), len(data))
    except pe_image.BadImage as error:
        refuse(f"it {error}")
    if pe_image.bits(pe) != "32-bit":
        refuse("it is not a 32-bit x86 program")
    problem = pe_image.structure_problem(pe, len(data))
    if problem:
        refuse(f"it {problem}")
    if pe.FILE_HEADER.PointerToSymbolTable or pe.FILE_HEADER.NumberOfSymbols:
        refuse("it is an unstripped build (it has a symbol table); build the engine in Release")
    optional = pe.OPTIONAL_HEADER
    if optional.NumberOfRvaAndSizes <= RELOCATION_DIRECTORY:
        refuse("its headers have too few data directories")
    if optional.DATA_DIRECTORY[SECURITY_DIRECTORY].Size:
        refuse("it is signed; assemble the unsigned engine and sign the bundle afterwards")
    # Where the fields that the assembler rewrites are: PE32's data
    # directories follow its 96 bytes of fixed fields.
    engine.optional = optional.get_file_offset()
    engine.directories = engine.optional + 96
    engine.section_alignment, engine.file_alignment = optional.SectionAlignment, optional.FileAlignment
    engine.table = pe.sections[0].get_file_offset()
    engine.sections = [list(struct.unpack_from(SECTION_HEADER, data, section.get_file_offset()))
                       for section in pe.sections]
    names = [section[0].rstrip(b"\0") for section in engine.sections]
    if b".rsrc" not in names:
        refuse("it has no resource section")
    engine.rsrc = names.index(b".rsrc")
    after = names[engine.rsrc + 1:]
    if after not in ([], [b".reloc"]):
        refuse(f"sections other than .reloc follow its resources ({', '.join(name.decode() for name in after)})")
    end = pe_image.image_end(pe)
    if len(data) != end:
        refuse(f"it holds {len(data) - end} bytes after its last section")
    if debug_sections(names):
        refuse("it is an unstripped build (it has debug sections); build the engine in Release")
    resource = engine.sections[engine.rsrc]
    if optional.DATA_DIRECTORY[RESOURCE_DIRECTORY].VirtualAddress != resource[ADDRESS]:
        refuse("its resource directory is not at the start of its resource section")
    if engine.rsrc + 1 < len(engine.sections):
        relocation = engine.sections[engine.rsrc + 1]
        if optional.DATA_DIRECTORY[RELOCATION_DIRECTORY].VirtualAddress != relocation[ADDRESS]:
            refuse("its relocations are not at the start of its .reloc section")
        if relocations_reach(data, relocation, resource[ADDRESS]):
            refuse("a relocation points into its resources or relocations, which move")
    try:
        engine.resources = pe_resources.read_tree(io.BytesIO(data), resource[RAW_POINTER], resource[ADDRESS], resource[RAW_SIZE])
    except pe_resources.BadTree as error:
        refuse(str(error))
    carried = sorted({(r.type, r.name) for r in engine.resources} & OWN_IDS, key=str)
    if carried:
        refuse(f"it already carries {', '.join(f'{t}/{n}' for t, n in carried)}: it is a bundle, not the engine")
    for resource_ in engine.resources:
        resource_.data = data[resource_.offset:resource_.offset + resource_.size]
    return engine


def debug_sections(names):
    return [name for name in names if name.startswith((b".debug", b"/"))]


def relocations_reach(data, section, limit):
    """Whether a relocation of the blocks at section (a type other than 0,
    padding) points at or past limit (an image address)."""
    at, end = section[RAW_POINTER], section[RAW_POINTER] + section[SIZE]
    while at + 8 <= end:
        page, size = struct.unpack_from("<II", data, at)
        if size < 8 or at + size > end:
            return True
        for entry in struct.unpack_from(f"<{(size - 8) // 2}H", data, at + 8):
            if entry >> 12 and page + (entry & 0xFFF) >= limit:
                return True
        at += size
    return False


class Payload:
    """A payload file as checked: open, with the size and SHA-256 of its bytes then."""

    def __init__(self, id_, setting, file, size, sha256):
        self.id, self.setting, self.file, self.size, self.sha256 = id_, setting, file, size, sha256


def open_payload(id_, setting, path, words, hash_it=True):
    """The payload file at path, opened and hashed once: the bytes it holds now are the ones the bundle gets."""
    try:
        file = open(path, "rb")
    except FileNotFoundError:
        raise Refused(f'{words}: "{path}" does not exist')
    except OSError as error:
        raise Refused(f'{words}: "{path}" cannot be read ({error.strerror})')
    digest = hashlib.sha256()
    size = 0
    while hash_it and (piece := file.read(PIECE)):
        digest.update(piece)
        size += len(piece)
    return Payload(id_, setting, file, size, digest.hexdigest())


def version_resource(settings):
    """The version resource's bytes: VS_VERSIONINFO with its fixed part, the
    StringFileInfo of English (United States) Unicode texts and the
    VarFileInfo translation. Each block is its 16-bit length, its value's
    length, its type (1 text, 0 binary), its NUL-terminated UTF-16 key, its
    value and its children, each at a multiple of 4; a block's length does
    not count the padding after its last child."""
    def block(key, value=b"", text=False, children=()):
        head = struct.pack("<HHH", 0, len(value) // 2 if text else len(value), 1 if text else 0)
        body = pad(head + (key + "\0").encode("utf-16-le"))
        if value:
            body += value
        for child in children:
            body = pad(body) + child
        return struct.pack("<H", len(body)) + body[2:]

    major, minor, build, revision = settings["VERSION"]
    version = (major << 16 | minor, build << 16 | revision)
    fixed = struct.pack("<13I", 0xFEEF04BD, 0x00010000, *version, *version, 0x3F, 0, 0x00040004, 1, 0, 0, 0)
    strings = [block(name, (value + "\0").encode("utf-16-le"), text=True)
               for name, value in bundle_settings.version_strings(settings)]
    table = block("040904B0", text=True, children=strings)
    return block("VS_VERSION_INFO", fixed, children=[
        block("StringFileInfo", text=True, children=[table]),
        block("VarFileInfo", text=True, children=[block("Translation", struct.pack("<HH", 0x409, 1200))])])


def pad(data):
    return data + b"\0" * (-len(data) % 4)


class Checksum:
    """The PE checksum of bytes written at known offsets: the sum of the
    file's 16-bit words with the carries folded in, plus its length. Since
    65536 is 1 modulo 65535, a piece's words sum, modulo 65535, to the piece
    read as one little-endian number, and a piece at an odd offset counts 256
    times; the pieces' numbers are added up and reduced once, at the end."""

    def __init__(self):
        self.total = 0

    def add(self, offset, piece):
        value = int.from_bytes(piece, "little")
        self.total += value << 8 if offset % 2 else value

    def value(self, length):
        # Folding never reaches 0 from words that are not all 0 (the headers
        # are not): a multiple of 65535 folds to 0xFFFF.
        return ((self.total % 0xFFFF or 0xFFFF) + length) & 0xFFFFFFFF


class Writer:
    """The bundle's file as it is written, with its checksum."""

    def __init__(self, file):
        self.file, self.at, self.checksum = file, 0, Checksum()

    def write(self, piece):
        self.checksum.add(self.at, piece)
        self.file.write(piece)
        self.at += len(piece)

    def pad_to(self, offset):
        self.write(b"\0" * (offset - self.at))


def copy_payload(writer, payload):
    """Copies exactly the checked bytes of the payload, hashing them; Refused
    when they changed. Each piece is hashed on a second thread (hashlib lets
    go of the interpreter) while this one sums and writes it."""
    digest, left = hashlib.sha256(), payload.size
    payload.file.seek(0)
    with concurrent.futures.ThreadPoolExecutor(1) as hasher:
        while left:
            piece = payload.file.read(min(PIECE, left))
            if not piece:
                break
            hashed = hasher.submit(digest.update, piece)
            writer.write(piece)
            hashed.result()
            left -= len(piece)
    if left or payload.file.read(1) or digest.hexdigest() != payload.sha256:
        raise Refused(f"{payload.setting}: the file changed while the bundle was written (it is not the file that "
                      f"was checked); run again")


def assemble(engine, payloads, settings, output):
    """Writes the bundle at output (beside it first, then renamed over it);
    returns its size. payloads are Payload objects, settings the checked
    settings of tools/bundle_settings.py."""
    data = engine.data
    resource = engine.sections[engine.rsrc]
    address = resource[ADDRESS]
    resources = [pe_resources.Resource(r.type, r.name, r.language, r.size, data=r.data) for r in engine.resources]
    for payload in payloads:
        resources.append(pe_resources.Resource(PAYLOAD_TYPE, payload.id, LANGUAGE, payload.size, data=payload))
    code_page = settings["LICENCE_CODE_PAGE"]
    for id_, body in ((LICENCE_CODE_PAGE_ID, struct.pack("<H", 0 if code_page == "ANSI" else int(code_page))),
                      (bundle_settings.SETTINGS_ID, bundle_settings.encode(settings))):
        resources.append(pe_resources.Resource(pe_resources.RT_RCDATA, id_, LANGUAGE, len(body), data=body))
    version = version_resource(settings)
    resources.append(pe_resources.Resource(pe_resources.RT_VERSION, 1, LANGUAGE, len(version), data=version))
    head, placed, size = pe_resources.lay_out(resources, address)
    if address + size >= 1 << 32:
        raise Refused("the payloads are too large for a Windows program's 4 GiB of addresses")

    # The new section table: the resources grow, what follows moves behind them.
    sections = [list(section) for section in engine.sections]
    raw = pe_resources.aligned(size, engine.file_alignment)
    grown = raw - resource[RAW_SIZE]
    sections[engine.rsrc][SIZE], sections[engine.rsrc][RAW_SIZE] = size, raw
    moved = 0
    for section in sections[engine.rsrc + 1:]:
        new_address = pe_resources.aligned(address + size, engine.section_alignment)
        moved = new_address - section[ADDRESS]
        section[ADDRESS] = new_address
        section[RAW_POINTER] += grown
    header = bytearray(data[:sections[0][RAW_POINTER]])
    optional = engine.optional
    last = sections[-1]
    struct.pack_into("<I", header, optional + 56, pe_resources.aligned(last[ADDRESS] + last[SIZE], engine.section_alignment))
    initialized = int.from_bytes(header[optional + 8:optional + 12], "little")
    struct.pack_into("<I", header, optional + 8, initialized + grown)
    struct.pack_into("<I", header, optional + CHECKSUM_OFFSET, 0)
    struct.pack_into("<II", header, engine.directories + 8 * RESOURCE_DIRECTORY, address, size)
    if len(sections) > engine.rsrc + 1:
        relocation = struct.unpack_from("<II", data, engine.directories + 8 * RELOCATION_DIRECTORY)
        struct.pack_into("<II", header, engine.directories + 8 * RELOCATION_DIRECTORY, relocation[0] + moved,
                         relocation[SIZE])
    for index, section in enumerate(sections):
        struct.pack_into(SECTION_HEADER, header, engine.table + 40 * index, *section)

    folder = os.path.dirname(os.path.abspath(output))
    descriptor, partial = tempfile.mkstemp(dir=folder, prefix=".bundle-", suffix=".partial")
    try:
        with os.fdopen(descriptor, "wb") as file:
            writer = Writer(file)
            writer.write(bytes(header))
            writer.write(data[len(header):resource[RAW_POINTER]])
            writer.write(head)
            for item, offset in placed:
                writer.pad_to(resource[RAW_POINTER] + offset)
                if isinstance(item.data, Payload):
                    copy_payload(writer, item.data)
                else:
                    writer.write(item.data)
            writer.pad_to(resource[RAW_POINTER] + raw)
            for original in engine.sections[engine.rsrc + 1:]:
                writer.write(data[original[RAW_POINTER]:original[RAW_POINTER] + original[RAW_SIZE]])
            total = writer.at
            file.seek(optional + CHECKSUM_OFFSET)
            file.write(struct.pack("<I", writer.checksum.value(total)))
            file.flush()
            os.fsync(file.fileno())
        os.chmod(partial, 0o755 & ~umask())
        os.replace(partial, output)
    except BaseException:
        os.unlink(partial)
        raise
    return total


def umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def package_identifier(payload, words):
    """The identifier the package's manifest declares, read through the package's one ZIP reader."""
    try:
        return vsix_manifest.read_package(payload.file)["identifier"]
    except vsix_manifest.BadManifest as error:
        raise Refused(f'{words}: "{payload.file.name}" {error}')


def read_settings_file(path):
    """The values of a settings file written by CMake (NAME without CORVALA_ to text)."""
    values = {}
    with open(path, encoding="utf-8", errors="surrogateescape") as file:
        for line in file.read().split("\n"):
            if not line:
                continue
            name, _, value = line.partition("=")
            if not name.startswith("CORVALA_"):
                raise Refused(f'{path}: "{line}" is not a CORVALA_NAME=VALUE line')
            values[name[len("CORVALA_"):]] = value.replace("\\n", "\n").replace("\\\\", "\\")
    return values


def main(argv):
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors="surrogateescape")
    if len(argv) not in (3, 4) or argv[1] != "--settings" or argv[3:] not in ([], ["--check"]):
        print(f"usage: {PROGRAM} --settings FILE [--check]", file=sys.stderr)
        return 2
    try:
        values = read_settings_file(argv[2])
        output = values.pop("OUTPUT", "")
        settings = bundle_settings.check(values, cmake=True, output_name=os.path.basename(output))
        if len(argv) == 4:
            bundle_settings.check_signing(values, cmake=True)
            for _, setting, _, _ in PAYLOADS + [(0, "SIGN_PKCS12", "certificate", None)]:
                if values.get(setting):
                    open_payload(0, setting, values[setting], f"CORVALA_{setting}", hash_it=False).file.close()
            # The texts as checked, defaults filled in, one a line (none holds a line break).
            for name in bundle_settings.TEXTS:
                print(f"{name}={settings[name] or ''}")
            return 0
        engine = read_engine(values["ENGINE"])
        payloads = []
        for id_, setting, _, _ in PAYLOADS:
            if values.get(setting):
                payloads.append(open_payload(id_, setting, values[setting], f"CORVALA_{setting}"))
        if settings["PACKAGE_ID"] is None:
            package = next(payload for payload in payloads if payload.setting == "EXTENSION_PACKAGE")
            settings["PACKAGE_ID"] = package_identifier(package, "CORVALA_EXTENSION_PACKAGE")
        assemble(engine, payloads, settings, output)
    except (Refused, bundle_settings.Refused, zip_package.BadPackage) as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"{PROGRAM}: {error.filename or ''}: {error.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
