"""Reads what a bundle carries, as data, never running it: the inspector's
reading (read_bundle, one plain dict that tools/bundle_contents.py prints as
text or JSON) and make bundle's test of whether a file is an older bundle
(bundle_problem). Memory stays bounded whatever the bundle's size: the
headers are read through tools/pe_image.py (at most 1 MiB), the resource
tree through tools/pe_resources.py, each payload is checked where it lies
through a Slice of the open file (tools/payload_checks.py), the file and its
payloads are hashed in one pass of 1 MiB pieces, and no other resource is
read when larger than SMALL_LIMIT. Nothing is mapped, no file read whole.
"""
import concurrent.futures
import hashlib
import os
import shutil
import stat
import struct
import subprocess
from xml.etree.ElementTree import ParseError

import defusedxml
import defusedxml.ElementTree as SafeElementTree

import bundle_settings
import certificates
import payload_checks
import pe_image
import pe_resources
import vsix_manifest
from assemble import LANGUAGE, LICENCE_CODE_PAGE_ID, PAYLOAD_TYPE, PAYLOADS

PIECE = 1 << 20
# A PE image's offsets and sizes are 32-bit: no bundle, and no payload of
# one, is larger. Files are read only when they are regular files this size
# or smaller: a device or a FIFO would be read without end.
IMAGE_LIMIT = 1 << 32
# The most read of a resource that is not a payload (the version resource,
# the manifest, the icon group, the settings) or of a signature: each is a
# few KiB in any bundle.
SMALL_LIMIT = 1 << 20
RESOURCE_DIRECTORY = 2
ICON_GROUP = 2
MANIFEST = 1
# The version resource nests four blocks deep (the root, StringFileInfo, a
# table, a text); deeper is damage, and it bounds the reading.
VERSION_DEPTH = 8
SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}": "Windows Vista",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}


def payload_key(role):
    """The payload's key in the report: "legacy_setup", "extension_package", "licence"."""
    return role.replace(" ", "_")


class BadBundle(Exception):
    """The file cannot be read as a bundle; the message says why."""


class NotRegular(Exception):
    """A file to read is not a regular file, or larger than a bundle can be."""


def open_regular(path, what):
    """path opened for reading when it is a regular file of at most
    IMAGE_LIMIT bytes; else OSError, or NotRegular with the reason. It is
    opened without waiting, and looked at again once open, so that a FIFO
    put in its place after the first look is not read either."""
    mode = os.stat(path).st_mode
    if stat.S_ISREG(mode):
        file = os.fdopen(os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC), "rb")
        status = os.fstat(file.fileno())
        mode = status.st_mode
        if stat.S_ISREG(mode) and status.st_size <= IMAGE_LIMIT:
            return file
        file.close()
        if stat.S_ISREG(mode):
            raise NotRegular(f"is {status.st_size} bytes, more than {what} can be (4 GiB, {IMAGE_LIMIT} "
                             f"bytes)")
    kind = ("a folder" if stat.S_ISDIR(mode) else "a FIFO" if stat.S_ISFIFO(mode) else
            "a socket" if stat.S_ISSOCK(mode) else "a device" if stat.S_ISCHR(mode) or stat.S_ISBLK(mode)
            else "not a file")
    raise NotRegular(f"cannot be read: {kind}, not a regular file")


class Slice:
    """The bytes [offset, offset + size) of an open file as a file of their own (read, seek, tell), so that
    the payload checks read a payload where it lies in the bundle, in their own pieces, with no copy. It has
    no fileno: the checks then take its size from seek(0, 2), not the bundle's."""

    def __init__(self, file, offset, size):
        self.file, self.offset, self.size, self.position = file, offset, size, 0

    def seek(self, position, whence=os.SEEK_SET):
        base = {os.SEEK_SET: 0, os.SEEK_CUR: self.position, os.SEEK_END: self.size}[whence]
        if base + position < 0:
            raise ValueError(f"negative seek position {base + position}")
        self.position = base + position
        return self.position

    def tell(self):
        return self.position

    def read(self, length=-1):
        left = max(0, self.size - self.position)
        length = left if length is None or length < 0 else min(length, left)
        self.file.seek(self.offset + self.position)
        data = self.file.read(length)
        self.position += len(data)
        return data


