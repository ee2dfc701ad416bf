#!/usr/bin/env python3
"""The cost of one-certificate commands against system stores of 10, 1,000, 10,000 and 100,000 certificates.

For each command below and each store size: the system calls of one run (strace -c -f: the total,
and the opens among them), its wall time as a whole process (median of the runs) and its peak
resident size. The sizes are printed side by side with the ratio of each to the 10-certificate
store (a command that reads only the certificate it acts on stays near 1). With two builds (--before)
the runs alternate, A B A B ..., and the ratio after/before is taken pair by pair. Not a test:
nothing is asserted.

The commands, each on a state put back as it was before every run (untimed):
  import   sigmora-platform import --cert of one certificate into the machine's "CA"
  delcert  sigmora -delcert -thumbprint of one certificate of the machine's "CA"
  sign     sigmora -sign -thumbprint -nochain, the signer's certificate in the user's "My"
  verify   sigmora -verify -thumbprint -nochain of what sign made
  copy     sigmora -copycert -thumbprint from the user's "My" into the machine's "CA"
  signch   sigmora -sign -thumbprint with the chain check (the signer a root of the machine's: a
           chain of one, which lists no "CA")
  verifych sigmora -verify -thumbprint with the chain check
  signca   sigmora -sign -thumbprint with the chain check, the signer issued by an intermediate CA
           that the machine's "CA" holds among the N (its root in the machine's "Root", the two CAs'
           CRLs in "CA"): the chain searches "CA" by name, the realistic case
  verifyca sigmora -verify -thumbprint with the chain check of what signca's signer signed
  capath   openssl cms -verify -CApath -no-CAfile -no-CAstore of what sign made, its anchors a bare
           CApath folder (after openssl rehash) of the same N certificates and the signer: what a
           user would pick instead
  signdn   sigmora -sign -dn (the signer's name, which no other certificate of the store has)
  copydn   sigmora -copycert -dn from the user's "My" into the machine's "CA"
A command whose state is put back (import, delcert, copy, copydn) finds the machine's "CA" as it was
made. One whose state is not put back (sign, verify, signch, verifych, signdn) finds the store
folders as the runs before left them. Every read but a lookup by thumbprint lists the folder. The
system calls are counted after the timed runs.
Before the commands, the floor of each size: one bare listing of the machine's "CA" folder by the
bench itself (median), what no command that lists the store can go below; of a ratio to the store of
the first size, that much is the kernel's.
With capath, signch, verifych, signca, verifyca and signdn measured, the targets follow, each a ratio
taken pair by pair (the two runs alternate, a drift of the machine's pace moves both alike): signch,
verifych, signca and verifyca at N against the store of the first size, and against openssl's bare
CApath at N (whose chain is the self-signed signer's, of one); signdn at N against the first size,
with its peak.
The stores hold the signer (with its key container), the CA-issued signer, the root, the intermediate
and its CRLs, and N other certificates: one certificate of
openssl's with its serial number and subject name changed (their signatures do not verify: no
command here checks them). The certificates are put in the folders as files, then one more is imported into each store,
so that this release keeps the index of each (--no-index leaves that out: a store as a release
without one made it; the CApath folder is made only when capath is measured). --fill N also times N imports one at a time into an empty store (each a process of its own,
the sides in turn):
the total, and one import's median time in each tenth of the fill, level when an import's cost does
not grow with the store. With --only naming no command (--only fill), only the fill is run.

Usage:
  bench/cert/store_cost.py --after BIN [--before BIN] [--runs N] [--sizes 10,1000,10000,100000]
                           [--only NAME,...] [--fill N] [--tmp FOLDER] [--no-index]
BIN is a build's folder of programs (build/release/bin: sigmora and sigmora-platform in it).
"""
import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "state"))
import state_cost  # noqa: E402  (its strace count)

SERIAL = bytes.fromhex("5a5a5a5a5a5a5a5a")


