"""Each setting's rule (tools/bundle_settings.py) as one table: a value at
each bound and one past it, in the unit the rule states, and the refusal's
words for make (WAIT_LIMIT) and for CMake (CORVALA_WAIT_LIMIT); and the
settings resource written and read back as the engine reads it.

    settings_rules_test.py SOURCE_DIR SCRATCH_DIR
"""
import os
import sys

sys.path.insert(0, os.path.join(sys.argv[1], "tools"))
import bundle_settings  # noqa: E402

# Two- and three-byte characters: a count of characters would pass 4096 of them.
TWO, THREE = "é", "€"
# (values, None when accepted or the words the refusal holds, a check of the accepted settings)
ROWS = [
    ({}, None, lambda s: s["WAIT_LIMIT"] == 600 and s["VERSION"] == (1, 0, 1925, 0) and s["EXIT_CODES"] == "OFF"),
    ({"EXIT_CODES": "yes"}, None, lambda s: s["EXIT_CODES"] == "ON"),
    ({"EXIT_CODES": "enabled"}, 'EXIT_CODES: must be ON or OFF, not "enabled"', None),
    ({"LOG": "1"}, None, lambda s: s["LOG"] == "ON"),
    ({"EXIT_CODES": "ON", "WAIT_LIMIT": "86400"}, None, lambda s: s["WAIT_LIMIT"] == 86400),
    ({"EXIT_CODES": "ON", "WAIT_LIMIT": "0"}, None, lambda s: s["WAIT_LIMIT"] == 0),
    ({"EXIT_CODES": "ON", "WAIT_LIMIT": "86401"}, "WAIT_LIMIT: must be a whole number of seconds from 0 to 86400",
     None),
    ({"EXIT_CODES": "ON", "WAIT_LIMIT": "-1"}, "WAIT_LIMIT: must be a whole number", None),
    ({"WAIT_LIMIT": "5"}, "WAIT_LIMIT is set but EXIT_CODES is not ON", None),
    ({"LICENCE_CODE_PAGE": "windows-1251"}, None, lambda s: s["LICENCE_CODE_PAGE"] == "1251"),
    ({"LICENCE_CODE_PAGE": "ansi"}, None, lambda s: s["LICENCE_CODE_PAGE"] == "ANSI"),
    ({"LICENCE_CODE_PAGE": "65001"}, 'LICENCE_CODE_PAGE: "65001" is not a Windows ANSI code page', None),
    ({"SUPPORT_URL": "ftp://x"}, 'SUPPORT_URL: "ftp://x" is not a web address', None),
    ({"SUPPORT_URL": "https://a.example:0/"}, "has a port that is not a number", None),
    ({"SUPPORT_URL": "https://a.example/x y"}, "holds a space", None),
    ({"VERSION": "65535.0.1926"}, None, lambda s: s["VERSION"] == (65535, 0, 1926, 0)),
    ({"VERSION": "1.0.65536"}, 'VERSION: each number of "1.0.65536" must be at most 65535', None),
    ({"VERSION": "1.01"}, "has a number with a leading zero", None),
    ({"VERSION": "1.2.3.4.5"}, "is not one to four numbers", None),
    ({"PRODUCT_NAME": TWO * 2048}, None, lambda s: len(s["PRODUCT_NAME"]) == 2048),
    ({"PRODUCT_NAME": TWO * 2048 + "x"}, "PRODUCT_NAME: is 4097 bytes long", None),
    ({"COMPANY_NAME": THREE * 1365 + "x"}, None, lambda s: len(s["COMPANY_NAME"].encode()) == 4096),
    ({"COMPANY_NAME": THREE * 1366}, "COMPANY_NAME: is 4098 bytes long", None),
    ({"FILE_DESCRIPTION": "tab\there"}, "FILE_DESCRIPTION: holds a control character", None),
    ({"COPYRIGHT": "Copyright \"2027\" \\ Brightmoor"}, None, lambda s: "\\" in s["COPYRIGHT"]),
    ({"ORIGINAL_FILENAME": "CON.exe"}, "ORIGINAL_FILENAME: is the Windows device name CON", None),
    ({"PACKAGE_ID": THREE * 1365 + "x"}, None, lambda s: len(s["PACKAGE_ID"].encode()) == 4096),
    ({"PACKAGE_ID": THREE * 1365 + "xy"}, "PACKAGE_ID: is longer than the bundle can record (4096 bytes", None),
    ({"PACKAGE_ID": "two words"}, "PACKAGE_ID: holds white space", None),
]

