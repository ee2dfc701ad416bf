"""The line scripts/try-tsa prints to paste sets TSA, TSA_ROOT and TSA_CRL in every shell the README
names (bash, zsh, fish), whatever the name of the folder it runs in.

scripts/try-tsa runs, as the README has it, in a folder of its own whose name holds blanks and
Cyrillic letters (`Мои документы/first try`); its line is pasted into each shell, which prints
the three variables back: the root's and the CRL's absolute names in that folder, files that
exist, and the authority's address. The script's quoting alone is then given the names that
take most care (a quote, a backslash, `$`, `*`, `~`, `;`, a line end) and each shell must read
each back unchanged. fish is tried where it is installed; without it a line says it was left out.

    try_tsa_line_test.py SOURCE_DIR
"""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

source = os.path.realpath(sys.argv[1])
failures = []

# Each shell reads LINE (an export line) and prints the three variables, each ended by a zero byte.
PRINT = "\nprintf '%s\\0' \"$TSA\" \"$TSA_ROOT\" \"$TSA_CRL\""
SHELLS = {
    "bash": lambda line: ["bash", "--norc", "--noprofile", "-c", line + PRINT],
    "zsh": lambda line: ["zsh", "-f", "-c", line + PRINT],
    "fish": lambda line: ["fish", "--no-config", "-c", line + PRINT],
}
shells = [name for name in SHELLS if shutil.which(name)]
for name in ("bash", "zsh"):
    if name not in shells:
        raise SystemExit("%s is not installed (scripts/bootstrap installs it)" % name)
if "fish" not in shells:
    print("fish is not installed: the line is not tried in fish")


def pasted(shell, line):
    """The three values `shell` sets from `line`, or what it said instead."""
    r = subprocess.run(SHELLS[shell](line), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=dict(os.environ, LANG="C.UTF-8"), timeout=120)
    values = r.stdout.decode("utf-8", "replace").split("\0")
    if r.returncode != 0 or r.stderr or len(values) != 4:
        return "status %d, said %r" % (r.returncode, r.stderr.decode("utf-8", "replace"))
    return values[:3]


with tempfile.TemporaryDirectory() as top:
    folder = os.path.join(top, "Мои документы", "first try")
    os.makedirs(folder)
    authority = subprocess.Popen([os.path.join(source, "scripts", "try-tsa")], cwd=folder, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, start_new_session=True)
    try:
        line, deadline = b"", time.monotonic() + 600   # it makes its authority first (openssl)
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            if select.select([authority.stdout], [], [], 1.0)[0]:
                chunk = os.read(authority.stdout.fileno(), 4096)
                if not chunk:
                    break
                line += chunk
    finally:
        os.killpg(authority.pid, signal.SIGTERM)
        authority.wait(timeout=60)
    line = line.decode("utf-8").rstrip("\n")
    if not line.startswith("export "):
        raise SystemExit("scripts/try-tsa printed %r, not an export line" % line)
    made = os.path.join(os.path.realpath(folder), "try-tsa")
    for shell in shells:
        values = pasted(shell, line)
        if isinstance(values, str) or not re.fullmatch(r"http://127\.0\.0\.1:\d+/rsa", values[0]) or \
                values[1:] != [os.path.join(made, "root.pem"), os.path.join(made, "root.crl")] or \
                not all(os.path.isfile(v) for v in values[1:]):
            failures.append("%s, pasting %r: %r" % (shell, line, values))

# The script's own quoting, taken from it as it is, over the names a folder may hold.
with open(os.path.join(source, "scripts", "try-tsa"), encoding="utf-8") as f:
    quoted = re.search(r"^quoted\(\) \{\n.*?^\}\n", f.read(), re.M | re.S)
NAMES = ["/home/you/it's here", "/tmp/back\\slash\\\\two", "/tmp/a\\'b", "/tmp/$HOME and `id`", "/tmp/*.pem",
         "~/x;y|z&w", "/tmp/new\nline", "/tmp/''", "/tmp/(fish) {a,b} #c"]
if not quoted:
    failures.append("scripts/try-tsa has no function quoted()")
else:
    r = subprocess.run(["bash", "-c", quoted.group(0) + 'for a; do printf "export TSA=%s TSA_ROOT=%s TSA_CRL=%s\\0" '
                        '"$(quoted "$a")" "$(quoted "$a/r")" "$(quoted "")"; done', "-"] + NAMES,
                       stdout=subprocess.PIPE, env=dict(os.environ, LANG="C.UTF-8"), timeout=120, check=True)
    for name, line in zip(NAMES, r.stdout.decode("utf-8").split("\0")):
        for shell in shells:
            values = pasted(shell, line)
            if values != [name, name + "/r", ""]:
                failures.append("%s read %r as %r" % (shell, line, values))

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("the line of scripts/try-tsa sets its three variables in %s" % ", ".join(shells))