def read_layout(file, size):
    """The bundle's PE headers (pefile's reading of at most 1 MiB) and its
    resources (pe_resources.Resource each), or BadBundle."""
    try:
        pe = pe_image.read_headers(file, size)
    except pe_image.BadImage as error:
        raise BadBundle(str(error))
    problem = pe_image.structure_problem(pe, size)
    if problem:
        raise BadBundle(problem)
    directories = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    if len(directories) <= RESOURCE_DIRECTORY or not directories[RESOURCE_DIRECTORY].Size:
        return pe, []
    address = directories[RESOURCE_DIRECTORY].VirtualAddress
    section = next((section for section in pe.sections if section.SizeOfRawData and
                    section.VirtualAddress <= address < section.VirtualAddress + section.SizeOfRawData), None)
    if section is None:
        raise BadBundle(f"has a resource directory at address {address:#x}, in no section's bytes")
    # The tree is read from the directory on: its data must lie after it in the section.
    skipped = address - section.VirtualAddress
    try:
        resources = pe_resources.read_tree(file, section.PointerToRawData + skipped, address,
                                           section.SizeOfRawData - skipped)
    except pe_resources.BadTree as error:
        raise BadBundle(f"is damaged: {error}")
    return pe, resources


def find(resources, type_, name, language=None):
    """The resource of that type and name (and language, when given; else the first), or None."""
    return next((resource for resource in resources if resource.type == type_ and resource.name == name
                 and language in (None, resource.language)), None)


def small_resource(file, resources, type_, name):
    """The bytes of a resource that is not a payload, or None when there is
    none; BadBundle when it is larger than SMALL_LIMIT."""
    resource = find(resources, type_, name)
    if resource is None:
        return None
    if resource.size > SMALL_LIMIT:
        raise BadBundle(f"has a resource {pe_resources.key_text(type_)}/{name} of {resource.size} bytes, more "
                        f"than any bundle's ({SMALL_LIMIT} bytes)")
    file.seek(resource.offset)
    return file.read(resource.size)


def bundle_problem(path):
    """Why the file at path is not a bundle of this kind, or None: a bundle is
    a Windows executable whose payload resources 130 to 132 are all there.
    Only a regular file is opened (a FIFO would never answer), and only its
    headers and resource tree are read."""
    try:
        with open_regular(path, "a Windows executable") as file:
            size = os.fstat(file.fileno()).st_size
            if size == 0:
                return "is empty, not a bundle"
            _, resources = read_layout(file, size)
    except NotRegular as error:
        return str(error)
    except OSError as error:
        return f"cannot be read ({error.strerror})"
    except BadBundle as error:
        return f"is not a bundle: it {error}"
    missing = [f"{id_} ({role})" for id_, _, role, _ in PAYLOADS
               if find(resources, PAYLOAD_TYPE, id_, LANGUAGE) is None]
    if missing:
        return f"is a Windows program but not a bundle (it has no payload {', '.join(missing)})"
    return None


def read_bundle(path, verify=True):
    """What the bundle at path carries, as one plain dict (the module's
    docstring); BadBundle when it cannot be read as a bundle. verify runs
    osslsigncode on a signed bundle."""
    try:
        with open_regular(path, "a Windows executable") as file:
            return read_open_bundle(path, file, verify)
    except FileNotFoundError:
        raise BadBundle("no such file")
    except NotRegular as error:
        raise BadBundle(str(error))
    except OSError as error:
        raise BadBundle(f"cannot be read: {error.strerror}")


