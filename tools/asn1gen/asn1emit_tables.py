"""The tables shared by every module: the descriptors of the run (asn1data_tables.h / .cpp), the
object-set lookups (asn1data_sets.h) and the table of control classes that tools look types up in
(asn1data_controls.cpp)."""

from asn1emit import cstr, descriptor_order, tables_namespace, wrap, xer_identifier
from asn1model import CONSTRUCTED_FORMS, MEMBER_FORMS, Carrier, Form, Presence, TagMode


class TablesEmitter:
    """The run's descriptors as one constant object, Tables: every TypeDesc, Member, NamedNumber,
    OpenBinding, first-identifier list and text of the run in arrays, plus a copy of the engine's
    builtin descriptors. A field that refers to another entry holds the distance between the two
    (REL), an offsetof difference, so the object has no address in it and needs no relocation."""

    def __init__(self, prog):
        self.prog = prog
        self.ns = tables_namespace(prog)
        self.types = descriptor_order(prog)
        self.index = {id(t): i for i, t in enumerate(self.types)}
        self.lookups = sorted({ob.set for t in self.types for ob in (t.base if t.alias_of else t).open})
        self.members, self.named, self.open, self.first = [], [], [], []
        self.texts, self.text_size = {}, 0
        self.descs = [self.descriptor(i, t) for i, t in enumerate(self.types)]

    def text(self, s):
        """Place of s in the text pool (equal texts share one place)."""
        if s not in self.texts:
            self.texts[s] = self.text_size
            self.text_size += len(s.encode("utf-8")) + 1
        return f"texts[{self.texts[s]}]"

    def slot(self, t):
        """Where t's descriptor lies in Tables."""
        if t.builtin:
            return f"builtins.types[eng::builtin::{t.builtin}]"
        return f"types[{self.index[id(t)]}]"

    def descriptor(self, i, t):
        """The fields of t's descriptor (with its member, named-number and binding entries), as
        designated initialisers that name only what differs from the engine's defaults."""
        b = t.base
        at = f"types[{i}]"
        rec = "ASN1T_" + t.name if t.public else t.record()
        src = b if t.alias_of else t
        fields = [f".name = {{REL({at}.name, {self.text(t.name)})}}",
                  f".xerName = {{REL({at}.xerName, {self.text(t.xer_name)})}}",
                  f".path = {{REL({at}.path, {self.text(t.module.error_path)})}}",
                  f".form = Form::{b.form.enumerator}"]
        if b.id_octet():
            fields.append(f".id = 0x{b.id_octet():02x}")
        if b.string_tag:
            fields.append(f".stringTag = {b.string_tag}")
        fields.append(f".recordSize = sizeof({rec})" if rec else ".recordSize = 0")
        if b.form in CONSTRUCTED_FORMS:
            fields.append(f".ctxOffset = offsetof({rec}, pContext)")
        if b.form in MEMBER_FORMS and src.presence_bits:
            fields.append(f".presOffset = offsetof({rec}, m)")
        if b.form == Form.CHOICE:
            fields.append(f".selOffset = offsetof({rec}, t)")
        if src.members:
            first = len(self.members)
            self._members(src)
            nreq = sum(1 for m in src.members if m.presence == Presence.REQUIRED) if src.form != Form.CHOICE else 0
            fields += [f".members = {{REL({at}.members, members[{first}])}}", f".nMembers = {len(src.members)}"]
            if nreq:
                fields.append(f".nRequired = {nreq}")
        if b.element:
            fields.append(f".element = {{REL({at}.element, {self.slot(b.element)})}}")
        rng = b.size or b.value_range
        if rng and rng[0] is not None:
            fields.append(".hasLo = true")
        if rng and rng[1] is not None:
            fields.append(".hasHi = true")
        if rng and rng[0]:
            fields.append(f".lo = {rng[0]}")
        if rng and rng[1]:
            fields.append(f".hi = {rng[1]}")
        if b.named:
            first = len(self.named)
            for nm, v in b.named:
                k = len(self.named)
                self.named.append(f"{{{{REL(named[{k}].name, {self.text(xer_identifier(nm))})}}, {v}}}")
            fields += [f".named = {{REL({at}.named, named[{first}])}}", f".nNamed = {len(b.named)}"]
            if b.xer_names_only:
                fields.append(".xerNamesOnly = true")
        if t.control and t.control_reads_xer:
            fields.append(".controlReadsXer = true")
        if b.xer_any_item:
            fields.append(".xerAnyItem = true")
        if src.open:
            first = len(self.open)
            for ob in src.open:
                self.open.append("{" + ", ".join(self._binding_fields(src, ob)) + "}")
            fields += [f".open = {{REL({at}.open, open[{first}])}}", f".nOpen = {len(src.open)}"]
        if src.keep_encoding:
            fields.append(f".encOffset = offsetof({rec}, {src.keep_encoding})")
        if b.capacity:
            fields.append(f".capacity = {b.capacity}")
        if t.field:
            fields.append(f".field = {{REL({at}.field, {self.text(t.field)})}}")
        lines = [f"    // {t.name}", "    {"] + wrap(fields, "        ")
        return "\n".join(lines) + "},"

    def _members(self, src):
        for m in src.members:
            k = len(self.members)
            at = f"members[{k}]"
            if src.form == Form.CHOICE:
                off = f"offsetof(ASN1T_{src.name}, u)"
            elif m.type.record() is None:
                off = "0"
            else:
                off = f"offsetof(ASN1T_{src.name}, {m.field})"
            fields = [f".name = {{REL({at}.name, {self.text(m.xer_name)})}}",
                      f".type = {{REL({at}.type, {self.slot(m.type)})}}", f".offset = {off}"]
            if m.tag_mode != TagMode.NONE:
                fields += [f".tagId = 0x{m.tag_id:02x}", f".tagMode = TagMode::{m.tag_mode.enumerator}"]
            if m.presence != Presence.REQUIRED:
                fields.append(f".presence = Presence::{m.presence.enumerator}")
            if m.bit >= 0:
                fields.append(f".bit = {m.bit}")
            if m.by_pointer:
                fields.append(".byPointer = true")
            if m.first_ids:
                fields += [f".nFirst = {len(m.first_ids)}", f".first = {{REL({at}.first, first[{len(self.first)}])}}"]
                self.first += [f"0x{x:02x}" for x in m.first_ids]
            if m.default:
                fields.append(f".defaultValue = {m.default}")
            if m.keep_encoding:
                fields.append(f".keepOffset = offsetof(ASN1T_{src.name}, {m.keep_encoding})")
            self.members.append("{" + ", ".join(fields) + "},   // " + f"{src.name}.{m.name}")

    def _binding_fields(self, src, ob):
        fields = [f".key = {src.members.index(ob.key)}", f".value = {src.members.index(ob.value)}",
                  f".lookup = {self.lookups.index(ob.set)}"]
        if ob.carrier != Carrier.TLV:
            fields.append(f".carrier = Carrier::{ob.carrier.enumerator}")
        if ob.view:
            fields.append(f".viewOffset = offsetof(ASN1T_{src.name}, {ob.view})")
        if ob.segments:
            fields.append(f".segmentsOffset = offsetof(ASN1T_{src.name}, {ob.segments})")
        return fields

    def header(self):
        """asn1data_tables.h: the layout of Tables (the module headers name their descriptors in it)."""
        sizes = self._sizes()
        lines = ["// Generated by tools/asn1gen; do not edit.",
                 "// The descriptors of every type of this run, as one constant object without pointers.",
                 "#pragma once\n", "#include <cstdint>\n", '#include "asn1/modules/support/asn1engine.h"\n',
                 f"namespace asn1data {{\nnamespace {self.ns} {{\n",
                 "struct Tables {",
                 f"  eng::TypeDesc types[{sizes['types']}];",
                 f"  eng::Member members[{sizes['members']}];",
                 f"  eng::NamedNumber named[{sizes['named']}];",
                 f"  eng::OpenBinding open[{sizes['open']}];",
                 "  eng::Builtins builtins;",
                 f"  uint8_t first[{sizes['first']}];",
                 f"  char texts[{sizes['texts']}];",
                 "};",
                 "extern const Tables kTables;\n",
                 f"}}  // namespace {self.ns}\n}}  // namespace asn1data"]
        return "\n".join(lines) + "\n"

    def _sizes(self):
        # an empty array is not standard C++: such an array keeps one unused entry
        return {"types": max(1, len(self.types)), "members": max(1, len(self.members)),
                "named": max(1, len(self.named)), "open": max(1, len(self.open)),
                "first": max(1, len(self.first)), "texts": max(1, self.text_size)}

    def source(self):
        """asn1data_tables.cpp: the constant Tables of the run, and its registration with the engine."""
        mods = sorted({t.module.name for t in self.types})
        lines = ["// Generated by tools/asn1gen; do not edit.", '#include "asn1data_tables.h"\n',
                 "#include <cstddef>\n", '#include "asn1data_sets.h"']
        lines += [f'#include "{m}.h"' for m in mods]
        lines += ["",
                  "// Descriptors locate record fields with offsetof; records are plain data with",
                  "// constructors, which every supported compiler lays out as standard layout.",
                  '#pragma GCC diagnostic ignored "-Winvalid-offsetof"\n',
                  f"namespace asn1data {{\nnamespace {self.ns} {{\n",
                  "using eng::Carrier;\nusing eng::Form;\nusing eng::Presence;\nusing eng::TagMode;\n",
                  "// The distance from one field of Tables to another entry of it.",
                  "#define REL(from, to) int32_t(int64_t(offsetof(Tables, to)) - int64_t(offsetof(Tables, from)))\n",
                  "constexpr Tables kTables = {", "  .types = {"]
        lines += self.descs
        lines += ["  },", "  .members = {"] + [f"    {m}" for m in self.members] + ["  },"]
        lines += ["  .named = {"] + [f"    {n}," for n in self.named] + ["  },"]
        lines += ["  .open = {"] + [f"    {o}," for o in self.open] + ["  },"]
        lines += ["  .builtins = {},"]
        lines += (["  .first = {"] + wrap(self.first, "    ") + ["  },"]) if self.first else ["  .first = {},"]
        pool = sorted(self.texts, key=self.texts.get)
        # every text but the last ends in a \0 closing its own literal (so no digit can follow the
        # escape); the last ends in the literal's own NUL
        lits = [cstr(t)[:-1] + '\\0"' if k + 1 < len(pool) else cstr(t) for k, t in enumerate(pool)]
        lines += (["  .texts ="] + [f"    {x}" for x in lits]) if pool else ["  .texts = {}"]
        lines += ["};", "#undef REL\n"]
        if self.lookups:
            lines.append("const eng::SetLookup kLookups[] = {")
            lines += wrap([f"&lookup_{s}" for s in self.lookups], "    ")
            lines.append("};")
            reg = "{&kTables, sizeof kTables, kLookups, sizeof kLookups / sizeof kLookups[0]}"
        else:
            reg = "{&kTables, sizeof kTables, nullptr, 0}"
        # registered ahead of the program's other static initialisers, so none of them could
        # decode with the lookups still unknown
        lines += ["// Lets the engine find the lookups of the bindings above (OpenBinding::lookup).",
                  f"[[gnu::constructor(101)]] static void registerRun() {{ eng::registerTables({reg}); }}\n",
                  f"}}  // namespace {self.ns}\n}}  // namespace asn1data"]
        return "\n".join(lines) + "\n"


