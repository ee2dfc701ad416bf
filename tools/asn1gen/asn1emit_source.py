"""The source of a module: the named functions around the codec engine, control classes,
information objects and object sets (the descriptors are the run's tables: asn1emit_tables)."""

from asn1emit import HEADER_NOTE, OPEN_TYPE_FUNCTIONS, cstr
from asn1model import CONSTRUCTED_FORMS, INTEGER_FORMS, LIST_FORMS


class SourceEmitter:
    """Emits one module's source."""

    def __init__(self, prog, mod):
        self.prog = prog
        self.mod = mod
        self.types = [t for t in prog.order if t.module is mod]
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
        out += ["", "namespace asn1data {\n"]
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
        sax = t.control_reads_xer
        base_init = ("ASN1CSeqOfList(msgBuf, data)" if listy else
                     "ASN1CGeneralizedTime(msgBuf, data)" if t.time_control else "ASN1CType(msgBuf)")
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
            xer = f", &desc::d_{c}" if c != o.type.name else ""
            return f"{o.name}::{o.name}() : {o.cls}({{{arcs}}}, &desc::d_{o.type.name}{xer}) {{}}\n"
        return f"{o.name}::{o.name}() : {o.cls}({{{arcs}}}, nullptr) {{}}\n"

    def set_def(self, s):
        objs = "\n".join(f"  mObjects[mCount++] = new {o.name}();" for o in s.objects)
        return (f"{s.name}::{s.name}() : mObjects{{}}, mCount(0) {{\n{objs}\n}}\n"
                f"{s.name}* {s.name}::instance() {{\n  static {s.name}* set = new {s.name}();\n  return set;\n}}\n"
                f"const {s.cls}* {s.name}::lookup(const ASN1ObjIdValue* oid) const {{\n"
                f"  for (size_t i = 0; i < mCount; ++i) {{\n"
                f"    if (rtOidEquals(&mObjects[i]->id, oid)) return mObjects[i];\n  }}\n  return nullptr;\n}}\n"
                f"const ASN1InformationObject* lookup_{s.name}(const ASN1ObjIdValue* oid) {{\n"
                f"  return {s.name}::instance()->lookup(oid);\n}}\n")


