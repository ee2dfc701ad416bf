"""The README's way to a local time-stamp authority, then its "First steps" block run again and
again, as written there: scripts/try-tsa serves the authority and prints the line that sets TSA,
TSA_ROOT and TSA_CRL; the block runs with those, in a temporary folder, with the built programs
first on PATH and HOME pointing into that folder, so nothing outside it is touched. It is pasted
twice in a row into one shell (the second copy starts inside the first one's folder), then once
more into a new shell in the folder the first one started in (a retry from another terminal).
Every run must go green on what it made itself.

    first_steps_test.py SOURCE_DIR BIN_DIR
"""

import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

source, bin_dir = sys.argv[1], sys.argv[2]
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
    m = re.fullmatch(r"export ((?:\w+=\S+ ?)+)\n", line.decode())
    if not m:
        raise SystemExit("scripts/try-tsa printed %r, not an export line" % line)
    return dict(item.split("=", 1) for item in m.group(1).split())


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
            script = first_steps.block(f.read())
        # Pasted twice: the second copy starts where the first one left the shell.
        status, output, answered = first_steps.run(script + "\n" + script, top, 900, lambda chunk: None)
        if status == 0:
            again, more, questions = first_steps.run(script, top, 450, lambda chunk: None)
            status, output, answered = again, output + more, answered + questions
    finally:
        os.killpg(authority.pid, signal.SIGTERM)
        authority.wait()
    text = output.decode("utf-8", "replace")
    if status == 77:
        print("no pseudo-terminal here")
        sys.exit(77)
    failures = []
    if status != 0:
        failures.append("the blocks ended with %d" % status)
    # Each run's two roots went in through the question on the terminal.
    if answered != 6:
        failures.append("%d questions about a root were answered, not 6" % answered)
    # Each run: the co-signed message's signatures checked, the stamps of the stamped one checked,
    # its own decrypted file compared.
    if text.count(" Signature's verified.") < 12 or text.count("Verifying time stamp...OK.") < 3:
        failures.append("not every signature or stamp was checked in every run")
    if text.count("decrypted: the same bytes") != 3:
        failures.append("the decrypted file was not compared in every run")
    if "exists already" in text:
        failures.append("the second run met what the first one made")
    if failures:
        print(text)
        print("\n".join(failures))
        sys.exit(1)
    print("the first steps ran green three times")
