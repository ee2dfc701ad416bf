"""The README's table of environment variables against the sources.

Every variable the programs' sources read (getenv and secure_getenv in app, core, pki, enroll,
orvell, platform and tools/sigmora-platform) has a row read by "sigmora", "sigmora-platform" or
"both", and every such row names a variable those sources read. A getenv whose argument is not a
string literal fails the test: the variable it reads could not be checked. A row read by scripts,
tests or benchmarks names files or folders (in backticks) that mention the variable; a row read by
a library ("libcurl, ...") is taken as written.

    environment_test.py SOURCE_DIR
"""

import os
import re
import sys

PROGRAM_FOLDERS = ["app", "core", "pki", "enroll", "orvell", "platform", "tools/sigmora-platform"]
PROGRAM_READERS = {"sigmora", "sigmora-platform", "both"}
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")

CALL = re.compile(r"\b(?:secure_)?getenv\s*\(\s*([^)]*)\)")
LITERAL = re.compile(r'^"([A-Za-z_][A-Za-z0-9_]*)"$')


def source_variables(top):
    """{name: [file:line]} of the literal getenv arguments; a list of the calls that are not literal."""
    names, unnamed = {}, []
    for folder in PROGRAM_FOLDERS:
        for base, _, files in os.walk(os.path.join(top, folder)):
            for f in sorted(files):
                if not f.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(base, f)
                with open(path, encoding="utf-8", errors="replace") as src:
                    for number, line in enumerate(src, 1):
                        if line.lstrip().startswith("//"):
                            continue
                        for m in CALL.finditer(line):
                            where = "%s:%d" % (os.path.relpath(path, top), number)
                            literal = LITERAL.match(m.group(1).strip())
                            if literal:
                                names.setdefault(literal.group(1), []).append(where)
                            else:
                                unnamed.append(where + ": " + line.strip())
    return names, unnamed


def table_rows(readme_text):
    """(names, reader cell) of each row of the table under "## Environment variables"."""
    section = re.search(r"^## Environment variables\n(.*?)(?=^## |\Z)", readme_text, re.M | re.S)
    if not section:
        raise SystemExit("README.md has no section \"## Environment variables\"")
    rows = []
    for line in section.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not line.startswith("|") or len(cells) < 4 or set(cells[0]) <= set("-: "):
            continue
        names = re.findall(r"`([^`]+)`", cells[0])
        if names:
            rows.append((names, cells[1]))
    return rows


def mentions(top, path, name):
    full = os.path.join(top, path)
    files = [full] if os.path.isfile(full) else [os.path.join(b, f) for b, _, fs in os.walk(full) for f in fs]
    for f in files:
        with open(f, encoding="utf-8", errors="replace") as src:
            if name in src.read():
                return True
    return False


def check(top):
    with open(os.path.join(top, "README.md"), encoding="utf-8") as f:
        rows = table_rows(f.read())
    read, unnamed = source_variables(top)
    problems = ["a variable read under a name the sources do not spell out: " + u for u in unnamed]
    listed = {}
    for names, reader in rows:
        for name in names:
            if name in listed:
                problems.append("%s has two rows" % name)
            listed[name] = reader
    for name, places in sorted(read.items()):
        if name not in listed:
            problems.append("%s is read (%s) but not in the table" % (name, ", ".join(places)))
        elif listed[name] not in PROGRAM_READERS:
            problems.append("%s is read by the programs (%s), the table says \"%s\"" % (name, places[0], listed[name]))
    for name, reader in sorted(listed.items()):
        if reader in PROGRAM_READERS:
            if name not in read:
                problems.append("%s is in the table as read by %s, but no source reads it" % (name, reader))
            continue
        if reader.startswith("libcurl"):
            continue
        paths = re.findall(r"`([^`]+)`", reader)
        if not paths:
            problems.append("%s: the reader \"%s\" is neither a program nor a file" % (name, reader))
        for path in paths:
            if not os.path.exists(os.path.join(top, path)):
                problems.append("%s: %s does not exist" % (name, path))
            elif not mentions(top, path, name):
                problems.append("%s: %s does not read it" % (name, path))
    return problems


def self_test():
    """The table and source parsers on small texts with the faults they must find."""
    readme = ("## Environment variables\n\n| variable | read by | what | default |\n|---|---|---|---|\n"
              "| `A_ONE`, `A_TWO` | both | x | y |\n| `B` | `scripts/x` | x | y |\n\n## Next\n| `C` | both | | |\n")
    assert table_rows(readme) == [(["A_ONE", "A_TWO"], "both"), (["B"], "`scripts/x`")], table_rows(readme)
    assert LITERAL.match('"SIGMORA_HOME"') and not LITERAL.match("name")
    calls = [m.group(1) for m in CALL.finditer('a(std::getenv("X")); secure_getenv(name); getenv ( "Y" )')]
    assert calls == ['"X"', "name", '"Y" '], calls


if __name__ == "__main__":
    self_test()
    found = check(sys.argv[1])
    if found:
        print("\n".join(found))
        sys.exit(1)
    print("the table names every variable the programs read, and no other")
