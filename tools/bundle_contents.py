#!/usr/bin/python3
"""Lists, checks and extracts what a built CVSetupBundle.exe carries.

    bundle_contents.py [--json] [--extract DIR] [--expect-legacy-setup FILE]
                       [--expect-extension-package FILE] [--expect-licence FILE] BUNDLE
    bundle_contents.py --from-make

Reads the bundle as data and never runs it, in bounded memory (tools/bundle_reader.py reads it; this is
the command and its report): its size, SHA-256 and the engine's share (the file less its three payloads),
the version resource, the payloads 130 to 132 (type "BINARY", language 1033), the licence's code page
(134), the settings that the engine reads at start (136) and what a run does with them, the manifest, the
icon group, the Authenticode signature (verified by osslsigncode when it is installed; its signer's
certificate read with openssl). --extract writes the payloads out under the names the bundle uses;
--expect-* compare them with files by size and SHA-256. It checks what it reads: each payload as make
bundle checks it (tools/payload_checks.py); settings that the engine reads (else it installs nothing),
whose build number is the file version's third and whose uninstall identifier is the package's; a
signature's digest still the file's (an untrusted but intact signature is reported, not failed).
Exit code 0; 1, with one line on standard error for each, when a check fails or a payload differs from
what was expected; 2, with one line on standard error, when BUNDLE cannot be read as a bundle.
--from-make takes the arguments from make inspect's variables, which make hands over unexpanded in the
environment (CORVALA_INSPECT_BUNDLE, CORVALA_INSPECT_JSON, ...). Runs with Debian's python3 and
python3-pefile.
"""
import argparse
import hashlib
import json
import os
import sys

import bundle_reader
import on_off
import payload_checks
from assemble import LANGUAGE, PAYLOAD_TYPE, PAYLOADS
from bundle_reader import BadBundle, NotRegular, payload_key

PROGRAM = "bundle_contents.py"

# Each payload's --expect-* option (--expect-legacy-setup, ...), its id and its role.
EXPECT_OPTIONS = [(f"--expect-{role.replace(' ', '-')}", id_, role) for id_, _, role, _ in PAYLOADS]
# make inspect's variables (CORVALA_INSPECT_<NAME>), their options, and whether they take a value.
MAKE_VARIABLES = [("JSON", "--json", False), ("EXTRACT", "--extract", True)] + [
    (option[2:].replace("-", "_").upper(), option, True) for option, _, _ in EXPECT_OPTIONS]
# The bundle writes 130 and 131 to the temporary directory under their
# names; it shows the licence in its dialog and never writes it.
LICENCE_NAME_NOTE = "the bundle never writes the licence to a file; the name is the inspector's"


class BadOption(Exception):
    """A file given to --expect-* cannot be read, or --extract cannot write the payloads; one line says why."""


def licence_code_page_text(code_page):
    return {None: "not recorded: the running system's ANSI code page",
            payload_checks.ANSI: "ANSI, the running system's"}.get(code_page, code_page)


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
        if version["problem"]:
            print(f"    FAILS: the version resource cannot be read whole ({version['problem']})")
    print(f"  payloads (type {PAYLOAD_TYPE}, language {LANGUAGE}):")
    for id_, _, role, _ in PAYLOADS:
        payload = report["payloads"][payload_key(role)]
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
        if "first_line" in payload:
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
        print(f"  icon group {bundle_reader.ICON_GROUP}: none")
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
    print_settings(report)
    if report["appended_bytes"]:
        print(f"  FAILS: {report['appended_bytes']} bytes after the end of the image")


