#!/usr/bin/python3
"""make bundle's front door: a release bundle assembled around the engine
(ENGINE) and the given payloads, and a one-line summary of it (see the
README and docs/release-engineering.md).

make hands each of its variables over as typed, unexpanded, in the
environment as CORVALA_BUNDLE_<VARIABLE>; no shell parses a value. Every
value reaches the bundle byte for byte, or the run is refused with one line
that names the setting and the reason (exit code 2). The settings' rules are
tools/bundle_settings.py's, the payloads' tools/payload_checks.py's; each
payload is hashed once when it is opened (tools/assemble.py), checked from
the same open file and copied from it, and a file that changed meanwhile is
refused. The bundle is written beside OUTPUT under a name of the run's own,
signed there, read back against the hashes in pieces and only then renamed
over OUTPUT, which must be nothing or an older bundle, never a file of the
checkout nor one inside a CMake build tree. A run that fails leaves nothing
at OUTPUT (an older bundle there is removed, so that it cannot be shipped by
mistake). Signing or a read-back that fails exits 1. No compiler, linker or
CMake is started: the Makefile builds the engine when it is out of date.
Relative paths are taken from the current folder (make's, the checkout for
make -C).
"""
import datetime
import os
import re
import shlex
import stat
import subprocess
import sys
import tempfile

import assemble
import bundle_settings
import certificates
import payload_checks
import pe_image
import pe_resources
import vsix_manifest
from bundle_settings import Refused, control_problem, utf8_problem, windows_name_problem

PROGRAM = "bundle.py"
ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
ENVIRONMENT = "CORVALA_BUNDLE_"
USAGE = ("make bundle LEGACY_SETUP=FILE EXTENSION_PACKAGE=FILE LICENCE_TEXT=FILE SUPPORT_URL=URL [OUTPUT=FILE] "
         "[ENGINE=FILE] [EXIT_CODES=ON] [LOG=ON] [WAIT_LIMIT=600] [VERSION=1.0.1926] ...; see the README")
REQUIRED = ("LEGACY_SETUP", "EXTENSION_PACKAGE", "LICENCE_TEXT", "SUPPORT_URL")
# The make variables that are settings of tools/bundle_settings.py: all but
# the two that make bundle derives (OUTPUT's file name, the package's identifier).
SETTING_VARIABLES = tuple(setting.name for setting in bundle_settings.SETTINGS
                          if setting.name not in ("ORIGINAL_FILENAME", "PACKAGE_ID"))
VARIABLES = REQUIRED + tuple(name for name in SETTING_VARIABLES if name not in REQUIRED) + ("OUTPUT", "ENGINE", "BUNDLE_BUILD", "SIGN_PKCS12", "SIGN_PASSWORD_ENV",
                                                "SIGN_TIMESTAMP_URL", "BUNDLE_SETTINGS")
# BUNDLE_SETTINGS takes -DCORVALA_NAME=VALUE for these settings (the version
# texts have variables of their own too), and the signing tool.
SETTINGS_WORDS = SETTING_VARIABLES[SETTING_VARIABLES.index("VERSION"):] + ("ORIGINAL_FILENAME", "OSSLSIGNCODE")
SETTING_WORD = re.compile(r"-D([A-Za-z_][A-Za-z0-9_]*)(:[A-Za-z]+)?=(.*)", re.S)
REFUSED, FAILED = 2, 1
# The payloads' checks, by the setting of assemble.PAYLOADS.
CHECKS = {"LEGACY_SETUP": lambda file, _name, _page: payload_checks.legacy_setup_reading(file),
          "EXTENSION_PACKAGE": lambda file, _name, _page: payload_checks.extension_package_reading(file),
          "LICENCE_TEXT": lambda file, name, page: (payload_checks.licence_problem(file, name, page), None)}
SOURCE_FOLDERS = ("src", "res", "tools", "tests")
ELSEWHERE = "put the bundle elsewhere (the default is dist/CVSetupBundle.exe)"


class Failed(Exception):
    """Signing or the read-back failed."""


def absolute(path):
    return os.path.join(os.getcwd(), path)


