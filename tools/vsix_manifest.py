#!/usr/bin/python3
"""What an extension package's manifest (extension.vsixmanifest) declares for
the bundle: the identifier that its uninstall names, and whether the package
asks to be installed for all users. make bundle, the inspector and the CMake
configuration (which runs this file) read it here, and only here.

    vsix_manifest.py PACKAGE             prints the package's identifier
    vsix_manifest.py --manifest FILE     the same, of a manifest file

Both schemas are read: Visual Studio 2010's (Vsix/Identifier Id, and
Identifier/AllUsers true) and Visual Studio 2012's (PackageManifest/
Metadata/Identity Id, and Installation AllUsers="true"). The XML goes
through defusedxml: no entity is expanded, no DTD is taken and nothing is
fetched. A manifest larger than MANIFEST_LIMIT is refused by its size. On
any problem the command prints one line and exits 2.
"""
import sys

import defusedxml
import defusedxml.ElementTree as SafeElementTree
from xml.etree.ElementTree import ParseError

import zip_package

MANIFEST_NAME = zip_package.MANIFEST
# A manifest is a few kilobytes of XML; a megabyte leaves room for long
# descriptions and keeps the reading small whatever the package holds.
MANIFEST_LIMIT = 1 << 20
SCHEMA_2010 = "{http://schemas.microsoft.com/developer/vsx-schema/2010}"
SCHEMA_2012 = "{http://schemas.microsoft.com/developer/vsx-schema/2011}"
# The identifier follows "/uninstall:" in VSIXInstaller's arguments and is
# compiled into the engine's constants and the version resource, neither of
# which carries a backslash.
IDENTIFIER_FORBIDDEN = {'"': "a quote: it would change the uninstall's command line",
                        "\\": "a backslash, which the build does not carry into the engine"}
# The longest text that the version resource holds (CORVALA_VERSION_TEXT_LIMIT).
IDENTIFIER_LIMIT = 4096


class BadManifest(Exception):
    """The package's manifest cannot give what the bundle needs; one line says why."""


def package_manifest(file):
    """The manifest's bytes from the package (a seekable binary file), read
    through the package's one ZIP reader, or BadManifest."""
    try:
        return zip_package.read_member(file, MANIFEST_NAME, MANIFEST_LIMIT)
    except zip_package.BadPackage as error:
        raise BadManifest(str(error))


def read_package(file):
    """What the package's manifest declares (read_manifest), or BadManifest."""
    return read_manifest(package_manifest(file))


def read_manifest(data):
    """What the manifest's bytes declare: {"schema", "identifier", "all_users"},
    or BadManifest."""
    try:
        root = SafeElementTree.fromstring(data, forbid_dtd=True)
    except defusedxml.DTDForbidden as error:
        raise BadManifest(f"has an {MANIFEST_NAME} with a document type (<!DOCTYPE {error.name}>), which a "
                          f"manifest never has and which is not read")
    except defusedxml.DefusedXmlException as error:
        raise BadManifest(f"has an {MANIFEST_NAME} that declares entities or external references, which "
                          f"are not read ({error})")
    except (ParseError, ValueError) as error:
        raise BadManifest(f"has an {MANIFEST_NAME} that is not well-formed XML ({error})")
    if root.tag == f"{SCHEMA_2010}Vsix":
        schema, ns = "Visual Studio 2010", SCHEMA_2010
        identity = root.find(f"{ns}Identifier")
        scope = identity.findtext(f"{ns}AllUsers") if identity is not None else None
    elif root.tag == f"{SCHEMA_2012}PackageManifest":
        schema, ns = "Visual Studio 2012", SCHEMA_2012
        identity = root.find(f"{ns}Metadata/{ns}Identity")
        installation = root.find(f"{ns}Installation")
        scope = installation.get("AllUsers") if installation is not None else None
    else:
        raise BadManifest(f"has an {MANIFEST_NAME} of neither Visual Studio 2010's nor 2012's schema "
                          f"(its root is {root.tag})")
    identifier = identity.get("Id") if identity is not None else None
    if not identifier:
        where = "Identifier Id" if ns == SCHEMA_2010 else "Metadata/Identity Id"
        raise BadManifest(f"has an {MANIFEST_NAME} ({schema} schema) that declares no identifier ({where})")
    problem = identifier_problem(identifier)
    if problem:
        # A long one is named by its start: the line stays readable.
        shown = repr(identifier) if len(identifier) <= 64 else f"{identifier[:60]!r}..."
        raise BadManifest(f"declares the identifier {shown} in its {MANIFEST_NAME}, which {problem}")
    return {"schema": schema, "identifier": identifier,
            "all_users": (scope or "").strip().lower() == "true"}


def identifier_problem(identifier):
    """Why the identifier cannot be passed on the uninstall's command line as it
    is, or None."""
    if len(identifier.encode("utf-8")) > IDENTIFIER_LIMIT:
        return f"is longer than the bundle can record ({IDENTIFIER_LIMIT} bytes of UTF-8)"
    for character in identifier:
        if character.isspace():
            return "holds white space: it would split the uninstall's command line"
        if ord(character) < 0x20 or 0x7F <= ord(character) < 0xA0:
            return "holds a control character: the uninstall's command line cannot carry it"
        if character in IDENTIFIER_FORBIDDEN:
            return f"holds {IDENTIFIER_FORBIDDEN[character]}"
    return None


def main(argv):
    sys.stdout.reconfigure(encoding="utf-8")
    if len(argv) == 3 and argv[1] == "--manifest":
        path, manifest = argv[2], True
    elif len(argv) == 2 and not argv[1].startswith("--"):
        path, manifest = argv[1], False
    else:
        print("usage: vsix_manifest.py PACKAGE | --manifest FILE", file=sys.stderr)
        return 2
    try:
        with open(path, "rb") as file:
            if manifest:
                data = file.read(MANIFEST_LIMIT + 1)
                if len(data) > MANIFEST_LIMIT:
                    raise BadManifest(f"is larger than a manifest can be ({MANIFEST_LIMIT} bytes)")
                declared = read_manifest(data)
            else:
                declared = read_package(file)
        print(declared["identifier"])
    except BadManifest as error:
        print(f'"{path}" {error}', file=sys.stderr)
        return 2
    except OSError as error:
        print(f'"{path}" cannot be read ({error.strerror})', file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
