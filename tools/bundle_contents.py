#!/usr/bin/python3
"""Lists, checks and extracts what a built CVSetupBundle.exe carries.

    bundle_contents.py [--json] [--extract DIR] [--expect-legacy-setup FILE]
                       [--expect-extension-package FILE] [--expect-licence FILE] BUNDLE
    bundle_contents.py --from-make

Reads the bundle as data and never runs it: its size, SHA-256 and the
engine's share (the file less its three payloads), the version resource,
the payloads 130, 131 and 132 (type "BINARY", language 1033), the manifest,
the icon group, the Authenticode signature (verified by osslsigncode when
it is installed; its signer's certificate's validity dates and key use, read
with openssl), the CORVALA_EXIT_CODES, CORVALA_LOG and CORVALA_WAIT_LIMIT settings, the
licence's code page (resource 134) and the support address when the bundle
records them. --extract writes the payloads
out under the names the bundle uses;
--expect-* compare them with files. It checks what it reads: the legacy
setup must be a 32- or 64-bit Windows program that Windows starts (not a DLL,
its headers consistent, its sections inside the file; which of the two is
reported), the extension package a VSIX as its installer reads it, the
licence at most 1 MiB, no payload empty (tools/payload_checks.py),
and a signature's digest must still be that of the file; an untrusted but
intact signature (a self-signed certificate) is reported, not failed.
Exit code 0; 1, with one line on standard error for each, when a check fails
or a payload differs from what was expected; 2, with one line on standard
error, when BUNDLE cannot be read as a bundle. --from-make takes the
arguments from make inspect's variables, which make hands over unexpanded in
the environment (CORVALA_INSPECT_BUNDLE, CORVALA_INSPECT_JSON, ...). Runs with
Debian's python3 and python3-pefile.
"""
import argparse
import hashlib
import io
import json
import mmap
import os
import shutil
import stat
import struct
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import certificates
import on_off
import payload_checks
import pe_image
import vsix_manifest

# Imported after pe_image, which says what to install when it is missing.
import pefile

PROGRAM = "bundle_contents.py"

PAYLOAD_TYPE = "BINARY"
PAYLOAD_LANGUAGE = 1033
RT_ICON = 3
RT_GROUP_ICON = 14
RT_RCDATA = 10
RT_VERSION = 16
RT_MANIFEST = 24
ICON_GROUP = 2
MANIFEST = 1
# A PE image's offsets and sizes are 32-bit: no bundle, and no payload of
# one, is larger. Files are read only when they are regular files this size
# or smaller: a device or a FIFO would be read without end.
IMAGE_LIMIT = 1 << 32

# make inspect's variables (CORVALA_INSPECT_<NAME>), their options, and whether they take a value.
MAKE_VARIABLES = [
    ("JSON", "--json", False),
    ("EXTRACT", "--extract", True),
    ("EXPECT_LEGACY_SETUP", "--expect-legacy-setup", True),
    ("EXPECT_EXTENSION_PACKAGE", "--expect-extension-package", True),
    ("EXPECT_LICENCE", "--expect-licence", True),
]

# What each payload must be; the licence is only reported (its line ends).
PAYLOAD_CHECKS = {
    "legacy_setup": payload_checks.legacy_setup_problem,
    "extension_package": payload_checks.extension_package_problem,
    "licence": lambda file: payload_checks.empty_problem(file) or payload_checks.licence_size_problem(file),
}

# id, key, role, the file name --extract writes, option of --expect-*.
PAYLOADS = [
    (130, "legacy_setup", "legacy setup", "CVLSetup.exe", "expect_legacy_setup"),
    (131, "extension_package", "extension package", "CvLSetup.vsix", "expect_extension_package"),
    (132, "licence", "licence", "licence.txt", "expect_licence"),
]
LICENCE_ID = 132
# The licence's code page: RCDATA 134, one 16-bit number, 0 for ANSI.
LICENCE_CODE_PAGE_ID = 134
# The bundle writes 130 and 131 to the temporary directory under these
# names; it shows the licence in its dialog and never writes it.
LICENCE_NAME_NOTE = "the bundle never writes the licence to a file; the name is the inspector's"

SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}": "Windows Vista",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}
SUPPORT_URL_VALUE = "CorvalaSupportUrl"
# The identifier that the engine's uninstall names, as the version resource records it.
PACKAGE_ID_VALUE = "CorvalaPackageId"
RESOURCE_SECTION = b".rsrc"
# The version resource's texts that record the build settings.
SETTING_VALUES = (("exit_codes", "CORVALA_EXIT_CODES", "CorvalaExitCodes"),
                  ("log", "CORVALA_LOG", "CorvalaLog"),
                  ("wait_limit", "CORVALA_WAIT_LIMIT", "CorvalaWaitLimit"))


class BadBundle(Exception):
    """The file cannot be read as a bundle; the message says why."""


class BadExpectation(Exception):
    """A file given to --expect-* cannot be read."""


class BadExtraction(Exception):
    """The folder given to --extract already holds a payload's name."""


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


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def read_image(path):
    """The file's bytes and its parsed PE headers, or BadBundle."""
    try:
        with open_regular(path, "a Windows executable") as file:
            data = file.read()
    except FileNotFoundError:
        raise BadBundle("no such file")
    except NotRegular as error:
        raise BadBundle(str(error))
    except OSError as error:
        raise BadBundle(f"cannot be read: {error.strerror}")
    return data, parse_image(data, io.BytesIO(data))


def parse_image(data, file):
    """The parsed PE headers of the file's bytes (or a mapping of them), or
    BadBundle; the headers are read from file, which holds the same bytes."""
    try:
        headers = pe_image.read_headers(file, len(data))
        problem = pe_image.structure_problem(headers, len(data))
        pe = pe_image.parse(data)
    except pe_image.BadImage as error:
        raise BadBundle(str(error))
    if problem:
        raise BadBundle(problem)
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY[name] for name in (
            "IMAGE_DIRECTORY_ENTRY_RESOURCE", "IMAGE_DIRECTORY_ENTRY_SECURITY")])
    return pe


def bundle_problem(path):
    """Why the file at path is not a bundle of this kind, or None: a bundle is
    a Windows executable whose payload resources 130 to 132 are all there.
    The file is read through a mapping, so that a large one costs no memory,
    and only when it is a regular file: a FIFO would never answer."""
    try:
        with open_regular(path, "a Windows executable") as file:
            if os.fstat(file.fileno()).st_size == 0:
                return "is empty, not a bundle"
            with mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as data:
                pe = parse_image(data, file)
                missing = [f"{id_} ({role})" for id_, _, role, _, _ in PAYLOADS
                           if find_resource(pe, PAYLOAD_TYPE, id_, PAYLOAD_LANGUAGE) is None]
                pe.close()
    except NotRegular as error:
        return str(error)
    except OSError as error:
        return f"cannot be read ({error.strerror})"
    except BadBundle as error:
        return f"is not a bundle: it {error}"
    except Exception as error:  # damaged structures that pefile reads without complaint
        return f"is not a bundle: it is damaged ({type(error).__name__}: {error})"
    if missing:
        return f"is a Windows program but not a bundle (it has no payload {', '.join(missing)})"
    return None


def resource_key(entry):
    return str(entry.name) if entry.name is not None else entry.id


def find_resource(pe, type_key, id_key, language=None):
    """The data entry of a resource, or None. Without a language, the first."""
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    if root is None:
        return None
    for type_entry in root.entries:
        if resource_key(type_entry) != type_key or not hasattr(type_entry, "directory"):
            continue
        for id_entry in type_entry.directory.entries:
            if resource_key(id_entry) != id_key or not hasattr(id_entry, "directory"):
                continue
            for language_entry in id_entry.directory.entries:
                if language is None or language_entry.id == language:
                    return language_entry.data.struct
    return None