def read_open_bundle(path, file, verify):
    size = os.fstat(file.fileno()).st_size
    pe, resources = read_layout(file, size)
    payloads = {payload_key(role): find(resources, PAYLOAD_TYPE, id_, LANGUAGE) for id_, _, role, _ in PAYLOADS}
    for id_, setting, role, _ in PAYLOADS:
        if payloads[payload_key(role)] is None and setting != "LICENCE_TEXT":
            raise BadBundle(f"not a Corvala bundle: no payload {id_} ({role}) of type {PAYLOAD_TYPE}, "
                            f"language {LANGUAGE}")
    present = {key: resource for key, resource in payloads.items() if resource is not None}
    digest, digests = hash_pieces(file, size, [(resource.offset, resource.size) for resource in present.values()])

    def small(type_, name):
        return small_resource(file, resources, type_, name)

    code_page = read_licence_code_page(small(pe_resources.RT_RCDATA, LICENCE_CODE_PAGE_ID))
    described = {key: None for key in payloads}
    for (key, resource), sha256 in zip(present.items(), digests):
        described[key] = {"id": resource.name, "role": key.replace("_", " "), "offset": resource.offset,
                          **describe_payload(key, Slice(file, resource.offset, resource.size), sha256, code_page)}
    version_body = small(pe_resources.RT_VERSION, 1)
    end = pe_image.image_end(pe)
    report = {
        "file": path,
        "size": size,
        "sha256": digest,
        "engine_bytes": end - sum(resource.size for resource in present.values()),
        "appended_bytes": size - end,
        "version": read_version(version_body) if version_body is not None else None,
        "payloads": described,
        "licence_code_page": code_page,
        "manifest": read_manifest(small(pe_resources.RT_MANIFEST, MANIFEST)),
        "icon_group": read_icon_group(small(pe_resources.RT_GROUP_ICON, ICON_GROUP)),
        "signature": read_signature(pe, file, path, verify),
    }
    report.update(read_settings(small(pe_resources.RT_RCDATA, bundle_settings.SETTINGS_ID)))
    report["problems"] = problems_of(report)
    return report


def hash_pieces(file, size, ranges):
    """The SHA-256 of the file's size bytes and of each (offset, size) range
    in it, in one pass of PIECE-byte pieces: a large payload is read once.
    The whole file is hashed on a second thread (hashlib lets go of the
    interpreter) while this one hashes the ranges."""
    whole, parts = hashlib.sha256(), [hashlib.sha256() for _ in ranges]
    file.seek(0)
    at = 0
    with concurrent.futures.ThreadPoolExecutor(1) as hasher:
        while at < size:
            piece = memoryview(file.read(min(PIECE, size - at)))
            if not piece:
                raise BadBundle(f"changed while it was read: it ends at byte {at}, not {size}")
            hashed = hasher.submit(whole.update, piece)
            for digest, (start, length) in zip(parts, ranges):
                low, high = max(start, at), min(start + length, at + len(piece))
                if low < high:
                    digest.update(piece[low - at:high - at])
            hashed.result()
            at += len(piece)
    return whole.hexdigest(), [digest.hexdigest() for digest in parts]


def describe_payload(key, file, sha256, code_page):
    """A payload's size, SHA-256 and the reason its check fails (or None), with
    what its kind adds: the legacy setup's bits, the package's manifest, the
    licence's line ends and first line."""
    described = {"size": file.size, "sha256": sha256, "problem": None}
    if key == "legacy_setup":
        described["problem"], described["bits"] = payload_checks.legacy_setup_reading(file)
    elif key == "extension_package":
        described["problem"], described["manifest"] = payload_checks.extension_package_problem(file), None
        try:
            described["manifest"] = vsix_manifest.read_package(file)
        except vsix_manifest.BadManifest as error:
            described["problem"] = described["problem"] or str(error)
    else:
        described["problem"] = payload_checks.empty_problem(file) or payload_checks.licence_size_problem(file)
        # At most a licence's limit is read: a longer one fails, and its first MiB is described.
        file.seek(0)
        body = file.read(payload_checks.LICENCE_LIMIT)
        # The licence dialog's edit box breaks lines at CRLF only.
        described["crlf_line_ends"] = body.count(b"\n") == body.count(b"\r\n") == body.count(b"\r")
        # Its first line as its code page decodes it; ANSI's, or an unknown one's, as Windows-1252 does.
        first = body.replace(b"\r", b"\n").split(b"\n", 1)[0]
        described["first_line"] = first.decode(payload_checks.LICENCE_CODE_PAGES.get(code_page, "cp1252"), "replace")
        if not described["problem"] and code_page in payload_checks.LICENCE_CODE_PAGES:
            described["problem"] = payload_checks.code_page_problem(body, code_page)
    return described


