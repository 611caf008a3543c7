#!/usr/bin/python3
"""Builds a release bundle around the given payloads and prints a one-line
summary of it; `make bundle` runs it (see the README and docs/release-engineering.md).

make hands each of its variables over as typed, unexpanded, in the
environment as CORVALA_BUNDLE_<VARIABLE> (CORVALA_BUNDLE_LEGACY_SETUP, ...);
this program gives them to cmake as lists of arguments, so no shell ever
parses a value. Every value reaches the build byte for byte, or the run is
refused before anything is built with one line that names the setting and
the reason (exit code 2). The payloads are checked for what they must be
(tools/payload_checks.py) and reach the build through links named after
their contents, so their paths may hold any character. The build is a fresh
Release configuration of this checkout in its own folder (BUNDLE_BUILD) with
only the bundle built; a configuration, build or signing that fails exits 1.
The built bundle's payloads are read back and compared with the files.
The extension package's manifest must declare an identifier that the
bundle's uninstall can name (tools/vsix_manifest.py), which the build
compiles in. OUTPUT is refused unless it is nothing or an older bundle (a
Windows executable with the three payload resources, as the inspector reads
one), and never a file of the checkout nor one inside a CMake build tree (a
folder at or above it holds a CMakeCache.txt). A run that fails leaves
nothing at OUTPUT (an older bundle there is removed, so that it cannot be
shipped by mistake); one that succeeds replaces OUTPUT in one step (written
beside it, then renamed). Relative paths are taken from
the current folder. Progress and CMake's warnings go to standard error, the
summary to standard output. A run holds its build folder for itself (a lock
file in it) from before it configures until it ends: a second run given the
same folder waits for the first one to end. A mark in the folder, written
before it is first configured, tells a folder that a stopped run left
without its CMakeCache.txt from one that is not make bundle's: the first is
started afresh, the second refused.
"""
import datetime
import fcntl
import hashlib
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import urllib.parse

import certificates
import on_off
import payload_checks
import vsix_manifest

PROGRAM = "bundle.py"
ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
ENVIRONMENT = "CORVALA_BUNDLE_"
USAGE = ("make bundle LEGACY_SETUP=FILE EXTENSION_PACKAGE=FILE LICENCE_TEXT=FILE SUPPORT_URL=URL "
         "[OUTPUT=FILE] [LICENCE_CODE_PAGE=1252] [EXIT_CODES=ON] [LOG=ON] [WAIT_LIMIT=600] [SIGN_PKCS12=FILE SIGN_PASSWORD_ENV=NAME] ...; see the README")
REQUIRED = ("LEGACY_SETUP", "EXTENSION_PACKAGE", "LICENCE_TEXT", "SUPPORT_URL")
VARIABLES = REQUIRED + ("OUTPUT", "BUNDLE_BUILD", "EXIT_CODES", "LOG", "WAIT_LIMIT", "SIGN_PKCS12", "SIGN_PASSWORD_ENV",
                        "SIGN_TIMESTAMP_URL", "BUNDLE_SETTINGS", "LICENCE_CODE_PAGE")
# Seconds: the CMake setting's default and its bound (a day).
DEFAULT_WAIT_LIMIT = "600"
MAX_WAIT_LIMIT = 86400
REFUSED = 2
FAILED = 1

# variable, what it is, the name of its link in the build folder, its check
# (of the open file and the path as typed).
PAYLOADS = [
    ("LEGACY_SETUP", "legacy setup", "legacy-setup.exe",
     lambda file, _: payload_checks.legacy_setup_problem(file)),
    ("EXTENSION_PACKAGE", "extension package", "extension-package.vsix",
     lambda file, _: payload_checks.extension_package_problem(file)),
    ("LICENCE_TEXT", "licence", "licence.txt", payload_checks.licence_problem),
]
CERTIFICATE = ("SIGN_PKCS12", "certificate", "certificate.p12", lambda file, _: payload_checks.empty_problem(file))

