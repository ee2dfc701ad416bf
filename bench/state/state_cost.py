#!/usr/bin/env python3
"""The cost of reading and changing the state, per command, for one build or two side by side.

Measures, for each command below, the system calls of one run (strace -c -f: the total, and the
file locks, opens and status calls among them) and its time as a whole process (wall clock, from
the start to the exit). With two builds the runs alternate, A B A B ..., and the ratio after/before
is taken pair by pair, so that a machine whose speed drifts moves both sides alike; the median of
the runs and of the ratios is printed. Not a test: nothing is asserted.

The commands, each on a state made afresh for the run (untimed):
  import     sigmora-platform import of a key pair with its certificate into the user's "My"
  verify     sigmora -verify of a small signed file, its chain built from the machine's "Root"
  hash       sigmora -hash of a small file
  verify-other sigmora -verify -verall of the same file as another account (uid 65534), its chain built
             from the machine's "Root", read without a lock (needs root and setpriv, else skipped)
  copy-all   sigmora -copycert -all of a machine "CA" store of 200 certificates into a file

Usage:
  bench/state/state_cost.py --after BIN [--before BIN] [--runs N] [--only NAME,...]
BIN is a build's folder of programs (build/release/bin: sigmora and sigmora-platform in it).
Another account's runs need the fixture's folder to be open to it: the script makes its folders
under a folder of mode 0755 in /tmp.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

OTHER_UID = 65534
STORE_SIZE = 200


def run(cmd, env=None, cwd=None, check=True, user=None):
    full = cmd
    if user is not None:
        full = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", "--"] + cmd
    r = subprocess.run(full, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    if check and r.returncode != 0:
        sys.exit("state_cost: %s failed (%d):\n%s" % (" ".join(cmd), r.returncode, r.stdout.decode(errors="replace")))
    return r


def openssl(*args, cwd):
    run(["openssl"] + list(args), cwd=cwd)


def make_pki(folder):
    """A root, a leaf with its key, a file signed by it, a small file, 200 certificates."""
    cnf = os.path.join(folder, "x.cnf")
    with open(cnf, "w") as f:
        f.write("[leaf]\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Bench Root", "-days", "30",
            "-keyout", "root.key", "-out", "root.pem", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=keyCertSign,cRLSign", cwd=folder)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Bench Leaf", "-keyout", "leaf.key",
            "-out", "leaf.csr", cwd=folder)
    openssl("x509", "-req", "-in", "leaf.csr", "-CA", "root.pem", "-CAkey", "root.key", "-set_serial", "2",
            "-days", "30", "-extfile", cnf, "-extensions", "leaf", "-out", "leaf.pem", cwd=folder)
    with open(os.path.join(folder, "small.txt"), "w") as f:
        f.write("a small file\n" * 8)
    openssl("req", "-newkey", "rsa:1024", "-nodes", "-subj", "/CN=bench0", "-keyout", "many.key",
            "-out", "many.csr", cwd=folder)
    os.makedirs(os.path.join(folder, "many"), exist_ok=True)
    for i in range(STORE_SIZE):
        openssl("x509", "-req", "-in", "many.csr", "-signkey", "many.key", "-set_serial", str(i + 1),
                "-subj", "/CN=bench%d" % i, "-days", "30", "-out", "many/c%d.pem" % i, cwd=folder)


class Side:
    """One build with its own state folders: the pristine state each run starts from."""

    def __init__(self, name, bindir, pki, top):
        self.name = name
        bindir = os.path.abspath(bindir)  # the runs start in the side's own folder
        self.sigmora = os.path.join(bindir, "sigmora")
        self.platform = os.path.join(bindir, "sigmora-platform")
        for exe in (self.sigmora, self.platform):
            if not os.access(exe, os.X_OK):
                sys.exit("state_cost: %s is not a program" % exe)
        self.pki = pki
        self.dir = os.path.join(top, name)
        self.pristine = os.path.join(top, name + "-pristine")
        os.makedirs(self.dir)
        os.chmod(self.dir, 0o755)
        self.env = dict(os.environ, SIGMORA_HOME=os.path.join(self.dir, "user"),
                        SIGMORA_MACHINE_HOME=os.path.join(self.dir, "machine"), LANG="C")
        self.setup()

    def p(self, *names):
        return os.path.join(self.pki, *names)

    def setup(self):
        for sub in ("user", "machine"):
            os.makedirs(os.path.join(self.dir, sub), mode=0o700)
        os.chmod(os.path.join(self.dir, "machine"), 0o755)
        pf = lambda *a: run([self.platform] + list(a), env=self.env, cwd=self.dir)
        pf("import", "--cert", self.p("root.pem"), "--store", "Root", "--machine")
        pf("import", "--container", "signer", "--key", self.p("leaf.key"), "--cert", self.p("leaf.pem"),
           "--store", "My")
        pf("import", "--container", "kept", "--key", self.p("many.key"), "--machine")  # for the list
        for i in range(STORE_SIZE):
            pf("import", "--cert", self.p("many", "c%d.pem" % i), "--store", "CA", "--machine")
        run([self.sigmora, "-sign", "-dn", "CN=Bench Leaf", "-nochain", self.p("small.txt"), "small.sig"],
            env=self.env, cwd=self.dir)
        # Another account reads the machine's folders (as an installation leaves them) and has a
        # user folder of its own.
        for root, dirs, _ in os.walk(os.path.join(self.dir, "machine")):
            for d in dirs:
                path = os.path.join(root, d)
                if not d.startswith("."):
                    os.chmod(path, os.stat(path).st_mode | 0o055)
        for root, _, files in os.walk(os.path.join(self.dir, "machine")):
            for f in files:
                path = os.path.join(root, f)
                if f.endswith(".cer"):
                    os.chmod(path, os.stat(path).st_mode | 0o044)
        other = os.path.join(self.dir, "other")
        os.makedirs(other, mode=0o700)
        os.chown(other, OTHER_UID, OTHER_UID)
        self.other_env = dict(self.env, SIGMORA_HOME=other, HOME=other)
        shutil.copytree(self.dir, self.pristine, symlinks=True)

    def restore(self, sub):
        """Puts the state folder `sub` back as it was after the set-up."""
        target = os.path.join(self.dir, sub)
        shutil.rmtree(target)
        shutil.copytree(os.path.join(self.pristine, sub), target, symlinks=True)
        shutil.copystat(os.path.join(self.pristine, sub), target)

    def commands(self, other_ok):
        """(name, argv, env, user, prepare) of each command measured."""
        s, pf = self.sigmora, self.platform
        out = [
            ("import", [pf, "import", "--container", "fresh", "--key", self.p("leaf.key"), "--cert",
                        self.p("leaf.pem"), "--store", "My"], self.env, None, lambda: self.restore("user")),
            ("verify", [s, "-verify", "-norev", "small.sig", "small.out"], self.env, None,
             lambda: self.remove("small.out")),
            ("hash", [s, "-hash", self.p("small.txt"), "-provtype", "24", "-dir", "hashed"], self.env, None,
             self.fresh_hashed),
            ("copy-all", [s, "-copycert", "-dn", "bench", "-mCA", "-all", "-nochain", "-df", "o.p7b", "-der"],
             self.env, None, lambda: self.remove("o.p7b")),
        ]
        if other_ok:
            out.insert(3, ("verify-other", [s, "-verify", "-norev", "-verall", "small.sig"], self.other_env, OTHER_UID,
                           lambda: None))
        return out

    def fresh_hashed(self):
        shutil.rmtree(os.path.join(self.dir, "hashed"), ignore_errors=True)
        os.makedirs(os.path.join(self.dir, "hashed"))

    def remove(self, name):
        try:
            os.remove(os.path.join(self.dir, name))
        except FileNotFoundError:
            pass


def timed(argv, env, cwd, user):
    full = argv if user is None else ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups",
                                      "--"] + argv
    start = time.perf_counter_ns()
    r = subprocess.run(full, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    took = (time.perf_counter_ns() - start) / 1e6
    return took, r.returncode


CALL = re.compile(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$")


def syscalls(argv, env, cwd, user, prepare):
    """The system calls of one run: {name: count}, with 'total'."""
    prepare()
    with tempfile.NamedTemporaryFile(prefix="strace-", suffix=".txt", delete=False) as f:
        report = f.name
    full = ["strace", "-c", "-f", "-o", report]
    if user is not None:
        full += ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", "--"]
    subprocess.run(full + argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    counts = {}
    with open(report) as f:
        for line in f:
            m = CALL.match(line)
            if m:
                counts[m.group(2)] = int(m.group(1))
            elif line.strip().endswith("total"):
                fields = line.split()
                counts["total"] = int(fields[2]) if len(fields) >= 4 else 0
    os.remove(report)
    return counts


def brief(counts):
    opens = counts.get("openat", 0) + counts.get("open", 0)
    stats = sum(v for k, v in counts.items() if "stat" in k and k != "total")
    return "%5d calls (flock %d, open %d, stat %d)" % (counts.get("total", 0), counts.get("flock", 0), opens, stats)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--after", required=True, help="folder of the build measured (sigmora, sigmora-platform)")
    ap.add_argument("--before", help="folder of the build compared with (the same two programs)")
    ap.add_argument("--runs", type=int, default=11, help="timed runs of each command on each side")
    ap.add_argument("--only", help="the commands measured, by name, comma-separated (default: all)")
    a = ap.parse_args()
    if a.runs < 1:
        sys.exit("state_cost: --runs takes a whole number from 1 on")
    top = tempfile.mkdtemp(prefix="sigmora-state-cost-", dir="/tmp")
    os.chmod(top, 0o755)
    try:
        pki = os.path.join(top, "pki")
        os.makedirs(pki)
        print("making the fixture (%d certificates) ..." % STORE_SIZE, file=sys.stderr)
        make_pki(pki)
        for root, dirs, files in os.walk(top):
            for n in dirs + files:
                os.chmod(os.path.join(root, n), os.stat(os.path.join(root, n)).st_mode | 0o044)
        sides = [Side("after", a.after, pki, top)]
        if a.before:
            sides.insert(0, Side("before", a.before, pki, top))
        other_ok = os.geteuid() == 0 and shutil.which("setpriv") is not None
        if not other_ok:
            print("(another account's verify is skipped: it needs root and setpriv)", file=sys.stderr)
        names = [c[0] for c in sides[0].commands(other_ok)]
        wanted = set(a.only.split(",")) if a.only else set(names)
        if wanted - set(names):
            sys.exit("state_cost: --only names no command %s (they are %s)" % (",".join(sorted(wanted - set(names))),
                                                                               ",".join(names)))
        for i, name in enumerate(names):
            if name not in wanted:
                continue
            cmds = [side.commands(other_ok)[i] for side in sides]
            print("== %s" % name)
            for side, (_, argv, env, user, prepare) in zip(sides, cmds):
                print("  %-6s %s" % (side.name, brief(syscalls(argv, env, side.dir, user, prepare))))
            times = {side.name: [] for side in sides}
            ratios = []
            failed = set()
            for _ in range(a.runs + 1):  # the first pair warms the caches and is not counted
                pair = {}
                for side, (_, argv, env, user, prepare) in zip(sides, cmds):
                    prepare()
                    took, rc = timed(argv, env, side.dir, user)
                    if rc != 0:
                        failed.add("%s exit %d" % (side.name, rc))
                    pair[side.name] = took
                if len(times[sides[0].name]) < a.runs + 1:
                    for k, v in pair.items():
                        times[k].append(v)
                    if len(sides) == 2:
                        ratios.append(pair["after"] / pair["before"])
            for side in sides:
                t = times[side.name][1:]
                print("  %-6s wall ms: median %.1f (min %.1f, max %.1f)" % (side.name, statistics.median(t), min(t),
                                                                             max(t)))
            if ratios:
                print("  after/before, pair by pair: median %.2f" % statistics.median(ratios[1:]))
            if failed:
                print("  NOTE: runs that failed: %s" % ", ".join(sorted(failed)))
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