def resource_bytes(pe, data, entry, what):
    """The bytes a resource data entry points at, or BadBundle when they are not all in the file."""
    rva, size = entry.OffsetToData, entry.Size
    # The sections' bytes are all in the file (pe_image.structure_problem).
    for section in pe.sections:
        start = section.VirtualAddress
        if start <= rva and rva + size <= start + section.SizeOfRawData:
            offset = rva - start + section.PointerToRawData
            return data[offset:offset + size]
    raise BadBundle(f"{what} points outside the file ({size} bytes at address {rva:#x})")


def read_payloads(pe, data):
    payloads = {}
    for id_, key, role, _, _ in PAYLOADS:
        entry = find_resource(pe, PAYLOAD_TYPE, id_, PAYLOAD_LANGUAGE)
        if entry is None:
            if id_ != LICENCE_ID:
                raise BadBundle(f"not a Corvala bundle: no payload {id_} ({role}) of type "
                                f"{PAYLOAD_TYPE}, language {PAYLOAD_LANGUAGE}")
            payloads[key] = None
            continue
        payloads[key] = resource_bytes(pe, data, entry, f"payload {id_} ({role})")
    return payloads


def read_licence_code_page(pe, data):
    """The licence's code page the bundle records ("1252", or ANSI), or None when
    it records none (its dialog then decodes in the ANSI code page)."""
    entry = find_resource(pe, RT_RCDATA, LICENCE_CODE_PAGE_ID)
    if entry is None:
        return None
    body = resource_bytes(pe, data, entry, f"resource {LICENCE_CODE_PAGE_ID} (the licence's code page)")
    if len(body) != 2:
        raise BadBundle(f"resource {LICENCE_CODE_PAGE_ID} (the licence's code page) is {len(body)} bytes, not 2")
    number = int.from_bytes(body, "little")
    return payload_checks.ANSI if number == 0 else str(number)


def licence_first_line(body, code_page):
    """The licence's first line as its code page decodes it; ANSI's, or that of a
    code page the inspector does not know, as Windows-1252 decodes it."""
    first = body.replace(b"\r", b"\n").split(b"\n", 1)[0]
    codec = payload_checks.LICENCE_CODE_PAGES.get(code_page, "cp1252")
    return first.decode(codec, errors="replace")


def describe_payloads(payloads):
    described = {}
    for id_, key, role, _, _ in PAYLOADS:
        body = payloads[key]
        if body is None:
            described[key] = None
            continue
        described[key] = {"id": id_, "role": role, "size": len(body), "sha256": sha256(body),
                          "problem": PAYLOAD_CHECKS[key](io.BytesIO(body))}
        if key == "extension_package":
            manifest, problem = read_package_manifest(body)
            described[key]["manifest"] = manifest
            described[key]["problem"] = described[key]["problem"] or problem
        if key == "legacy_setup":
            described[key]["bits"] = payload_checks.legacy_setup_bits(io.BytesIO(body))
        if id_ == LICENCE_ID:
            # The licence dialog's edit box breaks lines at CRLF only.
            described[key]["crlf_line_ends"] = body.count(b"\n") == body.count(b"\r\n") == body.count(b"\r")
    return described


def read_package_manifest(body):
    """What the package's manifest declares (its identifier and scope), and
    the reason it cannot be read, one of them None."""
    try:
        return vsix_manifest.read_package(io.BytesIO(body)), None
    except vsix_manifest.BadManifest as error:
        return None, str(error)


def version_numbers(ms, ls):
    return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"


def read_version(pe, data):
    entry = find_resource(pe, RT_VERSION, 1)
    if entry is None:
        return None
    body = resource_bytes(pe, data, entry, "the version resource")
    # pefile parses the version resource from its own RVA lookup.
    pe.parse_version_information(entry)
    if not getattr(pe, "VS_FIXEDFILEINFO", None):
        raise BadBundle(f"the version resource cannot be read ({len(body)} bytes)")
    fixed = pe.VS_FIXEDFILEINFO[0]
    problem = version_tree_problem(body)
    strings = {}
    for info in (getattr(pe, "FileInfo", None) or [[]])[0]:
        for table in getattr(info, "StringTable", []):
            for name, value in table.entries.items():
                strings[name.decode("utf-8", "replace")] = value.decode("utf-8", "replace")
    return {
        "file_version": version_numbers(fixed.FileVersionMS, fixed.FileVersionLS),
        "product_version": version_numbers(fixed.ProductVersionMS, fixed.ProductVersionLS),
        "strings": strings,
        "problem": problem,
    }


