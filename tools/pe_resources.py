"""The one reader and the one writer of Windows programs' resource trees in
tools/: the assembler (tools/assemble.py) reads the engine's own resources
and writes a bundle's, and the inspector (tools/bundle_contents.py) reads a
bundle's.

A resource is found by its type, its name and its language; a type or a
name is a number or an upper-case text ("BINARY"). The reader takes the
section that holds the tree from an open file and reads it in pieces,
whatever the file's size: each directory and data entry where it lies, and
never a resource's data, which it reports as where the bytes are in the
file. It refuses, with one line, a tree that leaves its section, nests
deeper than type, name and language, or holds more than ENTRIES_LIMIT
entries.

The writer lays out a tree as GNU ld does: the directories in preorder
(each table before the tables of its entries), named entries first sorted
by their text, then numbers ascending; then the data entries, then the
names (a 16-bit length and UTF-16 characters), then the data, each
resource's bytes at a multiple of 8. Data entries hold image addresses.
"""
import struct

DIRECTORY = struct.Struct("<IIHHHH")
ENTRY = struct.Struct("<II")
DATA_ENTRY = struct.Struct("<IIII")
SUBDIRECTORY = 0x80000000
NAMED = 0x80000000
DATA_ALIGNMENT = 8
# More entries than any program's resources have: a bound on the work a
# damaged tree can ask for.
ENTRIES_LIMIT = 4096
LEVELS = ("type", "name", "language")

RT_RCDATA = 10
RT_GROUP_ICON = 14
RT_VERSION = 16
RT_MANIFEST = 24


class BadTree(Exception):
    """The resource tree cannot be read; the reason is one line."""


class Resource:
    """One resource: its key and where its bytes are (an image address and a
    file offset when read, or the data to write)."""

    def __init__(self, type_, name, language, size, address=None, offset=None, data=None):
        self.type, self.name, self.language = type_, name, language
        self.size, self.address, self.offset, self.data = size, address, offset, data

    @property
    def key(self):
        return self.type, self.name, self.language


def key_text(value):
    return str(value) if isinstance(value, int) else f'"{value}"'


def read_tree(file, section_offset, section_address, section_size):
    """The resources of the tree at the start of a section (its file offset,
    image address and size in the file), in the tree's order, or BadTree."""
    def read(at, length, what):
        if at < 0 or at + length > section_size:
            raise BadTree(f"the resource tree's {what} at byte {at} runs past its section ({section_size} bytes)")
        file.seek(section_offset + at)
        data = file.read(length)
        if len(data) != length:
            raise BadTree(f"the resource tree's {what} at byte {at} is cut short by the end of the file")
        return data

    def name_of(field):
        if not field & NAMED:
            return field
        at = field & ~NAMED
        length = int.from_bytes(read(at, 2, "name"), "little")
        return read(at + 2, 2 * length, "name").decode("utf-16-le", "replace")

    resources, seen = [], [0]

    def walk(at, level, path):
        _, _, _, _, named, numbered = DIRECTORY.unpack(read(at, DIRECTORY.size, "directory"))
        seen[0] += named + numbered
        if seen[0] > ENTRIES_LIMIT:
            raise BadTree(f"the resource tree holds more than {ENTRIES_LIMIT} entries")
        entries = read(at + DIRECTORY.size, ENTRY.size * (named + numbered), "directory")
        for index in range(named + numbered):
            field, target = ENTRY.unpack_from(entries, ENTRY.size * index)
            key = path + (name_of(field),)
            if level < 2:
                if not target & SUBDIRECTORY:
                    raise BadTree(f"the resource tree's {LEVELS[level]} {key_text(key[-1])} holds data, not a "
                                  f"directory")
                walk(target & ~SUBDIRECTORY, level + 1, key)
                continue
            if target & SUBDIRECTORY:
                raise BadTree(f"the resource tree nests deeper than {', '.join(LEVELS)}")
            address, size, _, _ = DATA_ENTRY.unpack(read(target, DATA_ENTRY.size, "data entry"))
            offset = address - section_address
            if offset < 0 or offset + size > section_size:
                raise BadTree(f"resource {'/'.join(key_text(part) for part in key)} ({size} bytes at address "
                              f"{address:#x}) lies outside its section")
            resources.append(Resource(*key, size, address=address, offset=section_offset + offset))

    walk(0, 0, ())
    return resources


def sort_key(value):
    # Named entries first, by their text; then numbers ascending.
    return (0, value, 0) if isinstance(value, str) else (1, "", value)


def lay_out(resources, section_address):
    """A tree for resources (each with its data, or only its size): the bytes
    up to the first resource's data, the resources in the order their bytes
    follow, each with its offset in the section, and the section's size (the
    end of the last one's bytes)."""
    keys = {}
    for resource in resources:
        if resource.key in keys:
            raise ValueError(f"two resources {resource.key}")
        keys[resource.key] = resource
    tree = {}
    for resource in resources:
        tree.setdefault(resource.type, {}).setdefault(resource.name, {})[resource.language] = resource

    # Directory tables in preorder, then the data entries, then the names.
    tables, order, names = [], [], []

    def place_table(children, level):
        index = len(tables)
        tables.append(None)
        entries = []
        for key in sorted(children, key=sort_key):
            if level < 2:
                entries.append((key, place_table(children[key], level + 1)))
            else:
                order.append(children[key])
                entries.append((key, ("data", len(order) - 1)))
        tables[index] = entries
        return ("table", index)

    place_table(tree, 0)
    table_offsets, at = [], 0
    for entries in tables:
        table_offsets.append(at)
        at += DIRECTORY.size + ENTRY.size * len(entries)
    data_entries = at
    at += DATA_ENTRY.size * len(order)
    name_offsets = {}
    for entries in tables:
        for key, _ in entries:
            if isinstance(key, str) and key not in name_offsets:
                name_offsets[key] = at
                names.append(key)
                at += 2 + 2 * len(key)
    offsets = {}
    for resource in order:
        at = aligned(at, DATA_ALIGNMENT)
        offsets[resource.key] = at
        at += resource.size
    head = bytearray(name_offsets[names[-1]] + 2 + 2 * len(names[-1]) if names else
                     data_entries + DATA_ENTRY.size * len(order))
    for entries, offset in zip(tables, table_offsets):
        named = sum(isinstance(key, str) for key, _ in entries)
        DIRECTORY.pack_into(head, offset, 0, 0, 0, 0, named, len(entries) - named)
        for number, (key, (kind, index)) in enumerate(entries):
            field = NAMED | name_offsets[key] if isinstance(key, str) else key
            target = (SUBDIRECTORY | table_offsets[index] if kind == "table"
                      else data_entries + DATA_ENTRY.size * index)
            ENTRY.pack_into(head, offset + DIRECTORY.size + ENTRY.size * number, field, target)
    for index, resource in enumerate(order):
        DATA_ENTRY.pack_into(head, data_entries + DATA_ENTRY.size * index,
                             section_address + offsets[resource.key], resource.size, 0, 0)
    for name in names:
        encoded = name.encode("utf-16-le")
        struct.pack_into("<H", head, name_offsets[name], len(name))
        head[name_offsets[name] + 2:name_offsets[name] + 2 + len(encoded)] = encoded
    return bytes(head), [(resource, offsets[resource.key]) for resource in order], at


def aligned(value, alignment):
    return -(-value // alignment) * alignment
