"""The README's way to a local time-stamp authority, then its "First steps" block run again and
again, as written there: scripts/try-tsa serves the authority and prints the line that sets TSA,
TSA_ROOT and TSA_CRL; the block runs with those, in a temporary folder, with the built programs
first on PATH and HOME pointing into that folder, so nothing outside it is touched.

First the block as written, pasted twice in a row into one shell. Then the block without its
`export SIGMORA_HOME=...` line, as the README offers it, so that its identities go into the
user's own folders under HOME: run once in a new shell, then once more in another one. The
second of those meets the identities and the root of the first and must clear them itself: every
program it runs ends with status 0 and the user's stores hold one run's certificates afterwards.
The user's folders hold certificates of the user's own whose names hold the block's (Bobby and
Alicia of "First Steps Consulting" in "My" with their key containers, a root "First Steps Root
Two" in "Root"), and the user's registry hive sets the user's own stamp hash (GOST): the block
selects its own certificates by thumbprint, so a name search for CN=Bob would find Bobby too; all
stay, Bobby still signs, and the hive still holds the user's hash and no other. Without its line in a
second folder, the block stops at its first import, where it meets the first folder's identities,
and changes nothing. Last, the block stops before it removes anything
when started inside its own folder (the caller's current folder survives), and when TSA_ROOT is
no certificate or not an absolute name, or TSA_CRL is not an absolute name. The README's lines
that go on after the block run after its first run, encrypting for Alice and Bob at once.

    first_steps_test.py SOURCE_DIR BIN_DIR
"""

import os
import re
import select
import shlex
import signal
import subprocess
import sys
import tempfile
import time

source, bin_dir = sys.argv[1], sys.argv[2]

# The user's own: a root and two people whose names hold the block's, with their key containers,
# put into the user's folders before the block runs there.
OWN_CERTIFICATES = """set -e
openssl req -x509 -newkey rsa:2048 -nodes -keyout two.key -out two.pem -days 365 \\
  -subj "/CN=First Steps Root Two/O=First Steps" -addext basicConstraints=critical,CA:TRUE \\
  -addext keyUsage=keyCertSign,cRLSign 2>/dev/null
for who in Bobby Alicia; do
  openssl req -new -newkey rsa:2048 -nodes -keyout $who.key -out $who.csr \\
    -subj "/CN=$who/O=First Steps Consulting" 2>/dev/null
  openssl x509 -req -in $who.csr -CA two.pem -CAkey two.key -CAcreateserial -days 90 -out $who.pem 2>/dev/null
  sigmora-platform import --container $who --key $who.key --cert $who.pem --store My
done
sigmora-platform import --cert two.pem --store Root
echo "The user's own letter." > letter.txt
hive=$HOME/.local/share/sigmora/registry.reg
[ -s "$hive" ] || echo 'Windows Registry Editor Version 5.00' > "$hive"
printf '\\n[HKEY_CURRENT_USER\\\\Software\\\\Policies\\\\Tessaviro\\\\TSP]\\n%s\\n' "$OWN_HASH" >> "$hive"
"""
# The user's own stamp hash (GOST R 34.11-2012, 256 bits), which the block must leave as it is.
OWN_HASH = '"DefaultHashAlg"="1.2.643.7.1.1.2.2"'
sys.path.insert(0, os.path.join(source, "tests", "support"))
import first_steps  # noqa: E402


def exports(stream, deadline):
    """The variables of the `export` line the command prints (its first line), read until `deadline`."""
    line = b""
    while not line.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], 1.0)
        if ready:
            chunk = os.read(stream.fileno(), 1)
            if not chunk:
                break
            line += chunk
    words = shlex.split(line.decode()) if line.startswith(b"export ") and line.endswith(b"\n") else []
    if len(words) < 2 or not all(re.fullmatch(r"\w+=.*", w, re.S) for w in words[1:]):
        raise SystemExit("scripts/try-tsa printed %r, not an export line" % line)
    return dict(w.split("=", 1) for w in words[1:])


