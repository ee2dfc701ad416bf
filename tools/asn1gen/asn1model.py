"""The model of parsed ASN.1 modules and its resolution into generated types.

Parsing produces Module / TypeAssign / TypeNode trees. resolve() turns them, with the directives
of each module, into GenType records: one per type that gets a value record and a descriptor
(every named type, every inline constructed type, every constrained inline primitive), with
record forms, member storage, presence bits, first-tag sets and open-type bindings decided.
Emitters only read GenType records.
"""


class AsnError(Exception):
    """An error in a module text or a directive file, with its location."""


class Tag:
    def __init__(self, cls, number, mode):
        self.cls, self.number, self.mode = cls, number, mode

    def id_octet(self, constructed):
        base = {"CONTEXT": 0x80, "APPLICATION": 0x40, "PRIVATE": 0xC0, "UNIVERSAL": 0x00}[self.cls]
        if self.number > 30:
            raise AsnError(f"tag number {self.number} needs the long form, which is not supported")
        return base | (0x20 if constructed else 0) | self.number


class Constraint:
    def __init__(self, size=None, value=None):
        self.size, self.value = size, value


class TypeNode:
    def __init__(self, kind, members=None, element=None, named=None, constraint=None, ref=None,
                 string=None):
        self.kind = kind              # SEQUENCE, SET, CHOICE, SEQUENCE OF, SET OF, INTEGER, ...
        self.members = members or []
        self.element = element
        self.named = named or []
        self.constraint = constraint
        self.ref = ref
        self.string = string
        self.tag = None
        self.defined_by = None
        self.line = 0


class Member:
    def __init__(self, name, node, line):
        self.name, self.node, self.line = name, node, line
        self.optional = False
        self.default = None
        self.default_structured = False


class TypeAssign:
    def __init__(self, name, node, line):
        self.name, self.node, self.line = name, node, line


class ValueAssign:
    def __init__(self, name, arcs, line):
        self.name, self.arcs, self.line = name, arcs, line


class Module:
    def __init__(self, name, tagging, filename):
        self.name, self.tagging, self.filename = name, tagging, filename
        self.types = {}
        self.values = {}
        self.order = []
        self.directives = {}

    def add(self, item):
        table = self.types if isinstance(item, TypeAssign) else self.values
        if item.name in table:
            raise AsnError(f"{self.filename}:{item.line}: {item.name} is defined twice")
        table[item.name] = item
        if isinstance(item, TypeAssign):
            self.order.append(item.name)


CPP_KEYWORDS = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class",
    "concept", "const", "constexpr", "continue", "default", "delete", "do", "double", "else", "enum",
    "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int",
    "long", "mutable", "namespace", "new", "noexcept", "not", "nullptr", "operator", "or", "private",
    "protected", "public", "register", "requires", "return", "short", "signed", "sizeof", "static",
    "struct", "switch", "template", "this", "throw", "true", "try", "typedef", "typeid", "typename",
    "union", "unsigned", "using", "virtual", "void", "volatile", "while", "xor", "m", "t", "u",
    "pContext"}


def c_name(name):
    return name.replace("-", "_")


def field_name(name):
    """Record field of a member: a C++ keyword, or a name the record uses itself, gets a '_'."""
    n = c_name(name)
    return n + "_" if n in CPP_KEYWORDS else n


# ---------------------------------------------------------------------------------------------
# Resolved form
# ---------------------------------------------------------------------------------------------

# Identifier octets of the universal forms (constructed bit set where the form is constructed).
UNIV_ID = {"SEQUENCE": 0x30, "SET": 0x31, "SEQOF": 0x30, "SETOF": 0x31, "ARRAY": 0x30, "BOOL": 0x01,
           "UINT": 0x02, "INT": 0x02, "U16": 0x02, "BIGINT": 0x02, "ENUM": 0x0A, "NULL": 0x05,
           "OID": 0x06, "OCTSTR": 0x04, "BITSTR": 0x03, "BITSTRFIX": 0x03, "OCTSTRFIX": 0x04}

PRIMITIVE_FORMS = ("BOOL", "UINT", "INT", "U16", "BIGINT", "ENUM", "NULL", "OID", "OCTSTR",
                   "BITSTR", "STRING", "BMP", "UNIV", "OPEN", "OPENFIELD", "BITSTRFIX", "OCTSTRFIX")
