#!/usr/bin/env python3
"""Checks the inspector's two reports of one bundle against what it was built from.

    bundle_contents_check.py OUT BUNDLE VERSION_RC SOURCE LEGACY EXTENSION LICENCE

OUT holds report.txt and report.json and the payloads extracted into
OUT/text and OUT/json; VERSION_RC is the version resource script the build
wrote; LICENCE is empty for a bundle without one. Prints each difference and
exits 1 when there is one (release_test_lib.sh's `inspected` runs it).
"""
import hashlib
import io
import json
import os
import re
import sys
import xml.etree.ElementTree as ElementTree
import zipfile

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


def recorded_code_page(version_rc):
    """The licence's code page that the build wrote into the payloads' resource
    script beside VERSION_RC ("1252", or ANSI), or None where it wrote none."""
    script = os.path.join(os.path.dirname(version_rc), "payloads.rc")
    if not os.path.exists(script):
        return None
    number = re.search(r"^IDR_LICENCE_CODE_PAGE RCDATA \{ (\d+) \}$", open(script, encoding="utf-8").read(), re.M)
    return None if number is None else "ANSI" if number.group(1) == "0" else number.group(1)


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
            identifier = re.search(r'<(?:Identifier|Identity)\b[^>]*\bId="([^"]*)"', manifest).group(1)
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


def check_version(checks, report, version_rc):
    # The version resource the build wrote, with CorvalaExitCodes, CorvalaLog
    # and CorvalaWaitLimit when this checkout records the settings.
    rc = open(version_rc, encoding="utf-8").read()
    numbers = re.search(r"^FILEVERSION (\d+),\s*(\d+),\s*(\d+),\s*(\d+)", rc, re.M).groups()
    checks.expect("file version", report["version"]["file_version"], ".".join(numbers))
    strings = dict(re.findall(r'^\s*VALUE "(\w+)", "([^"]*)"\s*$', rc, re.M))
    checks.expect("version texts", report["version"]["strings"], strings)
    for key, setting, value in (("exit_codes", "CORVALA_EXIT_CODES", "CorvalaExitCodes"),
                                ("log", "CORVALA_LOG", "CorvalaLog"),
                                ("wait_limit", "CORVALA_WAIT_LIMIT", "CorvalaWaitLimit")):
        checks.expect(setting, report[key], strings.get(value))
        recorded = strings.get(value, "not recorded by this bundle")
        checks.expect_line(f"  {setting}: {recorded}")
    # The support address, when recorded, is also the text compiled into the engine.
    url = strings.get("CorvalaSupportUrl")
    checks.expect("support address", report["support_url"], url and {"text": url, "in_engine": True})
    checks.expect_line(f"  support address: {url} (the engine's)" if url else
                       "  support address: not recorded by this bundle")
    # So are the uninstall's identifier, which must be the package's, and the
    # build it installs, the file version's third number.
    identifier = strings.get("CorvalaPackageId")
    checks.expect("uninstall identifier", report["uninstall_identifier"],
                  identifier and {"text": identifier, "in_engine": True})
    package = (report["payloads"]["extension_package"].get("manifest") or {}).get("identifier")
    checks.expect_line(f"  uninstall identifier: {identifier} (the engine's, "
                       f"{'the' if identifier == package else 'NOT the'} package's)" if identifier else
                       "  uninstall identifier: not recorded by this bundle")
    checks.expect("build number", report["build_number"], int(numbers[2]))
    checks.expect_line(f"  build number: {numbers[2]} (the file version's third number: the build it installs, "
                       f"compared with the installed InstalledBuildNo)")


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
    out, bundle, version_rc, source, legacy, extension, licence = argv[1:]
    report = json.load(open(os.path.join(out, "report.json"), encoding="utf-8"))
    checks = Checks(open(os.path.join(out, "report.txt"), encoding="utf-8").read())
    image = open(bundle, "rb").read()
    checks.expect("size", report["size"], len(image))
    checks.expect("sha256", report["sha256"], sha256(image))
    checks.expect_line(f"  size: {len(image)} bytes, sha256 {sha256(image)}")
    files = {"legacy_setup": legacy, "extension_package": extension, "licence": licence}
    code_page = recorded_code_page(version_rc)
    checks.expect("the licence's code page", report["licence_code_page"], code_page)
    check_payloads(checks, report, out, image, files, code_page)
    check_version(checks, report, version_rc)
    check_manifest_and_icon(checks, report, source)
    check_signature(checks, report, image)
    print("\n".join(checks.problems))
    return 1 if checks.problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
