"""Each setting of a bundle, its rule and its default, in one place: make
bundle (tools/bundle.py) and CMake (through tools/assemble.py) hand their
values here as typed, and a refusal names the setting in its user's words
(WAIT_LIMIT for make, CORVALA_WAIT_LIMIT for CMake).

What the engine reads at start is the settings resource (RCDATA 136):
UTF-16 entries "Name=Value", each ended by a NUL, in the order of ENGINE;
encode() writes it and decode() reads it back as the engine does, for the
inspector. The version resource's texts come from here too.
"""
import os
import re
import urllib.parse

import on_off
import payload_checks
import vsix_manifest

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
SETTINGS_ID = 136
# The version resource's lengths are 16-bit byte counts, and its UTF-16
# texts share the 65 535 bytes of the whole resource: six texts of at most
# 4096 bytes of UTF-8 each (at most 4096 UTF-16 characters) fit with the others.
TEXT_LIMIT = 4096
MAX_WAIT_LIMIT = 86400
# A version number's part, and so the build number the engine reads.
MAX_VERSION_NUMBER = 65535
DEFAULT_WAIT_LIMIT = 600
CONTROL = re.compile(r"[\x00-\x1f\x7f]")
URL_FORBIDDEN = {'"': "a quote", "'": "a quote", "`": "a backquote", "\\": "a backslash",
                 "<": "a <", ">": "a >"}
WINDOWS_NAME_FORBIDDEN = '<>:"\\|?*'
# The names Windows keeps for its devices, with any extension: "CON.exe" opens the console.
WINDOWS_DEVICE_NAMES = {"CON", "PRN", "AUX", "NUL"} | {f"{port}{digit}" for port in ("COM", "LPT")
                                                       for digit in range(1, 10)}


class Refused(Exception):
    """A setting cannot make a bundle; the message names it and says why."""

    def __init__(self, setting, reason=None):
        super().__init__(setting if reason is None else f"{setting}: {reason}")


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as lists:
        return re.search(r"^project\(\S+ VERSION ([0-9.]+)", lists.read(), re.M).group(1)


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


def text_problem(value, required):
    if required and not value:
        return "must not be empty"
    size = len(value.encode("utf-8", "surrogateescape"))
    if size > TEXT_LIMIT:
        return f"is {size} bytes long; a text of the version resource can be at most {TEXT_LIMIT} bytes (UTF-8)"
    return utf8_problem(value)


def check_switch(value):
    checked = on_off.on_off(value)
    if checked is None:
        raise ValueError(f'must be ON or OFF, not "{value}"')
    return checked


def check_wait_limit(value):
    # Five digits at most: 86400 has five.
    if not re.fullmatch(r"[0-9]{1,5}", value) or int(value) > MAX_WAIT_LIMIT:
        raise ValueError(f'must be a whole number of seconds from 0 to {MAX_WAIT_LIMIT}, not "{value}"')
    return int(value)


def check_code_page(value):
    code_page = payload_checks.licence_code_page(value)
    if code_page is None:
        raise ValueError(f'"{value}" is not a Windows ANSI code page; give one of '
                         f'{", ".join(payload_checks.LICENCE_CODE_PAGES)} (also as CP1251 or Windows-1251), '
                         f"or ANSI for the running system's code page")
    return code_page


def check_version(value):
    """The four numbers of a version of one to four numbers."""
    if not re.fullmatch(r"[0-9]+(\.[0-9]+){0,3}", value):
        raise ValueError(f'"{value}" is not one to four numbers separated by dots')
    # The texts are written as given and the numbers as read: 01 would be 1 in one and 01 in the other.
    if re.search(r"(^|\.)0[0-9]", value):
        raise ValueError(f'"{value}" has a number with a leading zero; write it without')
    numbers = [int(part) for part in value.split(".")]
    if max(numbers) > MAX_VERSION_NUMBER:
        raise ValueError(f'each number of "{value}" must be at most {MAX_VERSION_NUMBER}')
    return tuple(numbers + [0] * (4 - len(numbers)))


