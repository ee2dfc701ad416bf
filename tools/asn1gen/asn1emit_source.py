"""The source of a module: descriptor tables, the named functions around the codec engine, control
classes, information objects and object sets."""

from asn1emit import HEADER_NOTE, OPEN_TYPE_FUNCTIONS, cstr, desc_ref, wrap, xer_identifier
from asn1model import CONSTRUCTED_FORMS, INTEGER_FORMS, LIST_FORMS, MEMBER_FORMS, Carrier, Form, Presence, TagMode


class SourceEmitter:
    """Emits one module's source."""

    def __init__(self, prog, mod):
        self.prog = prog
        self.mod = mod
        self.types = [t for t in prog.order if t.module is mod]
        self.internal = [t for t in prog.internal if t.module is mod]
        self.objects = [o for o in prog.objects.values() if o.module is mod]
        self.sets = [s for s in prog.sets.values() if s.module is mod]

    def source(self):
        out = [HEADER_NOTE.format(src=self.mod.filename.split("/")[-1]),
               f'#include "{self.mod.name}.h"\n',
               "#include <cstddef>", "#include <new>\n",
               '#include "asn1data_sets.h"']
        # the sets of this module may hold objects of other modules
        for m in sorted({o.module.name for s in self.sets for o in s.objects if o.module is not self.mod}):
            out.append(f'#include "{m}.h"')
        out += ["",
                "// Descriptors locate record fields with offsetof; records are plain data with",
                "// constructors, which every supported compiler lays out as standard layout.",
                '#pragma GCC diagnostic ignored "-Winvalid-offsetof"\n',
                "namespace asn1data {\n",
                "using eng::Carrier;\nusing eng::Form;\nusing eng::Presence;\nusing eng::TagMode;\n",
                f"static const char kPath[] = {cstr(self.mod.error_path)};\n"]
        for t in self.internal:
            out.append(self.descriptor(t, internal=True))
        for t in self.types:
            out.append(self.descriptor(t))
        for t in self.types:
            out.append(self.functions(t))
            if t.control:
                out.append(self.control_def(t))
        for o in self.objects:
            out.append(self.object_def(o))
        for s in self.sets:
            out.append(self.set_def(s))
        out.append("}  // namespace asn1data")
        return "\n".join(out) + "\n"

    def descriptor(self, t, internal=False):
        """The constant descriptor of t (with its member, named-number and binding tables), in
        designated initialisers that name only what differs from the engine's defaults."""
        b = t.base
        n = t.name
        rec = "ASN1T_" + n if t.public else t.record()
        src = b if t.alias_of else t
        lines = []
        fields = [f".name = {cstr(n)}", f".xerName = {cstr(t.xer_name)}", ".path = kPath",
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
            lines += self._member_table(n, src)
            nreq = sum(1 for m in src.members if m.presence == Presence.REQUIRED) if src.form != Form.CHOICE else 0
            fields += [f".members = kMembers_{n}", f".nMembers = {len(src.members)}"]
            if nreq:
                fields.append(f".nRequired = {nreq}")
        if b.element:
            fields.append(f".element = {desc_ref(b.element)}")
        rng = b.size or b.value_range
        if rng and rng[0] is not None:
            fields.append(f".hasLo = true")
        if rng and rng[1] is not None:
            fields.append(f".hasHi = true")
        if rng and rng[0]:
            fields.append(f".lo = {rng[0]}")
        if rng and rng[1]:
            fields.append(f".hi = {rng[1]}")
        if b.named:
            lines.append(f"static const eng::NamedNumber kNamed_{n}[] = {{")
            lines += [f"    {{{cstr(xer_identifier(nm))}, {v}}}," for nm, v in b.named]
            lines.append("};")
            fields += [f".named = kNamed_{n}", f".nNamed = {len(b.named)}"]
            if b.xer_names_only:
                fields.append(".xerNamesOnly = true")
        if src.open:
            lines.append(f"static const eng::OpenBinding kOpen_{n}[] = {{")
            for ob in src.open:
                lines.append("    {" + ", ".join(self._binding_fields(src, ob)) + "},")
            lines.append("};")
            fields += [f".open = kOpen_{n}", f".nOpen = {len(src.open)}"]
        if src.keep_encoding:
            fields.append(f".encOffset = offsetof({rec}, {src.keep_encoding})")
        if b.capacity:
            fields.append(f".capacity = {b.capacity}")
        if t.field:
            fields.append(f".field = {cstr(t.field)}")
        storage = "static const" if internal else "const"
        prefix = f"kDesc_{n}" if internal else f"desc::d_{n}"
        lines.append(f"{storage} eng::TypeDesc {prefix} = {{")
        lines += wrap(fields, "    ")
        lines[-1] += "};\n"
        return "\n".join(lines)

    def _member_table(self, n, src):
        lines = []
        for i, m in enumerate(src.members):
            if m.first_ids:
                ids = ", ".join(f"0x{x:02x}" for x in m.first_ids)
                lines.append(f"static const uint8_t kFirst_{n}_{i}[] = {{{ids}}};")
        lines.append(f"static const eng::Member kMembers_{n}[] = {{")
        for i, m in enumerate(src.members):
            if src.form == Form.CHOICE:
                off = f"offsetof(ASN1T_{src.name}, u)"
            elif m.type.record() is None:
                off = "0"
            else:
                off = f"offsetof(ASN1T_{src.name}, {m.field})"
            fields = [f".name = {cstr(m.name)}", f".type = {desc_ref(m.type)}", f".offset = {off}"]
            if m.tag_mode != TagMode.NONE:
                fields += [f".tagId = 0x{m.tag_id:02x}", f".tagMode = TagMode::{m.tag_mode.enumerator}"]
            if m.presence != Presence.REQUIRED:
                fields.append(f".presence = Presence::{m.presence.enumerator}")
            if m.bit >= 0:
                fields.append(f".bit = {m.bit}")
            if m.by_pointer:
                fields.append(".byPointer = true")
            if m.first_ids:
                fields += [f".nFirst = {len(m.first_ids)}", f".first = kFirst_{n}_{i}"]
            if m.default:
                fields.append(f".defaultValue = {m.default}")
            if m.keep_encoding:
                fields.append(f".keepOffset = offsetof(ASN1T_{src.name}, {m.keep_encoding})")
            lines.append("    {" + ", ".join(fields) + "},")   # one line a member, as in the module text
        lines.append("};")
        return lines

    def _binding_fields(self, src, ob):
        fields = [f".key = {src.members.index(ob.key)}", f".value = {src.members.index(ob.value)}",
                  f".lookup = &lookup_{ob.set}"]
        if ob.carrier != Carrier.TLV:
            fields.append(f".carrier = Carrier::{ob.carrier.enumerator}")
        if ob.view:
            fields.append(f".viewOffset = offsetof(ASN1T_{src.name}, {ob.view})")
        if ob.segments:
            fields.append(f".segmentsOffset = offsetof(ASN1T_{src.name}, {ob.segments})")
        return fields

    def functions(self, t):
        n = t.name
        r = f"ASN1T_{n}"
        d = f"&desc::d_{n}"
        b = t.base
        lines = [
            f"int BerEncode_{n}(ASN1RunContext* ctxt, {r}* pvalue, ASN1Tagging tagging) {{\n"
            f"  return eng::berEncode(ctxt, {d}, pvalue, tagging);\n}}",
            f"int BerDecode_{n}(ASN1RunContext* ctxt, {r}* pvalue, ASN1Tagging tagging, int32_t length) {{\n"
            f"  return eng::berDecode(ctxt, {d}, pvalue, tagging, length);\n}}",
            f"int XerEncode_{n}(ASN1RunContext* ctxt, {r}* pvalue, const char* elemName) {{\n"
            f"  return eng::xerEncode(ctxt, {d}, pvalue, elemName);\n}}"]
        if not t.codecs_only:
            lines += [f"void Free_{n}(ASN1RunContext* ctxt, {r}* pvalue) {{ eng::freeValue(ctxt, {d}, pvalue); }}",
                      f"int Copy_{n}(ASN1RunContext* ctxt, const {r}* pSrcValue, {r}* pDstValue) {{\n"
                      f"  return eng::copyValue(ctxt, {d}, pSrcValue, pDstValue);\n}}"]
        if b.named and b.form in INTEGER_FORMS:
            lines.append(f"int XerDecode_{n}(ASN1RunContext* ctxt, {r}* pvalue) {{\n"
                         f"  return eng::xerDecodeNamed(ctxt, {d}, pvalue);\n}}")
        if t.open:
            for kind, fn in OPEN_TYPE_FUNCTIONS:
                lines.append(f"int {kind}_{n}(ASN1RunContext* ctxt, {r}* pvalue) {{\n"
                             f"  return eng::{fn}(ctxt, {d}, pvalue);\n}}")
        if t.public and not t.alias_of and b.form in CONSTRUCTED_FORMS and t.record_destructor:
            lines.append(f"{r}::~{r}() {{ eng::releaseRecord({d}, this); }}")
        return "\n".join(lines) + "\n"

    def control_def(self, t):
        n = t.name
        b = t.base
        make = (f"static ASN1CType* makeControl_{n}(void* memory, ASN1MessageBufferIF& msgBuf, void* value) {{\n"
                f"  return new (memory) ASN1C_{n}(msgBuf, *static_cast<ASN1T_{n}*>(value));\n}}\n"
                f"const eng::ControlEntry kControl_{n} = {{{cstr(n)}, &desc::d_{n}, &makeControl_{n}, sizeof(ASN1C_{n})}};")
        if t.alias_of and t.alias_of.control:
            return (f"ASN1C_{n}::ASN1C_{n}(ASN1MessageBufferIF& msgBuf, ASN1T_{n}& data)\n"
                    f"    : ASN1C_{t.alias_of.name}(msgBuf, data, &desc::d_{n}) {{}}\n" + make + "\n")
        listy = b.form in LIST_FORMS
        sax = b.constructed or t.xer_control
        base_init = "ASN1CSeqOfList(msgBuf, data)" if listy else "ASN1CType(msgBuf)"
        lines = [f"ASN1C_{n}::ASN1C_{n}(ASN1MessageBufferIF& msgBuf, ASN1T_{n}& data)\n"
                 f"    : ASN1C_{n}(msgBuf, data, &desc::d_{n}) {{}}",
                 f"ASN1C_{n}::ASN1C_{n}(ASN1MessageBufferIF& msgBuf, ASN1T_{n}& data, const eng::TypeDesc* desc)\n"
                 f"    : {base_init}, msgData(data), mpDesc(desc) {{\n  mpElemName = desc->xerName;\n}}",
                 f"ASN1C_{n}::~ASN1C_{n}() {{" + (" eng::saxDestroy(mpSax); }" if sax else " }"),
                 f"int ASN1C_{n}::Encode(ASN1MessageBufferIF& msgBuf) {{\n"
                 f"  return eng::controlEncode(*this, msgBuf, mpDesc, &msgData);\n}}",
                 f"int ASN1C_{n}::Decode(ASN1MessageBufferIF& msgBuf) {{\n"
                 f"  return eng::controlDecode(*this, {'this' if sax else 'nullptr'}, msgBuf, mpDesc, &msgData);\n}}"]
        if sax:
            lines += [
                f"void ASN1C_{n}::init(int level) {{\n  ASN1XERSAXDecodeHandler::init(level);\n"
                f"  eng::saxInit(mpSax, *this, *this, mpDesc, &msgData, level);\n}}",
                f"void ASN1C_{n}::startElement(const char*, const char*, const char* qname, const char**) {{\n"
                f"  eng::saxStart(mpSax, qname);\n}}",
                f"void ASN1C_{n}::characters(const char* chars, int length) {{\n"
                f"  eng::saxCharacters(mpSax, chars, length);\n}}",
                f"void ASN1C_{n}::endElement(const char*, const char*, const char* qname) {{\n"
                f"  eng::saxEnd(mpSax, qname);\n}}"]
        lines.append(make)
        return "\n".join(lines) + "\n"

    def object_def(self, o):
        arcs = ", ".join(str(a) for a in o.oid)
        if o.type:
            c = (o.control_type or o.type).name
            # the XER paths write and read the value through the control's type (its limits)
            body = f" mpXerType = &desc::d_{c}; " if c != o.type.name else ""
            return (f"{o.name}::{o.name}()\n    : {o.cls}({{{arcs}}}, &desc::d_{o.type.name}, "
                    f"kControl_{c}.make, kControl_{c}.controlSize) {{{body}}}\n")
        return f"{o.name}::{o.name}() : {o.cls}({{{arcs}}}, nullptr, nullptr, 0) {{}}\n"

    def set_def(self, s):
        objs = "\n".join(f"  mObjects[mCount++] = new {o.name}();" for o in s.objects)
        return (f"{s.name}::{s.name}() : mObjects{{}}, mCount(0) {{\n{objs}\n}}\n"
                f"{s.name}* {s.name}::instance() {{\n  static {s.name}* set = new {s.name}();\n  return set;\n}}\n"
                f"const {s.cls}* {s.name}::lookup(const ASN1ObjIdValue* oid) const {{\n"
                f"  for (size_t i = 0; i < mCount; ++i) {{\n"
                f"    if (rtOidEquals(&mObjects[i]->id, oid)) return mObjects[i];\n  }}\n  return nullptr;\n}}\n"
                f"const ASN1InformationObject* lookup_{s.name}(const ASN1ObjIdValue* oid) {{\n"
                f"  return {s.name}::instance()->lookup(oid);\n}}\n")