def version_tree_problem(body):
    """Why the version resource's blocks do not nest whole in its bytes, or
    None. Every length in it is 16-bit: a text too long for them leaves
    lengths that end before the texts and blocks they hold."""
    length = int.from_bytes(body[:2], "little")
    if len(body) - length not in range(4):
        return f"it is {len(body)} bytes, its first length says {length}"
    return version_block_problem(body, 0, length)


def version_block_problem(body, start, end):
    """Why the block at start and the blocks in it do not end by end, or None:
    a length, a type, a value length, a NUL-terminated UTF-16 name, its value
    and its blocks, each at a multiple of 4 bytes."""
    if end - start < 6:
        return f"a block at byte {start} is cut short"
    length, value_length, kind = struct.unpack_from("<HHH", body, start)
    if length < 6 or start + length > end:
        return f"the block at byte {start} says {length} bytes; its room ends at byte {end}"
    block_end = start + length
    name_end = next((at for at in range(start + 6, block_end - 1, 2) if body[at:at + 2] == b"\0\0"), None)
    if name_end is None:
        return f"the name of the block at byte {start} runs past its end"
    # A text value's length counts UTF-16 characters, a binary one bytes.
    at = aligned(aligned(name_end + 2) + (2 * value_length if kind == 1 else value_length))
    if at > aligned(block_end):
        return f"the value of the block at byte {start} runs past its end"
    while at < block_end:
        problem = version_block_problem(body, at, block_end)
        if problem:
            return problem
        at = aligned(at + int.from_bytes(body[at:at + 2], "little"))
    return None


def aligned(offset):
    return (offset + 3) & ~3


def read_manifest(pe, data):
    entry = find_resource(pe, RT_MANIFEST, MANIFEST)
    if entry is None:
        return None
    body = resource_bytes(pe, data, entry, "the manifest")
    try:
        root = ElementTree.fromstring(body)
    except ElementTree.ParseError as error:
        raise BadBundle(f"the manifest is not XML ({error})")
    level = next((node for node in root.iter() if node.tag.endswith("}requestedExecutionLevel")), None)
    supported = [node.get("Id", "") for node in root.iter() if node.tag.endswith("}supportedOS")]
    return {
        "execution_level": level.get("level") if level is not None else None,
        "ui_access": level.get("uiAccess") if level is not None else None,
        "supported_os": [{"id": id_, "name": SUPPORTED_OS.get(id_.lower(), "unknown")} for id_ in supported],
    }


def read_icon_group(pe, data):
    entry = find_resource(pe, RT_GROUP_ICON, ICON_GROUP)
    if entry is None:
        return None
    body = resource_bytes(pe, data, entry, f"icon group {ICON_GROUP}")
    count = int.from_bytes(body[4:6], "little")
    images = []
    for index in range(count):
        item = body[6 + 14 * index:6 + 14 * (index + 1)]
        if len(item) < 14:
            raise BadBundle(f"icon group {ICON_GROUP} is shorter than its {count} images")
        # A width or height of 0 stands for 256.
        images.append({"width": item[0] or 256, "height": item[1] or 256,
                       "bits": int.from_bytes(item[6:8], "little")})
    return {"id": ICON_GROUP, "images": images}


def read_signature(pe, data, path, verify):
    offset, length = pe_image.certificate_table(pe)
    signature = {"present": length > 0, "bytes": length}
    if signature["present"] and verify:
        signature["verify"] = osslsigncode_verify(path)
        signature["certificate"] = signer_certificate(data[offset:offset + length], signature["verify"])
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


