"""The command lines scripts/demo shows can be pasted as they stand: its function `shown`, taken
from the script as it is, quotes each argument so that bash, zsh and fish (where installed) read it
back unchanged, whatever it holds (a password with '&' or '=', quotes, blanks, '$', backquotes, a
backslash, a leading '~' or '-', an empty one, text that is not ASCII), and leaves plain ones bare.

    demo_lines_test.py SOURCE_DIR
"""

import os
import re
import shutil
import subprocess
import sys

source = sys.argv[1]
with open(os.path.join(source, "scripts", "demo"), encoding="utf-8") as f:
    m = re.search(r"^shown\(\) \{\n.*?^\}\n", f.read(), re.M | re.S)
if not m:
    raise SystemExit("scripts/demo has no function shown()")

cases = ["p&6a6561ea=", "it's", "", "a b", "$HOME`id`", "~root", "-tpassword", "CN=Иван Петров,O=Demo",
         "x;y|z>w<v", "*.txt", "{a,b}", "!1", "tab\there", "new\nline", "back\\slash", "'", "''\"\"", "end\\",
         "a\\'b", "two\\\\", "(x) #y"]
bare = ["-sign", "-dn", "CN=Alpha", "-sdhttp://127.0.0.1:4/rsa", "a.txt"]
script = m.group(0) + r'''
for a; do
  line=$(shown "$a")
  eval "set -- $line"
  [ $# -eq 1 ] && [ "$1" = "$a" ] || { printf 'not read back: %q shown as %s\n' "$a" "$line"; exit 1; }
  printf '%s\0' "$line"
done
'''
r = subprocess.run(["bash", "-c", script, "bash"] + cases + bare, capture_output=True)
if r.returncode != 0:
    raise SystemExit(r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace"))
lines = r.stdout.decode("utf-8").split("\0")[:-1]
shown_bare = lines[len(cases):]
if shown_bare != bare:
    raise SystemExit("plain arguments were quoted: %s" % shown_bare)
# zsh and fish read each line back too (fish where it is installed): fish takes \\ and \' inside
# single quotes as escapes.
for shell in (["zsh", "-f", "-c"], ["fish", "--no-config", "-c"]):
    if not shutil.which(shell[0]):
        print("%s is not installed: the lines are not read back in it" % shell[0])
        continue
    for case, line in zip(cases, lines):
        back = subprocess.run(shell + ["printf '%s\\0' " + line], capture_output=True)
        if back.stdout != case.encode() + b"\0" or back.stderr:
            raise SystemExit("%s read %s back as %r (%s)" % (shell[0], line, back.stdout, back.stderr))
print("every argument is read back as it was given")