def run(cmd, env=None, cwd=None):
    r = subprocess.run(cmd, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    if r.returncode != 0:
        sys.exit("store_cost: %s failed (%d):\n%s" % (" ".join(cmd), r.returncode, r.stdout.decode(errors="replace")))
    return r


def make_pki(folder):
    """The signer (key and certificate), one more certificate to import, and the template."""
    def openssl(*args):
        run(["openssl"] + list(args), cwd=folder)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Store Bench Signer", "-days", "30",
            "-keyout", "signer.key", "-out", "signer.pem")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
            "/CN=Store Bench Import", "-days", "30", "-keyout", "one.key", "-out", "one.pem")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
            "/CN=Store Bench Filler", "-days", "30", "-set_serial", "0x" + SERIAL.hex(), "-keyout", "t.key",
            "-outform", "DER", "-out", "template.der")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
            "/CN=Store Bench Indexed", "-days", "30", "-keyout", "indexed.key", "-out", "indexed.pem")
    # A root, an intermediate CA it issued and a signer the CA issued, each CA with its CRL.
    for ca in ("root", "ca"):
        with open(os.path.join(folder, ca + ".cnf"), "w") as f:
            f.write(CA_CONFIG % {"ca": ca})
        open(os.path.join(folder, ca + "-index.txt"), "w").close()
        with open(os.path.join(folder, ca + "-crlnumber"), "w") as f:
            f.write("01\n")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Store Bench Root", "-days", "30",
            "-config", "root.cnf", "-extensions", "cacert", "-keyout", "root.key", "-out", "root.pem")
    for name, subject, by, ext in (("ca", "/CN=Store Bench CA", "root", "cacert"),
                                   ("casigner", "/CN=Store Bench CA Signer", "ca", "leaf")):
        openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", subject, "-keyout", name + ".key",
                "-out", name + ".csr")
        openssl("ca", "-batch", "-config", by + ".cnf", "-cert", by + ".pem", "-keyfile", by + ".key", "-in",
                name + ".csr", "-out", name + ".pem", "-extensions", ext, "-days", "30", "-notext")
    for ca in ("root", "ca"):
        openssl("ca", "-batch", "-config", ca + ".cnf", "-cert", ca + ".pem", "-keyfile", ca + ".key", "-gencrl",
                "-out", ca + ".crl")
        openssl("crl", "-in", ca + ".crl", "-outform", "DER", "-out", ca + ".crl.der")
    openssl("x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der")
    with open(os.path.join(folder, "small.txt"), "w") as f:
        f.write("a small file\n" * 8)


CA_CONFIG = """[ca]
default_ca = CA
[CA]
dir = .
database = %(ca)s-index.txt
new_certs_dir = .
rand_serial = yes
crlnumber = %(ca)s-crlnumber
default_md = sha256
policy = any
unique_subject = no
default_crl_days = 30
[any]
commonName = supplied
[cacert]
basicConstraints = critical, CA:TRUE
keyUsage = keyCertSign, cRLSign
[leaf]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
"""


def fillers(pki, count):
    """`count` certificates (DER), the template's with serial numbers and subject names changed:
    each has a subject of its own ("CN=Store Bench 00002A"), as the certificates of a real store
    have, so that they spread over the index's parts and openssl's hashed names."""
    with open(os.path.join(pki, "template.der"), "rb") as f:
        template = f.read()
    at = template.index(SERIAL)
    # The subject follows the issuer, both "Store Bench Filler": the second is the subject's.
    name = template.index(b"Filler", template.index(b"Filler") + 1)
    out = []
    for i in range(count):
        # The first octet kept: a serial number's encoding stays minimal (no leading zero octet).
        der = template[:at + 1] + (i + 1).to_bytes(7, "big") + template[at + 8:]
        out.append(der[:name] + b"%06X" % (i + 1) + der[name + 6:])
    return out


def put(folder, ders, kind=".cer"):
    os.makedirs(folder, mode=0o700, exist_ok=True)
    names = []
    for der in ders:
        name = hashlib.sha1(der).hexdigest().upper()
        with open(os.path.join(folder, name + kind), "wb") as f:
            f.write(der)
        names.append(name)
    return names