def problems_of(report):
    """The checks that fail, one line each naming the payload or the signature."""
    problems = []
    for id_, key, role, _, _ in PAYLOADS:
        payload = report["payloads"][key]
        if payload is not None and payload["problem"]:
            problems.append(f"the {role} ({id_}) {payload['problem']}")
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
    support = report["support_url"]
    if support is not None and not support["in_engine"]:
        problems.append(f"the support address of the version resource, {support['text']}, is not the one "
                        f"compiled into the engine")
    uninstall = report["uninstall_identifier"]
    manifest = report["payloads"]["extension_package"]["manifest"]
    if uninstall is not None and not uninstall["in_engine"]:
        problems.append(f"the package identifier of the version resource, {uninstall['text']}, is not the one "
                        f"compiled into the engine")
    elif uninstall is not None and manifest is not None and uninstall["text"] != manifest["identifier"]:
        problems.append(f"the uninstall names the identifier {uninstall['text']}, but the extension package "
                        f"(131) declares {manifest['identifier']}: the bundle would not remove an older copy "
                        f"of the extension it carries")
    if report["appended_bytes"]:
        problems.append(f"{report['appended_bytes']} bytes after the end of the image, which no part of a "
                        f"bundle holds (bytes appended to it)")
    return problems


def engine_holds(pe, data, text):
    """Whether the engine's sections (all but the resources) hold text as a
    NUL-terminated UTF-16 string, as the engine's constants are compiled."""
    wanted = text.encode("utf-16-le") + b"\0\0"
    for section in pe.sections:
        if section.Name.rstrip(b"\0") == RESOURCE_SECTION:
            continue
        start = section.PointerToRawData
        if wanted in data[start:start + section.SizeOfRawData]:
            return True
    return False


def read_support_url(pe, data, version):
    """The support address the version resource records, and whether the engine
    carries the same text; None for a bundle that does not record it."""
    text = version["strings"].get(SUPPORT_URL_VALUE) if version is not None else None
    if text is None:
        return None
    return {"text": text, "in_engine": engine_holds(pe, data, text)}


def read_uninstall_identifier(pe, data, version):
    """The identifier that the version resource says the uninstall names, and
    whether the engine carries the same text; None for a bundle that does
    not record it."""
    text = version["strings"].get(PACKAGE_ID_VALUE) if version is not None else None
    if text is None:
        return None
    return {"text": text, "in_engine": engine_holds(pe, data, text)}


def build_number(version):
    """The build the bundle installs, which it compares with the installed
    build: its file version's third number."""
    return int(version["file_version"].split(".")[2]) if version is not None else None


def inspect(path, verify=True):
    data, pe = read_image(path)
    payloads = read_payloads(pe, data)
    version = read_version(pe, data)
    strings = version["strings"] if version is not None else {}
    carried = sum(len(body) for body in payloads.values() if body is not None)
    end = pe_image.image_end(pe)
    report = {
        "file": path,
        "size": len(data),
        "sha256": sha256(data),
        "engine_bytes": end - carried,
        "appended_bytes": len(data) - end,
        "version": version,
        "build_number": build_number(version),
        "payloads": describe_payloads(payloads),
        "manifest": read_manifest(pe, data),
        "icon_group": read_icon_group(pe, data),
        "signature": read_signature(pe, data, path, verify),
        "support_url": read_support_url(pe, data, version),
        "uninstall_identifier": read_uninstall_identifier(pe, data, version),
        "licence_code_page": read_licence_code_page(pe, data),
    }
    describe_licence(report["payloads"]["licence"], report["licence_code_page"], payloads["licence"])
    for key, _, value in SETTING_VALUES:
        report[key] = strings.get(value)
    report["problems"] = problems_of(report)
    return report, payloads


def describe_licence(described, code_page, body):
    """The licence's first line in its code page, and whether it is text in it."""
    if described is None:
        return
    described["first_line"] = licence_first_line(body, code_page)
    if not described["problem"] and code_page in payload_checks.LICENCE_CODE_PAGES:
        described["problem"] = payload_checks.code_page_problem(body, code_page)


