"""Resolution of parsed modules and their directives into generated types.

Directive files are TOML (see asn1/README.md for the format). Every key is checked: an unknown key,
type, member, object or set is an error naming the file, so a typo never silently changes the
generated code.
"""

import tomllib

from asn1model import (AsnError, GenMember, GenType, STRING_TYPES_FORM, c_name)

MODULE_KEYS = {"error-path", "default-mode"}
TYPE_KEYS = {"integer", "control", "xer-name", "members", "keep-encoding", "list-form", "enum-range"}
MEMBER_KEYS = {"integer", "object-set", "key", "view", "default-mode", "list-name", "list-form",
               "by-reference", "keep-encoding", "segments"}
OBJECT_KEYS = {"class", "oid", "type", "control"}
SET_KEYS = {"class", "objects"}
CLASS_KEYS = {"parameters-optional"}
INTEGER_FORMS = {"u32": "UINT", "i32": "INT", "u16": "U16", "bigint": "BIGINT"}


class ObjectDef:
    def __init__(self, name, cls, oid, type_name, module):
        self.name, self.cls, self.oid, self.type_name, self.module = name, cls, oid, type_name, module
        self.type = None
        self.control_name = None    # type whose control the XER paths use (default: the value type)
        self.control_type = None


class SetDef:
    def __init__(self, name, cls, objects, module):
        self.name, self.cls, self.object_names, self.module = name, cls, objects, module
        self.objects = []