class Side:
    """One build with state folders per store size: the pristine state each run starts from."""

    def __init__(self, name, bindir, pki, top, sizes, index=True, capath=True):
        self.name = name
        bindir = os.path.abspath(bindir)
        self.sigmora = os.path.join(bindir, "sigmora")
        self.platform = os.path.join(bindir, "sigmora-platform")
        for exe in (self.sigmora, self.platform):
            if not os.access(exe, os.X_OK):
                sys.exit("store_cost: %s is not a program" % exe)
        self.pki = pki
        self.top = os.path.join(top, name)
        self.thumbs = {}
        for n in sizes:
            d = self.dir(n)
            for sub in ("user", "machine"):
                os.makedirs(os.path.join(d, sub), mode=0o700)
            env = self.env(n)
            run([self.platform, "import", "--container", "signer", "--key", self.p("signer.key"), "--cert",
                 self.p("signer.pem"), "--store", "My"], env=env, cwd=d)
            run([self.platform, "import", "--cert", self.p("signer.pem"), "--store", "Root", "--machine"], env=env, cwd=d)
            run([self.platform, "import", "--container", "casigner", "--key", self.p("casigner.key"), "--cert",
                 self.p("casigner.pem"), "--store", "My"], env=env, cwd=d)
            run([self.platform, "import", "--cert", self.p("root.pem"), "--store", "Root", "--machine"], env=env, cwd=d)
            ders = fillers(pki, n)
            names = put(os.path.join(d, "user", "stores", "My"), ders)
            ca = os.path.join(d, "machine", "stores", "CA")
            put(ca, ders)
            # The intermediate CA and the two CRLs among them, as files as the fillers are.
            with open(self.p("ca.der"), "rb") as f:
                put(ca, [f.read()])
            for crl in ("root.crl.der", "ca.crl.der"):
                with open(self.p(crl), "rb") as f:
                    put(ca, [f.read()], ".crl")
            if index:
                for store, where in (("My", []), ("CA", ["--machine"])):
                    run([self.platform, "import", "--cert", self.p("indexed.pem"), "--store", store] + where,
                        env=env, cwd=d)
            self.thumbs[n] = names[len(names) // 2]
            if capath:
                make_capath(os.path.join(d, "capath"), self.p("signer.pem"), names, ders)
            run([self.sigmora, "-sign", "-thumbprint", self.signer_thumb(), "-nochain", self.p("small.txt"),
                 "small.sig"], env=env, cwd=d)
            run([self.sigmora, "-sign", "-thumbprint", self.signer_thumb("casigner"), "-nochain",
                 self.p("small.txt"), "casmall.sig"], env=env, cwd=d)
            with open(os.path.join(d, "small.sig"), "rb") as f, open(os.path.join(d, "small.der"), "wb") as g:
                g.write(__import__("base64").b64decode(b"".join(f.read().split())))
            clone(d, d + "-pristine")

    def p(self, *names):
        return os.path.join(self.pki, *names)

    def dir(self, n):
        return os.path.join(self.top, str(n))

    def env(self, n):
        return dict(os.environ, SIGMORA_HOME=os.path.join(self.dir(n), "user"),
                    SIGMORA_MACHINE_HOME=os.path.join(self.dir(n), "machine"), LANG="C")

    def signer_thumb(self, name="signer"):
        with open(self.p(name + ".pem"), "rb") as f:
            pem = f.read().decode()
        der = __import__("base64").b64decode("".join(l for l in pem.splitlines() if "-----" not in l))
        return hashlib.sha1(der).hexdigest().upper()

    def restore(self, n, sub):
        """The state folder `sub` put back as it was made."""
        target = os.path.join(self.dir(n), sub)
        shutil.rmtree(target)
        clone(os.path.join(self.dir(n) + "-pristine", sub), target)

    def commands(self, n):
        """(name, argv, prepare) of each command measured."""
        s, pf = self.sigmora, self.platform
        return [
            ("import", [pf, "import", "--cert", self.p("one.pem"), "--store", "CA", "--machine"],
             lambda: self.restore(n, "machine")),
            ("delcert", [s, "-delcert", "-thumbprint", self.thumbs[n], "-mCA", "-yes", "-nochain"],
             lambda: self.restore(n, "machine")),
            ("sign", [s, "-sign", "-thumbprint", self.signer_thumb(), "-nochain", self.p("small.txt"), "out.sig"],
             lambda: None),
            ("verify", [s, "-verify", "-thumbprint", self.signer_thumb(), "-nochain", "small.sig", "small.out"],
             lambda: None),
            ("copy", [s, "-copycert", "-thumbprint", self.signer_thumb(), "-uMy", "-dmCA", "-nochain"],
             lambda: self.restore(n, "machine")),
            ("signch", [s, "-sign", "-thumbprint", self.signer_thumb(), self.p("small.txt"), "out.sig"],
             lambda: None),
            ("verifych", [s, "-verify", "-thumbprint", self.signer_thumb(), "small.sig", "small.out"],
             lambda: None),
            ("signca", [s, "-sign", "-thumbprint", self.signer_thumb("casigner"), self.p("small.txt"), "out.sig"],
             lambda: None),
            ("verifyca", [s, "-verify", "-thumbprint", self.signer_thumb("casigner"), "casmall.sig",
                          "casmall.out"], lambda: None),
            ("capath", ["openssl", "cms", "-verify", "-inform", "DER", "-in", "small.der", "-CApath", "capath",
                        "-no-CAfile", "-no-CAstore", "-purpose", "any", "-out", "small.out"], lambda: None),
            ("signdn", [s, "-sign", "-dn", "CN=Store Bench Signer", self.p("small.txt"), "out.sig"], lambda: None),
            ("copydn", [s, "-copycert", "-dn", "CN=Store Bench Signer", "-uMy", "-dmCA", "-nochain"],
             lambda: self.restore(n, "machine")),
        ]


def make_capath(capath, signer, names, ders):
    """The CApath folder of the signer and the fillers, after openssl rehash."""
    os.makedirs(capath)
    shutil.copy(signer, os.path.join(capath, "signer.pem"))
    for name, der in zip(names, ders):
        with open(os.path.join(capath, name + ".pem"), "w") as f:
            f.write(pem_of(der))
    # rehash complains of the fillers' issuer, which it cannot find; the signer's link, the one the
    # verification looks up, is made whatever it says of the others.
    subprocess.run(["openssl", "rehash", capath], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def clone(src, dst):
    """A copy of a state folder whose certificates are links to the same files: a store never
    rewrites a certificate's file in place (a change writes a new file and gives it the name), so
    the pristine copy keeps them, and a store of 100,000 is put back in seconds. Every other file (a
    lock file grows in place) is copied."""
    def link_or_copy(a, b):
        if a.endswith(".cer"):
            os.link(a, b)
        else:
            shutil.copy2(a, b)
    shutil.copytree(src, dst, symlinks=True, copy_function=link_or_copy)


def pem_of(der):
    b64 = __import__("base64").b64encode(der).decode()
    return "-----BEGIN CERTIFICATE-----\n%s\n-----END CERTIFICATE-----\n" % "\n".join(
        b64[i:i + 64] for i in range(0, len(b64), 64))


def measured(argv, env, cwd):
    """Wall time in ms, peak resident size in KiB and the exit status of one run. The peak is taken
    by /usr/bin/time, a small process that starts the program: the kernel counts the memory of the
    process that starts a program into the program's peak."""
    with tempfile.NamedTemporaryFile(prefix="peak-", suffix=".txt", delete=False) as f:
        peak_file = f.name
    start = time.perf_counter_ns()
    r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file] + argv, env=env, cwd=cwd,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    took = (time.perf_counter_ns() - start) / 1e6
    with open(peak_file) as f:
        lines = [l for l in f.read().split() if l.isdigit()]
    os.remove(peak_file)
    return took, int(lines[-1]) if lines else 0, r.returncode


def syscalls(argv, env, cwd):
    """The system calls of one run: the total, and the opens among them (state_cost's count)."""
    counts = state_cost.syscalls(argv, env, cwd, None, lambda: None)
    return counts.get("total", 0), counts.get("openat", 0) + counts.get("open", 0)


def paired(a, b, runs):
    """The median of after/before of `runs` pairs of runs of the commands `a` and `b` (each (argv,
    env, cwd)), the two in turn, after one pair that warms the caches; and the peaks of `a`."""
    ratios, peaks = [], []
    for r in range(runs + 1):
        ta, peak, rca = measured(*a)
        tb, _, rcb = measured(*b)
        if rca != 0 or rcb != 0:
            sys.exit("store_cost: a run of the targets failed: %s exit %d, %s exit %d" % (a[0][0], rca, b[0][0], rcb))
        if r > 0:
            ratios.append(ta / tb)
            peaks.append(peak)
    return statistics.median(ratios), max(peaks)


def targets(side, sizes, runs):
    """The targets of the store's cost at each size, as ratios taken pair by pair."""
    cmds = {n: {c[0]: c[1] for c in side.commands(n)} for n in sizes}
    first = sizes[0]
    print("== targets (%s): pair by pair, median of %d" % (side.name, runs))
    for n in sizes:
        at = lambda name, m=n: (cmds[m][name], side.env(m), side.dir(m))  # noqa: E731
        line = "  %6d" % n
        for name in ("signch", "verifych", "signca", "verifyca"):
            small, _ = paired(at(name), at(name, first), runs)
            bare, _ = paired(at(name), at("capath"), runs)
            line += "  %s x%.2f of %d, x%.2f of openssl's CApath" % (name, small, first, bare)
        dn, peak = paired(at("signdn"), at("signdn", first), runs)
        line += "  signdn x%.2f of %d, peak %.1f MB" % (dn, first, peak / 1024)
        print(line)


def floor(side, sizes, runs):
    """The floor of each size: one bare listing of the machine's "CA" folder (the N certificates and
    the few more), the median of `runs` listings by this process, warm. No listing of a store costs
    less: what a command takes above it is the command's own."""
    print("== floor: one bare listing of the machine's \"CA\" (%s), median of %d" % (side.name, runs))
    for n in sizes:
        folder = os.path.join(side.dir(n), "machine", "stores", "CA")
        os.listdir(folder)
        took = []
        for _ in range(runs):
            start = time.perf_counter_ns()
            os.listdir(folder)
            took.append((time.perf_counter_ns() - start) / 1e6)
        print("  %6d  %8.2f ms" % (n, statistics.median(took)))


def fill(sides, count, top):
    """`count` imports one at a time into an empty machine store of each side, the sides in turn
    import by import (a drift of the machine's pace moves both alike). For each side: the seconds
    of all its imports, and the median milliseconds of one import in each tenth of the fill (a store
    whose import reads only the certificate it adds keeps the tenths level; one that reads every
    entry grows them in step)."""
    certs = os.path.join(top, "fill-certs")
    os.makedirs(certs)
    for i, der in enumerate(fillers(sides[0].pki, count)):
        with open(os.path.join(certs, "%d.der" % i), "wb") as f:
            f.write(der)
    envs = {}
    for side in sides:
        d = os.path.join(top, "fill-" + side.name)
        os.makedirs(os.path.join(d, "user"), mode=0o700)
        os.makedirs(os.path.join(d, "machine"), mode=0o700)
        envs[side.name] = (d, dict(os.environ, SIGMORA_HOME=os.path.join(d, "user"),
                                   SIGMORA_MACHINE_HOME=os.path.join(d, "machine"), LANG="C"))
    took = {side.name: [] for side in sides}
    for i in range(count):
        for side in sides:
            d, env = envs[side.name]
            start = time.perf_counter()
            run([side.platform, "import", "--cert", os.path.join(certs, "%d.der" % i), "--store", "CA", "--machine"],
                env=env, cwd=d)
            took[side.name].append(time.perf_counter() - start)
    tenth = max(count // 10, 1)
    return {name: (sum(t), [statistics.median(t[k:k + tenth]) * 1000 for k in range(0, count, tenth)])
            for name, t in took.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--after", required=True, help="folder of the build measured (sigmora, sigmora-platform)")
    ap.add_argument("--before", help="folder of the build compared with (the same two programs)")
    ap.add_argument("--runs", type=int, default=7, help="timed runs of each command on each side and size")
    ap.add_argument("--sizes", default="10,1000,10000,100000", help="store sizes, comma-separated")
    ap.add_argument("--only", help="the commands measured, by name, comma-separated (default: all)")
    ap.add_argument("--fill", type=int, default=0, help="also time this many imports one at a time")
    ap.add_argument("--no-index", action="store_true", help="leave the stores as a release without an index made them")
    ap.add_argument("--tmp", default="/tmp",
                    help="folder the stores are made in (/dev/shm leaves the disk's flushes out of the times)")
    a = ap.parse_args()
    sizes = [int(x) for x in a.sizes.split(",")]
    if a.runs < 1 or not sizes or min(sizes) < 1:
        sys.exit("store_cost: --runs and --sizes take whole numbers from 1 on")
    top = tempfile.mkdtemp(prefix="sigmora-store-cost-", dir=a.tmp)
    try:
        pki = os.path.join(top, "pki")
        os.makedirs(pki)
        make_pki(pki)
        print("making the stores (%s certificates) ..." % ", ".join(map(str, sizes)), file=sys.stderr)
        names = ["import", "delcert", "sign", "verify", "copy", "signch", "verifych", "signca", "verifyca", "capath",
                 "signdn", "copydn"]
        wanted = set(a.only.split(",")) if a.only else set(names)
        # The CApath folder (slow to make for a large store) only for the command that reads it.
        capath = "capath" in wanted
        sides = [Side("after", a.after, pki, top, sizes, not a.no_index, capath)]
        if a.before:
            sides.insert(0, Side("before", a.before, pki, top, sizes, not a.no_index, capath))
        assert names == [c[0] for c in sides[0].commands(sizes[0])]
        if wanted - {"fill"}:
            floor(sides[-1], sizes, a.runs)
        for i, name in enumerate(names):
            if name not in wanted:
                continue
            print("== %s" % name)
            for n in sizes:
                times = {side.name: [] for side in sides}
                peaks = {side.name: [] for side in sides}
                ratios = []
                failed = set()
                for r in range(a.runs + 1):  # the first round warms the caches and is not counted
                    pair = {}
                    for side in sides:
                        _, argv, prepare = side.commands(n)[i]
                        prepare()
                        took, peak, rc = measured(argv, side.env(n), side.dir(n))
                        if rc != 0:
                            failed.add("%s exit %d" % (side.name, rc))
                        pair[side.name] = took
                        if r > 0:
                            times[side.name].append(took)
                            peaks[side.name].append(peak)
                    if r > 0 and len(sides) == 2:
                        ratios.append(pair["after"] / pair["before"])
                # The system calls of a run after the timed ones: of the state as the runs leave it.
                for side in sides:
                    _, argv, prepare = side.commands(n)[i]
                    prepare()
                    calls, opens = syscalls(argv, side.env(n), side.dir(n))
                    side.calls = (calls, opens)
                for side in sides:
                    med = statistics.median(times[side.name])
                    side.medians = getattr(side, "medians", {})
                    side.medians[(name, n)] = med
                    base = side.medians.get((name, sizes[0]), med)
                    print("  %6d %-6s %6d calls %5d opens  %8.1f ms (x%.2f of %d)  peak %6.1f MB" %
                          (n, side.name, side.calls[0], side.calls[1], med, med / base, sizes[0],
                           max(peaks[side.name]) / 1024))
                if ratios:
                    print("  %6d after/before, pair by pair: median %.2f" % (n, statistics.median(ratios)))
                if failed:
                    print("  NOTE: runs that failed: %s" % ", ".join(sorted(failed)))
        if {"capath", "signch", "verifych", "signca", "verifyca", "signdn"} <= wanted:
            for side in sides:
                targets(side, sizes, a.runs)
        if a.fill:
            print("== %d imports one at a time into an empty store" % a.fill)
            for name, (total, tenths) in fill(sides, a.fill, top).items():
                print("  %-6s %.1f s; one import, median ms in each tenth: %s (last/first x%.2f)" %
                      (name, total, " ".join("%.1f" % t for t in tenths), tenths[-1] / tenths[0]))
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