def licence_code_page_text(code_page):
    if code_page is None:
        return "not recorded: the running system's ANSI code page"
    return "ANSI, the running system's" if code_page == payload_checks.ANSI else code_page


def print_report(report):
    print(f"{report['file']}")
    print(f"  size: {report['size']} bytes, sha256 {report['sha256']}")
    engine = report["engine_bytes"]
    print(f"  engine: {engine} bytes ({engine / 1024:.1f} KiB), the file less its payloads")
    version = report["version"]
    if version is None:
        print("  version resource: none")
    else:
        print(f"  file version {version['file_version']}, product version {version['product_version']}")
        for name, value in version["strings"].items():
            print(f"    {name}: {value}")
        print(f"  build number: {report['build_number']} (the file version's third number: the build it installs, "
              f"compared with the installed InstalledBuildNo)")
        if version["problem"]:
            print(f"    FAILS: the version resource cannot be read whole ({version['problem']})")
    print(f"  payloads (type {PAYLOAD_TYPE}, language {PAYLOAD_LANGUAGE}):")
    for id_, key, role, _, _ in PAYLOADS:
        payload = report["payloads"][key]
        if payload is None:
            print(f"    {id_} {role}: none")
            continue
        line = f"    {id_} {role}: {payload['size']} bytes, sha256 {payload['sha256']}"
        if payload.get("bits"):
            line += f"; a {payload['bits']} Windows program"
        if payload.get("manifest"):
            manifest = payload["manifest"]
            scope = ("for all users (its manifest's AllUsers): administrator rights needed"
                     if manifest["all_users"] else "for the user who runs the bundle")
            line += f"; identifier {manifest['identifier']} ({manifest['schema']} schema), installs {scope}"
        if id_ == LICENCE_ID:
            ends = "all CRLF" if payload["crlf_line_ends"] else "NOT all CRLF"
            line += (f"; line ends {ends}; first line {json.dumps(payload['first_line'], ensure_ascii=False)} "
                     f"(code page {licence_code_page_text(report['licence_code_page'])})")
        print(line)
        if payload["problem"]:
            print(f"      FAILS: {payload['problem']}")
    manifest = report["manifest"]
    if manifest is None:
        print("  manifest: none")
    else:
        print(f"  manifest: execution level {manifest['execution_level']}, uiAccess {manifest['ui_access']}")
        for os_entry in manifest["supported_os"]:
            print(f"    supportedOS {os_entry['id']} ({os_entry['name']})")
    icons = report["icon_group"]
    if icons is None:
        print(f"  icon group {ICON_GROUP}: none")
    else:
        sizes = ", ".join(f"{image['width']}x{image['height']} {image['bits']}-bit" for image in icons["images"])
        print(f"  icon group {icons['id']}: {len(icons['images'])} images: {sizes}")
    signature = report["signature"]
    if not signature["present"]:
        print("  signature: none (unsigned)")
    else:
        print(f"  signature: Authenticode, {signature['bytes']} bytes (counted in the engine's share)")
        verify = signature.get("verify")
        if verify is not None and not verify["ran"]:
            print(f"    not verified: {verify['reason']}")
        elif verify is not None:
            reason = f" ({verify['error']})" if verify["error"] and not verify["ok"] else ""
            print(f"    osslsigncode verify: exit code {verify['exit_code']}, {verify['verdict']}{reason}")
            print(f"    signer: {verify['subject']}")
        certificate = signature.get("certificate")
        if certificate is not None:
            print(f"    certificate: valid from {certificate['valid_from']} until {certificate['valid_until']}; "
                  f"key usage {uses_text(certificate['key_use'])}; "
                  f"extended key usage {uses_text(certificate['extended_key_use'])}")
            if verify["digest_matches"]:
                print("    digest: the signed digest is the file's (intact)")
            else:
                print("    digest: FAILS: the signed digest is not the file's")
    for key, setting, _ in SETTING_VALUES:
        if report[key] is None:
            print(f"  {setting}: not recorded by this bundle")
        else:
            print(f"  {setting}: {report[key]}")
    support = report["support_url"]
    if support is None:
        print("  support address: not recorded by this bundle")
    else:
        where = "the engine's" if support["in_engine"] else "NOT the engine's"
        print(f"  support address: {support['text']} ({where})")
    uninstall = report["uninstall_identifier"]
    if uninstall is None:
        print("  uninstall identifier: not recorded by this bundle")
    else:
        manifest = report["payloads"]["extension_package"]["manifest"]
        where = "the engine's" if uninstall["in_engine"] else "NOT the engine's"
        whose = ("the package's" if manifest is not None and manifest["identifier"] == uninstall["text"]
                 else "NOT the package's")
        print(f"  uninstall identifier: {uninstall['text']} ({where}, {whose})")
    if report["appended_bytes"]:
        print(f"  FAILS: {report['appended_bytes']} bytes after the end of the image")


