"""Resolution of parsed modules and their directives into generated types.

Directive files are TOML (see asn1/README.md for the format). Every key is checked: an unknown key,
type, member, object or set is an error naming the file, so a typo never silently changes the
generated code.
"""

import tomllib

from asn1model import (DEFAULT_MODES, IN_PLACE_ALTERNATIVE_FORMS, INTEGER_DIRECTIVE, INTEGER_FORMS,
                       LIST_FORMS, NUMBER_FORMS, OPEN_FORMS, PARAMETERS_CLASS, PRESENCE_BIT_MODE, STRING_TYPE_FORMS,
                       STRING_TYPES, AsnError, Carrier, Form, GenMember, GenType, Kind, ObjectDef, OpenBinding,
                       Presence, Program, SetDef, TagMode, c_name, field_name)

SECTIONS = {"module", "types", "classes", "objects", "sets"}
MODULE_KEYS = {"error-path", "default-mode"}
TYPE_KEYS = {"integer", "control", "xer-name", "members", "keep-encoding", "list-form", "enum-range",
             "record-destructor", "xer-names-only", "xer-any-item"}
MEMBER_KEYS = {"integer", "object-set", "key", "view", "default-mode", "list-name", "list-form",
               "by-reference", "keep-encoding", "segments"}
OBJECT_KEYS = {"class", "oid", "type", "control"}
SET_KEYS = {"class", "objects"}
CLASS_KEYS = {"parameters-optional"}
# Type kinds written the same in a module text and as a form.
CONSTRUCTED_KINDS = {Kind.SEQUENCE: Form.SEQUENCE, Kind.SET: Form.SET, Kind.CHOICE: Form.CHOICE}
LIST_KINDS = {Kind.SEQUENCE_OF: Form.SEQOF, Kind.SET_OF: Form.SETOF}
LIST_PREFIX = {Kind.SEQUENCE_OF: "_SeqOf", Kind.SET_OF: "_SetOf"}
SIMPLE_KINDS = {Kind.BOOLEAN: Form.BOOL, Kind.NULL: Form.NULL, Kind.OBJECT_IDENTIFIER: Form.OID,
                Kind.OCTET_STRING: Form.OCTSTR, Kind.ANY: Form.OPEN}


def load_directives(path):
    try:
        with open(path, "rb") as f:
            return tomllib.load(f)
    except FileNotFoundError:
        return {}
    except tomllib.TOMLDecodeError as e:
        raise AsnError(f"{path}: {e}") from None


def _check_keys(table, allowed, where):
    for k in table:
        if k not in allowed:
            raise AsnError(f"{where}: unknown directive {k!r} (allowed: {', '.join(sorted(allowed))})")