CONSTRUCTED_FORMS = ("SEQUENCE", "SET", "SEQOF", "SETOF", "CHOICE", "ARRAY")


class GenMember:
    def __init__(self, name, gtype, line):
        self.name = name            # ASN.1 member name (XER element name)
        self.field = field_name(name)   # record field
        self.type = gtype
        self.line = line
        self.tag_id = 0             # identifier octet of the member's own tag, 0 untagged
        self.tag_mode = "NONE"      # NONE, IMPLICIT, EXPLICIT
        self.presence = "REQUIRED"  # REQUIRED, OPTIONAL, DEFAULT_BIT, DEFAULT_COMPARE, DEFAULT_BOOL
        self.bit = -1
        self.default = None         # numeric default for DEFAULT_COMPARE
        self.by_pointer = False     # CHOICE alternatives and by-reference members: heap records
        self.keep_encoding = None   # record field keeping the member's encoding as received
        self.first_ids = None       # identifier octets that may start the member; None = any


class GenType:
    def __init__(self, name, module, form, line=0):
        self.name = name            # C name of the type (ASN1T_<name>)
        self.module = module
        self.form = form
        self.line = line
        self.members = []
        self.element = None         # SEQOF / SETOF element GenType
        self.size = None            # (lo, hi) SIZE constraint
        self.value_range = None
        self.named = []             # named numbers (name, value)
        self.string_tag = 0         # universal tag number of 8-bit strings and times
        self.alias_of = None
        self.public = True          # has a record and functions of its own
        self.builtin = None         # name of a shared run-time descriptor
        self.control = False
        self.xer_name = name
        self.open = []              # open-type bindings (key member, value member, set, carrier, view)
        self.inline = False
        self.ctor = True
        self.keep_encoding = None   # record field keeping the encoding as received
        self.capacity = 0           # BITSTRFIX: bits; OCTSTRFIX: octets
        self.own_tag = 0            # CHOICE type assignment with a tag: its identifier octet

    @property
    def constructed(self):
        return self.form in CONSTRUCTED_FORMS

    def record(self):
        """C++ type of a value of this type (the field type when embedded)."""
        return "ASN1T_" + self.name if self.public else primitive_ctype(self)

    def id_octet(self):
        """Identifier octet of the type's own (universal) tag, 0 when it has none."""
        if self.alias_of:
            return self.alias_of.id_octet()
        if self.form == "STRING":
            return self.string_tag
        if self.form == "BMP":
            return 30
        if self.form == "UNIV":
            return 28
        if self.form == "CHOICE":
            return self.own_tag
        return UNIV_ID.get(self.form, 0)

    def first_ids(self):
        """Identifier octets that may begin an encoding of this type; None for any."""
        base = self.alias_of or self
        if base.form == "CHOICE" and base.own_tag:
            return [base.own_tag]
        if base.form == "CHOICE":
            ids = set()
            for m in base.members:
                f = m.first_ids
                if f is None:
                    return None
                ids |= set(f)
            return sorted(ids)
        if base.form in ("OPEN", "OPENFIELD"):
            return None
        return [base.id_octet()]


def primitive_ctype(t):
    base = t.alias_of or t
    form = base.form
    if form == "BITSTRFIX":
        return f"eng::FixedBits<{(base.capacity + 7) // 8}>"
    if form == "OCTSTRFIX":
        return f"eng::FixedOcts<{base.capacity}>"
    return {"BOOL": "ASN1BOOL", "UINT": "uint32_t", "INT": "int32_t", "U16": "uint16_t",
            "BIGINT": "ASN1BigIntText", "ENUM": "uint32_t", "NULL": None,
            "OID": "ASN1ObjIdValue", "OCTSTR": "ASN1OctStrValue", "BITSTR": "ASN1BitStrValue",
            "STRING": "const char*", "BMP": "ASN1BMPStrValue", "UNIV": "ASN1UnivStrValue",
            "OPEN": "ASN1OpenTypeValue", "OPENFIELD": "ASN1OpenTypeField"}[form]

# String types held in their own value forms (the rest are 8-bit NUL-terminated texts).
STRING_TYPES_FORM = {"BMPString": "BMP", "UniversalString": "UNIV"}
