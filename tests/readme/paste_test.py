"""Every code block of the README and of docs/ meant to be pasted pastes into bash and zsh as they start.

A block is meant to be pasted unless its fence names something else (```text for a synopsis or
the content of a file). Each such block is fed, as a paste is, to an interactive `zsh -f` (where
`#` starts no comment: `interactive_comments` is off, so a quote in a comment opens a string that
runs on, and a comment's words are handed to the command before it) and to an interactive
`bash --norc` (where `!` in a line is a history expansion). Every command they would run from PATH
is a stand-in that does nothing and succeeds (the shells' own handler of an unknown command, with
PATH naming no folder), and the scripts named by their path are stand-ins too, so what is checked
is the shells' own reading: quoting, globbing, expansions, the builtins. Any complaint of a shell,
or a paste that does not reach its end, fails the test. Lines known not to paste into zsh (a
synopsis, a quote in a comment, a comment after a command) go through the same check first, which
must find each.

    paste_test.py SOURCE_DIR
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

source = sys.argv[1]
PASTED = {"", "sh", "bash", "shell", "zsh"}
END = "__paste_reached_its_end__"

# The README and the pages of docs/; each block by a number of its own, its place kept beside.
pages = ["README.md"] + sorted(os.path.join("docs", n) for n in os.listdir(os.path.join(source, "docs"))
                               if n.endswith(".md"))
blocks, places = [], {}
fence = re.compile(r"^[ \t]*```([A-Za-z0-9_-]*)[ \t]*\n(.*?)^[ \t]*```[ \t]*$", re.M | re.S)
for page in pages:
    with open(os.path.join(source, page), encoding="utf-8") as f:
        text = f.read()
    for m in fence.finditer(text):
        if m.group(1) in PASTED:
            places[len(blocks) + 1] = "%s:%d" % (page, text.count("\n", 0, m.start()) + 1)
            blocks.append((len(blocks) + 1, m.group(2)))
if not blocks:
    raise SystemExit("the README has no block meant to be pasted")

zsh = shutil.which("zsh")
if not zsh:
    raise SystemExit("zsh is not installed (scripts/bootstrap installs it)")

# Every command looked for along PATH succeeds and does nothing (PATH names no folder at all), but
# for a comment zsh read as words: a `#` word handed to a command (zsh pastes `cmd  # note` as the
# command with the words of the note, and `# note` as a command named `#`).
STAND_IN = """stand_in() { case " $* " in *" # "*) echo "a comment read as words: $*" >&2; return 1 ;; esac; }
"""
PRELUDE = STAND_IN + """command_not_found_handler() { stand_in "$@"; }
command_not_found_handle() { stand_in "$@"; }
PATH=/nonexistent
"""
SHELLS = {
    "zsh": [zsh, "-f", "-i", "+m", "-s"],
    "bash": ["bash", "--norc", "--noprofile", "--noediting", "-i", "+m", "-s"],
}
# Pastes zsh must refuse, each on a line number of its own below 0: the check must see them.
CONTROLS = [(-1, "sigmora-platform import --crl ca.crl [--store CA]\n"),
            (-2, "sigmora -verify letter.txt.sig\n# the user's own\n"),
            (-3, "scripts/demo    # builds and shows\n")]
# What the shells say of themselves on a standard input that is no terminal, not of the paste.
NOISE = re.compile(r"^(bash: cannot set terminal process group .*|bash: no job control in this shell|exit)$")

failures = []
with tempfile.TemporaryDirectory() as top:
    # Every paste in a shell of its own, all at once: each shell takes a good part of a second to
    # start on a busy machine.
    runs = []
    for shell, command in SHELLS.items():
        for line, text in blocks + (CONTROLS if shell == "zsh" else []):
            work = os.path.join(top, "%s-%d" % (shell, line))
            home = os.path.join(work, "home")
            # The folders the blocks step into and write in, as their earlier steps leave them.
            os.makedirs(os.path.join(work, "first-steps", "user"))
            os.makedirs(os.path.join(work, "first-steps", "machine"))
            os.makedirs(home)
            # The repository's scripts, run by their path, as stand-ins.
            os.makedirs(os.path.join(work, "scripts"))
            for name in os.listdir(os.path.join(source, "scripts")):
                stub = os.path.join(work, "scripts", name)
                with open(stub, "w") as f:
                    f.write("#!/bin/sh\n" + STAND_IN + "stand_in \"$0\" \"$@\"\n")
                os.chmod(stub, 0o755)
            environment = {
                "HOME": home, "LANG": "C.UTF-8", "TERM": "dumb", "PS1": "", "PS2": "", "PS3": "", "PS4": "",
                "PROMPT_EOL_MARK": "", "TSA": "http://127.0.0.1:9/rsa", "TSA_ROOT": "/nonexistent/root.pem",
                "TSA_CRL": "",
            }
            paste = os.path.join(work, "paste")
            with open(paste, "w", encoding="utf-8") as f:
                f.write(PRELUDE + text + "echo " + END + "\n")
            with open(paste, "rb") as stdin:
                runs.append((shell, line, subprocess.Popen(command, stdin=stdin, cwd=work, env=environment,
                                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)))
    for shell, line, run in runs:
        try:
            out, err = run.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            run.kill()
            run.communicate()
            failures.append("%s in %s: the paste did not end" % (places[line], shell))
            continue
        said = [s.strip(" \r") for s in err.decode("utf-8", "replace").split("\n")]
        said = [s for s in said if s and not NOISE.match(s)]
        reached = out.decode("utf-8", "replace").rstrip().endswith(END)
        if line < 0:
            if not said and reached:
                failures.append("the check took a paste zsh refuses: %r" % dict(CONTROLS)[line])
        elif said or not reached:
            failures.append("%s in %s:%s%s" % (places[line], shell, "".join("\n    " + s for s in said),
                                                        "" if reached else "\n    (the paste never reached its end)"))

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("%d blocks paste into zsh and bash" % len(blocks))
