"""Runs the README's "First steps" block as a reader pastes it: the text of the first ```sh block of
that section, taken from README.md as it stands, run by bash (stopping at the first command that
fails) on a pseudo-terminal, where each question about a root ("Install? [y/N]", or its Russian
form under a Russian locale) is answered "y".

Used by the test readme.first-steps and by scripts/demo. The block reads TSA, TSA_ROOT and TSA_CRL
and whatever else it needs from the environment this script is given.

    first_steps.py --readme README.md --dir FOLDER [--transcript FILE]

Exits with the block's status (124 when it did not end within --timeout seconds, 77 when no
pseudo-terminal can be had).
"""

import argparse
import os
import pty
import re
import select
import signal
import sys
import time

QUESTION = b"? [y/N] "  # the end of the question in either language


def block(readme_text):
    """The first ```sh block after the heading "## First steps" (before the next heading)."""
    section = re.search(r"^## First steps\n(.*?)(?=^## )", readme_text, re.M | re.S)
    if not section:
        raise SystemExit("README.md has no section \"## First steps\"")
    code = re.search(r"^```sh\n(.*?)^```$", section.group(1), re.M | re.S)
    if not code:
        raise SystemExit("the section \"First steps\" has no ```sh block")
    return code.group(1)


def run(script, folder, timeout, echo):
    """Runs `script` with bash -e in `folder` on a pseudo-terminal; returns (status, output, questions)."""
    try:
        pid, master = pty.fork()
    except OSError:
        return 77, b"", 0
    if pid == 0:
        os.chdir(folder)
        os.execvp("bash", ["bash", "--noprofile", "--norc", "-e", "-o", "pipefail", "-c", script])
    output = b""
    answered = 0
    deadline = time.monotonic() + timeout
    status = None
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 1.0)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal's last process has gone
                chunk = b""
            if not chunk:
                break
            output += chunk
            echo(chunk)
            # The question is written after the terminal's pending input is flushed, so an answer
            # typed once the question shows is read.
            while output.count(QUESTION) > answered:
                os.write(master, b"y\n")
                answered += 1
    else:
        os.kill(pid, signal.SIGKILL)
        status = 124
    os.close(master)
    _, wait_status = os.waitpid(pid, 0)
    if status is None:
        status = os.waitstatus_to_exitcode(wait_status)
        status = status if status >= 0 else 128 - status
    return status, output, answered


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--readme", required=True)
    p.add_argument("--dir", required=True, help="the folder the block starts in")
    p.add_argument("--transcript", help="also write what the terminal showed into this file")
    p.add_argument("--timeout", type=float, default=900)
    args = p.parse_args()
    with open(args.readme, encoding="utf-8") as f:
        script = block(f.read())

    def echo(chunk):
        sys.stdout.buffer.write(chunk)
        sys.stdout.flush()

    status, output, _ = run(script, args.dir, args.timeout, echo)
    if args.transcript:
        with open(args.transcript, "wb") as f:
            f.write(output)
    return status


if __name__ == "__main__":
    sys.exit(main())
