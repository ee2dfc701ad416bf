"""Every link of the README and of the pages under docs/ leads to a file of the repository, and a
link to a section (`FILE#anchor`, `#anchor`) to a heading of that page.

Links to other sites (`http:`, `https:`, `mailto:`) are not followed. Anchors are the headings'
as the usual Markdown renderers make them: lower case, punctuation but `-` and `_` dropped, each
blank a `-`.

    links_test.py SOURCE_DIR
"""

import os
import re
import sys

source = os.path.realpath(sys.argv[1])
LINK = re.compile(r"(?<!\!)\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^[ \t]*```.*?^[ \t]*```[ \t]*$", re.M | re.S)


def anchors(text):
    found = set()
    for heading in re.findall(r"^#{1,6}[ \t]+(.+?)[ \t]*$", FENCE.sub("", text), re.M):
        found.add(re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-"))
    return found


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


pages = [os.path.join(source, "README.md")]
docs = os.path.join(source, "docs")
if os.path.isdir(docs):
    pages += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))

failures, count = [], 0
for page in pages:
    text = read(page)
    prose = FENCE.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    for m in LINK.finditer(prose):
        target = m.group(1)
        if re.match(r"[a-z]+:", target):
            continue
        count += 1
        where = "%s:%d: %s" % (os.path.relpath(page, source), prose.count("\n", 0, m.start()) + 1, target)
        path, _, anchor = target.partition("#")
        resolved = os.path.realpath(os.path.join(os.path.dirname(page), path)) if path else page
        if not (resolved == source or resolved.startswith(source + os.sep)):
            failures.append(where + ": outside the repository")
        elif not os.path.exists(resolved):
            failures.append(where + ": no such file")
        elif anchor and (not resolved.endswith(".md") or anchor not in anchors(read(resolved))):
            failures.append(where + ": no heading of that anchor")

if failures:
    print("\n".join(failures))
    sys.exit(1)
if count == 0:
    raise SystemExit("no link found: the pattern no longer matches the pages")
print("%d links of %d pages lead to files of the repository" % (count, len(pages)))