with tempfile.TemporaryDirectory() as top:
    # As the README has it: the command in a terminal of its own, its line pasted into the shell.
    authority = subprocess.Popen([os.path.join(source, "scripts", "try-tsa"), os.path.join(top, "tsa")],
                                 stdout=subprocess.PIPE, start_new_session=True)
    try:
        variables = exports(authority.stdout, time.monotonic() + 600)
        if sorted(variables) != ["TSA", "TSA_CRL", "TSA_ROOT"] or not variables["TSA"].endswith("/rsa"):
            raise SystemExit("scripts/try-tsa set %s" % variables)
        os.environ.update(variables)
        os.environ.update({"PATH": bin_dir + os.pathsep + os.environ["PATH"], "HOME": top, "LANG": "C.UTF-8"})
        # Should the block forget its own state folders, these keep the run inside the folder.
        os.environ["SIGMORA_HOME"] = os.path.join(top, "fallback-user")
        os.environ["SIGMORA_MACHINE_HOME"] = os.path.join(top, "fallback-machine")
        for name in ("LC_ALL", "LC_MESSAGES", "XDG_DATA_HOME"):
            os.environ.pop(name, None)
        with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
            f_text = f.read()
        script = first_steps.block(f_text)
        # An interactive zsh takes a comment as words (unless `setopt interactivecomments`): the
        # block pasted there holds none ('#' starting a word; "${PWD##*/}" is no comment).
        if re.search(r"(^|\s)#", script, re.M):
            raise SystemExit("the block holds a comment, which an interactive zsh does not read as one")
        going_on = re.search(r"^```\n(export SIGMORA_HOME=.*?)^```$", f_text, re.M | re.S)
        if not going_on:
            raise SystemExit("the README does not say how to go on after the block")
        going_on, going_on_failed = going_on.group(1), None
        # Then, in the same shell, the lines that encrypt for Alice and Bob at once.
        recipients = re.search(r"^```\n(cat Alice.pem Bob.pem > recipients.pem\n.*?)^```$", f_text, re.M | re.S)
        if not recipients:
            raise SystemExit("the README does not show how to encrypt for several people")
        going_on += recipients.group(1)
        homeless, dropped = re.subn(r"^export SIGMORA_HOME=.*\n", "", script, flags=re.M)
        if dropped != 1:
            raise SystemExit("the block has no line of its own that exports SIGMORA_HOME")
        # Pasted twice into one shell; then, without the line, the state goes under HOME (the
        # machine's folder stays the test's), from a new shell each time.
        runs = [(script + "\n" + script, top, True), (homeless, top, False), (homeless, top, False)]
        status, output, answered, statuses = 0, b"", 0, []
        for text, folder, fallback in runs:
            if not fallback:
                os.environ.pop("SIGMORA_HOME", None)
                if not os.path.isdir(os.path.join(top, "own")):
                    os.mkdir(os.path.join(top, "own"))
                    os.environ["OWN_HASH"] = OWN_HASH
                    again, more, _ = first_steps.run(OWN_CERTIFICATES, os.path.join(top, "own"), 300,
                                                     lambda chunk: None)
                    os.environ.pop("OWN_HASH")
                    if again != 0:
                        print(more.decode("utf-8", "replace"))
                        raise SystemExit("the user's own certificates could not be set up (%d)" % again)
            again, more, questions = first_steps.run(text, folder, 900, lambda chunk: None)
            statuses.append(again)
            output, answered = output + more, answered + questions
            status = status or again
            if again != 0:
                break
            if fallback:
                # The README's lines that go on in the same shell after the block, as written.
                on = subprocess.run(["bash", "--noprofile", "--norc", "-e", "-c", going_on], cwd=top,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                decrypted = [os.path.join(top, "first-steps", "for-%s.txt" % who) for who in ("alice", "bob")]
                if on.returncode != 0 or on.stdout.count(b"[ReturnCode: 0]") != 4 or not all(
                        os.path.isfile(d) and open(d, "rb").read() == b"The first signed file.\n" for d in decrypted):
                    going_on_failed = "the lines that go on after the block ended with %d:\n%s" % (
                        on.returncode, on.stdout.decode("utf-8", "replace"))
    finally:
        os.killpg(authority.pid, signal.SIGTERM)
        authority.wait()
    text = output.decode("utf-8", "replace")
    if status == 77:
        print("no pseudo-terminal here")
        sys.exit(77)
    failures = [going_on_failed] if going_on_failed else []
    if status != 0:
        failures.append("the runs ended with %s" % statuses)
    # The roots went in through the question on the terminal: both, in each copy of the block as
    # written and in the first run without its line; the second such run finds the authority's
    # root in the user's "Root" already and asks about its own new root alone.
    if answered != 7:
        failures.append("%d questions about a root were answered, not 7" % answered)
    # Each run: the co-signed message's signatures checked, the stamps of the stamped one checked,
    # its own decrypted file compared.
    if text.count(" Signature's verified.") < 16 or text.count("Verifying time stamp...OK.") < 4:
        failures.append("not every signature or stamp was checked in every run")
    if text.count("decrypted: the same bytes") != 4:
        failures.append("the decrypted file was not compared in every run")
    if "exists already" in text:
        failures.append("a run met what the one before it made")
    # From its removal of the first run's containers on: three certificates removed by their
    # thumbprints (Alice's, Bob's, the block's root), then the block's eight sigmora runs.
    last = text[text.rfind("deleted \"first-steps-alice\""):] if "deleted \"first-steps-alice\"" in text else ""
    if not last or "[ErrorCode:" in last or last.count("[ReturnCode: 0]") != 3 + 8:
        failures.append("the second run in the user's folders did not remove the first one's identities "
                        "or a program of it did not end with status 0")
    stores = os.path.join(top, ".local", "share", "sigmora", "stores")

    def held_now():
        return {name: sorted(f for f in os.listdir(os.path.join(stores, name)) if f.endswith(".cer"))
                for name in ("My", "Root") if os.path.isdir(os.path.join(stores, name))}
    held_files = held_now()
    held = {name: len(files) for name, files in held_files.items()}
    if held != {"My": 4, "Root": 3}:
        failures.append("the user's stores hold %s certificates, not Bobby, Alicia and one run's two in My "
                        "and Root Two with two roots" % held)
    # The user's own settings stay: the stamp hash in the user's hive is the user's alone.
    with open(os.path.join(top, ".local", "share", "sigmora", "registry.reg"), encoding="utf-8", errors="replace") as f:
        hive = f.read()
    if OWN_HASH not in hive or "2.16.840.1.101.3.4.2.1" in hive:
        failures.append("the block changed the user's own DefaultHashAlg; the user's hive holds:\n" + hive)
    # The user's own certificates stay: Bobby signs with his key (his chain ends at Root Two).
    environment = dict(os.environ)
    environment.pop("SIGMORA_HOME", None)
    bobby = subprocess.run(["sigmora", "-sign", "-dn", "CN=Bobby", "-norev", "letter.txt", "letter.sig"],
                           cwd=os.path.join(top, "own"), env=environment, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if bobby.returncode != 0:
        failures.append("Bobby cannot sign after the block ran in his folders:\n" +
                        bobby.stdout.decode("utf-8", "replace"))
    # Without its line in a second folder, which has no record of the first folder's run: the block
    # meets that run's identities at its first import and stops there, and they all stay.
    second = os.path.join(top, "second")
    os.mkdir(second)
    elsewhere = subprocess.run(["bash", "-c", homeless], cwd=second, env=environment, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    said = elsewhere.stdout.decode("utf-8", "replace")
    if elsewhere.returncode == 0 or 'a user container named "first-steps-alice" exists already' not in said \
            or held_now() != held_files:
        failures.append("the block without its line in a second folder ended with %d, said %r, and the user's "
                        "stores went from %s to %s" % (elsewhere.returncode, said[-400:], held_files, held_now()))
    # Wrong starts: the block stops before it removes anything (the marker stays), with a line that
    # names what is wrong; started inside its folder, the caller's current folder stays.
    marker = os.path.join(top, "first-steps", "marker")
    open(marker, "w").close()
    tsa_root, inside = environment["TSA_ROOT"], os.path.join(top, "first-steps")
    wrong_starts = [("TSA_ROOT", os.path.join(top, "no-such-root.pem"), top, "TSA_ROOT"),
                    ("TSA_ROOT", os.path.join(source, "README.md"), top, "TSA_ROOT"),
                    ("TSA_ROOT", os.path.relpath(tsa_root, top), top, "not an absolute name"),
                    ("TSA_CRL", "tsa/root.crl", top, "not an absolute name"),
                    ("TSA_ROOT", tsa_root, inside, "(cd ..)")]
    for name, value, folder, line in wrong_starts:
        started = dict(environment, TSA_ROOT=tsa_root)
        started[name] = value
        refused = subprocess.run(["bash", "-c", script], cwd=folder, env=started, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        said = refused.stdout.decode("utf-8", "replace")
        if refused.returncode == 0 or line not in said or not os.path.isfile(marker):
            failures.append("%s=%s in %s: the block ended with %d, said %r" % (name, value, folder,
                                                                              refused.returncode, said[-400:]))
            os.makedirs(inside, exist_ok=True)
            open(marker, "w").close()
    if failures:
        print(text)
        print("\n".join(failures))
        sys.exit(1)
    print("the first steps ran green as written and twice in the user's own folders, which kept the user's own")
