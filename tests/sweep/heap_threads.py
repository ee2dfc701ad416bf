#!/usr/bin/env python3
"""Runs heap_threads once with its allocations counted (tests/support/fault_shim.cpp), then once
for each of them with that allocation failing: every run must end by itself with exit 0.

  heap_threads.py PROGRAM SHIM
"""
import os
import subprocess
import sys
import tempfile


def run(program, shim, report, at):
    env = {"PATH": "/usr/bin:/bin", "LD_PRELOAD": shim, "FAULT_REPORT": report}
    if at:
        env.update({"FAULT_KIND": "mem", "FAULT_AT": str(at)})
    return subprocess.run([program], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)


def main():
    program, shim = sys.argv[1:3]
    with tempfile.TemporaryDirectory() as work:
        report = os.path.join(work, "report")
        clean = run(program, shim, report, 0)
        if clean.returncode != 0:
            print("clean run: exit %d" % clean.returncode)
            return 1
        with open(report) as f:
            counts = dict(field.split("=") for field in f.readline().split()[1:])
        calls = int(counts["mem"])
        bad = []
        for k in range(1, calls + 1):
            r = run(program, shim, report, k)
            if r.returncode != 0:
                bad.append("allocation %d: %s" % (k, "signal %d" % -r.returncode if r.returncode < 0 else
                                                  "exit %d" % r.returncode))
        print("%d allocations, each failed once: %d runs did not end well" % (calls, len(bad)))
        for line in bad:
            print("  " + line)
        return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