failures = 0
for values, refusal, accepted in ROWS:
    for cmake in (False, True):
        label = f"{'CMake' if cmake else 'make'} {sorted((k, v[:20]) for k, v in values.items())}"
        try:
            settings = bundle_settings.check(values, cmake=cmake)
            if refusal is not None:
                print(f"FAIL {label}: accepted, wanted {refusal!r}")
                failures += 1
            elif not accepted(settings):
                print(f"FAIL {label}: accepted as {settings}")
                failures += 1
        except bundle_settings.Refused as error:
            # CMake names the setting CORVALA_<NAME>, make <NAME>.
            wanted = refusal and refusal.replace("WAIT_LIMIT is set but EXIT_CODES",
                                                 "CORVALA_WAIT_LIMIT is set but CORVALA_EXIT_CODES") if cmake else refusal
            if cmake and wanted and ":" in wanted.split(" ")[0]:
                wanted = "CORVALA_" + wanted
            if refusal is None or wanted not in str(error):
                print(f"FAIL {label}: refused with {error!r}, wanted {wanted!r}")
                failures += 1

# The signing settings' rules, in make's and CMake's words.
SIGNING = [
    ({}, None),
    ({"SIGN_PKCS12": "c.p12", "SIGN_PASSWORD_ENV": "CORVALA_PFX", "SIGN_TIMESTAMP_URL": "http://tsa.example/"}, None),
    ({"SIGN_PASSWORD_ENV": "CORVALA_PFX"}, "{}SIGN_PASSWORD_ENV: is set but {}SIGN_PKCS12 is not"),
    ({"SIGN_TIMESTAMP_URL": "http://tsa.example/"}, "{}SIGN_TIMESTAMP_URL: is set but {}SIGN_PKCS12 is not"),
    ({"SIGN_PKCS12": "c.p12"}, "{}SIGN_PKCS12: needs {}SIGN_PASSWORD_ENV"),
    ({"SIGN_PKCS12": "c.p12", "SIGN_PASSWORD_ENV": "s3cr3t pass"}, "{}SIGN_PASSWORD_ENV: must name an environment"),
    ({"SIGN_PKCS12": "c.p12", "SIGN_PASSWORD_ENV": "P", "SIGN_TIMESTAMP_URL": "ftp://tsa"}, "is not a web address"),
]
for values, refusal in SIGNING:
    for cmake in (False, True):
        prefix = "CORVALA_" if cmake else ""
        wanted = refusal and refusal.format(prefix, prefix)
        try:
            bundle_settings.check_signing(values, cmake=cmake)
            if wanted:
                print(f"FAIL signing {values} ({'CMake' if cmake else 'make'}): accepted, wanted {wanted!r}")
                failures += 1
        except bundle_settings.Refused as error:
            if not wanted or wanted not in str(error):
                print(f"FAIL signing {values} ({'CMake' if cmake else 'make'}): {error}, wanted {wanted!r}")
                failures += 1

# The settings resource round trip, and what the engine refuses in it.
settings = bundle_settings.check({"EXIT_CODES": "ON", "WAIT_LIMIT": "86400", "PACKAGE_ID": "Id." + THREE},
                                 cmake=False)
encoded = bundle_settings.encode(settings)
decoded = bundle_settings.decode(encoded)
if decoded != {"ExitCodes": "ON", "Log": "OFF", "WaitLimit": "86400", "Build": "1925", "PackageId": "Id." + THREE,
               "SupportUrl": "https://example.com/contact"}:
    print(f"FAIL round trip: {decoded}")
    failures += 1
for damage, reason in [(encoded[:-1], "not whole UTF-16"), (encoded[:-2], "no SupportUrl entry"),
                       (encoded + "x\0".encode("utf-16-le"), "after its last entry"),
                       (encoded.replace("ON".encode("utf-16-le"), "On".encode("utf-16-le"), 1), "not ON or OFF"),
                       (encoded.replace("86400".encode("utf-16-le"), "86401".encode("utf-16-le")),
                        "not a number from 0 to 86400")]:
    try:
        bundle_settings.decode(damage)
        print(f"FAIL damaged settings read: wanted {reason}")
        failures += 1
    except ValueError as error:
        if reason not in str(error):
            print(f"FAIL damaged settings: {error}, wanted {reason}")
            failures += 1
print(f"{len(ROWS)} rules rows, {failures} failures")
sys.exit(1 if failures else 0)