def print_settings(report):
    """The settings as the engine reads them, each with what it makes a run do."""
    if report["settings_problem"]:
        print(f"  settings (resource 136): FAILS: they {report['settings_problem']}; the engine would install "
              f"nothing")
        return
    print("  settings (resource 136, which the engine reads at start):")
    print("    exit codes: ON (Windows Installer's codes)" if report["exit_codes"] == "ON" else
          "    exit codes: OFF (every run exits 0)")
    print("    log: ON (every run writes a log in the temporary folder)" if report["log"] == "ON" else
          "    log: OFF (a run writes a log only where CORVALA_LOG_FILE names one)")
    print(f"    wait limit: {report['wait_limit']} s (a silent run waits that long for another run, then exits 1618)"
          if report["wait_limit"] is not None else
          "    wait limit: none (without exit codes a silent run waits however long another run takes)")
    file_build = bundle_reader.file_build_number(report)
    agrees = ("no version resource to compare" if file_build is None else
              "the file version's third number agrees" if file_build == report["build_number"] else
              f"the file version's third number, {file_build}, does NOT agree")
    print(f"    build number: {report['build_number']} (the build it installs, compared with the installed "
          f"InstalledBuildNo; {agrees})")
    declared = (report["payloads"]["extension_package"]["manifest"] or {}).get("identifier")
    whose = "the package's" if declared == report["uninstall_identifier"] else "NOT the package's"
    print(f"    uninstall identifier: {report['uninstall_identifier']} ({whose})")
    print(f"    support address: {report['support_url']}")


def uses_text(uses):
    """A certificate's key uses; a certificate without the extension is not restricted."""
    return ", ".join(uses) if uses else "not restricted"


def extract(report, folder):
    """Writes the payloads that the report describes into folder as new files,
    copied from the bundle in pieces; their paths by key. A folder that
    already holds any of their names is refused before anything is written,
    and no file is opened through a link (O_EXCL, O_NOFOLLOW). A payload
    whose bytes are no longer those the report hashed is BadOption."""
    os.makedirs(folder, exist_ok=True)
    names = [(payload_key(role), name) for _, _, role, name in PAYLOADS
             if report["payloads"][payload_key(role)] is not None]
    present = [name for _, name in names if os.path.lexists(os.path.join(folder, name))]
    if present:
        raise BadOption(f"--extract: {folder} already holds {', '.join(present)}; extract into an empty "
                            f"or a new folder")
    written = {}
    with bundle_reader.open_regular(report["file"], "a Windows executable") as bundle:
        for key, name in names:
            payload = report["payloads"][key]
            path = os.path.join(folder, name)
            descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
            written[key] = path
            source, digest = bundle_reader.Slice(bundle, payload["offset"], payload["size"]), hashlib.sha256()
            with os.fdopen(descriptor, "wb") as file:
                while piece := source.read(bundle_reader.PIECE):
                    digest.update(piece)
                    file.write(piece)
            if source.tell() != payload["size"] or digest.hexdigest() != payload["sha256"]:
                raise BadOption(f"--extract: {report['file']} changed while it was read: {path} is not the "
                                    f"payload that the report describes")
    return written


def compare(report, expected, from_make=False):
    """For each --expect-* given, whether the payload is that file's bytes, by
    size and SHA-256. The file is read in pieces; one that cannot be a
    payload (not a regular file, or larger than a bundle) is NotRegular."""
    results = []
    for flag, id_, role in EXPECT_OPTIONS:
        option = flag[2:].replace("-", "_")
        path = expected.get(option)
        if path is None:
            continue
        try:
            with bundle_reader.open_regular(path, "a bundle's payload") as file:
                digest = hashlib.file_digest(file, "sha256").hexdigest()
                size = file.tell()
        except NotRegular as error:
            raise NotRegular(f"{setting_label(option, path, from_make)}: {error}")
        except OSError as error:
            raise BadOption(f"--{option.replace('_', '-')} {path}: {error.strerror}")
        payload = report["payloads"][payload_key(role)]
        if payload is None:
            difference = "the bundle has none"
        elif payload["size"] != size or payload["sha256"] != digest:
            difference = (f"the bundle's is {payload['size']} bytes sha256 {payload['sha256']}, the file "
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
    for option, id_, _ in EXPECT_OPTIONS:
        parser.add_argument(option, metavar="FILE", help=f"payload {id_} must be FILE's bytes")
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
        report = bundle_reader.read_bundle(arguments.bundle)
        checks = compare(report, vars(arguments), from_make)
        written = extract(report, arguments.extract) if arguments.extract else None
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
    except BadOption as error:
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