def uses_text(uses):
    """A certificate's key uses; a certificate without the extension is not restricted."""
    return ", ".join(uses) if uses else "not restricted"


def extract(payloads, folder):
    """Writes the payloads into folder as new files; their paths by key. A
    folder that already holds any of their names is refused before anything
    is written, and no file is opened through a link (O_EXCL, O_NOFOLLOW)."""
    os.makedirs(folder, exist_ok=True)
    names = [(key, name) for _, key, _, name, _ in PAYLOADS if payloads[key] is not None]
    present = [name for _, name in names if os.path.lexists(os.path.join(folder, name))]
    if present:
        raise BadExtraction(f"--extract: {folder} already holds {', '.join(present)}; extract into an empty "
                            f"or a new folder")
    written = {}
    for key, name in names:
        path = os.path.join(folder, name)
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
        with os.fdopen(descriptor, "wb") as file:
            file.write(payloads[key])
        written[key] = path
    return written


def compare(payloads, expected, from_make=False):
    """For each --expect-* given, whether the payload is that file's bytes.
    The file is read in pieces, for its size and SHA-256; one that cannot be
    a payload (not a regular file, or larger than a bundle) is NotRegular."""
    results = []
    for id_, key, role, _, option in PAYLOADS:
        path = expected.get(option)
        if path is None:
            continue
        try:
            with open_regular(path, "a bundle's payload") as file:
                digest = hashlib.file_digest(file, "sha256").hexdigest()
                size = file.tell()
        except NotRegular as error:
            raise NotRegular(f"{setting_label(option, path, from_make)}: {error}")
        except OSError as error:
            raise BadExpectation(f"--{option.replace('_', '-')} {path}: {error.strerror}")
        body = payloads[key]
        if body is None:
            difference = "the bundle has none"
        elif len(body) != size or sha256(body) != digest:
            difference = (f"the bundle's is {len(body)} bytes sha256 {sha256(body)}, the file "
                          f"{size} bytes sha256 {digest}")
        else:
            difference = None
        results.append({"id": id_, "role": role, "file": path, "same": difference is None,
                        "difference": difference})
    return results


