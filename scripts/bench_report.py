#!/usr/bin/env python3
"""Pairs the "ours" and "peer" runs of Google Benchmark JSON files and prints their ratios.

usage: scripts/bench_report.py [--] FILE.json...   (scripts/bench runs it on its benchmarks' files)
--help prints this; an option it does not take, or no file, is refused with the usage (exit 2); a
file it cannot read, or that holds no JSON, ends it with a line naming the file (exit 1).
"""
import json
import sys


def rate(b):
    for key in ("bytes_per_second", "items_per_second"):
        if key in b:
            return b[key], key.split("_")[0] + "/s"
    t = b["real_time"]
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
    return 1.0 / (t * unit), "runs/s"


def human(v, unit):
    if unit == "bytes/s":
        for u in ("B/s", "KiB/s", "MiB/s", "GiB/s"):
            if v < 1024 or u == "GiB/s":
                return f"{v:.2f} {u}"
            v /= 1024
    return f"{v:.4g} {unit}"


def fail(why):
    print("bench_report.py: " + why, file=sys.stderr)
    sys.exit(1)


def main(paths):
    pairs = {}
    order = []
    for p in paths:
        # A file that cannot be read, or is no JSON, ends the report with a line naming it (exit 1).
        try:
            with open(p, encoding="utf-8") as f:
                text = f.read()
        except (OSError, UnicodeDecodeError) as e:
            fail("cannot read '%s': %s" % (p, e.strerror if isinstance(e, OSError) else e))
        # A program none of whose benchmarks matches the filter leaves an empty file.
        if not text.strip():
            continue
        try:
            data = json.loads(text)
        except ValueError as e:
            fail("'%s' is not a benchmark's JSON file: %s" % (p, e))
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "mean":
                continue
            parts = b["name"].split("/")
            side = next((s for s in ("ours", "peer") if s in parts), None)
            if side is None:
                continue
            key = "/".join(x for x in parts if x != side)
            if key not in pairs:
                pairs[key] = {}
                order.append(key)
            pairs[key][side] = rate(b) + (b.get("peak_MB"), b)
    for key in order:
        sides = pairs[key]
        if "ours" in sides and "peer" in sides:
            (o, unit, o_peak, ob), (q, _, q_peak, _) = sides["ours"], sides["peer"]
            line = f"{key}: ours {human(o, unit)}, peer {human(q, unit)}, ratio {o / q:.2f}"
            # Whole-process comparisons also give the time ratio and each side's peak memory.
            if o_peak is not None and q_peak is not None:
                line += f" (time ours/peer {q / o:.2f}; peak ours {o_peak:.1f} MB, peer {q_peak:.1f} MB)"
            # The start-up comparisons: the median of each round's own time ratio.
            if "pair_ratio" in ob:
                line += f" (time ours/peer {ob['pair_ratio']:.2f}, the median of the rounds' ratios)"
            print(line)


USAGE = "usage: scripts/bench_report.py [--] FILE.json..."


def arguments(argv):
    """The files named; exits 0 after the help, 2 for an option it does not take or no file."""
    if argv in (["--help"], ["-h"]):
        print(__doc__.strip())
        sys.exit(0)
    if argv[:1] == ["--"]:
        files = argv[1:]
    else:
        files = argv
        for a in argv:
            if a.startswith("-"):
                print("bench_report.py: %s is not an option of scripts/bench_report.py" % a, file=sys.stderr)
                print(USAGE, file=sys.stderr)
                sys.exit(2)
    if not files:
        print(USAGE, file=sys.stderr)
        sys.exit(2)
    return files


if __name__ == "__main__":
    main(arguments(sys.argv[1:]))