def checked_by(problem):
    def check(value):
        reason = problem(value)
        if reason:
            raise ValueError(reason)
        return value
    return check


def check_url(value):
    # The signature's "more information" text, and the failure message's, as long as a version text may be.
    return checked_by(lambda url: url_problem(url) or text_problem(url, True))(value)


def check_file_name(value):
    return checked_by(lambda name: windows_name_problem(name) or text_problem(name, True))(value)


def check_identifier(value):
    return checked_by(vsix_manifest.identifier_problem)(value)


class Setting:
    def __init__(self, name, default, check, what):
        self.name, self.default, self.check, self.what = name, default, check, what

    def words(self, cmake):
        """The setting as its user names it: CORVALA_WAIT_LIMIT for CMake, WAIT_LIMIT for make."""
        return f"CORVALA_{self.name}" if cmake else self.name


# Every setting: its make variable (the CMake setting is CORVALA_ and the
# same), its default (None: make bundle requires it), its rule and what it is.
SETTINGS = [
    Setting("SUPPORT_URL", "https://example.com/contact", check_url, "support address"),
    Setting("EXIT_CODES", "OFF", check_switch, "exit-code setting"),
    Setting("LOG", "OFF", check_switch, "log setting"),
    Setting("WAIT_LIMIT", "", check_wait_limit, "wait limit"),
    Setting("LICENCE_CODE_PAGE", "1252", check_code_page, "licence code page"),
    Setting("VERSION", "", check_version, "version"),
    Setting("PRODUCT_NAME", "Corvala", checked_by(lambda value: text_problem(value, True)), "product name"),
    Setting("COMPANY_NAME", "Brightmoor", checked_by(lambda value: text_problem(value, True)), "maker's name"),
    Setting("FILE_DESCRIPTION", "Corvala Installer", checked_by(lambda value: text_problem(value, True)),
            "file description"),
    Setting("COPYRIGHT", "Copyright (C) Brightmoor", checked_by(lambda value: text_problem(value, False)),
            "copyright notice"),
    Setting("ORIGINAL_FILENAME", "", check_file_name, "original file name"),
    Setting("PACKAGE_ID", "", check_identifier, "package identifier"),
]
BY_NAME = {setting.name: setting for setting in SETTINGS}
# The settings that are texts as given (the signature and the tests use them as checked).
TEXTS = ("SUPPORT_URL", "PRODUCT_NAME", "COMPANY_NAME", "FILE_DESCRIPTION", "COPYRIGHT")


def check(values, cmake, output_name="CVSetupBundle.exe"):
    """The checked settings from values (make variable names to texts as typed;
    missing or empty is the default), or Refused naming the first bad one."""
    checked = {}
    for setting in SETTINGS:
        value = values.get(setting.name, "") or setting.default
        if not value:
            checked[setting.name] = None
            continue
        problem = control_problem(value)
        try:
            if problem:
                raise ValueError(problem)
            checked[setting.name] = setting.check(value)
        except ValueError as error:
            raise Refused(setting.words(cmake), str(error))
    if checked["WAIT_LIMIT"] is not None and checked["EXIT_CODES"] == "OFF":
        raise Refused(f"{BY_NAME['WAIT_LIMIT'].words(cmake)} is set but {BY_NAME['EXIT_CODES'].words(cmake)} is "
                      f"not ON: without exit codes a silent run waits for another run however long it takes, "
                      f"and the limit would do nothing")
    if checked["WAIT_LIMIT"] is None:
        checked["WAIT_LIMIT"] = DEFAULT_WAIT_LIMIT
    checked["VERSION"] = checked["VERSION"] or check_version(project_version())
    checked["ORIGINAL_FILENAME"] = checked["ORIGINAL_FILENAME"] or output_name
    return checked