def main():
    parser = argparse.ArgumentParser(prog=PROGRAM, description=__doc__.split("\n\n")[0])
    parser.add_argument("bundle", help="the CVSetupBundle.exe to inspect")
    parser.add_argument("--json", action="store_true", help="print the report as one JSON object")
    parser.add_argument("--extract", metavar="DIR", help="write the payloads into DIR")
    parser.add_argument("--expect-legacy-setup", metavar="FILE", help="payload 130 must be FILE's bytes")
    parser.add_argument("--expect-extension-package", metavar="FILE", help="payload 131 must be FILE's bytes")
    parser.add_argument("--expect-licence", metavar="FILE", help="payload 132 must be FILE's bytes")
    parser.add_argument("--from-make", action="store_true",
                        help="take the arguments from make inspect's variables in the environment")
    argv = sys.argv[1:]
    from_make = argv == ["--from-make"]
    if from_make:
        try:
            argv = make_arguments(os.environ)
        except ValueError as error:
            print(f"{PROGRAM}: {error}", file=sys.stderr)
            return 2
        if argv[-1] == "":
            print(f"{PROGRAM}: BUNDLE is not set (make inspect BUNDLE=path)", file=sys.stderr)
            return 2
    arguments = parser.parse_args(argv)

    try:
        report, payloads = inspect(arguments.bundle)
        checks = compare(payloads, vars(arguments), from_make)
        written = extract(payloads, arguments.extract) if arguments.extract else None
    except BadBundle as error:
        print(f"{PROGRAM}: {setting_label('bundle', arguments.bundle, from_make)}: {error}", file=sys.stderr)
        return 2
    except NotRegular as error:
        # A file that cannot be the payload: it differs, as a check that fails.
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 1
    except MemoryError:
        print(f"{PROGRAM}: {setting_label('bundle', arguments.bundle, from_make)}: too large to be read in "
              f"the memory this process may use", file=sys.stderr)
        return 2
    except (BadExpectation, BadExtraction) as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 2
    except OSError as error:
        print(f"{PROGRAM}: --extract: {error.filename}: {error.strerror}", file=sys.stderr)
        return 2
    except Exception as error:  # damaged structures that pefile reads without complaint
        print(f"{PROGRAM}: {arguments.bundle}: damaged, not readable as a bundle "
              f"({type(error).__name__}: {error})", file=sys.stderr)
        return 2

    if arguments.json:
        if written is not None:
            report["extracted"] = written
            if "licence" in written:
                report["extracted_licence_note"] = LICENCE_NAME_NOTE
        if checks:
            report["checks"] = checks
        print(json.dumps(report, indent=2, ensure_ascii=False))
    else:
        print_report(report)
        if written is not None:
            print(f"  extracted into {arguments.extract}:")
            for key, path in written.items():
                note = f" ({LICENCE_NAME_NOTE})" if key == "licence" else ""
                print(f"    {path}{note}")
        for check in checks:
            verdict = "same" if check["same"] else "DIFFERENT"
            print(f"  {check['id']} {check['role']} against {check['file']}: {verdict}")
    for problem in report["problems"]:
        print(f"{PROGRAM}: {arguments.bundle}: {problem}", file=sys.stderr)
    for check in checks:
        if not check["same"]:
            print(f"{PROGRAM}: the {check['role']} ({check['id']}) differs from {check['file']}: "
                  f"{check['difference']}", file=sys.stderr)
    return 0 if all(check["same"] for check in checks) and not report["problems"] else 1


def setting_label(option, value, from_make):
    """How the user gave the file: make inspect's variable or the script's option."""
    if option == "bundle":
        return f"BUNDLE={value}" if from_make else value
    return f"{option.upper()}={value}" if from_make else f"--{option.replace('_', '-')} {value}"


def make_arguments(environment):
    """The arguments that make inspect's variables stand for; the bundle last.
    A switch (JSON=) takes make bundle's ON and OFF words; ValueError for any other."""
    arguments = []
    for name, option, takes_value in MAKE_VARIABLES:
        value = environment.get(f"CORVALA_INSPECT_{name}", "")
        if takes_value and value:
            # --option=value: a value that begins with "-" stays a value.
            arguments.append(f"{option}={value}")
        elif not takes_value:
            word = on_off.on_off(value)
            if word is None:
                raise ValueError(f'{name} must be ON or OFF (or 1, YES, TRUE and 0, NO, FALSE), not "{value}"')
            if word == "ON":
                arguments.append(option)
    return arguments + ["--", environment.get("CORVALA_INSPECT_BUNDLE", "")]


if __name__ == "__main__":
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors="surrogateescape")
    try:
        sys.exit(main())
    except BrokenPipeError:
        # The reader (head, say) stopped reading: no traceback for the rest.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(1)