def emit_sets_header(prog):
    lines = ["// Generated by tools/asn1gen; do not edit.", "// Lookups of every object set, for the descriptors of the types whose open types",
             "// they resolve (sets and the types that use them may sit in different modules).",
             "#pragma once\n", '#include "asn1/modules/support/asn1object.h"\n', "namespace asn1data {"]
    for s in sorted(prog.sets):
        lines.append(f"const ASN1InformationObject* lookup_{s}(const ASN1ObjIdValue* oid);")
    lines.append("}  // namespace asn1data")
    return "\n".join(lines) + "\n"


def emit_controls(prog):
    """The table of every type with a control class, by name (asn1data_controls.cpp)."""
    mods = sorted({t.module.name for t in prog.order})
    lines = ["// Generated by tools/asn1gen; do not edit.", '#include "asn1/modules/support/asn1object.h"']
    lines += [f'#include "{m}.h"' for m in mods]
    lines.append("\nnamespace asn1data {\n")
    ctl = [t for t in prog.order if t.control]
    for t in ctl:
        lines.append(f"extern const eng::ControlEntry kControl_{t.name};")
    lines.append("\nstatic const eng::ControlEntry* const kControls[] = {")
    for t in ctl:
        lines.append(f"    &kControl_{t.name},")
    lines.append("    nullptr};\n")
    lines.append("const eng::ControlEntry* const* controlTable() { return kControls; }\n")
    lines.append("}  // namespace asn1data")
    return "\n".join(lines) + "\n"
