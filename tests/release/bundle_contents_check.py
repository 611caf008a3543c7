#!/usr/bin/env python3
"""Checks the inspector's two reports of one bundle against what it was built from.

    bundle_contents_check.py OUT BUNDLE SETTINGS SOURCE LEGACY EXTENSION LICENCE

OUT holds report.txt and report.json and the payloads extracted into
OUT/text and OUT/json; SETTINGS is the assembler's settings file the bundle
was assembled from (CORVALA_NAME=VALUE lines; an empty value is the
README's default); LICENCE is empty for a bundle without one. The version
resource is read here with pefile, apart from the inspector's own reader.
Prints each difference and exits 1 when there is one (release_test_lib.sh's
`inspected` runs it).
"""
import hashlib
import io
import json
import os
import re
import sys
import xml.etree.ElementTree as ElementTree
import zipfile

import pefile

# key, id, role, the name the payload is extracted under.
PAYLOADS = [
    ("legacy_setup", 130, "legacy setup", "CVLSetup.exe"),
    ("extension_package", 131, "extension package", "CvLSetup.vsix"),
    ("licence", 132, "licence", "licence.txt"),
]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Checks:
    def __init__(self, text):
        self.lines = text.splitlines()
        self.problems = []

    def expect(self, what, got, wanted):
        if got != wanted:
            self.problems.append(f"{what}: {got!r}, not {wanted!r}")

    def expect_line(self, line):
        if line not in self.lines:
            self.problems.append(f"the text report has no line {line!r}")


def read_settings_file(path):
    """The settings file's values by name without CORVALA_ (empty ones left out)."""
    values = {}
    for line in open(path, encoding="utf-8").read().splitlines():
        name, _, value = line.partition("=")
        if value:
            values[name.removeprefix("CORVALA_")] = value.replace("\\n", "\n").replace("\\\\", "\\")
    return values


def recorded_code_page(settings):
    """The licence's code page the bundle records ("1252", or ANSI): its number
    however it was spelt (cp1251, Windows-1251), 1252 by default."""
    value = settings.get("LICENCE_CODE_PAGE", "1252").upper()
    return "ANSI" if value == "ANSI" else re.sub(r"^(CP|WINDOWS-)", "", value)


def check_payloads(checks, report, out, image, files, code_page):
    bodies = {key: open(path, "rb").read() if path else None for key, path in files.items()}
    engine = len(image) - sum(len(body) for body in bodies.values() if body is not None)
    checks.expect("engine", report["engine_bytes"], engine)
    checks.expect_line(f"  engine: {engine} bytes ({engine / 1024:.1f} KiB), the file less its payloads")
    for key, id_, role, name in PAYLOADS:
        body, payload = bodies[key], report["payloads"][key]
        if body is None:
            checks.expect(f"payload {id_}", payload, None)
            checks.expect_line(f"    {id_} {role}: none")
            checks.expect(f"extracted {name}", os.path.exists(os.path.join(out, "text", name)), False)
            continue
        payload = payload or {}
        checks.expect(f"payload {id_}'s size", payload.get("size"), len(body))
        checks.expect(f"payload {id_}'s sha256", payload.get("sha256"), sha256(body))
        line = f"    {id_} {role}: {len(body)} bytes, sha256 {sha256(body)}"
        if id_ == 130:
            # The machine of the file header: x86 or x64.
            machine = int.from_bytes(body[int.from_bytes(body[60:64], "little") + 4:][:2], "little")
            bits = {0x14C: "32-bit", 0x8664: "64-bit"}[machine]
            checks.expect("the legacy setup's bits", payload.get("bits"), bits)
            line += f"; a {bits} Windows program"
        if id_ == 131:
            # The identifier and the scope that its manifest declares, read here
            # with a plain pattern.
            manifest = zipfile.ZipFile(io.BytesIO(body)).read("extension.vsixmanifest").decode("utf-8")
            identifier = declared_identifier(io.BytesIO(body))
            schema = "Visual Studio 2012" if "vsx-schema/2011" in manifest else "Visual Studio 2010"
            all_users = re.search(r'<AllUsers>\s*true\s*</AllUsers>|AllUsers="true"', manifest, re.I) is not None
            checks.expect("the package's identifier", (payload.get("manifest") or {}).get("identifier"), identifier)
            checks.expect("the package's scope", (payload.get("manifest") or {}).get("all_users"), all_users)
            scope = ("for all users (its manifest's AllUsers): administrator rights needed" if all_users
                     else "for the user who runs the bundle")
            line += f"; identifier {identifier} ({schema} schema), installs {scope}"
        if id_ == 132:
            crlf = body.count(b"\n") == body.count(b"\r\n") == body.count(b"\r")
            codec = "cp1252" if code_page in (None, "ANSI") else f"cp{code_page}"
            first = re.split(rb"[\r\n]", body)[0].decode(codec)
            checks.expect("the licence's line ends", payload.get("crlf_line_ends"), crlf)
            checks.expect("the licence's first line", payload.get("first_line"), first)
            ends = "all CRLF" if crlf else "NOT all CRLF"
            shown = {None: "not recorded: the running system's ANSI code page",
                     "ANSI": "ANSI, the running system's"}.get(code_page, code_page)
            line += f"; line ends {ends}; first line {json.dumps(first, ensure_ascii=False)} (code page {shown})"
        checks.expect_line(line)
        for mode in ("text", "json"):
            extracted = os.path.join(out, mode, name)
            if not os.path.isfile(extracted) or open(extracted, "rb").read() != body:
                checks.problems.append(f"{mode}: {extracted} is not the bytes of {files[key]}")
    expected = [True] * sum(body is not None for body in bodies.values())
    checks.expect("the --expect-* checks", [check["same"] for check in report.get("checks", [])], expected)