class Program:
    """Everything generated in one run: the types of every module, classes, objects and sets."""

    def __init__(self):
        self.modules = []
        self.types = {}          # C name -> GenType (public types)
        self.order = []          # public GenTypes in emission order
        self.internal = []       # non-public descriptors (constrained inline primitives)
        self.builtins = {}
        self.classes = {}        # class name -> (module, options)
        self.objects = {}
        self.sets = {}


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
    prog = Program()
    prog.modules = modules
    for mod in modules:
        d = mod.directives
        where = f"{mod.name} directives"
        for k in d:
            if k not in ("module", "types", "classes", "objects", "sets"):
                raise AsnError(f"{where}: unknown section [{k}]")
        mdir = d.get("module", {})
        _check_keys(mdir, MODULE_KEYS, f"{where} [module]")
        mod.error_path = mdir.get("error-path", mod.name)
        mod.default_mode = mdir.get("default-mode", "presence-bit")
        if mod.default_mode not in ("presence-bit", "compare"):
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
                if k not in odir and not (k == "type" and odir.get("class") == "ALGORITHM_ID"):
                    raise AsnError(f"{where}: object {oname} needs {k!r}")
            if oname in prog.objects:
                raise AsnError(f"{where}: object {oname} is also defined by module {prog.objects[oname].module.name}")
            prog.objects[oname] = ObjectDef(c_name(oname), odir["class"], _oid(odir["oid"], where),
                                            odir.get("type"), mod)
            prog.objects[oname].control_name = odir.get("control")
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
            obj.control_type.control = True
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
            if ob["set"] not in prog.sets:
                raise AsnError(f"{t.name}.{ob['value'].name}: unknown object set {ob['set']}")
    return prog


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
        if node.tag is not None and node.kind != "CHOICE":
            raise AsnError(f"{mod.filename}:{ta.line}: a tag on a type assignment is supported on a CHOICE only; "
                           "tag the members instead")
        t = self.build(mod, cname, node, tdir, ta.line, inline=False)
        if node.tag is not None:
            # a tagged CHOICE type: the tag wraps the alternative (always explicit)
            t.own_tag = node.tag.id_octet(constructed=True)
        self.busy.discard(cname)
        if "xer-name" in tdir:
            t.xer_name = tdir["xer-name"]
        if "control" in tdir:
            t.control = bool(tdir["control"])
        if "enum-range" in tdir:
            rng = tdir["enum-range"]
            if t.form != "ENUM" or t.alias_of or not (isinstance(rng, list) and len(rng) == 2
                                                     and all(isinstance(v, int) for v in rng)):
                raise AsnError(f"{mod.filename}:{ta.line}: enum-range is [lowest, highest] on an ENUMERATED type")
            t.value_range = (rng[0], rng[1])
        if "keep-encoding" in tdir:
            if t.form not in ("SEQUENCE", "SET", "CHOICE") or t.alias_of:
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
        if kind == "REF":
            base = self.lookup(mod, node.ref, line)
            t = GenType(cname, mod, base.form, line)
            t.alias_of = base.alias_of or base
            t.control = base.control
            t.size = base.size
            t.xer_name = cname
            if node.constraint is not None:
                raise AsnError(f"{mod.filename}:{line}: constraints on a type reference are not supported")
            self.register(t)
            return t
        t = GenType(cname, mod, None, line)
        t.inline = inline
        if kind in ("SEQUENCE", "SET", "CHOICE"):
            t.form = kind
            t.control = True
            if inline:
                t.xer_name = kind
            self.register(t)
            self.building.append(t)
            self.members(mod, t, node, tdir)
            self.building.pop()
            return t
        if kind in ("SEQUENCE OF", "SET OF"):
            t.form = "SEQOF" if kind == "SEQUENCE OF" else "SETOF"
            t.control = True
            if inline:
                t.xer_name = kind.replace(" ", "_")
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
        if t.form != "SEQOF" or t.element.constructed:
            raise AsnError(f"{mod.filename}:{line}: the array form holds a SEQUENCE OF a primitive type")
        t.form = "ARRAY"

    def primitive(self, mod, t, node, d, line):
        kind = node.kind
        c = node.constraint
        if kind in ("INTEGER", "ENUMERATED"):
            t.named = node.named
            if c and c.size:
                raise AsnError(f"{mod.filename}:{line}: SIZE on INTEGER")
            t.value_range = c.value if c else None
            rep = d.get("integer")
            if kind == "ENUMERATED":
                t.form = "ENUM"
            elif rep:
                if rep not in INTEGER_FORMS:
                    raise AsnError(f"{mod.filename}:{line}: integer must be one of {', '.join(INTEGER_FORMS)}")
                t.form = INTEGER_FORMS[rep]
            elif node.named or (t.value_range and t.value_range[0] is not None and t.value_range[0] >= 0
                                and t.value_range[1] is not None and t.value_range[1] <= 0xFFFFFFFF):
                t.form = "UINT"
            else:
                t.form = "BIGINT"
            return
        if kind == "BOOLEAN":
            t.form = "BOOL"
        elif kind == "NULL":
            t.form = "NULL"
        elif kind == "OBJECT IDENTIFIER":
            t.form = "OID"
        elif kind == "OCTET STRING":
            t.form = "OCTSTR"
        elif kind == "BIT STRING":
            t.form = "BITSTR"
            t.named = node.named
            if node.named and not (c and c.size):
                # named bits without SIZE: held inline, room for the highest named bit
                t.form = "BITSTRFIX"
                t.capacity = max(v for _, v in node.named) + 1
        elif kind == "STRING":
            t.form = STRING_TYPES_FORM.get(node.string, "STRING")
            from asn1parse import STRING_TYPES
            t.string_tag = STRING_TYPES[node.string]
        elif kind == "ANY":
            t.form = "OPEN"
        else:
            raise AsnError(f"{mod.filename}:{line}: unsupported type {kind}")
        if c and c.value:
            raise AsnError(f"{mod.filename}:{line}: a value range on {kind} is not supported")
        if c and c.size:
            t.size = c.size
            if t.form == "OCTSTR" and c.size[0] is not None and c.size[0] == c.size[1]:
                t.form = "OCTSTRFIX"   # OCTET STRING (SIZE (N)): held inline
                t.capacity = c.size[0]

    def builtin(self, form, tag=0):
        key = (form, tag)
        if key not in self.prog.builtins:
            t = GenType(f"{form}_{tag}", None, form)
            t.public = False
            t.string_tag = tag
            t.builtin = {"BOOL": "d_Boolean", "UINT": "d_UInt32", "INT": "d_Int32", "U16": "d_UInt16",
                         "BIGINT": "d_BigInt", "NULL": "d_Null", "OID": "d_ObjId", "OCTSTR": "d_OctStr",
                         "BITSTR": "d_BitStr", "BMP": "d_BMPString", "UNIV": "d_UniversalString",
                         "OPEN": "d_OpenType", "OPENFIELD": "d_OpenTypeField"}.get(form)
            if form == "STRING":
                t.builtin = f"d_CharStr{tag}"
            self.prog.builtins[key] = t
        return self.prog.builtins[key]

    def member_type(self, mod, place, node, mdir, line, tdir):
        """The GenType of a member (or list element) written as node at place."""
        kind = node.kind
        if kind == "REF":
            if node.constraint is not None:
                raise AsnError(f"{mod.filename}:{line}: constraints on a type reference are not supported")
            return self.lookup(mod, node.ref, line)
        if kind in ("SEQUENCE", "SET", "CHOICE"):
            return self.build(mod, place, node, {}, line, inline=True)
        if kind in ("SEQUENCE OF", "SET OF"):
            elem_node = node.element
            if elem_node.kind == "REF" and not node.constraint and "list-name" not in mdir:
                elem = self.lookup(mod, elem_node.ref, line)
                name = "_SeqOf" + elem.name if kind == "SEQUENCE OF" else "_SetOf" + elem.name
                if name in self.prog.types:
                    return self.prog.types[name]
                t = GenType(name, mod, "SEQOF" if kind == "SEQUENCE OF" else "SETOF", line)
                t.control = True
                t.inline = True
                t.xer_name = kind.replace(" ", "_")
                t.element = elem
                self.register(t)
                return t
            if elem_node.kind != "REF" and not node.constraint and "list-name" not in mdir:
                # an inline element type: Outer_member_element, its list _SeqOf<that>
                elem = self.member_type(mod, place + "_element", elem_node, {}, line, tdir)
                name = ("_SeqOf" if kind == "SEQUENCE OF" else "_SetOf") + elem.name
                t = GenType(name, mod, "SEQOF" if kind == "SEQUENCE OF" else "SETOF", line)
                t.control, t.inline = True, True
                t.xer_name = kind.replace(" ", "_")
                t.element = elem
                self.register(t)
                return t
            name = mdir.get("list-name", place)
            return self.build(mod, name, node, {}, line, inline=True)
        # primitive member
        t = GenType(place, mod, None, line)
        self.primitive(mod, t, node, mdir, line)
        plain = (t.size is None and t.value_range is None and not t.named)
        if plain:
            return self.builtin(t.form, t.string_tag)
        t.public = False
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
            t.resolving_by_pointer = t.form == "CHOICE"
            gm = GenMember(m.name, self.member_type(mod, place, m.node, md, m.line, tdir), m.line)
            t.resolving_by_pointer = False
            mt = gm.type
            outer = [i for i, b in enumerate(self.building) if b is mt or b is mt.alias_of]
            if outer and not (t.form == "CHOICE" and mt.constructed) and \
                    not any(getattr(b, "resolving_by_pointer", False) for b in self.building[outer[0]:]):
                raise AsnError(f"{mod.filename}:{m.line}: {t.name}.{m.name} contains its own type; "
                               "recursive types must reach themselves through a CHOICE alternative")
            if m.node.tag is not None:
                tag = m.node.tag
                mode = tag.mode
                if mt.form in ("CHOICE", "OPEN", "OPENFIELD") and mode == "IMPLICIT":
                    mode = "EXPLICIT"   # a CHOICE or an open type cannot be tagged implicitly
                gm.tag_mode = mode
                gm.tag_id = tag.id_octet(constructed=(mode == "EXPLICIT" or mt.constructed))
                gm.first_ids = [gm.tag_id]
            else:
                gm.first_ids = mt.first_ids()
            if m.node.kind == "ANY":
                if m.node.defined_by is None and "object-set" in md:
                    raise AsnError(f"{mod.filename}:{m.line}: an object set needs ANY DEFINED BY <key>")
                if "object-set" in md:
                    gm.type = self.builtin("OPENFIELD")
                    self._bind(t, gm, m.node.defined_by, md, mod, "tlv")
            elif "object-set" in md and mt.form in ("SEQOF", "SETOF") and m.node.kind in ("SEQUENCE OF", "SET OF") \
                    and m.node.element.kind == "ANY":
                # a list of open types, each resolved with the same key (the values of an Attribute)
                key = m.node.element.defined_by or md.get("key")
                if key is None:
                    raise AsnError(f"{mod.filename}:{m.line}: a list of open types needs ANY DEFINED BY <key>")
                mt.element = self.builtin("OPENFIELD")
                self._bind(t, gm, key, md, mod, "list")
            elif "object-set" in md:
                if gm.type.form != "OCTSTR":
                    raise AsnError(f"{mod.filename}:{m.line}: object-set applies to ANY DEFINED BY, a list of ANY or OCTET STRING members")
                if "key" not in md:
                    raise AsnError(f"{mod.filename}:{m.line}: an OCTET STRING carrier needs 'key'")
                self._bind(t, gm, md["key"], md, mod, "octets")
            if md.get("by-reference"):
                if t.form == "CHOICE" or not mt.constructed or mt.form == "CHOICE":
                    raise AsnError(f"{mod.filename}:{m.line}: by-reference applies to SEQUENCE, SET and list members")
                gm.by_pointer = True
            if "keep-encoding" in md:
                if t.form == "CHOICE":
                    raise AsnError(f"{mod.filename}:{m.line}: keep-encoding of a CHOICE is set on the type")
                gm.keep_encoding = md["keep-encoding"]
            if t.form == "CHOICE":
                if m.optional or m.default is not None:
                    raise AsnError(f"{mod.filename}:{m.line}: CHOICE alternatives cannot be OPTIONAL")
                gm.by_pointer = mt.form not in ("STRING", "BMP", "UNIV", "NULL", "BOOL", "UINT",
                                                 "INT", "U16", "ENUM", "BIGINT")
            elif m.optional:
                gm.presence, gm.bit = "OPTIONAL", bit
                bit += 1
            elif m.default is not None:
                mode = md.get("default-mode", mod.default_mode)
                if mt.form == "BOOL":
                    if not isinstance(m.default, bool):
                        raise AsnError(f"{mod.filename}:{m.line}: a BOOLEAN DEFAULT must be TRUE or FALSE")
                    # no bit: preset on decoding, omitted when the stored octet is the default's
                    gm.presence = "DEFAULT_BOOL"
                    gm.default = int(m.default)
                    t.members.append(gm)
                    continue
                elif mode == "presence-bit":
                    gm.presence, gm.bit = "DEFAULT_BIT", bit
                    bit += 1
                    if m.default_structured:
                        t.members.append(gm)
                        continue
                else:
                    base = mt.alias_of or mt
                    if base.form not in ("UINT", "INT", "U16", "ENUM", "BIGINT") or m.default_structured:
                        raise AsnError(f"{mod.filename}:{m.line}: compare-mode DEFAULT needs an INTEGER member")
                    gm.presence = "DEFAULT_COMPARE"
                gm.default = _default_value(mt, m.default, mod, m.line)
                if gm.presence == "DEFAULT_COMPARE" and (mt.alias_of or mt).form == "BIGINT" and \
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
        if km.type.form != "OID":
            raise AsnError(f"{mod.filename}:{gm.line}: key {key} must be an OBJECT IDENTIFIER")
        if "segments" in md and carrier != "octets":
            raise AsnError(f"{mod.filename}:{gm.line}: segments applies to an OCTET STRING carrier")
        t.open.append({"key": km, "value": gm, "set": md["object-set"], "carrier": carrier,
                       "view": md.get("view", "openType") if carrier == "octets" else None,
                       "segments": md.get("segments")})


def _default_value(mt, value, mod, line):
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return value
    base = mt.alias_of or mt
    for n, v in base.named:
        if n == value:
            return v
    raise AsnError(f"{mod.filename}:{line}: DEFAULT {value} is not a named number of the member's type")