# CMake settings that make bundle gives itself, and the variables that set them.
OWN_SETTINGS = {
    "CORVALA_LEGACY_SETUP": "LEGACY_SETUP=", "CORVALA_EXTENSION_PACKAGE": "EXTENSION_PACKAGE=",
    "CORVALA_LICENCE_TEXT": "LICENCE_TEXT=", "CORVALA_SUPPORT_URL": "SUPPORT_URL=",
    "CORVALA_LICENCE_CODE_PAGE": "LICENCE_CODE_PAGE=",
    "CORVALA_EXIT_CODES": "EXIT_CODES=", "CORVALA_LOG": "LOG=", "CORVALA_WAIT_LIMIT": "WAIT_LIMIT=",
    "CORVALA_SIGN_PKCS12": "SIGN_PKCS12=",
    "CORVALA_SIGN_PASSWORD_ENV": "SIGN_PASSWORD_ENV=", "CORVALA_SIGN_TIMESTAMP_URL": "SIGN_TIMESTAMP_URL=",
    "CMAKE_TOOLCHAIN_FILE": None, "CMAKE_BUILD_TYPE": None, "BUILD_TESTING": None,
}
SETTING = re.compile(r"-D([A-Za-z_][A-Za-z0-9_]*)(:[A-Za-z]+)?=(.*)", re.S)
CONTROL = re.compile(r"[\x00-\x1f\x7f]")
# What a web address cannot hold, and what a Windows file name cannot.
URL_FORBIDDEN = {'"': "a quote", "'": "a quote", "`": "a backquote", "\\": "a backslash",
                 "<": "a <", ">": "a >"}
WINDOWS_NAME_FORBIDDEN = '<>:"\\|?*'
# The names Windows keeps for its devices, with any extension: "CON.exe" opens the console.
WINDOWS_DEVICE_NAMES = {"CON", "PRN", "AUX", "NUL"} | {f"{port}{digit}" for port in ("COM", "LPT")
                                                       for digit in range(1, 10)}
# The checkout's folders that no bundle is written into.
SOURCE_FOLDERS = ("src", "res", "tools", "tests")
# The build folder's path is written into CMake's makefiles and the resource
# compiler's command lines, which carry these characters (tried) and not
# others such as $ ' " \ ` ; # & ( ).
BUILD_FOLDER_CHARACTERS = re.compile(r"[\w ./+,=:%@~!\[\]{}-]")
# The lock file in the build folder that a run holds (flock) while it builds
# there, and the mark that makes the folder make bundle's own, written before
# the first configuration.
LOCK_NAME = "bundle.lock"
MARK_NAME = "make-bundle-folder.txt"
MARK_TEXT = "make bundle (tools/bundle.py) builds in this folder and may empty it.\n"


class Refused(Exception):
    """A setting cannot make a bundle: nothing has been built."""

    def __init__(self, setting, reason=None):
        super().__init__(setting if reason is None else f"{setting}: {reason}")


class Failed(Exception):
    """The configuration, build or signing failed."""


def absolute(path):
    return os.path.join(os.getcwd(), path)