def inside(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def tried(value):
    """How a path that is not there is named: as typed, and the full path tried when that is another."""
    path = os.path.normpath(absolute(value))
    return f'"{value}"' if path == value else f'"{value}" ({path} was tried)'


def check_output(values):
    """OUTPUT's absolute path, after checking that writing there destroys nothing
    the run is given and nothing that is not an older bundle."""
    value = values["OUTPUT"]
    if not value:
        raise Refused("OUTPUT", "is not set (make bundle's default is dist/CVSetupBundle.exe)")
    problem = control_problem(value)
    if problem:
        raise Refused("OUTPUT", problem)
    output = absolute(value)
    name = os.path.basename(value)
    if name in ("", ".", "..") or os.path.isdir(output):
        raise Refused("OUTPUT", f'"{value}" is a folder; name the bundle\'s file')
    problem = windows_name_problem(name) or utf8_problem(name)
    if problem:
        raise Refused("OUTPUT", f'the file name "{name}" {problem} (it is the version resource\'s OriginalFilename)')
    real = os.path.realpath(output)
    for variable, role in [(setting, role) for _, setting, role, _ in assemble.PAYLOADS] + [
            ("SIGN_PKCS12", "certificate"), ("ENGINE", "engine")]:
        if values[variable]:
            given = absolute(values[variable])
            if real == os.path.realpath(given) or (os.path.exists(output) and os.path.exists(given)
                                                   and os.path.samefile(output, given)):
                raise Refused("OUTPUT", f'"{value}" is the {role} ({variable}); the bundle would overwrite it')
    folder = os.path.dirname(output)
    while not os.path.lexists(folder):
        folder = os.path.dirname(folder)
    if not os.path.isdir(folder):
        raise Refused("OUTPUT", f'"{value}" cannot be made: "{folder}" is not a folder')
    limit = os.pathconf(folder, "PC_NAME_MAX")
    if len(os.fsencode(name)) > limit:
        raise Refused("OUTPUT", f"the file name is {len(os.fsencode(name))} bytes long; the folder takes names "
                                f"of at most {limit}")
    tree = build_tree_of(real)
    if tree:
        raise Refused("OUTPUT", f'"{value}" is inside the CMake build tree {tree} (it holds a CMakeCache.txt), '
                                f"whose builds and tests would take the bundle for their own; {ELSEWHERE}")
    for source in SOURCE_FOLDERS:
        if inside(real, os.path.join(ROOT, source)):
            raise Refused("OUTPUT", f'"{value}" is inside the checkout\'s {source}/ folder, which holds its '
                                    f"sources; {ELSEWHERE}")
    if tracked_in_checkout(real):
        raise Refused("OUTPUT", f'"{value}" is a file of the checkout (git tracks it); {ELSEWHERE}')
    if os.path.lexists(output):
        problem = older_bundle_problem(output)
        if problem:
            raise Refused("OUTPUT", f'"{value}" {problem}; make bundle replaces only an older bundle there: move '
                                    f"the file or choose another OUTPUT")
    return output


def build_tree_of(real):
    """The nearest folder at or above the real path that holds a CMakeCache.txt, or None."""
    folder = os.path.dirname(real)
    while not os.path.isfile(os.path.join(folder, "CMakeCache.txt")):
        if os.path.dirname(folder) == folder:
            return None
        folder = os.path.dirname(folder)
    return folder


def tracked_in_checkout(real):
    """Whether git tracks the file in this checkout; False without git or a checkout."""
    if not inside(real, ROOT) or real == ROOT:
        return False
    try:
        return subprocess.run(["git", "--literal-pathspecs", "-C", ROOT, "ls-files", "--error-unmatch", "--",
                               os.path.relpath(real, ROOT)], capture_output=True).returncode == 0
    except OSError:
        return False


def older_bundle_problem(path):
    """Why the file is not an older bundle (a Windows program with the payloads 130 to 132), or None."""
    import bundle_reader  # needs python3-pefile, which the settings' refusals do not
    return bundle_reader.bundle_problem(path)


def settings_values(values):
    """The settings' values by make name, BUNDLE_SETTINGS's included, and the
    signing tool; a setting given twice is refused naming both ways."""
    text = values["BUNDLE_SETTINGS"]
    try:
        words = shlex.split(text)
    except ValueError as error:
        raise Refused("BUNDLE_SETTINGS", f"{str(error).lower()} in {text}")
    settings = {name: values[name] for name in SETTING_VARIABLES}
    given = {"OSSLSIGNCODE": ""}
    for word in words:
        match = SETTING_WORD.fullmatch(word)
        if not match:
            raise Refused("BUNDLE_SETTINGS", f'"{word}" is not a -DNAME=VALUE setting (the settings are split at '
                                             f"spaces as a shell splits words: quote a value with spaces, "
                                             f"-DCORVALA_COMPANY_NAME='Brightmoor Ltd')")
        name, value = match.group(1), match.group(3)
        short = name[len("CORVALA_"):] if name.startswith("CORVALA_") else None
        if short in VARIABLES and short not in SETTINGS_WORDS:
            raise Refused("BUNDLE_SETTINGS", f"-D{name} has a variable of its own: give it as the variable {short}=")
        if short not in SETTINGS_WORDS:
            raise Refused("BUNDLE_SETTINGS", f"-D{name} is not a setting of make bundle (it takes "
                                             f"{', '.join('-DCORVALA_' + known for known in SETTINGS_WORDS)})")
        problem = control_problem(value) or utf8_problem(value)
        if problem:
            raise Refused("BUNDLE_SETTINGS", f"-D{name} {problem}")
        if settings.get(short):
            raise Refused("BUNDLE_SETTINGS", f"-D{name} and {short}= both give the {short.lower()}; give one")
        given[short] = value
    settings.update(given)
    return settings, given


def open_checked(id_, variable, value, code_page):
    """The payload opened and hashed (assemble.Payload), after its check; with
    what the check found (the legacy setup's bits, the package's manifest)."""
    path = absolute(value)
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        raise Refused(variable, f"{tried(value)} does not exist")
    except OSError as error:
        raise Refused(variable, f'"{value}" cannot be read ({error.strerror})')
    if not stat.S_ISREG(mode):
        raise Refused(variable, f'"{value}" is {"a folder" if stat.S_ISDIR(mode) else "not a regular file"}, '
                                f"not a file")
    try:
        payload = assemble.open_payload(id_, variable, path, variable)
        problem, found = CHECKS[variable](payload.file, shlex.quote(value), code_page)
        if problem:
            raise Refused(variable, f'"{value}" {problem}')
        if variable == "EXTENSION_PACKAGE":
            found = vsix_manifest.read_manifest(found)
    except vsix_manifest.BadManifest as error:
        raise Refused(variable, f'"{value}" {error}')
    except assemble.Refused as error:
        raise Refused(str(error))
    except OSError as error:
        raise Refused(variable, f'"{value}" cannot be read ({error.strerror or error})')
    except MemoryError:
        raise Refused(variable, f'"{value}" cannot be checked in the memory this process may use')
    return payload, found


def regular_size(path):
    try:
        status = os.stat(path)
    except OSError:
        return 0
    return status.st_size if stat.S_ISREG(status.st_mode) else 0


def check_signing(values):
    """The certificate's path, or None when the bundle is not signed."""
    bundle_settings.check_signing(values, cmake=False)
    if not values["SIGN_PKCS12"]:
        return None
    password_env = values["SIGN_PASSWORD_ENV"]
    if password_env not in os.environ:
        raise Refused("SIGN_PASSWORD_ENV", f"the environment variable {password_env} is not set (export it)")
    value = values["SIGN_PKCS12"]
    path = absolute(value)
    if not os.path.exists(path):
        raise Refused("SIGN_PKCS12", f"{tried(value)} does not exist")
    if not os.path.isfile(path) or regular_size(path) == 0:
        raise Refused("SIGN_PKCS12", f'"{value}" is {"a folder" if os.path.isdir(path) else "empty or not a file"}')
    pem = certificates.pkcs12_certificate(path, password_env)
    described = certificates.describe(pem) if pem else None
    problem = (f"cannot be opened with the password in {password_env} (a wrong password, or not a PKCS#12 file)"
               if pem is None else "holds no certificate that openssl can read" if described is None else
               certificates.signing_problem(described, datetime.datetime.now(datetime.timezone.utc)))
    if problem:
        raise Refused("SIGN_PKCS12", f'"{value}": {problem}' + ("; Windows does not trust a signature made with it"
                                                               if pem and described else ""))
    return path


def check(values, output):
    """The engine, the opened payloads, the checked settings and what the checks found."""
    for variable in VARIABLES:
        problem = control_problem(re.sub(r"[\t\n\r]", " ", values[variable]) if variable == "BUNDLE_SETTINGS"
                                  else values[variable])
        if problem:
            raise Refused(variable, problem)
    missing = [variable for variable in REQUIRED + ("ENGINE",) if not values[variable]]
    if missing:
        names = missing[0] if len(missing) == 1 else f"{', '.join(missing[:-1])} and {missing[-1]}"
        raise Refused(f"{names} {'is' if len(missing) == 1 else 'are'} not set ({USAGE})")
    given, words = settings_values(values)
    try:
        settings = bundle_settings.check(given, cmake=False, output_name=os.path.basename(output))
    except bundle_settings.Refused as error:
        name = str(error).split(":", 1)[0]
        raise Refused(f"BUNDLE_SETTINGS: -DCORVALA_{error}" if words.get(name) else str(error))
    certificate = check_signing(values)
    problem = payload_checks.payloads_problem([(setting, role, regular_size(absolute(values[setting])))
                                               for _, setting, role, _ in assemble.PAYLOADS])
    if problem:
        raise Refused(*problem)
    opened = [(open_checked(id_, setting, values[setting], settings["LICENCE_CODE_PAGE"]), role)
              for id_, setting, role, _ in assemble.PAYLOADS]
    if not os.path.exists(absolute(values["ENGINE"])):
        raise Refused("ENGINE", f"{tried(values['ENGINE'])} does not exist (make bundle builds it when ENGINE is "
                                f"not given)")
    try:
        engine = assemble.read_engine(absolute(values["ENGINE"]))
    except assemble.Refused as error:
        raise Refused("ENGINE", str(error))
    (_, bits), (_, manifest) = opened[0][0], opened[1][0]
    settings["PACKAGE_ID"] = manifest["identifier"]
    if bits == "64-bit":
        print(f'{PROGRAM}: LEGACY_SETUP: "{values["LEGACY_SETUP"]}" is a 64-bit program; the bundle can run it '
              f"only on 64-bit Windows", file=sys.stderr)
    return engine, opened, settings, certificate, words["OSSLSIGNCODE"] or "osslsigncode"


def sign(staging, values, settings, certificate, osslsigncode):
    """Signs the bundle in place (tools/sign-bundle.sh, which removes it when it fails)."""
    with tempfile.TemporaryDirectory(prefix="corvala-signing-") as folder:
        texts = os.path.join(folder, "texts.txt")
        with open(texts, "w", encoding="utf-8", errors="surrogateescape") as file:
            file.write(f"{settings['PRODUCT_NAME']}\n{settings['SUPPORT_URL']}\n{values['SIGN_TIMESTAMP_URL']}\n")
        run = subprocess.run(["sh", os.path.join(ROOT, "tools", "sign-bundle.sh"), "--osslsigncode", osslsigncode,
                              "--pkcs12", certificate, "--password-env", values["SIGN_PASSWORD_ENV"],
                              "--texts", texts, staging], capture_output=True, text=True, errors="replace")
    lines = (run.stdout + run.stderr).splitlines()
    if run.returncode != 0:
        reason = next((line.split(": ", 1)[1] for line in reversed(lines) if line.startswith("sign-bundle.sh: ")),
                      f"sign-bundle.sh exited {run.returncode}")
        print("\n".join(line for line in lines if not line.startswith("sign-bundle.sh: ")), file=sys.stderr)
        raise Failed(f"signing failed: {reason.split('; ' + staging)[0]}")


def read_back(path, payloads, settings):
    """The written bundle's size, SHA-256 and signature size, after checking in
    one pass of pieces (the inspector's reading of the layout and of the
    pieces) that its resources are the payloads' bytes as hashed while they
    were copied, and the settings and version resource as written."""
    import bundle_reader  # needs python3-pefile, which the settings' refusals do not
    with open(path, "rb") as file:
        size = os.fstat(file.fileno()).st_size
        try:
            pe, resources = bundle_reader.read_layout(file, size)
            wanted = {(pe_resources.RT_RCDATA, bundle_settings.SETTINGS_ID): bundle_settings.encode(settings),
                      (pe_resources.RT_VERSION, 1): assemble.version_resource(settings)}
            for (type_, name), body in wanted.items():
                if bundle_reader.small_resource(file, resources, type_, name) != body:
                    raise Failed(f"the written bundle's resource {type_}/{name} is not what was written")
            found = [bundle_reader.find(resources, assemble.PAYLOAD_TYPE, payload.id, assemble.LANGUAGE)
                     for payload in payloads]
            for payload, resource in zip(payloads, found):
                if resource is None or resource.size != payload.size:
                    raise Failed(f"{payload.setting}: the written bundle does not carry its {payload.size} bytes")
            whole, digests = bundle_reader.hash_pieces(file, size, [(item.offset, item.size) for item in found])
        except bundle_reader.BadBundle as error:
            raise Failed(f"the written bundle cannot be read back: it {error}")
    for payload, digest in zip(payloads, digests):
        if digest != payload.sha256:
            raise Failed(f"{payload.setting}: the written bundle does not carry the bytes that were copied")
    return size, whole, pe_image.certificate_table(pe)[1]


def summary(output, values, opened, settings, written):
    size, sha256, signature = written
    carried = sum(payload.size for (payload, _), _ in opened)
    wait = f"wait limit {settings['WAIT_LIMIT']} s" if settings["EXIT_CODES"] == "ON" else "no wait limit"
    signed = f"signed ({signature}-byte signature, counted in the engine's share)" if signature else "unsigned"
    parts = [f"{output}: {size} bytes, sha256 {sha256}, engine {size - carried} bytes "
             f"({(size - carried) / 1024:.1f} KiB), {signed}, exit codes {settings['EXIT_CODES']}, log "
             f"{settings['LOG']}, {wait}, build {settings['VERSION'][2]}"]
    for ((payload, found), role) in opened:
        bits = " (64-bit)" if found == "64-bit" else ""
        parts.append(f"{role} {os.path.basename(values[payload.setting])}{bits} {payload.size} bytes "
                     f"sha256 {payload.sha256}")
        if payload.setting == "LICENCE_TEXT":
            page = settings["LICENCE_CODE_PAGE"]
            parts[-1] += f" (code page {'ANSI, the running system' + chr(39) + 's' if page == 'ANSI' else page})"
        if payload.setting == "EXTENSION_PACKAGE":
            scope = "all users" if found["all_users"] else "the user who runs the bundle"
            parts[-1] += f" (identifier {found['identifier']}, installs for {scope})"
    return "; ".join(parts)


def remove_older(output):
    """Removes an older bundle at OUTPUT (only a bundle: what is there may have
    been put there meanwhile); what the failure's line says of it."""
    if not os.path.lexists(output) or os.path.isdir(output) or older_bundle_problem(output):
        return ""
    try:
        os.unlink(output)
    except OSError as error:
        return f" (the older {output} could not be removed: {error.strerror}; do not ship it)"
    return f" (the older {output} was removed)"


def make(values, output):
    """Checks, assembles beside OUTPUT, signs, reads back, renames over OUTPUT; the summary."""
    engine, opened, settings, certificate, osslsigncode = check(values, output)
    folder = os.path.dirname(output)
    try:
        os.makedirs(folder, exist_ok=True)
        descriptor, staging = tempfile.mkstemp(dir=folder, prefix=".bundle-", suffix=".partial")
        os.close(descriptor)
    except OSError as error:
        raise Refused("OUTPUT", f'"{values["OUTPUT"]}" cannot be written: no file can be made and renamed in "{folder}" '
                                f"({error.strerror})")
    try:
        payloads = [payload for (payload, _), _ in opened]
        try:
            assemble.assemble(engine, payloads, settings, staging)
        except assemble.Refused as error:
            raise Refused(str(error))
        if certificate:
            sign(staging, values, settings, certificate, osslsigncode)
        written = read_back(staging, payloads, settings)
        os.replace(staging, output)
    finally:
        if os.path.lexists(staging):
            os.unlink(staging)
    return summary(output, values, opened, settings, written)


def main():
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors="surrogateescape")
    values = {variable: os.environ.get(ENVIRONMENT + variable, "") for variable in VARIABLES}
    if values["BUNDLE_BUILD"]:
        print(f"{PROGRAM}: BUNDLE_BUILD names no build any more: make bundle assembles around the engine "
              f"(ENGINE=) and writes no build folder; going on without it", file=sys.stderr)
    try:
        output = check_output(values)
    except Refused as refusal:
        print(f"{PROGRAM}: {refusal}", file=sys.stderr)
        return REFUSED
    # Whatever ends the run before the bundle is at OUTPUT removes an older one there.
    code = FAILED
    try:
        print(make(values, output))
        return 0
    except Refused as refusal:
        code, reason = REFUSED, refusal
    except Failed as failure:
        reason = failure
    except OSError as error:
        reason = f"{error.filename}: {error.strerror}" if error.filename else error
    except MemoryError:
        reason = "ran out of the memory this process may use"
    except BaseException:
        remove_older(output)
        raise
    print(f"{PROGRAM}: {reason}{remove_older(output)}", file=sys.stderr)
    return code


if __name__ == "__main__":
    sys.exit(main())