def resolve(modules):
    prog = Program(modules=modules)
    for mod in modules:
        d = mod.directives
        where = f"{mod.name} directives"
        for k in d:
            if k not in SECTIONS:
                raise AsnError(f"{where}: unknown section [{k}]")
        mdir = d.get("module", {})
        _check_keys(mdir, MODULE_KEYS, f"{where} [module]")
        mod.error_path = mdir.get("error-path", mod.name)
        mod.default_mode = mdir.get("default-mode", PRESENCE_BIT_MODE)
        if mod.default_mode not in DEFAULT_MODES:
            raise AsnError(f"{where}: default-mode must be 'presence-bit' or 'compare'")
        for tname, tdir in d.get("types", {}).items():
            _check_keys(tdir, TYPE_KEYS, f"{where} [types.{tname}]")
            if tname not in mod.types:
                raise AsnError(f"{where}: [types.{tname}] names no type of the module")
            for mname, mdir2 in tdir.get("members", {}).items():
                _check_keys(mdir2, MEMBER_KEYS, f"{where} [types.{tname}.members.{mname}]")
        for cname, cdir in d.get("classes", {}).items():
            _check_keys(cdir, CLASS_KEYS, f"{where} [classes.{cname}]")
            prog.classes[cname] = (mod, cdir)
        for oname, odir in d.get("objects", {}).items():
            _check_keys(odir, OBJECT_KEYS, f"{where} [objects.{oname}]")
            for k in ("class", "oid", "type"):
                if k not in odir and not (k == "type" and odir.get("class") == PARAMETERS_CLASS):
                    raise AsnError(f"{where}: object {oname} needs {k!r}")
            if oname in prog.objects:
                raise AsnError(f"{where}: object {oname} is also defined by module {prog.objects[oname].module.name}")
            prog.objects[oname] = ObjectDef(c_name(oname), odir["class"], _oid(odir["oid"], where),
                                            odir.get("type"), mod, control_name=odir.get("control"))
        for sname, sdir in d.get("sets", {}).items():
            _check_keys(sdir, SET_KEYS, f"{where} [sets.{sname}]")
            if sname in prog.sets:
                raise AsnError(f"{where}: set {sname} is also defined by module {prog.sets[sname].module.name}")
            prog.sets[sname] = SetDef(sname, sdir["class"], list(sdir.get("objects", [])), mod)

    r = _Resolver(prog)
    for mod in modules:
        for tname in mod.order:
            r.named(mod, tname)
    for obj in prog.objects.values():
        if obj.cls not in prog.classes:
            raise AsnError(f"object {obj.name}: unknown class {obj.cls}")
        if obj.type_name:
            obj.type = prog.types.get(c_name(obj.type_name))
            if obj.type is None:
                raise AsnError(f"object {obj.name}: unknown value type {obj.type_name}")
            obj.type.control = True
        obj.control_type = obj.type
        if obj.control_name:
            # the control that the XER paths of the object use, when it is not the value type's
            obj.control_type = prog.types.get(c_name(obj.control_name))
            if obj.control_type is None or obj.type is None:
                raise AsnError(f"object {obj.name}: control {obj.control_name} needs a value type and a known type")
            if obj.control_type.base.form != obj.type.base.form:
                raise AsnError(f"object {obj.name}: control {obj.control_name} must hold values as {obj.type_name} does")
            obj.control_type.control = True
            obj.control_type.xer_control = True
    for s in prog.sets.values():
        if s.cls not in prog.classes:
            raise AsnError(f"set {s.name}: unknown class {s.cls}")
        for oname in s.object_names:
            if oname not in prog.objects:
                raise AsnError(f"set {s.name}: unknown object {oname}")
            if prog.objects[oname].cls != s.cls:
                raise AsnError(f"set {s.name}: object {oname} is of class {prog.objects[oname].cls}")
            s.objects.append(prog.objects[oname])
    for t in prog.order:
        for ob in t.open:
            if ob.set not in prog.sets:
                raise AsnError(f"{t.name}.{ob.value.name}: unknown object set {ob.set}")
    return prog


def _list_xer_name(kind):
    """XER element of an inline list: SEQUENCE_OF or SET_OF."""
    return kind.replace(" ", "_")


# XER element of a value of each form written without a type name of its own (the ASN.1 form,
# spaces as underscores); strings by their string type.
FORM_XER_NAMES = {Form.SEQUENCE: "SEQUENCE", Form.SET: "SET", Form.CHOICE: "CHOICE",
                  Form.SEQOF: "SEQUENCE_OF", Form.ARRAY: "SEQUENCE_OF", Form.SETOF: "SET_OF",
                  Form.BOOL: "BOOLEAN", Form.UINT: "INTEGER", Form.INT: "INTEGER", Form.U16: "INTEGER",
                  Form.BIGINT: "INTEGER", Form.ENUM: "ENUMERATED", Form.NULL: "NULL",
                  Form.OID: "OBJECT_IDENTIFIER", Form.OCTSTR: "OCTET_STRING", Form.OCTSTRFIX: "OCTET_STRING",
                  Form.BITSTR: "BIT_STRING", Form.BITSTRFIX: "BIT_STRING", Form.BMP: "BMPString",
                  Form.UNIV: "UniversalString"}
STRING_XER_NAMES = {tag: name for name, tag in reversed(STRING_TYPES.items())}   # 20: TeletexString


def _form_xer_name(t):
    """XER element of a value of type t by its ASN.1 form; None for an open type."""
    if t.form == Form.STRING:
        return STRING_XER_NAMES[t.string_tag]
    return FORM_XER_NAMES.get(t.form)


def _oid(text, where):
    try:
        arcs = [int(a) for a in str(text).split(".")]
    except ValueError:
        raise AsnError(f"{where}: bad OID {text!r}") from None
    if len(arcs) < 2:
        raise AsnError(f"{where}: OID {text!r} needs at least two arcs")
    return arcs


