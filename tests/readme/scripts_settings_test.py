"""The scripts of the README (scripts/demo, scripts/test, scripts/bench, fuzz/run-fuzzer) against
their settings and their build progress.

A value of SIGMORA_JOBS, SIGMORA_FUZZ_SECONDS, SIGMORA_MSG_BENCH_MIB or SIGMORA_BENCH_EXE the script
cannot take ends it at once, before it installs, builds or runs anything, with exit status 1 and a
line naming the variable and the value (fuzz/run-fuzzer: before the target runs); a file
scripts/bench_report.py cannot read is named, not shown as a traceback; scripts/bench's other
statuses, 2 for its usage and 3 for a step that failed, stay apart. The progress filter of
scripts/demo shows each line of the build as the line comes, not when its input ends (a buffering
filter showed them minutes late). The demo says what it does and how long it takes before it
installs anything, and again before its configure starts.

    scripts_settings_test.py SOURCE_DIR
"""

import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

source = os.path.realpath(sys.argv[1])
failures = []

REFUSED = [
    ("demo", "SIGMORA_JOBS", ["abc", "0", "-2", "2x", "03", " 4", ""]),
    ("test", "SIGMORA_JOBS", ["abc", "0", "1.5", ""]),
    ("test", "SIGMORA_FUZZ_SECONDS", ["abc", "0", "05", "", "86401", "5 "]),
    ("bench", "SIGMORA_MSG_BENCH_MIB", ["abc", "0", "-1", "64M", "", "65537", "99999999999999999999"]),
    ("bench", "SIGMORA_BENCH_EXE", ["/nonexistent/sigmora", source]),
]
with tempfile.TemporaryDirectory() as top:
    # Each script copied beside a scripts/bootstrap that only says it was reached: a script that
    # took the value would go on to it (and install, configure and build nothing).
    os.mkdir(os.path.join(top, "scripts"))
    for script in {script for script, _, _ in REFUSED}:
        shutil.copy(os.path.join(source, "scripts", script), os.path.join(top, "scripts", script))
    with open(os.path.join(top, "scripts", "bootstrap"), "w") as f:
        f.write("#!/bin/sh\necho 'bootstrap reached' >&2\nexit 3\n")
    os.chmod(os.path.join(top, "scripts", "bootstrap"), 0o755)
    for script, name, values in REFUSED:
        for value in values:
            environment = dict(os.environ)
            environment[name] = value
            r = subprocess.run([os.path.join(top, "scripts", script)], env=environment, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            said = r.stderr.decode("utf-8", "replace")
            if r.returncode != 1 or name not in said or value not in said or r.stdout:
                failures.append("%s=%r scripts/%s: status %d, said %r %r" % (name, value, script, r.returncode,
                                                                            said, r.stdout[:200]))

# scripts/bench's exit statuses keep their meanings apart: 2 is a command line it refuses (the usage
# printed), and a step that fails with 2 of its own (python3 or a shell with a missing file) ends it
# with 3 and a line naming the step.
with tempfile.TemporaryDirectory() as top:
    os.mkdir(os.path.join(top, "scripts"))
    shutil.copy(os.path.join(source, "scripts", "bench"), os.path.join(top, "scripts", "bench"))
    with open(os.path.join(top, "scripts", "bootstrap"), "w") as f:
        f.write("#!/bin/sh\nexit 2\n")
    os.chmod(os.path.join(top, "scripts", "bootstrap"), 0o755)
    environment = dict(os.environ)
    for name in ("SIGMORA_MSG_BENCH_MIB", "SIGMORA_BENCH_EXE"):
        environment.pop(name, None)
    for arguments, status, says in ((["--preset", "nope"], 2, "usage: scripts/bench"),
                                    ([], 3, "bench: scripts/bootstrap failed with exit status 2")):
        r = subprocess.run([os.path.join(top, "scripts", "bench")] + arguments, env=environment,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        said = r.stderr.decode("utf-8", "replace")
        if r.returncode != status or says not in said:
            failures.append("scripts/bench %s: status %d (not %d), said %r" % (" ".join(arguments), r.returncode,
                                                                               status, said))

# fuzz/run-fuzzer refuses a time it cannot take, from the environment or its command line, before
# the target runs (a run without its limit went on until ctest killed it), and hands a good one on.
with tempfile.TemporaryDirectory() as top:
    target, reached = os.path.join(top, "target"), os.path.join(top, "reached")
    with open(target, "w") as f:
        f.write("#!/bin/sh\necho \"$1\" > '%s'\n" % reached)
    os.chmod(target, 0o755)
    fuzzer = os.path.join(source, "fuzz", "run-fuzzer")
    cases = [({"SIGMORA_FUZZ_SECONDS": v}, "10", 1, "SIGMORA_FUZZ_SECONDS='%s'" % v)
             for v in ("abc", "0", "-5", "1.5", "", "86401", "99999999999999999999")]
    cases += [({}, "abc", 1, "'abc'"), ({}, "7", 0, None), ({"SIGMORA_FUZZ_SECONDS": "86400"}, "10", 0, None)]
    for setting, seconds, status, says in cases:
        environment = dict(os.environ, **setting)
        if not setting:
            environment.pop("SIGMORA_FUZZ_SECONDS", None)
        r = subprocess.run([fuzzer, target, top, seconds], env=environment, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        said = r.stderr.decode("utf-8", "replace")
        ran = None
        if os.path.exists(reached):
            with open(reached) as f:
                ran = f.read().strip()
            os.remove(reached)
        wanted = "-max_total_time=%s" % setting.get("SIGMORA_FUZZ_SECONDS", seconds) if status == 0 else None
        if r.returncode != status or ran != wanted or (says and says not in said):
            failures.append("fuzz/run-fuzzer %s with %s: status %d, ran %r, said %r" % (seconds, setting, r.returncode,
                                                                                     ran, said))

# scripts/bench_report.py names a file it cannot read or that holds no JSON (status 1), never with a
# traceback, and reads an empty one (a benchmark program the filter left out) as no benchmarks.
with tempfile.TemporaryDirectory() as top:
    files = {"empty.json": b"", "broken.json": b'{"benchmarks": [', "binary.json": b"\xff\xfe"}
    for name, content in files.items():
        with open(os.path.join(top, name), "wb") as f:
            f.write(content)
    for name, status in (("missing.json", 1), ("broken.json", 1), ("binary.json", 1), (top, 1), ("empty.json", 0)):
        r = subprocess.run([sys.executable, os.path.join(source, "scripts", "bench_report.py"), name], cwd=top,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        said = r.stderr.decode("utf-8", "replace")
        if r.returncode != status or "Traceback" in said or (status and not said.startswith("bench_report.py: ")) \
                or (status and name not in said):
            failures.append("scripts/bench_report.py %s: status %d (not %d), said %r" % (name, r.returncode, status,
                                                                                     said))

# The filter alone, fed a line at a time through a pipe that stays open.
with open(os.path.join(source, "scripts", "demo"), encoding="utf-8") as f:
    demo = f.read()
function = re.search(r"^progress\(\) \{\n.*?^\}\n", demo, re.M | re.S)
if not function:
    failures.append("scripts/demo has no function progress")
else:
    filt = subprocess.Popen(["bash", "-c", function.group(0) + "progress"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    seen = b""
    for step in (3, 5):
        filt.stdin.write(b"[%d/10] Building CXX object x.o\n" % step)
        filt.stdin.flush()
        deadline = time.monotonic() + 60
        while b"[%d/10]" % step not in seen and time.monotonic() < deadline:
            ready, _, _ = select.select([filt.stdout], [], [], 1.0)
            if ready:
                chunk = os.read(filt.stdout.fileno(), 4096)
                if not chunk:
                    break
                seen += chunk
        if b"demo: building [%d/10]" % step not in seen:
            failures.append("the build's line %d of 10 was not shown while the build went on: %r" % (step, seen))
    filt.stdin.close()
    seen += filt.stdout.read()
    filt.wait()
    if seen.count(b"demo: building") != 2 or filt.returncode != 0:
        failures.append("the filter showed %r and ended with %d" % (seen, filt.returncode))

# The demo says what it is about to do, and how long that takes, before it installs anything and
# before the configure starts: a stand-in cmake, first on PATH, keeps what the demo had printed by
# then and fails.
with tempfile.TemporaryDirectory() as top:
    os.mkdir(os.path.join(top, "scripts"))
    os.mkdir(os.path.join(top, "bin"))
    shutil.copy(os.path.join(source, "scripts", "demo"), os.path.join(top, "scripts", "demo"))
    stubs = {
        os.path.join(top, "scripts", "bootstrap"): "cp \"$DEMO_OUT\" \"$DEMO_OUT.bootstrap\"\n",
        os.path.join(top, "bin", "cmake"): "cp \"$DEMO_OUT\" \"$DEMO_OUT.cmake\"\necho '-- Configuring' \nexit 1\n",
    }
    for path, body in stubs.items():
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
    out = os.path.join(top, "demo.out")
    environment = dict(os.environ, DEMO_OUT=out, PATH=os.path.join(top, "bin") + os.pathsep + os.environ["PATH"])
    environment.pop("SIGMORA_JOBS", None)
    with open(out, "wb") as f:
        r = subprocess.run([os.path.join(top, "scripts", "demo")], env=environment, stdin=subprocess.DEVNULL,
                           stdout=f, stderr=subprocess.PIPE, timeout=60)
    seen = {}
    for when in ("bootstrap", "cmake"):
        try:
            with open(out + "." + when, encoding="utf-8") as f:
                seen[when] = f.read()
        except FileNotFoundError:
            seen[when] = None
    if r.returncode != 1:
        failures.append("scripts/demo with a failing configure ended with %d" % r.returncode)
    if not seen["bootstrap"] or not re.search(r"^demo: .*minutes", seen["bootstrap"], re.M):
        failures.append("scripts/demo said nothing of what it does and how long before installing: %r"
                        % seen["bootstrap"])
    if not seen["cmake"] or not re.search(r"^demo: configuring .*minute", seen["cmake"], re.M):
        failures.append("scripts/demo said nothing before configuring: %r" % seen["cmake"])

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("every refused setting was named before anything ran; the build's progress came as it went")