def read_licence_code_page(body):
    """The licence's code page the bundle records ("1252", or ANSI), or None when
    it records none (its dialog then decodes in the ANSI code page)."""
    if body is None:
        return None
    if len(body) != 2:
        raise BadBundle(f"has a licence code page resource ({LICENCE_CODE_PAGE_ID}) of {len(body)} bytes, not 2")
    number = int.from_bytes(body, "little")
    return payload_checks.ANSI if number == 0 else str(number)


def read_settings(body):
    """The settings as the engine reads them at start, as it uses them: the wait limit is None without exit
    codes (a silent run then waits however long another run takes). Each is None, with the reason, when the
    engine would refuse them and install nothing."""
    settings = dict.fromkeys(("settings_problem", "exit_codes", "log", "wait_limit", "build_number",
                              "uninstall_identifier", "support_url"))
    try:
        entries = bundle_settings.decode(body) if body is not None else None
    except ValueError as error:
        return settings | {"settings_problem": f"cannot be read as the engine reads them ({error})"}
    if entries is None:
        return settings | {"settings_problem": "are missing"}
    on = entries["ExitCodes"] == "ON"
    return settings | {"exit_codes": entries["ExitCodes"], "log": entries["Log"],
                       "wait_limit": int(entries["WaitLimit"]) if on else None, "build_number": int(entries["Build"]),
                       "uninstall_identifier": entries["PackageId"], "support_url": entries["SupportUrl"]}


def read_version(body):
    """The version resource's numbers and texts, and why its blocks do not
    nest whole (None when they do); BadBundle without its fixed part."""
    root = "VS_VERSION_INFO\0".encode("utf-16-le")
    fixed_at = aligned(6 + len(root))
    if body[6:6 + len(root)] != root or len(body) < fixed_at + 52 or body[fixed_at:fixed_at + 4] != \
            b"\xbd\x04\xef\xfe":
        raise BadBundle(f"has a version resource that cannot be read ({len(body)} bytes)")
    fixed = struct.unpack_from("<4H4H", body, fixed_at + 8)
    strings = {}
    length = int.from_bytes(body[:2], "little")
    try:
        if len(body) - length not in range(4):
            raise ValueError(f"it is {len(body)} bytes, its first length says {length}")
        _, _, children = version_block(body, 0, length, 0)
    except ValueError as error:
        problem, children = str(error), []
    else:
        problem = None
    for name, _, tables in children:
        for _, _, texts in tables if name == "StringFileInfo" else []:
            for text, value, _ in texts:
                strings[text] = value.decode("utf-16-le", "replace").rstrip("\0")
    # Each version is two 32-bit numbers, the high 16 bits first: 1.0 then 1925.0.
    return {"file_version": "{1}.{0}.{3}.{2}".format(*fixed[:4]),
            "product_version": "{1}.{0}.{3}.{2}".format(*fixed[4:]), "strings": strings, "problem": problem}


