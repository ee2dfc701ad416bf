"""The command lines of every script of scripts/: --help prints its usage and ends with 0, and an
option it does not take (or an argument too many) is refused with its usage and exit status 2;
neither installs, configures, builds or runs anything, nor makes a file.

Each script runs from a copy of scripts/ in an empty tree, in an empty working folder, with
stand-ins first on PATH for the programs a script goes on to (cmake, ctest, ninja, apt-get, sudo,
dpkg-query, dpkg-buildpackage, debootstrap, openssl, setpriv, lintian, git): each writes its name to
a file, so a script that went on past its command line is caught before it does anything.

    scripts_usage_test.py SOURCE_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile

source = sys.argv[1]
failures = []

# Refused command lines beyond an unknown option, per script: arguments too many and values it
# cannot take. Every script of scripts/ is run with --help and with an unknown option.
REFUSED = {
    "bench": [["a", "b"], ["--preset"], ["--preset", "nope"], ["--", "a", "b"]],
    "bench_report.py": [[], ["--"]],
    "bootstrap": [["x"], ["--help", "x"]],
    "check-layers": [["a", "b"], ["/nonexistent/tree"], ["--self-test", "x"]],
    "demo": [["x"]],
    "fault-sweep": [["x"], ["--jobs"]],
    "package": [["x"]],
    "package-profiles": [["x"]],
    "stress-state": [["1", "2", "3"], ["abc"], ["0"]],
    "test": [["x"], ["--help", "x"]],
    "try-tsa": [["a", "b"], ["--", "a", "b"]],
}
UNKNOWN = [["--bogus"], ["-x"]]
STAND_INS = ["cmake", "ctest", "ninja", "apt-get", "sudo", "dpkg-query", "dpkg-buildpackage", "debootstrap",
             "openssl", "setpriv", "lintian", "git"]

scripts = sorted(name for name in os.listdir(os.path.join(source, "scripts"))
                 if os.path.isfile(os.path.join(source, "scripts", name))
                 and os.access(os.path.join(source, "scripts", name), os.X_OK))
for name in REFUSED:
    if name not in scripts:
        failures.append("scripts/%s is in the table but not in scripts/" % name)

with tempfile.TemporaryDirectory() as top:
    tree = os.path.join(top, "tree")
    shutil.copytree(os.path.join(source, "scripts"), os.path.join(tree, "scripts"))
    stand_ins = os.path.join(top, "bin")
    os.mkdir(stand_ins)
    reached = os.path.join(top, "reached")
    for program in STAND_INS:
        path = os.path.join(stand_ins, program)
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho %s >> '%s'\nexit 3\n" % (program, reached))
        os.chmod(path, 0o755)
    environment = dict(os.environ, PATH=stand_ins + os.pathsep + os.environ["PATH"])
    for name in ("SIGMORA_JOBS", "SIGMORA_MSG_BENCH_MIB", "SIGMORA_BENCH_EXE"):
        environment.pop(name, None)

    def run(name, arguments):
        work = tempfile.mkdtemp(dir=top)
        r = subprocess.run([os.path.join(tree, "scripts", name)] + arguments, cwd=work, env=environment,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        went_on = []
        if os.path.exists(reached):
            with open(reached) as f:
                went_on = f.read().split()
            os.remove(reached)
        went_on += os.listdir(work)   # a file or folder it made
        went_on += [e for e in os.listdir(tree) if e != "scripts"]
        shutil.rmtree(work)
        for e in os.listdir(tree):
            if e != "scripts":
                shutil.rmtree(os.path.join(tree, e), ignore_errors=True)
        return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace"), went_on

    for name in scripts:
        line = "scripts/%s --help" % name
        status, out, err, went_on = run(name, ["--help"])
        if status != 0 or "usage:" not in out or name not in out or went_on:
            failures.append("%s: status %d, went on to %s, said %r %r" % (line, status, went_on, out[:300], err[:300]))
        for arguments in UNKNOWN + REFUSED.get(name, []):
            line = "scripts/%s %s" % (name, " ".join(arguments))
            status, out, err, went_on = run(name, arguments)
            if status != 2 or "usage:" not in err or out or went_on:
                failures.append("%s: status %d (not 2), went on to %s, said %r %r" % (line, status, went_on,
                                                                                      out[:300], err[:300]))

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("%d scripts print their usage for --help and refuse what they do not take" % len(scripts))
