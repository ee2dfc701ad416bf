"""The header of a module, or of a group of modules whose declarations need each other: value
records, descriptor declarations, prototypes, control classes, information-object classes,
objects and sets."""

from asn1emit import (HEADER_NOTE, OPEN_TYPE_FUNCTIONS, descriptor_order, group_header_name, tables_namespace,
                      used_modules)
from asn1model import (CONSTRUCTED_FORMS, INTEGER_FORMS, LIST_FORMS, MEMBER_FORMS, PARAMETERS_CLASS, Carrier, Form,
                       primitive_ctype)


class HeaderEmitter:
    """The module's header: the group header itself for a module alone, else an include of the
    group's (one header in which the records of all its modules are ordered together)."""

    def __init__(self, prog, mod, group=None):
        self.prog = prog
        self.mod = mod
        self.group = group or [mod]

    def header(self):
        if len(self.group) > 1:
            return (HEADER_NOTE.format(src=self.mod.filename.split("/")[-1]) + "#pragma once\n\n"
                    f'#include "{group_header_name(self.group)}"\n')
        return self.group_header()

    def group_header(self):
        g = self.group
        types = [t for t in self.prog.order if t.module in g]
        objects = [o for o in self.prog.objects.values() if o.module in g]
        sets = [s for s in self.prog.sets.values() if s.module in g]
        classes = [c for c, (m, _) in self.prog.classes.items() if m in g]
        srcs = ", ".join(m.filename.split("/")[-1] for m in g)
        out = [HEADER_NOTE.format(src=srcs), "#pragma once\n",
               "#include <cstdint>\n",
               '#include "asn1/runtime/asn1rt.h"',
               '#include "asn1/runtime/asn1xer.h"',
               '#include "asn1/modules/support/asn1engine.h"',
               '#include "asn1/modules/support/asn1object.h"',
               '#include "asn1data_tables.h"']
        for m in used_modules(self.prog, g):
            out.append(f'#include "{m}.h"')
        out.append("\nnamespace asn1data {\n")
        # forward declarations of records (CHOICE alternatives point at them)
        for t in types:
            if t.base.form in CONSTRUCTED_FORMS and not t.alias_of:
                out.append(f"struct ASN1T_{t.name};")
        out.append("")
        # every descriptor is an entry of the run's tables; a reference to it costs no relocation
        index = {id(t): i for i, t in enumerate(descriptor_order(self.prog))}
        ns = tables_namespace(self.prog)
        out.append("namespace desc {")
        for t in types:
            entry = f"{ns}::kTables.types[{index[id(t)]}]"
            out.append(f"inline constexpr const eng::TypeDesc& d_{t.name} = {entry};")
        out.append("}  // namespace desc\n")
        for t in self._record_order(types):
            out.append(self.record(t))
        for t in types:
            out.append(self.prototypes(t))
        for t in types:
            if t.control:
                out.append(self.control_decl(t))
        for c in classes:
            out.append(self.class_decl(c))
        for o in objects:
            out.append(f"class {o.name} : public {o.cls} {{\n public:\n  {o.name}();\n}};\n")
        for s in sets:
            out.append(self.set_decl(s))
        out.append("}  // namespace asn1data")
        return "\n".join(out) + "\n"

    def _record_order(self, types):
        """Records in an order where embedded records come first."""
        done, order = set(), []

        def visit(t):
            if t.name in done or not t.public or t.module not in self.group:
                return
            done.add(t.name)
            if t.alias_of:
                visit(t.alias_of)
            for m in t.members:
                # a record held by pointer may come later (it is declared ahead); a typedef may not
                if not m.by_pointer or not m.type.base.constructed:
                    visit(m.type)
            if t.element:
                visit(t.element)   # an array-form list names its element's record
            order.append(t)

        for t in types:
            visit(t)
        return order

    def record(self, t):
        b = t.base
        if t.alias_of:
            return f"typedef {t.alias_of.record()} ASN1T_{t.name};\n"
        if b.form in MEMBER_FORMS:
            return self._struct(t, self._member_fields(t))
        if b.form == Form.CHOICE:
            return self._struct(t, self._alternative_fields(t))
        if b.form == Form.ARRAY:
            return self._struct(t, ["  uint32_t n = 0;", f"  {b.element.record()}* elem = nullptr;"])
        if b.form in LIST_FORMS:
            lines = [f"struct ASN1T_{t.name} : ASN1DList {{",
                     "  ASN1ContextHolder* pContext = nullptr;",
                     f"  ASN1T_{t.name}() : ASN1DList{{0, nullptr, nullptr}} {{}}"] + self._special_members(t)[1:]
            return "\n".join(lines) + "\n};\n"
        ctype = primitive_ctype(t)
        if ctype is None:
            # NULL has no value; the empty record lets it have functions and a control like any type
            return f"struct ASN1T_{t.name} {{}};\n"
        return f"typedef {ctype} ASN1T_{t.name};\n"

    def _struct(self, t, fields):
        """A record with a context field: its fields, the kept encoding, no copies."""
        lines = [f"struct ASN1T_{t.name} {{", "  ASN1ContextHolder* pContext = nullptr;"] + fields
        if t.keep_encoding:
            lines.append(f"  ASN1OpenTypeValue {t.keep_encoding}{{}};  // the encoding as received")
        lines += self._special_members(t)
        return "\n".join(lines) + "\n};\n"

    def _member_fields(self, t):
        lines = []
        if t.presence_bits:
            lines.append("  uint32_t m = 0;")
            for m in t.members:
                if m.bit >= 0:
                    lines.append(f"  static constexpr uint32_t {m.field}Present = 0x{1 << m.bit:x}u;")
        for m in t.members:
            ctype = m.type.record()
            if ctype is None:
                continue
            if m.by_pointer:
                lines.append(f"  {ctype}* {m.field} = nullptr;  // a record of the data heap")
            else:
                init = "" if m.type.public and m.type.constructed else "{}"
                lines.append(f"  {ctype} {m.field}{init};")
            for ob in t.open:
                if ob.value is m and ob.carrier == Carrier.OCTETS:
                    lines.append(f"  ASN1OpenTypeField {ob.view}{{}};")
                    if ob.segments:
                        lines.append(f"  ASN1OpenTypeValue {ob.segments}{{}};  // {m.name} in segments, in the message")
            if m.keep_encoding:
                lines.append(f"  ASN1OpenTypeValue {m.keep_encoding}{{}};  // {m.name} as received")
        return lines

    def _alternative_fields(self, t):
        lines = ["  uint32_t t = 0;"]
        for i, m in enumerate(t.members):
            lines.append(f"  static constexpr uint32_t T_{m.field} = {i + 1};")
        lines.append("  union {")
        for m in t.members:
            # a pointer names the aliased record itself: it is declared before any typedef
            ctype = m.type.base.record() if m.by_pointer else m.type.record()
            if ctype is None:
                continue
            lines.append(f"    {ctype}{'*' if m.by_pointer else ''} {m.field};")
        lines.append("  } u{};")
        return lines

    def _special_members(self, t):
        lines = [f"  ASN1T_{t.name}() = default;",
                 f"  ~ASN1T_{t.name}();",
                 f"  ASN1T_{t.name}(const ASN1T_{t.name}&) = delete;",
                 f"  ASN1T_{t.name}& operator=(const ASN1T_{t.name}&) = delete;"]
        if not t.record_destructor:
            del lines[1]   # the owner of the record releases any context it holds
        return lines

    def prototypes(self, t):
        n = t.name
        r = f"ASN1T_{n}"
        lines = [f"int BerEncode_{n}(ASN1RunContext* ctxt, {r}* pvalue, ASN1Tagging tagging = ASN1EXPL);",
                 f"int BerDecode_{n}(ASN1RunContext* ctxt, {r}* pvalue, ASN1Tagging tagging = ASN1EXPL, int32_t length = 0);",
                 f"int XerEncode_{n}(ASN1RunContext* ctxt, {r}* pvalue, const char* elemName = nullptr);"]
        if not t.codecs_only:
            lines += [f"void Free_{n}(ASN1RunContext* ctxt, {r}* pvalue);",
                      f"int Copy_{n}(ASN1RunContext* ctxt, const {r}* pSrcValue, {r}* pDstValue);"]
        if t.base.named and t.base.form in INTEGER_FORMS:
            lines.append(f"int XerDecode_{n}(ASN1RunContext* ctxt, {r}* pvalue);")
        if t.open:
            for kind, _ in OPEN_TYPE_FUNCTIONS:
                lines.append(f"int {kind}_{n}(ASN1RunContext* ctxt, {r}* pvalue);")
        return "\n".join(lines) + "\n"

    def control_decl(self, t):
        n = t.name
        b = t.base
        if t.alias_of and t.alias_of.control:
            # a type defined as another type: its control is the other type's, named anew
            return (f"class ASN1C_{n} : public ASN1C_{t.alias_of.name} {{\n public:\n"
                    f"  ASN1C_{n}(ASN1MessageBufferIF& msgBuf, ASN1T_{n}& data);\n}};\n"
                    f"extern const eng::ControlEntry kControl_{n};\n")
        listy = b.form in LIST_FORMS
        sax = t.control_reads_xer
        base = "ASN1CSeqOfList" if listy else "ASN1CGeneralizedTime" if t.time_control else "ASN1CType"
        lines = [f"class ASN1C_{n} : public {base}, public ASN1XERSAXDecodeHandler {{", " public:",
                 f"  ASN1C_{n}(ASN1MessageBufferIF& msgBuf, ASN1T_{n}& data);",
                 f"  ~ASN1C_{n}() override;",
                 "  using ASN1CType::Encode;", "  using ASN1CType::Decode;",
                 "  int Encode(ASN1MessageBufferIF& msgBuf) override;",
                 "  int Decode(ASN1MessageBufferIF& msgBuf) override;"]
        if sax:
            lines += ["  void startElement(const char* uri, const char* localname, const char* qname,",
                      "                    const char** attrs) override;",
                      "  void characters(const char* chars, int length) override;",
                      "  void endElement(const char* uri, const char* localname, const char* qname) override;",
                      "  void init(int level = 0) override;"]
        lines += [f"  ASN1T_{n}& getData() {{ return msgData; }}", "", " protected:",
                  "  // for the controls of types defined as this one: their own descriptor",
                  f"  ASN1C_{n}(ASN1MessageBufferIF& msgBuf, ASN1T_{n}& data, const eng::TypeDesc* desc);",
                  f"  ASN1T_{n}& msgData;",
                  "  const eng::TypeDesc* mpDesc;"]
        if sax:
            lines.append("  eng::SaxDecoder* mpSax = nullptr;")
        return "\n".join(lines) + f"\n}};\nextern const eng::ControlEntry kControl_{n};\n"

    def class_decl(self, c):
        extra = "  uint32_t m = 0;  // bit 0: the object defines a parameter type\n" if c == PARAMETERS_CLASS else ""
        return (f"class {c} : public ASN1InformationObject {{\n public:\n{extra}"
                f"  {c}(std::initializer_list<uint32_t> arcs, const eng::TypeDesc* type,\n"
                f"      const eng::TypeDesc* xerType = nullptr)\n"
                f"      : ASN1InformationObject(arcs, type, xerType) {{"
                + (" m = type ? 1u : 0u;" if c == PARAMETERS_CLASS else "") + " }\n};\n")

    def set_decl(self, s):
        n = len(s.objects)
        return (f"class {s.name} {{\n public:\n  static {s.name}* instance();\n"
                f"  const {s.cls}* lookup(const ASN1ObjIdValue* oid) const;\n"
                f"  size_t count() const {{ return mCount; }}\n\n private:\n  {s.name}();\n"
                f"  const {s.cls}* mObjects[{n + 1}];\n  size_t mCount;\n}};\n")

    # -- source ----------------------------------------------------------------------------
