#!/usr/bin/env python3
"""Every relative link in README.md and docs/*.md names a file that exists,
and a heading of that file when it has an anchor (#section).

    links_test.py SOURCE

Links in code blocks and code spans are text, not links; web and mail
addresses are not followed. First the checker is run on small documents
whose broken links it must find, so that a checker that finds nothing fails.
"""
import glob
import os
import re
import sys
import tempfile

LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"(`+).*?\1")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")


def prose_lines(path):
    """The file's lines outside code blocks, code spans blanked, with their numbers."""
    fenced = False
    with open(path, encoding="utf-8") as file:
        for number, line in enumerate(file, 1):
            if FENCE.match(line):
                fenced = not fenced
                continue
            if not fenced:
                yield number, CODE_SPAN.sub("", line)


def anchors(path):
    """The anchors of the file's headings, made the way GitHub makes them."""
    found, seen = set(), {}
    for _, line in prose_lines(path):
        heading = HEADING.match(line)
        if not heading:
            continue
        slug = re.sub(r"[^\w\- ]", "", heading.group(1).strip().lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else f"{slug}-{count}")
    return found


def broken_links(path):
    """(line, target, reason) for each relative link of the file that does not resolve."""
    broken = []
    for number, line in prose_lines(path):
        for target in LINK.findall(line):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
                continue
            file_part, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            if not os.path.exists(linked):
                broken.append((number, target, "no such file"))
            elif anchor and (not linked.endswith(".md") or anchor not in anchors(linked)):
                broken.append((number, target, f"no heading #{anchor} in {os.path.basename(linked)}"))
    return broken


# name, the document's text, the targets the checker must report as broken.
SELF_CHECK = [
    ("a link to an existing file", "[b](b.md)\n", []),
    ("a missing file", "[gone](docs/gone.md)\n", ["docs/gone.md"]),
    ("a missing picture", "![shot](images/none.png)\n", ["images/none.png"]),
    ("an existing anchor", "[s](b.md#the-two-commands)\n", []),
    ("a missing anchor", "[s](b.md#no-such-heading)\n", ["b.md#no-such-heading"]),
    ("an anchor of its own", "# Top\n[t](#top) [u](#bottom)\n", ["#bottom"]),
    ("web addresses", "[w](https://example.com/x) [m](mailto:a@example.com)\n", []),
    ("a code block and a code span", "```\n[x](gone.md)\n```\n`[y](gone.md)`\n", []),
]


def self_check():
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "b.md"), "w", encoding="utf-8") as file:
            file.write("# B\n\n## The two commands\n")
        for name, text, expected in SELF_CHECK:
            path = os.path.join(folder, "a.md")
            with open(path, "w", encoding="utf-8") as file:
                file.write(text)
            found = [target for _, target, _ in broken_links(path)]
            if found != expected:
                failures.append(f"checker, {name}: reported {found}, not {expected}")
    return failures


def main(argv):
    source = argv[1]
    failures = self_check()
    documents = [os.path.join(source, "README.md")] + sorted(glob.glob(os.path.join(source, "docs", "*.md")))
    for document in documents:
        for number, target, reason in broken_links(document):
            failures.append(f"{os.path.relpath(document, source)}:{number}: ({target}): {reason}")
    for failure in failures:
        print(failure, file=sys.stderr)
    if not failures:
        print(f"the links of {len(documents)} documents resolve")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