ENVIRONMENT_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def check_signing(values, cmake):
    """The rules of the signing settings (SIGN_PKCS12, SIGN_PASSWORD_ENV,
    SIGN_TIMESTAMP_URL: values by make name) that hold whenever they are
    checked; Refused naming the setting as its user does. The password's
    variable must be set, and the certificate open with it, when the bundle
    is signed: make bundle checks that then."""
    def words(name):
        return f"CORVALA_{name}" if cmake else name

    certificate, password_env, timestamp = (values.get(name, "") for name in (
        "SIGN_PKCS12", "SIGN_PASSWORD_ENV", "SIGN_TIMESTAMP_URL"))
    if not certificate:
        for name in ("SIGN_PASSWORD_ENV", "SIGN_TIMESTAMP_URL"):
            if values.get(name):
                raise Refused(words(name), f"is set but {words('SIGN_PKCS12')} is not")
        return
    if not password_env:
        raise Refused(words("SIGN_PKCS12"), f"needs {words('SIGN_PASSWORD_ENV')}, the name of the variable that "
                                            f"holds its password")
    if not ENVIRONMENT_NAME.fullmatch(password_env):
        raise Refused(words("SIGN_PASSWORD_ENV"), f'must name an environment variable (letters, digits and '
                                                  f'underscores), not "{password_env}": only the name of the '
                                                  f"variable that holds the password is a setting")
    problem = timestamp and url_problem(timestamp)
    if problem:
        raise Refused(words("SIGN_TIMESTAMP_URL"), problem)


# The settings resource's entries, in order: its name, and its text from the checked settings.
ENGINE = [
    ("ExitCodes", lambda settings: settings["EXIT_CODES"]),
    ("Log", lambda settings: settings["LOG"]),
    ("WaitLimit", lambda settings: str(settings["WAIT_LIMIT"])),
    ("Build", lambda settings: str(settings["VERSION"][2])),
    ("PackageId", lambda settings: settings["PACKAGE_ID"]),
    ("SupportUrl", lambda settings: settings["SUPPORT_URL"]),
]


def encode(settings):
    """The settings resource's bytes."""
    return "".join(f"{name}={text(settings)}\0" for name, text in ENGINE).encode("utf-16-le")


def decode(data):
    """The settings resource's entries as the engine reads them (a dict of
    name to text), or ValueError saying why the engine would refuse it."""
    if len(data) % 2:
        raise ValueError(f"it is {len(data)} bytes, not whole UTF-16 text")
    text = data.decode("utf-16-le", "replace")
    entries = {}
    for name, _ in ENGINE:
        if not text.startswith(name + "=") or "\0" not in text:
            raise ValueError(f"it has no {name} entry where the engine reads it")
        value, text = text[len(name) + 1:].split("\0", 1)
        entries[name] = value
    if text:
        raise ValueError(f"it holds {len(text)} characters after its last entry")
    for name in ("ExitCodes", "Log"):
        if entries[name] not in ("ON", "OFF"):
            raise ValueError(f"its {name} is {entries[name]!r}, not ON or OFF")
    for name, limit in (("WaitLimit", MAX_WAIT_LIMIT), ("Build", MAX_VERSION_NUMBER)):
        if not re.fullmatch(r"0|[1-9][0-9]{0,5}", entries[name]) or int(entries[name]) > limit:
            raise ValueError(f"its {name} is {entries[name]!r}, not a number from 0 to {limit}")
    for name in ("PackageId", "SupportUrl"):
        if not entries[name]:
            raise ValueError(f"its {name} is empty")
    return entries


def version_strings(settings):
    """The version resource's texts, in the order it holds them."""
    text = ".".join(str(number) for number in settings["VERSION"])
    name = settings["ORIGINAL_FILENAME"]
    return [("CompanyName", settings["COMPANY_NAME"]), ("FileDescription", settings["FILE_DESCRIPTION"]),
            ("FileVersion", text), ("InternalName", os.path.splitext(name)[0]),
            ("LegalCopyright", settings["COPYRIGHT"] or ""), ("OriginalFilename", name),
            ("ProductName", settings["PRODUCT_NAME"]), ("ProductVersion", text)]
