"""scripts/demo builds only what it runs: the files its build names (its array `outputs`), asked of
ninja in this build folder, link the program, sigmora-platform, the two modules they load and the
tool that records the modules' digests, and nothing else: not the program's twins linked by other
linkers (which a build of the target name "sigmora" gets), not the shared library of the layers
that only the tests link.
Nothing is built: ninja lists the commands it would run.

    demo_targets_test.py SOURCE_DIR BUILD_DIR
"""

import os
import re
import subprocess
import sys

source, build = sys.argv[1], sys.argv[2]
with open(os.path.join(source, "scripts", "demo"), encoding="utf-8") as f:
    m = re.search(r"^outputs=\(([^)]*)\)$", f.read(), re.M)
if not m:
    raise SystemExit("scripts/demo names no array `outputs` of the files it builds")
outputs = m.group(1).split()
listed = subprocess.run(["ninja", "-C", build, "-t", "commands"] + outputs, stdout=subprocess.PIPE,
                        stderr=subprocess.STDOUT, universal_newlines=True)
if listed.returncode != 0:
    raise SystemExit("ninja does not know the demo's outputs %s:\n%s" % (outputs, listed.stdout))
# What each command links or archives (an object file is compiled, not linked).
linked = {o for o in re.findall(r" -o (\S+)", listed.stdout) if not o.endswith(".o")}
linked |= set(re.findall(r"\bar \w+ (\S+\.a)", listed.stdout))
expected = {"bin/sigmora", "bin/sigmora-platform", "bin/liborvell.so", "bin/libsigmora_http.so",
            "bin/sigmora_module_digest"}
extra = {o for o in linked - expected if not o.endswith(".a")}
if extra or not expected <= linked:
    print("the demo's build links %s" % sorted(linked))
    print("besides what it runs: %s; missing: %s" % (sorted(extra), sorted(expected - linked)))
    sys.exit(1)
print("the demo builds what it runs and nothing else")