def version_block(body, start, end, depth):
    """The block at start, which must end by end: its name, its value's bytes and its blocks (each the same);
    ValueError saying where it does not nest whole. A block is a length, a value length, a type (1 text, 0
    binary), a NUL-terminated UTF-16 name, its value and its blocks, each at a multiple of 4 bytes. Every
    length is 16-bit: a text too long for them leaves lengths that end before the texts they hold."""
    if depth > VERSION_DEPTH:
        raise ValueError(f"the block at byte {start} nests more than {VERSION_DEPTH} blocks deep")
    if end - start < 6:
        raise ValueError(f"a block at byte {start} is cut short")
    length, value_length, kind = struct.unpack_from("<HHH", body, start)
    if length < 6 or start + length > end:
        raise ValueError(f"the block at byte {start} says {length} bytes; its room ends at byte {end}")
    block_end = start + length
    name_end = next((at for at in range(start + 6, block_end - 1, 2) if body[at:at + 2] == b"\0\0"), None)
    if name_end is None:
        raise ValueError(f"the name of the block at byte {start} runs past its end")
    # A text value's length counts UTF-16 characters, a binary one bytes.
    value_at = aligned(name_end + 2)
    value_end = value_at + (2 * value_length if kind == 1 else value_length)
    at = aligned(value_end)
    if at > aligned(block_end):
        raise ValueError(f"the value of the block at byte {start} runs past its end")
    children = []
    while at < block_end:
        children.append(version_block(body, at, block_end, depth + 1))
        at = aligned(at + int.from_bytes(body[at:at + 2], "little"))
    return body[start + 6:name_end].decode("utf-16-le", "replace"), body[value_at:value_end], children


def aligned(offset):
    return (offset + 3) & ~3


def read_manifest(body):
    """The manifest's execution level and supportedOS entries, or None; the
    XML goes through defusedxml, which expands no entity and fetches nothing."""
    if body is None:
        return None
    try:
        root = SafeElementTree.fromstring(body, forbid_dtd=True)
    except (ParseError, ValueError, defusedxml.DefusedXmlException) as error:
        raise BadBundle(f"has a manifest that is not XML as a manifest is ({error})")
    level = next((node for node in root.iter() if node.tag.endswith("}requestedExecutionLevel")), None)
    supported = [node.get("Id", "") for node in root.iter() if node.tag.endswith("}supportedOS")]
    return {
        "execution_level": level.get("level") if level is not None else None,
        "ui_access": level.get("uiAccess") if level is not None else None,
        "supported_os": [{"id": id_, "name": SUPPORTED_OS.get(id_.lower(), "unknown")} for id_ in supported],
    }


def read_icon_group(body):
    if body is None:
        return None
    count = int.from_bytes(body[4:6], "little")
    images = []
    for index in range(count):
        item = body[6 + 14 * index:6 + 14 * (index + 1)]
        if len(item) < 14:
            raise BadBundle(f"has an icon group {ICON_GROUP} shorter than its {count} images")
        # A width or height of 0 stands for 256.
        images.append({"width": item[0] or 256, "height": item[1] or 256,
                       "bits": int.from_bytes(item[6:8], "little")})
    return {"id": ICON_GROUP, "images": images}


def read_signature(pe, file, path, verify):
    offset, length = pe_image.certificate_table(pe)
    signature = {"present": length > 0, "bytes": length}
    if signature["present"] and verify:
        signature["verify"] = osslsigncode_verify(path)
        # A signature is a few KiB; one larger than SMALL_LIMIT is not described.
        file.seek(offset)
        table = file.read(length) if length <= SMALL_LIMIT else b""
        signature["certificate"] = signer_certificate(table, signature["verify"])
    return signature


def signer_certificate(table, verify):
    """The signer's certificate (validity dates and key use) from the
    signature's PKCS#7 (after WIN_CERTIFICATE's 8-byte header): the one whose
    subject osslsigncode names, else the first; None when openssl reads none."""
    described = [certificates.describe(pem) for pem in certificates.signature_certificates(table[8:])]
    described = [certificate for certificate in described if certificate is not None]
    subject = verify.get("subject")
    return next((certificate for certificate in described if certificate["subject"] == subject),
                described[0] if described else None)