class _Resolver:
    def __init__(self, prog):
        self.prog = prog
        self.busy = set()
        self.building = []   # constructed types whose members are being resolved

    # -- named types -----------------------------------------------------------------------
    def named(self, mod, tname):
        cname = c_name(tname)
        if cname in self.prog.types:
            return self.prog.types[cname]
        if cname in self.busy:
            raise AsnError(f"{mod.filename}: {tname} refers to itself; recursive types are not supported")
        self.busy.add(cname)
        ta = mod.types[tname]
        tdir = mod.directives.get("types", {}).get(tname, {})
        node = ta.node
        if node.tag is not None and node.kind != Kind.CHOICE:
            raise AsnError(f"{mod.filename}:{ta.line}: a tag on a type assignment is supported on a CHOICE only; "
                           "tag the members instead")
        t = self.build(mod, cname, node, tdir, ta.line, inline=False)
        if node.tag is not None:
            # a tagged CHOICE type: the tag wraps the alternative (always explicit)
            t.own_tag = node.tag.id_octet(constructed=True)
        self.busy.discard(cname)
        if "xer-name" in tdir:
            t.xer_name = tdir["xer-name"]
        elif tname.startswith("_"):
            # The value type written inline in an information object's definition: like every
            # inline type, its element is named by its ASN.1 form ("SEQUENCE_OF", "CHOICE",
            # "OCTET_STRING"); a document naming it by the type's own name is read too.
            t.xer_name = _form_xer_name(t.base) or t.xer_name
        if "control" in tdir:
            t.control = bool(tdir["control"])
        if "enum-range" in tdir:
            rng = tdir["enum-range"]
            if t.form != Form.ENUM or t.alias_of or not (isinstance(rng, list) and len(rng) == 2
                                                     and all(isinstance(v, int) for v in rng)):
                raise AsnError(f"{mod.filename}:{ta.line}: enum-range is [lowest, highest] on an ENUMERATED type")
            t.value_range = (rng[0], rng[1])
        if "xer-names-only" in tdir:
            if not t.named or t.alias_of:
                raise AsnError(f"{mod.filename}:{ta.line}: xer-names-only applies to a type with named numbers")
            t.xer_names_only = bool(tdir["xer-names-only"])
        if "xer-any-item" in tdir:
            if t.form not in (Form.SEQOF, Form.ARRAY) or t.alias_of or t.element.constructed:
                raise AsnError(f"{mod.filename}:{ta.line}: xer-any-item applies to a SEQUENCE OF a primitive type")
            t.xer_any_item = bool(tdir["xer-any-item"])
        if "record-destructor" in tdir:
            if t.form not in CONSTRUCTED_KINDS.values() or t.alias_of:
                raise AsnError(f"{mod.filename}:{ta.line}: record-destructor applies to SEQUENCE, SET and CHOICE types")
            t.record_destructor = bool(tdir["record-destructor"])
        if "keep-encoding" in tdir:
            if t.form not in CONSTRUCTED_KINDS.values() or t.alias_of:
                raise AsnError(f"{mod.filename}:{ta.line}: keep-encoding applies to SEQUENCE, SET and CHOICE types")
            t.keep_encoding = tdir["keep-encoding"]
        return t

    def lookup(self, mod, name, line):
        if name in mod.types:
            return self.named(mod, name)
        for other in self.prog.modules:
            if name in other.types:
                return self.named(other, name)
        raise AsnError(f"{mod.filename}:{line}: unknown type {name}")

    def register(self, t):
        if t.name in self.prog.types:
            raise AsnError(f"{t.module.filename}:{t.line}: the generated name {t.name} is used twice")
        self.prog.types[t.name] = t
        self.prog.order.append(t)

    # -- type construction -----------------------------------------------------------------
    def build(self, mod, cname, node, tdir, line, inline, member_dir=None):
        """A public type named cname for node."""
        member_dir = member_dir or {}
        kind = node.kind
        if kind == Kind.REF:
            base = self.lookup(mod, node.ref, line)
            t = GenType(cname, mod, base.form, line, alias_of=base.base, control=base.control, size=base.size)
            if node.constraint is not None:
                raise AsnError(f"{mod.filename}:{line}: constraints on a type reference are not supported")
            self.register(t)
            return t
        t = GenType(cname, mod, None, line, inline=inline)
        if kind in CONSTRUCTED_KINDS:
            t.form = CONSTRUCTED_KINDS[kind]
            t.control = True
            if inline:
                t.xer_name = kind
            self.register(t)
            self.building.append(t)
            self.members(mod, t, node, tdir)
            self.building.pop()
            return t
        if kind in LIST_KINDS:
            t.form = LIST_KINDS[kind]
            t.control = True
            if inline:
                t.xer_name = _list_xer_name(kind)
            if node.constraint:
                t.size = node.constraint.size
            self.register(t)
            # an integer directive on a SEQUENCE OF INTEGER type is its elements' representation
            elem_dir = {"integer": tdir["integer"]} if tdir and "integer" in tdir else {}
            t.element = self.member_type(mod, t.name + "_element", node.element, elem_dir, line, tdir)
            self.list_form(t, (tdir or {}).get("list-form") or member_dir.get("list-form"), mod, line)
            return t
        self.primitive(mod, t, node, tdir or member_dir, line)
        t.control = bool(tdir.get("control", False)) if tdir else False
        self.register(t)
        return t

    def list_form(self, t, form, mod, line):
        if form in (None, "list"):
            return
        if form != "array":
            raise AsnError(f"{mod.filename}:{line}: list-form must be 'list' or 'array'")
        if t.form != Form.SEQOF or t.element.constructed:
            raise AsnError(f"{mod.filename}:{line}: the array form holds a SEQUENCE OF a primitive type")
        t.form = Form.ARRAY

    def primitive(self, mod, t, node, d, line):
        kind = node.kind
        c = node.constraint
        if kind in (Kind.INTEGER, Kind.ENUMERATED):
            t.named = node.named
            if c and c.size:
                raise AsnError(f"{mod.filename}:{line}: SIZE on INTEGER")
            t.value_range = c.value if c else None
            rep = d.get("integer")
            if kind == Kind.ENUMERATED:
                # an ENUMERATED value is one of its names in XER (a number is no such text)
                t.form = Form.ENUM
                t.xer_names_only = True
            elif rep:
                if rep not in INTEGER_DIRECTIVE:
                    raise AsnError(f"{mod.filename}:{line}: integer must be one of {', '.join(INTEGER_DIRECTIVE)}")
                t.form = INTEGER_DIRECTIVE[rep]
            elif node.named or (t.value_range and t.value_range[0] is not None and t.value_range[0] >= 0
                                and t.value_range[1] is not None and t.value_range[1] <= 0xFFFFFFFF):
                t.form = Form.UINT
            else:
                t.form = Form.BIGINT
            return
        if kind in SIMPLE_KINDS:
            t.form = SIMPLE_KINDS[kind]
        elif kind == Kind.BIT_STRING:
            t.form = Form.BITSTR
            t.named = node.named
            if node.named and not (c and c.size):
                # named bits without SIZE: held inline, room for the highest named bit
                t.form = Form.BITSTRFIX
                t.capacity = max(v for _, v in node.named) + 1
        elif kind == Kind.STRING:
            t.form = STRING_TYPE_FORMS.get(node.string, Form.STRING)
            t.string_tag = STRING_TYPES[node.string]
        else:
            raise AsnError(f"{mod.filename}:{line}: unsupported type {kind}")
        if c and c.value:
            raise AsnError(f"{mod.filename}:{line}: a value range on {kind} is not supported")
        if c and c.size:
            t.size = c.size
            if t.form == Form.OCTSTR and c.size[0] is not None and c.size[0] == c.size[1]:
                t.form = Form.OCTSTRFIX   # OCTET STRING (SIZE (N)): held inline
                t.capacity = c.size[0]
            elif t.form == Form.BITSTR and c.size[1] is not None:
                # BIT STRING (SIZE (..N)): held inline with room for N bits, so a longer value
                # overflows the room (-17) as it does for named bits
                t.form = Form.BITSTRFIX
                t.capacity = c.size[1]

    def builtin(self, form, tag=0):
        key = (form, tag)
        if key not in self.prog.builtins:
            builtin = f"d_CharStr{tag}" if form == Form.STRING else form.builtin
            self.prog.builtins[key] = GenType(f"{form}_{tag}", None, form, public=False, string_tag=tag,
                                              builtin=builtin)
        return self.prog.builtins[key]

    def member_type(self, mod, place, node, mdir, line, tdir, field=None):
        """The GenType of a member (or list element) written as node at place; field is the
        member's record field, so a check of its inline type names it in its error texts."""
        kind = node.kind
        if kind == Kind.REF:
            if node.constraint is not None:
                raise AsnError(f"{mod.filename}:{line}: constraints on a type reference are not supported")
            return self.lookup(mod, node.ref, line)
        if kind in CONSTRUCTED_KINDS:
            return self.build(mod, place, node, {}, line, inline=True)
        if kind in LIST_KINDS:
            elem_node = node.element
            if node.constraint or "list-name" in mdir:
                return self.build(mod, mdir.get("list-name", place), node, {}, line, inline=True, member_dir=mdir)
            if elem_node.kind == Kind.REF:
                elem = self.lookup(mod, elem_node.ref, line)
                shared = self.prog.types.get(LIST_PREFIX[kind] + elem.name)
                if shared:
                    return shared
            else:
                # an inline element type: Outer_member_element, its list _SeqOf<that>
                elem = self.member_type(mod, place + "_element", elem_node, {}, line, tdir)
            t = GenType(LIST_PREFIX[kind] + elem.name, mod, LIST_KINDS[kind], line, control=True, inline=True,
                        xer_name=_list_xer_name(kind), element=elem)
            self.register(t)
            return t
        # primitive member
        t = GenType(place, mod, None, line)
        self.primitive(mod, t, node, mdir, line)
        plain = (t.size is None and t.value_range is None and not t.named)
        if plain:
            return self.builtin(t.form, t.string_tag)
        if t.named and t.form in NUMBER_FORMS:
            # a number with names of its own (pvno INTEGER { ietf-version2 (1) }) is a type of its
            # own, Outer_member, with the codecs only: the XER decoder of its names among them
            t.codecs_only = True
            t.xer_name = "INTEGER"
            self.register(t)
            return t
        t.public = False
        t.field = field
        self.prog.internal.append(t)
        return t

    def members(self, mod, t, node, tdir):
        mdirs = tdir.get("members", {}) if tdir else {}
        for name in mdirs:
            if name not in [m.name for m in node.members]:
                raise AsnError(f"{mod.filename}: directives name member {name} that {t.name} does not have")
        bit = 0
        for m in node.members:
            md = mdirs.get(m.name, {})
            place = f"{t.name}_{c_name(m.name)}"
            # a constructed CHOICE alternative is held by pointer, so a type may reach itself there
            t.resolving_by_pointer = t.form == Form.CHOICE
            # the record field a check of the member's inline type names: a CHOICE's
            # alternatives share the union u
            field = ("u." if t.form == Form.CHOICE else "") + field_name(m.name)
            gm = GenMember(m.name, self.member_type(mod, place, m.node, md, m.line, tdir, field=field), m.line)
            t.resolving_by_pointer = False
            mt = gm.type
            outer = [i for i, b in enumerate(self.building) if b is mt or b is mt.alias_of]
            if outer and not (t.form == Form.CHOICE and mt.constructed) and \
                    not any(b.resolving_by_pointer for b in self.building[outer[0]:]):
                raise AsnError(f"{mod.filename}:{m.line}: {t.name}.{m.name} contains its own type; "
                               "recursive types must reach themselves through a CHOICE alternative")
            if m.node.tag is not None:
                tag = m.node.tag
                mode = tag.mode
                if (mt.form == Form.CHOICE or mt.form in OPEN_FORMS) and mode == TagMode.IMPLICIT:
                    mode = TagMode.EXPLICIT   # a CHOICE or an open type cannot be tagged implicitly
                gm.tag_mode = mode
                gm.tag_id = tag.id_octet(constructed=(mode == TagMode.EXPLICIT or mt.constructed))
                gm.first_ids = [gm.tag_id]
                if mt.inline and mt.name == place and mt.constructed and \
                        (mode == TagMode.IMPLICIT) != (mt.form == Form.CHOICE):
                    # a type written inline under a tag (otherName [0] SEQUENCE {...}, nameAssigner
                    # [0] CHOICE {...}) has that tag as its own: the member is untagged, and the
                    # type's codecs write and expect the tag when used on their own
                    mt.own_tag = gm.tag_id
                    gm.tag_mode, gm.tag_id = TagMode.NONE, 0
            else:
                gm.first_ids = mt.first_ids()
            if m.node.kind == Kind.ANY:
                if m.node.defined_by is None and "object-set" in md:
                    raise AsnError(f"{mod.filename}:{m.line}: an object set needs ANY DEFINED BY <key>")
                if "object-set" in md:
                    gm.type = self.builtin(Form.OPENFIELD)
                    self._bind(t, gm, m.node.defined_by, md, mod, Carrier.TLV)
            elif "object-set" in md and mt.form in LIST_FORMS and m.node.kind in LIST_KINDS \
                    and m.node.element.kind == Kind.ANY:
                # a list of open types, each resolved with the same key (the values of an Attribute)
                key = m.node.element.defined_by or md.get("key")
                if key is None:
                    raise AsnError(f"{mod.filename}:{m.line}: a list of open types needs ANY DEFINED BY <key>")
                mt.element = self.builtin(Form.OPENFIELD)
                self._bind(t, gm, key, md, mod, Carrier.LIST)
            elif "object-set" in md:
                if gm.type.form != Form.OCTSTR:
                    raise AsnError(f"{mod.filename}:{m.line}: object-set applies to ANY DEFINED BY, a list of ANY or OCTET STRING members")
                if "key" not in md:
                    raise AsnError(f"{mod.filename}:{m.line}: an OCTET STRING carrier needs 'key'")
                self._bind(t, gm, md["key"], md, mod, Carrier.OCTETS)
            if md.get("by-reference"):
                if t.form == Form.CHOICE or not mt.constructed or mt.form == Form.CHOICE:
                    raise AsnError(f"{mod.filename}:{m.line}: by-reference applies to SEQUENCE, SET and list members")
                gm.by_pointer = True
            if "keep-encoding" in md:
                if t.form == Form.CHOICE:
                    raise AsnError(f"{mod.filename}:{m.line}: keep-encoding of a CHOICE is set on the type")
                gm.keep_encoding = md["keep-encoding"]
            if t.form == Form.CHOICE:
                if m.optional or m.default is not None:
                    raise AsnError(f"{mod.filename}:{m.line}: CHOICE alternatives cannot be OPTIONAL")
                gm.by_pointer = mt.form not in IN_PLACE_ALTERNATIVE_FORMS
            elif m.optional:
                gm.presence, gm.bit = Presence.OPTIONAL, bit
                bit += 1
            elif m.default is not None:
                mode = md.get("default-mode", mod.default_mode)
                if mt.form == Form.BOOL:
                    if not isinstance(m.default, bool):
                        raise AsnError(f"{mod.filename}:{m.line}: a BOOLEAN DEFAULT must be TRUE or FALSE")
                    # no bit: preset on decoding, omitted when the stored octet is the default's
                    gm.presence = Presence.DEFAULT_BOOL
                    gm.default = int(m.default)
                    t.members.append(gm)
                    continue
                elif mode == PRESENCE_BIT_MODE:
                    gm.presence, gm.bit = Presence.DEFAULT_BIT, bit
                    bit += 1
                    if m.default_structured:
                        t.members.append(gm)
                        continue
                else:
                    if mt.base.form not in INTEGER_FORMS or m.default_structured:
                        raise AsnError(f"{mod.filename}:{m.line}: compare-mode DEFAULT needs an INTEGER member")
                    gm.presence = Presence.DEFAULT_COMPARE
                gm.default = _default_value(mt, m.default, mod, m.line)
                if gm.presence == Presence.DEFAULT_COMPARE and mt.base.form == Form.BIGINT and \
                        not 0 <= gm.default <= 9:
                    raise AsnError(f"{mod.filename}:{m.line}: a compare-mode DEFAULT of a big integer must be 0 to 9")
            t.members.append(gm)
        t.presence_bits = bit
        if len({m.name for m in t.members}) != len(t.members):
            raise AsnError(f"{mod.filename}: {t.name} has two members of the same name")

    def _bind(self, t, gm, key, md, mod, carrier):
        names = [m.name for m in t.members]
        if key not in names:
            raise AsnError(f"{mod.filename}:{gm.line}: key {key} must be an earlier member of {t.name}")
        km = t.members[names.index(key)]
        if km.type.form != Form.OID:
            raise AsnError(f"{mod.filename}:{gm.line}: key {key} must be an OBJECT IDENTIFIER")
        if "segments" in md and carrier != Carrier.OCTETS:
            raise AsnError(f"{mod.filename}:{gm.line}: segments applies to an OCTET STRING carrier")
        t.open.append(OpenBinding(km, gm, md["object-set"], carrier,
                                  view=md.get("view", "openType") if carrier == Carrier.OCTETS else None,
                                  segments=md.get("segments")))


def _default_value(mt, value, mod, line):
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return value
    for n, v in mt.base.named:
        if n == value:
            return v
    raise AsnError(f"{mod.filename}:{line}: DEFAULT {value} is not a named number of the member's type")