def inside(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def control_problem(value):
    found = CONTROL.search(value)
    if found is None:
        return None
    return f"holds a control character ({found.group()!r} at {found.start()}), which no setting can carry"


def utf8_problem(value):
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        return "is not UTF-8 text"
    return None


def check_output(values):
    """OUTPUT's absolute path, after checking that writing there destroys nothing
    the run is given; a refusal here leaves whatever is at OUTPUT alone."""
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
    problem = windows_name_problem(name)
    if problem:
        raise Refused("OUTPUT", f'the file name "{name}" {problem} (it is the version resource\'s '
                                f"OriginalFilename)")
    problem = utf8_problem(name)
    if problem:
        raise Refused("OUTPUT", f"the file name {problem}")
    real = os.path.realpath(output)
    for variable, role, _, _ in PAYLOADS + [CERTIFICATE]:
        if not values[variable]:
            continue
        given = absolute(values[variable])
        same = os.path.exists(output) and os.path.exists(given) and os.path.samefile(output, given)
        if same or real == os.path.realpath(given):
            raise Refused("OUTPUT", f'"{value}" is the {role} ({variable}); the bundle would overwrite it')
    if values["BUNDLE_BUILD"] and inside(real, os.path.realpath(absolute(values["BUNDLE_BUILD"]))):
        raise Refused("OUTPUT", f'"{value}" is inside the build folder BUNDLE_BUILD, which the build rewrites')
    folder = os.path.dirname(output)
    while not os.path.lexists(folder):
        folder = os.path.dirname(folder)
    if not os.path.isdir(folder):
        raise Refused("OUTPUT", f'"{value}" cannot be made: "{folder}" is not a folder')
    limit = os.pathconf(folder, "PC_NAME_MAX")
    if len(os.fsencode(name)) > limit:
        raise Refused("OUTPUT", f"the file name is {len(os.fsencode(name))} bytes long; the folder takes names "
                                f"of at most {limit}")
    check_output_target(value, output)
    return output


def windows_name_problem(name):
    """Why Windows cannot hold a file of this name, or None."""
    forbidden = sorted(set(name) & set(WINDOWS_NAME_FORBIDDEN))
    if forbidden:
        return f"holds {' '.join(forbidden)}, which a Windows file name cannot hold"
    # Windows drops the spaces after the device's name too: "NUL .txt" is NUL.
    device = name.split(".", 1)[0].rstrip(" ").upper()
    if device in WINDOWS_DEVICE_NAMES:
        return f"is the Windows device name {device}, which Windows keeps for the device whatever the extension"
    if name.endswith((".", " ")):
        return f"ends in a {'dot' if name.endswith('.') else 'space'}, which Windows drops from file names"
    return None


def check_output_target(value, output):
    """Refuses OUTPUT when writing there could destroy a file of the checkout,
    of a build tree, or one that is not an older bundle: only a bundle is replaced."""
    real = os.path.realpath(output)
    tree = build_tree_of(real)
    if tree:
        raise Refused("OUTPUT", f'"{value}" is inside the CMake build tree {tree} (it holds a CMakeCache.txt), '
                                f"whose builds and tests would take the bundle for their own; put it elsewhere "
                                f"(the default is dist/CVSetupBundle.exe)")
    for folder in SOURCE_FOLDERS:
        if inside(real, os.path.join(ROOT, folder)):
            raise Refused("OUTPUT", f'"{value}" is inside the checkout\'s {folder}/ folder, which holds its '
                                    f"sources; put the bundle elsewhere (the default is dist/CVSetupBundle.exe)")
    if tracked_in_checkout(real):
        raise Refused("OUTPUT", f'"{value}" is a file of the checkout (git tracks it); put the bundle elsewhere '
                                f"(the default is dist/CVSetupBundle.exe)")
    if not os.path.lexists(output):
        return
    problem = older_bundle_problem(output)
    if problem:
        raise Refused("OUTPUT", f'"{value}" {problem}; make bundle replaces only an older bundle there: move '
                                f"the file or choose another OUTPUT")


def tracked_in_checkout(real):
    """Whether git tracks the file at the real path real in this checkout;
    False when there is no git or no checkout."""
    if not inside(real, ROOT) or real == ROOT:
        return False
    try:
        listed = subprocess.run(["git", "--literal-pathspecs", "-C", ROOT, "ls-files", "--error-unmatch", "--",
                                 os.path.relpath(real, ROOT)], capture_output=True)
    except OSError:
        return False
    return listed.returncode == 0


def build_tree_of(real):
    """The CMake build tree that holds the real path real (the nearest folder
    at or above it with a CMakeCache.txt), or None."""
    folder = os.path.dirname(real)
    while True:
        if os.path.isfile(os.path.join(folder, "CMakeCache.txt")):
            return folder
        parent = os.path.dirname(folder)
        if parent == folder:
            return None
        folder = parent


def older_bundle_problem(path):
    """Why the file at path is not an older bundle that a run may replace or
    remove (a Windows executable with the payload resources 130 to 132, as
    the inspector reads one), or None. Only a regular file is opened: a FIFO
    would never answer."""
    # Imported here: it needs python3-pefile, which refusing a setting does not.
    import bundle_reader
    return bundle_reader.bundle_problem(path)


def partial_beside(output):
    """A new file of this run's own beside OUTPUT (its descriptor and path),
    with a short name, so that any name OUTPUT can have leaves room for it."""
    return tempfile.mkstemp(dir=os.path.dirname(output), prefix=".bundle-", suffix=".partial")


def check_output_folder(value, output):
    """Refuses OUTPUT unless a file can be made and renamed in its folder, as
    putting the bundle there will do; the folder is made if it is missing."""
    folder = os.path.dirname(output)
    try:
        os.makedirs(folder, exist_ok=True)
        descriptor, probe = partial_beside(output)
        os.close(descriptor)
        try:
            renamed = f"{probe}-renamed"
            os.rename(probe, renamed)
            probe = renamed
        finally:
            os.unlink(probe)
    except OSError as error:
        raise Refused("OUTPUT", f'"{value}" cannot be written: no file can be made and renamed in "{folder}" '
                                f"({error.strerror})")


def check_build_folder(value):
    if not value:
        raise Refused("BUNDLE_BUILD", "is not set (make bundle's default is build-bundle)")
    build = absolute(value)
    forbidden = sorted({character for character in build if not BUILD_FOLDER_CHARACTERS.fullmatch(character)})
    if forbidden:
        raise Refused("BUNDLE_BUILD", f'"{build}" holds {" ".join(forbidden)}, which the build cannot carry in '
                                      f"its folder's path (letters, digits, spaces and . _ - + , = : % @ ~ ! "
                                      f"[ ] {{ }} can be); choose another folder")
    if os.path.lexists(build) and not os.path.isdir(build):
        raise Refused("BUNDLE_BUILD", f'"{value}" is not a folder')
    if os.path.realpath(build) == ROOT:
        raise Refused("BUNDLE_BUILD", f'"{value}" is the source folder; name a folder of its own')
    check_build_contents(build, value)
    return build


def check_build_contents(build, value):
    """Refuses a folder that holds files but is not a build folder."""
    if not os.path.isdir(build):
        return
    names = set(os.listdir(build)) - {LOCK_NAME}
    if names and "CMakeCache.txt" not in names and MARK_NAME not in names:
        raise Refused("BUNDLE_BUILD", f'"{value}" is not a build folder (it holds files and no CMakeCache.txt); '
                                      f"make bundle builds only in a folder of its own")


def hold_build_folder(build, value):
    """Makes the build folder and holds its lock until this process ends (the
    descriptor is never closed); waits while another run holds it. The
    folder is checked again under the lock: the other run may have changed it."""
    os.makedirs(build, exist_ok=True)
    lock = os.open(os.path.join(build, LOCK_NAME), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print(f"Waiting for the other make bundle run that is building in {build}", file=sys.stderr, flush=True)
        fcntl.flock(lock, fcntl.LOCK_EX)
    check_build_contents(build, value)
    names = set(os.listdir(build)) - {LOCK_NAME}
    if "CMakeCache.txt" not in names:
        # A folder of this program's own that a stopped run left half made
        # (cmake --fresh removes the cache first): started afresh.
        for name in names:
            path = os.path.join(build, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
    if MARK_NAME not in os.listdir(build):
        with open(os.path.join(build, MARK_NAME), "w", encoding="utf-8") as mark:
            mark.write(MARK_TEXT)
    return lock


def check_payload(values, build, variable, role, link_name, check):
    """The payload's absolute path, size, SHA-256 and link name, after checking what it is."""
    value = values[variable]
    path = absolute(value)
    if inside(os.path.realpath(path), os.path.realpath(build)):
        raise Refused(variable, f'"{value}" is inside the build folder BUNDLE_BUILD, which the build rewrites; '
                                f"copy it elsewhere")
    try:
        mode = os.stat(path).st_mode
        if stat.S_ISDIR(mode):
            raise Refused(variable, f'"{value}" is a folder, not a file')
        if not stat.S_ISREG(mode):
            raise Refused(variable, f'"{value}" is not a regular file')
        file = open(path, "rb")
    except FileNotFoundError:
        raise Refused(variable, f'"{value}" does not exist')
    except OSError as error:
        raise Refused(variable, f'"{value}" cannot be read ({error.strerror})')
    with file:
        try:
            problem = check(file, shlex.quote(value))
            if problem:
                raise Refused(variable, f'"{value}" {problem}')
            bits = payload_checks.legacy_setup_bits(file) if variable == "LEGACY_SETUP" else None
            # The identifier the uninstall will name, read once: the build
            # compiles it in and the read-back compares it.
            manifest = vsix_manifest.read_package(file) if variable == "EXTENSION_PACKAGE" else None
            file.seek(0)
            digest = hashlib.file_digest(file, "sha256").hexdigest()
            size = file.tell()
        except vsix_manifest.BadManifest as error:
            raise Refused(variable, f'"{value}" {error}')
        except OSError as error:
            raise Refused(variable, f'"{value}" cannot be read ({error.strerror or error})')
        except MemoryError:
            raise Refused(variable, f'"{value}" cannot be checked in the memory this process may use')
    stem, extension = os.path.splitext(link_name)
    return {"variable": variable, "role": role, "value": value, "path": path, "size": size,
            "sha256": digest, "link": f"{stem}-{digest[:16]}{extension}", "bits": bits, "manifest": manifest}


def regular_size(path):
    """The size of the regular file at path; 0 for anything else, which its
    payload's check refuses."""
    try:
        status = os.stat(path)
    except OSError:
        return 0
    return status.st_size if stat.S_ISREG(status.st_mode) else 0


def url_problem(url):
    for character, what in URL_FORBIDDEN.items():
        if character in url:
            return f'"{url}" holds {what}, which a web address cannot hold'
    if any(character.isspace() for character in url):
        return f'"{url}" holds a space, which a web address cannot hold (write it as %20)'
    problem = utf8_problem(url)
    if problem:
        return problem
    not_an_address = f'"{url}" is not a web address (http:// or https:// and a host name)'
    try:
        parts = urllib.parse.urlsplit(url)
        host = parts.hostname
    except ValueError:
        return not_an_address
    if parts.scheme not in ("http", "https") or not host:
        return not_an_address
    try:
        port = parts.port
    except ValueError:
        port = 0
    if port == 0:
        return f'"{url}" has a port that is not a number from 1 to 65535'
    return None


def check_settings(text):
    """BUNDLE_SETTINGS as a list of -DNAME=VALUE arguments, split as a shell splits words."""
    try:
        words = shlex.split(text)
    except ValueError as error:
        raise Refused("BUNDLE_SETTINGS", f"{str(error).lower()} in {text}")
    for word in words:
        match = SETTING.fullmatch(word)
        if not match:
            raise Refused("BUNDLE_SETTINGS", f'"{word}" is not a -DNAME=VALUE setting (the settings are split '
                                             f"at spaces as a shell splits words: quote a value with spaces, "
                                             f"-DCORVALA_COMPANY_NAME='Brightmoor Ltd')")
        name = match.group(1)
        if name in OWN_SETTINGS:
            own = OWN_SETTINGS[name]
            raise Refused("BUNDLE_SETTINGS", f"-D{name} is set by make bundle itself" +
                          (f": give it as the variable {own}" if own else ""))
        problem = control_problem(word) or utf8_problem(word)
        if problem:
            raise Refused("BUNDLE_SETTINGS", f"-D{name} {problem}")
    return words


def switch(values, variable):
    """ON or OFF, from any spelling CMake takes for them; empty is OFF."""
    value = on_off.on_off(values[variable])
    if value is None:
        raise Refused(variable, f'must be ON or OFF, not "{values[variable]}"')
    return value


def check(values, output):
    """Everything the build needs, after checking every setting."""
    for variable in VARIABLES:
        value = values[variable]
        if variable == "BUNDLE_SETTINGS":
            value = re.sub(r"[\t\n\r]", " ", value)
        problem = control_problem(value)
        if problem:
            raise Refused(variable, problem)
    missing = [variable for variable in REQUIRED if not values[variable]]
    if missing:
        names = missing[0] if len(missing) == 1 else f"{', '.join(missing[:-1])} and {missing[-1]}"
        raise Refused(f"{names} {'is' if len(missing) == 1 else 'are'} not set ({USAGE})")
    build = check_build_folder(values["BUNDLE_BUILD"])
    code_page = check_licence_code_page(values["LICENCE_CODE_PAGE"])
    # By their sizes alone, before any of them is read.
    problem = payload_checks.payloads_problem([(variable, role, regular_size(absolute(values[variable])))
                                               for variable, role, _, _ in PAYLOADS])
    if problem:
        raise Refused(*problem)
    payloads = [check_payload(values, build, variable, role, link,
                              licence_check(code_page) if variable == "LICENCE_TEXT" else check)
                for variable, role, link, check in PAYLOADS]
    if payloads[0]["bits"] == "64-bit":
        # Allowed (a legacy setup may be one), and said: it runs on 64-bit Windows only.
        print(f'{PROGRAM}: LEGACY_SETUP: "{payloads[0]["value"]}" is a 64-bit program; the bundle can run it '
              f"only on 64-bit Windows", file=sys.stderr)
    problem = url_problem(values["SUPPORT_URL"])
    if problem:
        raise Refused("SUPPORT_URL", problem)
    exit_codes, log = (switch(values, variable) for variable in ("EXIT_CODES", "LOG"))
    wait_limit = check_wait_limit(values["WAIT_LIMIT"])

    certificate = None
    password_env = values["SIGN_PASSWORD_ENV"]
    if values["SIGN_PKCS12"]:
        if not password_env:
            raise Refused("SIGN_PKCS12", "needs SIGN_PASSWORD_ENV, the name of the variable that holds its password")
        certificate = check_payload(values, build, *CERTIFICATE)
    else:
        for variable in ("SIGN_PASSWORD_ENV", "SIGN_TIMESTAMP_URL"):
            if values[variable]:
                raise Refused(variable, "is set but SIGN_PKCS12 is not")
    if password_env:
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", password_env):
            raise Refused("SIGN_PASSWORD_ENV", f'must name an environment variable, not "{password_env}"')
        if password_env not in os.environ:
            raise Refused("SIGN_PASSWORD_ENV", f"the environment variable {password_env} is not set (export it)")
    if certificate:
        problem = certificate_problem(certificate["path"], password_env)
        if problem:
            raise Refused("SIGN_PKCS12", f'"{values["SIGN_PKCS12"]}": {problem}')
    if values["SIGN_TIMESTAMP_URL"]:
        problem = url_problem(values["SIGN_TIMESTAMP_URL"])
        if problem:
            raise Refused("SIGN_TIMESTAMP_URL", problem)
    settings = check_settings(values["BUNDLE_SETTINGS"])
    check_output_folder(values["OUTPUT"], output)
    return {"output": output, "build": build, "build_value": values["BUNDLE_BUILD"], "payloads": payloads,
            "certificate": certificate, "support_url": values["SUPPORT_URL"], "exit_codes": exit_codes,
            "log": log, "wait_limit": wait_limit, "licence_code_page": code_page,
            "password_env": password_env, "timestamp_url": values["SIGN_TIMESTAMP_URL"], "settings": settings,
            "version": version_text(settings)}


def check_wait_limit(value):
    """The seconds a silent run waits for another run, as the build records them; empty is the default."""
    if not value:
        return DEFAULT_WAIT_LIMIT
    # Five digits at most: 86400 has five, and a longer text is refused by its size before it is read.
    if not re.fullmatch(r"[0-9]{1,5}", value) or int(value) > MAX_WAIT_LIMIT:
        raise Refused("WAIT_LIMIT", f'must be a whole number of seconds from 0 to {MAX_WAIT_LIMIT}, not "{value}"')
    return str(int(value))


def check_licence_code_page(value):
    """The licence's code page as the build takes it: a number, or ANSI."""
    code_page = payload_checks.licence_code_page(value)
    if code_page is None:
        raise Refused("LICENCE_CODE_PAGE", f'"{value}" is not a Windows ANSI code page; give one of '
                                           f'{", ".join(payload_checks.LICENCE_CODE_PAGES)} (also as CP1251 or '
                                           f"Windows-1251), or ANSI for the running system's code page")
    return code_page


def licence_check(code_page):
    """The licence's check, in its code page."""
    return lambda file, name: payload_checks.licence_problem(file, name, code_page)


def certificate_problem(path, password_env):
    """Why the PKCS#12 file cannot sign a bundle that Windows trusts, or None."""
    pem = certificates.pkcs12_certificate(path, password_env)
    if pem is None:
        return f"cannot be opened with the password in {password_env} (a wrong password, or not a PKCS#12 file)"
    certificate = certificates.describe(pem)
    if certificate is None:
        return "holds no certificate that openssl can read"
    problem = certificates.signing_problem(certificate, datetime.datetime.now(datetime.timezone.utc))
    return f"{problem}; Windows does not trust a signature made with it" if problem else None


def version_text(settings):
    """The version text the bundle must carry: CORVALA_VERSION's (the last one
    given) or the project's, with zeros for the numbers it does not give."""
    version = ""
    for word in settings:
        match = SETTING.fullmatch(word)
        if match.group(1) == "CORVALA_VERSION":
            version = match.group(3)
    if not version:
        with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as lists:
            version = re.search(r"^project\(\S+ VERSION ([0-9.]+)", lists.read(), re.M).group(1)
    parts = version.split(".")
    return ".".join(parts + ["0"] * (4 - len(parts)))


def link_payloads(plan):
    """Links in the build folder to the payloads, named after their contents: the
    paths the build sees hold no awkward character, and other contents are
    another name, which rebuilds the bundle."""
    folder = os.path.join(plan["build"], "payloads")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    links = {}
    for payload in plan["payloads"] + ([plan["certificate"]] if plan["certificate"] else []):
        link = os.path.join(folder, payload["link"])
        os.symlink(os.path.realpath(payload["path"]), link)
        links[payload["variable"]] = link
    return links


def cmake_blocks(log, kind):
    """The messages of kind ("Error", "Warning") in CMake's output: a line that
    begins with "CMake ... <kind>" and the indented lines after it."""
    blocks, block = [], None
    for line in log.splitlines():
        if re.match(rf"CMake (\S+ )?{kind}\b", line):
            block = [line]
            blocks.append(block)
        elif block is not None and (not line.strip() or line[:1].isspace()):
            block.append(line)
        else:
            block = None
    return ["\n".join(block).rstrip() for block in blocks]


def run_logged(command, log_path):
    """Runs command with its output appended to log_path; its exit code and that output."""
    environment = {name: value for name, value in os.environ.items()
                   if not name.startswith(ENVIRONMENT) and name not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    with open(log_path, "ab") as log:
        start = log.tell()
        code = subprocess.run(command, stdout=log, stderr=subprocess.STDOUT, env=environment).returncode
    with open(log_path, "rb") as log:
        log.seek(start)
        return code, log.read().decode("utf-8", "replace")


def show_tail(text, log_path):
    print("\n".join(text.splitlines()[-40:]), file=sys.stderr)
    print(f"(the whole output is in {log_path})", file=sys.stderr)


def build_bundle(plan):
    build = plan["build"]
    plan["lock"] = hold_build_folder(build, plan["build_value"])
    log_path = os.path.join(build, "bundle.log")
    open(log_path, "wb").close()
    links = link_payloads(plan)
    command = [
        "cmake", "--fresh", "-S", ROOT, "-B", build,
        f"-DCMAKE_TOOLCHAIN_FILE={ROOT}/cmake/mingw-i686.cmake", "-DCMAKE_BUILD_TYPE=Release",
        "-DBUILD_TESTING=OFF",
        f"-DCORVALA_LEGACY_SETUP={links['LEGACY_SETUP']}",
        f"-DCORVALA_EXTENSION_PACKAGE={links['EXTENSION_PACKAGE']}",
        f"-DCORVALA_LICENCE_TEXT={links['LICENCE_TEXT']}",
        f"-DCORVALA_SUPPORT_URL={plan['support_url']}",
        f"-DCORVALA_ORIGINAL_FILENAME={os.path.basename(plan['output'])}",
        f"-DCORVALA_EXIT_CODES={plan['exit_codes']}",
        f"-DCORVALA_LOG={plan['log']}",
        f"-DCORVALA_WAIT_LIMIT={plan['wait_limit']}",
        f"-DCORVALA_LICENCE_CODE_PAGE={plan['licence_code_page']}",
        f"-DCORVALA_SIGN_PKCS12={links.get('SIGN_PKCS12', '')}",
        f"-DCORVALA_SIGN_PASSWORD_ENV={plan['password_env']}",
        f"-DCORVALA_SIGN_TIMESTAMP_URL={plan['timestamp_url']}",
    ] + plan["settings"]
    print(f"Configuring {build}", file=sys.stderr)
    code, output = run_logged(command, log_path)
    for warning in cmake_blocks(output, "Warning"):
        print(warning, file=sys.stderr)
    if code != 0:
        errors = [" ".join(block.split()) for block in cmake_blocks(output, "Error")]
        reason = errors[0].split("): ", 1)[-1] if errors else f"cmake exited {code}"
        raise Failed(f"configuring failed: {reason} (the whole output is in {log_path})")
    print("Building CVSetupBundle", file=sys.stderr)
    code, output = run_logged(["cmake", "--build", build, "--target", "CVSetupBundle",
                               "-j", str(os.cpu_count() or 1)], log_path)
    if code != 0:
        show_tail(output, log_path)
        # The signing step's own reason, when it is what failed.
        signing = [line.split(": ", 1)[1] for line in output.splitlines() if line.startswith("sign-bundle.sh: ")]
        raise Failed(f"signing failed: {signing[0]}" if signing else "building failed")
    return os.path.join(build, "CVSetupBundle.exe")


def read_back(plan, built):
    """The inspector's report of the built bundle, after checking that it carries the payload files."""
    # Imported here, where the built bundle is read back.
    import bundle_contents
    try:
        report, carried = bundle_contents.inspect(built, verify=False)
    except bundle_contents.BadBundle as error:
        raise Failed(f"the built bundle cannot be read: {error}")
    for payload, (_, key, _, _, _) in zip(plan["payloads"], bundle_contents.PAYLOADS):
        body = carried[key]
        if body is None or hashlib.sha256(body).hexdigest() != payload["sha256"]:
            raise Failed(f'{payload["variable"]}: "{payload["value"]}" changed while the bundle was built; '
                         f"run make bundle again")
    # The texts compiled in from the settings: another build in the same
    # folder would show here as another run's address or version.
    strings = report["version"]["strings"] if report["version"] else {}
    support = report["support_url"] or {}
    uninstall = report["uninstall_identifier"] or {}
    package = next(payload for payload in plan["payloads"] if payload["variable"] == "EXTENSION_PACKAGE")
    carried = [("SUPPORT_URL", "support address", support.get("text") if support.get("in_engine") else None,
                plan["support_url"]),
               ("EXIT_CODES", "exit-code setting", report["exit_codes"], plan["exit_codes"]),
               ("LOG", "log setting", report["log"], plan["log"]),
               ("WAIT_LIMIT", "wait limit", report["wait_limit"], plan["wait_limit"]),
               ("LICENCE_CODE_PAGE", "licence code page", report["licence_code_page"], plan["licence_code_page"]),
               ("CORVALA_VERSION", "file version", report["version"] and report["version"]["file_version"],
                plan["version"]),
               ("CORVALA_VERSION", "version text", strings.get("FileVersion"), plan["version"]),
               ("CORVALA_VERSION", "build number", report["build_number"], int(plan["version"].split(".")[2])),
               ("EXTENSION_PACKAGE", "uninstall identifier", uninstall.get("text") if uninstall.get("in_engine") else None,
                package["manifest"]["identifier"])]
    for setting, what, got, wanted in carried:
        if got != wanted:
            raise Failed(f"{setting}: the built bundle's {what} is {got!r}, not {wanted!r}; it was not built "
                         f"from this run's settings")
    return report


def replace_output(built, output):
    """Copies the bundle beside OUTPUT and renames it over OUTPUT."""
    os.makedirs(os.path.dirname(output), exist_ok=True)
    descriptor, partial = partial_beside(output)
    try:
        with os.fdopen(descriptor, "wb") as target, open(built, "rb") as source:
            shutil.copyfileobj(source, target)
            target.flush()
            os.fsync(target.fileno())
        shutil.copymode(built, partial)
        os.replace(partial, output)
    except BaseException:
        os.unlink(partial)
        raise


def summary(plan, report):
    signature = report["signature"]
    signed = (f"signed ({signature['bytes']}-byte signature, counted in the engine's share)"
              if signature["present"] else "unsigned")
    parts = [f"{plan['output']}: {report['size']} bytes, sha256 {report['sha256']}, engine "
             f"{report['engine_bytes']} bytes ({report['engine_bytes'] / 1024:.1f} KiB), {signed}, "
             f"exit codes {report['exit_codes'] or 'OFF'}, log {report['log'] or 'OFF'}, "
             f"wait limit {report['wait_limit']} s, build {report['build_number']}"]
    for payload in plan["payloads"]:
        bits = " (64-bit)" if payload["bits"] == "64-bit" else ""
        parts.append(f"{payload['role']} {os.path.basename(payload['value'])}{bits} {payload['size']} bytes "
                     f"sha256 {payload['sha256']}")
        if payload["variable"] == "LICENCE_TEXT":
            parts[-1] += f" (code page {licence_code_page_text(plan['licence_code_page'])})"
        if payload["manifest"]:
            scope = "all users" if payload["manifest"]["all_users"] else "the user who runs the bundle"
            parts[-1] += f" (identifier {payload['manifest']['identifier']}, installs for {scope})"
    return "; ".join(parts)


def licence_code_page_text(code_page):
    return "ANSI, the running system's" if code_page == payload_checks.ANSI else code_page


def remove_older(output):
    """Removes an older bundle at OUTPUT; what the failure's line says of it."""
    if not os.path.lexists(output) or os.path.isdir(output):
        return ""
    # What is there now may have been put there while the run built: only an
    # older bundle is removed.
    if older_bundle_problem(output):
        return ""
    try:
        os.unlink(output)
    except OSError as error:
        return f" (the older {output} could not be removed: {error.strerror}; do not ship it)"
    return f" (the older {output} was removed)"


def refuse_or_fail(code, reason, output):
    print(f"{PROGRAM}: {reason}{remove_older(output)}", file=sys.stderr)
    return code


def main():
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors="surrogateescape")
    values = {variable: os.environ.get(ENVIRONMENT + variable, "") for variable in VARIABLES}
    try:
        output = check_output(values)
    except Refused as refusal:
        print(f"{PROGRAM}: {refusal}", file=sys.stderr)
        return REFUSED
    # Whatever ends the run before the bundle is at OUTPUT removes an older one there.
    try:
        plan = check(values, output)
        built = build_bundle(plan)
        report = read_back(plan, built)
        replace_output(built, output)
    except Refused as refusal:
        return refuse_or_fail(REFUSED, refusal, output)
    except Failed as failure:
        return refuse_or_fail(FAILED, failure, output)
    except OSError as error:
        return refuse_or_fail(FAILED, f"{error.filename}: {error.strerror}" if error.filename else error, output)
    except MemoryError:
        # The payloads' checks are bounded; the read-back of a large bundle holds it whole.
        return refuse_or_fail(FAILED, "ran out of the memory this process may use", output)
    except BaseException:
        remove_older(output)
        raise
    print(summary(plan, report))
    return 0


if __name__ == "__main__":
    sys.exit(main())
