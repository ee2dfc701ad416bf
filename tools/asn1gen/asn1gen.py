#!/usr/bin/env python3
"""asn1gen: compiles the ASN.1 modules of asn1/modules into C++ (one header and source per module).

Usage: asn1gen.py --out DIR MODULE.asn [MODULE.asn ...]
The run's descriptors go to DIR/asn1data_tables.h and .cpp, named after DIR's last component (a
program may link the output of several runs, each from its own folder).
Each MODULE.asn may have directives beside it in MODULE.toml. All modules are compiled in one
run, because object sets and embedded types cross module boundaries. Files are rewritten only
when their content changes, so a build recompiles only what changed.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from asn1emit import group_header_name, header_groups  # noqa: E402
from asn1emit_header import HeaderEmitter  # noqa: E402
from asn1emit_source import SourceEmitter  # noqa: E402
from asn1emit_tables import TablesEmitter, emit_controls, emit_sets_header  # noqa: E402
from asn1model import AsnError  # noqa: E402
from asn1parse import parse_module  # noqa: E402
from asn1resolve import load_directives, resolve  # noqa: E402


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def compile_modules(paths):
    modules = []
    for p in paths:
        with open(p, encoding="utf-8") as f:
            mod = parse_module(f.read(), p)
        mod.directives = load_directives(os.path.splitext(p)[0] + ".toml")
        if os.path.splitext(os.path.basename(p))[0] != mod.name:
            raise AsnError(f"{p}: the file of module {mod.name} must be named {mod.name}.asn")
        modules.append(mod)
    names = [m.name for m in modules]
    if len(set(names)) != len(names):
        raise AsnError("two module texts define the same module")
    return resolve(modules)


def generate(paths, out_dir):
    prog = compile_modules(paths)
    prog.run = os.path.basename(os.path.normpath(out_dir))
    os.makedirs(out_dir, exist_ok=True)
    outputs = []
    for group in header_groups(prog):
        for mod in group:
            header, source = HeaderEmitter(prog, mod, group).header(), SourceEmitter(prog, mod).source()
            for name, text in ((mod.name + ".h", header), (mod.name + ".cpp", source)):
                write_if_changed(os.path.join(out_dir, name), text)
                outputs.append(name)
        if len(group) > 1:
            # modules whose declarations need each other share one header
            name = group_header_name(group)
            write_if_changed(os.path.join(out_dir, name), HeaderEmitter(prog, group[0], group).group_header())
            outputs.append(name)
    write_if_changed(os.path.join(out_dir, "asn1data_sets.h"), emit_sets_header(prog))
    write_if_changed(os.path.join(out_dir, "asn1data_controls.cpp"), emit_controls(prog))
    tables = TablesEmitter(prog)
    write_if_changed(os.path.join(out_dir, "asn1data_tables.h"), tables.header())
    write_if_changed(os.path.join(out_dir, "asn1data_tables.cpp"), tables.source())
    return prog


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True, help="output folder (the generated asn1data/ folder)")
    ap.add_argument("modules", nargs="+", help="module texts (.asn)")
    args = ap.parse_args(argv)
    try:
        generate(args.modules, args.out)
    except AsnError as e:
        print(f"asn1gen: error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