def osslsigncode_verify(path):
    """What `osslsigncode verify` says: its verdict and the signer's subject."""
    program = shutil.which("osslsigncode")
    if program is None:
        return {"ran": False, "reason": "osslsigncode is not installed"}
    try:
        run = subprocess.run([program, "verify", "-in", path], capture_output=True, text=True,
                             errors="replace", timeout=60)
    except (OSError, subprocess.TimeoutExpired) as error:
        return {"ran": False, "reason": f"osslsigncode could not run: {error}"}
    lines = [line.strip() for line in (run.stdout + run.stderr).splitlines()]
    verdict = next((line for line in lines if line.startswith("Signature verification:")), None)
    # The first "Subject:" follows "Signer's certificate:".
    subject = next((line.split(":", 1)[1].strip() for line in lines if line.startswith("Subject:")), None)
    # On failure, osslsigncode's first reason ("Error: self-signed certificate").
    error = next((line for line in lines if line.startswith("Error:")), None)
    # The digest each signature holds, and the one osslsigncode computes from the file.
    current = [digest_of(line) for line in lines if line.startswith("Current message digest")]
    calculated = [digest_of(line) for line in lines if line.startswith("Calculated message digest")]
    return {"ran": True, "exit_code": run.returncode, "ok": run.returncode == 0,
            "verdict": verdict, "error": error, "subject": subject,
            "digest_matches": bool(current) and current == calculated,
            "signed_digest": current[0] if current else None,
            "file_digest": calculated[0] if calculated else None}


def digest_of(line):
    words = line.split(":", 1)[1].split()
    return words[0] if words else ""


def file_build_number(report):
    """The file version's third number, or None without a version resource."""
    return int(report["version"]["file_version"].split(".")[2]) if report["version"] else None


def problems_of(report):
    """The checks that fail, one line each naming the payload, the settings or the signature."""
    problems = []
    for id_, _, role, _ in PAYLOADS:
        payload = report["payloads"][payload_key(role)]
        if payload is not None and payload["problem"]:
            problems.append(f"the {role} ({id_}) {payload['problem']}")
    if report["settings_problem"]:
        problems.append(f"the settings (RCDATA {bundle_settings.SETTINGS_ID}) {report['settings_problem']}: "
                        f"the engine would install nothing")
    verify = report["signature"].get("verify")
    if verify is not None and verify["ran"] and not verify["digest_matches"]:
        if verify["signed_digest"] is None:
            problems.append(f"the signature cannot be checked: osslsigncode finds no digest in it "
                            f"({verify['verdict'] or verify['error'] or 'no verdict'})")
        else:
            problems.append(f"the signature does not match the file: it signs the digest "
                            f"{verify['signed_digest']}, the file's is {verify['file_digest']} "
                            f"(the bundle was changed after it was signed)")
    version = report["version"]
    if version is not None and version["problem"]:
        problems.append(f"the version resource cannot be read whole ({version['problem']}): one of its texts is "
                        f"longer than it can hold, or it is damaged")
    build, file_build = report["build_number"], file_build_number(report)
    if build is not None and file_build is not None and build != file_build:
        problems.append(f"the settings give the build number {build}, which the bundle installs, but its file "
                        f"version {version['file_version']} says build {file_build}")
    uninstall = report["uninstall_identifier"]
    manifest = report["payloads"]["extension_package"]["manifest"]
    if uninstall is not None and manifest is not None and uninstall != manifest["identifier"]:
        problems.append(f"the uninstall names the identifier {uninstall}, but the extension package "
                        f"(131) declares {manifest['identifier']}: the bundle would not remove an older copy "
                        f"of the extension it carries")
    if report["appended_bytes"]:
        problems.append(f"{report['appended_bytes']} bytes after the end of the image, which no part of a "
                        f"bundle holds (bytes appended to it)")
    return problems