def declared_identifier(package):
    """The identifier the package's manifest declares, read here with a plain pattern, or None."""
    try:
        manifest = zipfile.ZipFile(package).read("extension.vsixmanifest").decode("utf-8")
    except (zipfile.BadZipFile, KeyError):
        return None
    found = re.search(r'<(?:Identifier|Identity)\b[^>]*\bId="([^"]*)"', manifest)
    return found and found.group(1)


def pefile_version(bundle):
    """The file version and the texts of the bundle's version resource, as pefile reads them."""
    pe = pefile.PE(bundle, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    pe.parse_version_information(next(entry for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries
                                      if entry.id == pefile.RESOURCE_TYPE["RT_VERSION"])
                                 .directory.entries[0].directory.entries[0].data.struct)
    fixed = pe.VS_FIXEDFILEINFO[0]
    numbers = (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF, fixed.FileVersionLS >> 16,
               fixed.FileVersionLS & 0xFFFF)
    strings = {name.decode(): value.decode() for info in pe.FileInfo[0] for table in getattr(info, "StringTable", [])
               for name, value in table.entries.items()}
    return ".".join(map(str, numbers)), strings


def check_settings(checks, report, bundle, settings, source, package):
    """The version resource as pefile reads it, and the settings (resource 136)
    as the settings file gave them, with the README's defaults: exit codes and
    log OFF, a wait limit of 600 s with exit codes (none without), the
    project's version, whose third number is the build, the package's
    identifier and https://example.com/contact."""
    file_version, strings = pefile_version(bundle)
    checks.expect("version texts", report["version"]["strings"], strings)
    version = settings.get("VERSION") or re.search(r"^project\(\S+ VERSION ([0-9.]+)",
                                                   open(os.path.join(source, "CMakeLists.txt")).read(), re.M).group(1)
    numbers = (version.split(".") + ["0"] * 3)[:4]
    checks.expect("file version", report["version"]["file_version"], ".".join(numbers))
    checks.expect("file version (pefile)", file_version, ".".join(numbers))
    exit_codes, log = settings.get("EXIT_CODES", "OFF"), settings.get("LOG", "OFF")
    wait_limit = int(settings.get("WAIT_LIMIT", "600")) if exit_codes == "ON" else None
    identifier = settings.get("PACKAGE_ID") or declared_identifier(package)
    support = settings.get("SUPPORT_URL", "https://example.com/contact")
    expected = {"settings_problem": None, "exit_codes": exit_codes, "log": log, "wait_limit": wait_limit,
                "build_number": int(numbers[2]), "uninstall_identifier": identifier, "support_url": support}
    for key, wanted in expected.items():
        checks.expect(key, report[key], wanted)
    checks.expect_line("  settings (resource 136, which the engine reads at start):")
    checks.expect_line("    exit codes: ON (Windows Installer's codes)" if exit_codes == "ON" else
                       "    exit codes: OFF (every run exits 0)")
    checks.expect_line("    log: ON (every run writes a log in the temporary folder)" if log == "ON" else
                       "    log: OFF (a run writes a log only where CORVALA_LOG_FILE names one)")
    checks.expect_line(f"    wait limit: {wait_limit} s (a silent run waits that long for another run, then exits 1618)"
                       if wait_limit is not None else
                       "    wait limit: none (without exit codes a silent run waits however long another run takes)")
    checks.expect_line(f"    build number: {numbers[2]} (the build it installs, compared with the installed "
                       f"InstalledBuildNo; the file version's third number agrees)")
    whose = "the" if identifier == declared_identifier(package) else "NOT the"
    checks.expect_line(f"    uninstall identifier: {identifier} ({whose} package's)")
    checks.expect_line(f"    support address: {support}")


def check_manifest_and_icon(checks, report, source):
    manifest = ElementTree.parse(os.path.join(source, "res", "bundle.manifest")).getroot()
    ids = [node.get("Id") for node in manifest.iter() if node.tag.endswith("}supportedOS")]
    checks.expect("execution level", report["manifest"]["execution_level"], "asInvoker")
    checks.expect("supportedOS", [entry["id"] for entry in report["manifest"]["supported_os"]], ids)
    # The .ico file's directory: 16 bytes per image after a 6-byte header.
    icon = open(os.path.join(source, "res", "corvala.ico"), "rb").read()
    images = []
    for entry in range(int.from_bytes(icon[4:6], "little")):
        at = 6 + 16 * entry
        images.append({"width": icon[at] or 256, "height": icon[at + 1] or 256,
                       "bits": int.from_bytes(icon[at + 6:at + 8], "little")})
    checks.expect("icon images", report["icon_group"]["images"], images)


def check_signature(checks, report, image):
    # The certificate table's size: data directory 4 of the PE32 headers.
    pe = int.from_bytes(image[60:64], "little")
    certificates = int.from_bytes(image[pe + 156:pe + 160], "little")
    checks.expect("signature present", report["signature"]["present"], certificates > 0)
    checks.expect("signature size", report["signature"]["bytes"], certificates)
    checks.expect_line("  signature: none (unsigned)" if certificates == 0 else
                       f"  signature: Authenticode, {certificates} bytes (counted in the engine's share)")


def main(argv):
    out, bundle, settings_file, source, legacy, extension, licence = argv[1:]
    report = json.load(open(os.path.join(out, "report.json"), encoding="utf-8"))
    checks = Checks(open(os.path.join(out, "report.txt"), encoding="utf-8").read())
    image = open(bundle, "rb").read()
    checks.expect("size", report["size"], len(image))
    checks.expect("sha256", report["sha256"], sha256(image))
    checks.expect_line(f"  size: {len(image)} bytes, sha256 {sha256(image)}")
    files = {"legacy_setup": legacy, "extension_package": extension, "licence": licence}
    settings = read_settings_file(settings_file)
    code_page = recorded_code_page(settings)
    checks.expect("the licence's code page", report["licence_code_page"], code_page)
    check_payloads(checks, report, out, image, files, code_page)
    check_settings(checks, report, bundle, settings, source, extension)
    check_manifest_and_icon(checks, report, source)
    check_signature(checks, report, image)
    print("\n".join(checks.problems))
    return 1 if checks.problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
