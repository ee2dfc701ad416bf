"""The model: parsed ASN.1 modules, and the generated types they resolve into.

Parsing produces Module / TypeAssign / TypeNode trees. The resolver turns them, with the directives
of each module, into a Program of GenType records: one per type that gets a value record and a
descriptor (every named type, every inline constructed type, every constrained inline primitive),
with record forms, member storage, presence bits, first-tag sets and open-type bindings decided.
Emitters only read the Program.

Every constant the generator uses is named once here: node kinds, forms (with the engine
enumerator, universal identifier octet, C++ field type and shared descriptor of each), presences,
tag modes and open-type carriers. They are string enumerations, so they compare equal to their
names.
"""

from dataclasses import dataclass, field
from enum import StrEnum


class AsnError(Exception):
    """An error in a module text or a directive file, with its location."""


# ---------------------------------------------------------------------------------------------
# Constants
# ---------------------------------------------------------------------------------------------

class Kind(StrEnum):
    """What a type notation in a module text is."""
    SEQUENCE = "SEQUENCE"
    SET = "SET"
    CHOICE = "CHOICE"
    SEQUENCE_OF = "SEQUENCE OF"
    SET_OF = "SET OF"
    INTEGER = "INTEGER"
    ENUMERATED = "ENUMERATED"
    BOOLEAN = "BOOLEAN"
    NULL = "NULL"
    OBJECT_IDENTIFIER = "OBJECT IDENTIFIER"
    OCTET_STRING = "OCTET STRING"
    BIT_STRING = "BIT STRING"
    STRING = "STRING"        # the string and time types, named in TypeNode.string
    ANY = "ANY"
    REF = "REF"              # a reference to a type by name


class Form(StrEnum):
    """How a generated type holds and codes its value: the engine's eng::Form."""

    def __new__(cls, value, enumerator, univ_id=0, ctype=None, builtin=None):
        form = str.__new__(cls, value)
        form._value_ = value
        form.enumerator = enumerator   # eng::Form::<enumerator>
        form.univ_id = univ_id         # identifier octet of the universal tag (0: per type or none)
        form.ctype = ctype             # C++ type of a value held in a record field
        form.builtin = builtin         # the engine's descriptor of a plain member of the form
        return form

    SEQUENCE = ("SEQUENCE", "kSequence", 0x30)
    SET = ("SET", "kSet", 0x31)
    SEQOF = ("SEQOF", "kSeqOf", 0x30)
    SETOF = ("SETOF", "kSetOf", 0x31)
    CHOICE = ("CHOICE", "kChoice")
    ARRAY = ("ARRAY", "kArray", 0x30)
    BOOL = ("BOOL", "kBoolean", 0x01, "ASN1BOOL", "d_Boolean")
    UINT = ("UINT", "kUInt32", 0x02, "uint32_t", "d_UInt32")
    INT = ("INT", "kInt32", 0x02, "int32_t", "d_Int32")
    U16 = ("U16", "kUInt16", 0x02, "uint16_t", "d_UInt16")
    BIGINT = ("BIGINT", "kBigInt", 0x02, "ASN1BigIntText", "d_BigInt")
    ENUM = ("ENUM", "kEnum", 0x0A, "uint32_t")
    NULL = ("NULL", "kNull", 0x05, None, "d_Null")
    OID = ("OID", "kObjId", 0x06, "ASN1ObjIdValue", "d_ObjId")
    OCTSTR = ("OCTSTR", "kOctStr", 0x04, "ASN1OctStrValue", "d_OctStr")
    BITSTR = ("BITSTR", "kBitStr", 0x03, "ASN1BitStrValue", "d_BitStr")
    STRING = ("STRING", "kCharStr", 0, "const char*")          # d_CharStr<tag>
    BMP = ("BMP", "kBMPStr", 30, "ASN1BMPStrValue", "d_BMPString")
    UNIV = ("UNIV", "kUnivStr", 28, "ASN1UnivStrValue", "d_UniversalString")
    OPEN = ("OPEN", "kOpenType", 0, "ASN1OpenTypeValue", "d_OpenType")
    OPENFIELD = ("OPENFIELD", "kOpenField", 0, "ASN1OpenTypeField", "d_OpenTypeField")
    BITSTRFIX = ("BITSTRFIX", "kBitStrFixed", 0x03)               # eng::FixedBits<octets>
    OCTSTRFIX = ("OCTSTRFIX", "kOctStrFixed", 0x04)               # eng::FixedOcts<octets>

    @property
    def constructed(self):
        return self in CONSTRUCTED_FORMS


CONSTRUCTED_FORMS = frozenset({Form.SEQUENCE, Form.SET, Form.SEQOF, Form.SETOF, Form.CHOICE, Form.ARRAY})
MEMBER_FORMS = frozenset({Form.SEQUENCE, Form.SET})            # records of named members
LIST_FORMS = frozenset({Form.SEQOF, Form.SETOF})               # ASN1DList records
NUMBER_FORMS = frozenset({Form.UINT, Form.INT, Form.U16, Form.ENUM})   # held as numbers
INTEGER_FORMS = NUMBER_FORMS | {Form.BIGINT}
OPEN_FORMS = frozenset({Form.OPEN, Form.OPENFIELD})
# CHOICE alternatives held in the record's union; the others are records of the data heap.
IN_PLACE_ALTERNATIVE_FORMS = INTEGER_FORMS | {Form.STRING, Form.BMP, Form.UNIV, Form.NULL, Form.BOOL}

# Representations an `integer` directive may choose.
INTEGER_DIRECTIVE = {"u32": Form.UINT, "i32": Form.INT, "u16": Form.U16, "bigint": Form.BIGINT}

# Universal tag numbers of the string and time types; BMPString and UniversalString have forms of
# their own, the rest are 8-bit NUL-terminated texts.
STRING_TYPES = {
    "UTF8String": 12, "NumericString": 18, "PrintableString": 19, "TeletexString": 20,
    "T61String": 20, "VideotexString": 21, "IA5String": 22, "UTCTime": 23,
    "GeneralizedTime": 24, "GraphicString": 25, "VisibleString": 26, "GeneralString": 27,
    "UniversalString": 28, "BMPString": 30,
}
STRING_TYPE_FORMS = {"BMPString": Form.BMP, "UniversalString": Form.UNIV}


class _EngineEnum(StrEnum):
    """A constant of the model that the generated code names as an engine enumerator."""

    def __new__(cls, value, enumerator):
        member = str.__new__(cls, value)
        member._value_ = value
        member.enumerator = enumerator
        return member


class Presence(_EngineEnum):
    """Whether a member must come, may be absent, or how its DEFAULT is kept: eng::Presence."""
    REQUIRED = ("REQUIRED", "kRequired")
    OPTIONAL = ("OPTIONAL", "kOptional")
    DEFAULT_BIT = ("DEFAULT_BIT", "kDefaultBit")
    DEFAULT_COMPARE = ("DEFAULT_COMPARE", "kDefaultCompare")
    DEFAULT_BOOL = ("DEFAULT_BOOL", "kDefaultBool")


class TagMode(_EngineEnum):
    """How a member's own tag is used: eng::TagMode. Module texts name the tagged modes."""
    NONE = ("NONE", "kUntagged")
    IMPLICIT = ("IMPLICIT", "kImplicit")
    EXPLICIT = ("EXPLICIT", "kExplicit")


class Carrier(_EngineEnum):
    """Where the element of an open-type member lies: eng::Carrier."""
    TLV = ("tlv", "kElement")        # the member is the element (ANY DEFINED BY)
    OCTETS = ("octets", "kOctets")   # an OCTET STRING whose contents are the element
    LIST = ("list", "kList")         # a SEQUENCE OF / SET OF elements, all of the key's type


PRESENCE_BIT_MODE, COMPARE_MODE = "presence-bit", "compare"   # DEFAULT members (default-mode)
DEFAULT_MODES = (PRESENCE_BIT_MODE, COMPARE_MODE)

# The information-object class whose objects may omit their value type (their parameters then stay
# bytes); its objects tell in bit 0 of m whether they define one.
PARAMETERS_CLASS = "ALGORITHM_ID"

# Record fields that generated records use themselves; a member of that name gets a '_'.
CPP_KEYWORDS = frozenset({
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class",
    "concept", "const", "constexpr", "continue", "default", "delete", "do", "double", "else", "enum",
    "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int",
    "long", "mutable", "namespace", "new", "noexcept", "not", "nullptr", "operator", "or", "private",
    "protected", "public", "register", "requires", "return", "short", "signed", "sizeof", "static",
    "struct", "switch", "template", "this", "throw", "true", "try", "typedef", "typeid", "typename",
    "union", "unsigned", "using", "virtual", "void", "volatile", "while", "xor", "m", "t", "u",
    "pContext"})

TAG_CLASS_BITS = {"CONTEXT": 0x80, "APPLICATION": 0x40, "PRIVATE": 0xC0, "UNIVERSAL": 0x00}
CONSTRUCTED_BIT = 0x20
MAX_LOW_TAG_NUMBER = 30


def c_name(name):
    return name.replace("-", "_")


def field_name(name):
    """Record field of a member: a C++ keyword, or a name the record uses itself, gets a '_'."""
    n = c_name(name)
    return n + "_" if n in CPP_KEYWORDS else n


# ---------------------------------------------------------------------------------------------
# Parsed modules
# ---------------------------------------------------------------------------------------------

@dataclass(eq=False, slots=True)
class Tag:
    cls: str          # CONTEXT, APPLICATION, PRIVATE, UNIVERSAL
    number: int
    mode: TagMode     # IMPLICIT or EXPLICIT

    def id_octet(self, constructed):
        if self.number > MAX_LOW_TAG_NUMBER:
            raise AsnError(f"tag number {self.number} needs the long form, which is not supported")
        return TAG_CLASS_BITS[self.cls] | (CONSTRUCTED_BIT if constructed else 0) | self.number


@dataclass(eq=False, slots=True)
class Constraint:
    size: tuple = None     # (lo, hi) of SIZE; None for MIN / MAX
    value: tuple = None    # (lo, hi) of a value range


@dataclass(eq=False, slots=True)
class TypeNode:
    kind: Kind
    members: list = field(default_factory=list)    # SEQUENCE, SET, CHOICE: Member
    element: "TypeNode" = None                     # SEQUENCE OF, SET OF
    named: list = field(default_factory=list)      # named numbers or bits: (name, value)
    constraint: Constraint = None
    ref: str = None                                # REF: the type's name
    string: str = None                             # STRING: the string type's name
    tag: Tag = None
    defined_by: str = None                         # ANY DEFINED BY: the key member
    line: int = 0


@dataclass(eq=False, slots=True)
class Member:
    name: str
    node: TypeNode
    line: int
    optional: bool = False
    default: object = None              # a number, an identifier, True / False or a value text
    default_structured: bool = False    # a { ... } value, kept as its text


@dataclass(eq=False, slots=True)
class TypeAssign:
    name: str
    node: TypeNode
    line: int


@dataclass(eq=False, slots=True)
class ValueAssign:
    name: str
    arcs: list
    line: int


@dataclass(eq=False, slots=True)
class Module:
    name: str
    tagging: TagMode          # the module's default tagging
    filename: str
    types: dict = field(default_factory=dict)
    values: dict = field(default_factory=dict)
    order: list = field(default_factory=list)       # type names in text order
    directives: dict = field(default_factory=dict)  # the parsed .toml
    error_path: str = None    # pushed with every failure (directive; default: the module name)
    default_mode: str = PRESENCE_BIT_MODE

    def add(self, item):
        table = self.types if isinstance(item, TypeAssign) else self.values
        if item.name in table:
            raise AsnError(f"{self.filename}:{item.line}: {item.name} is defined twice")
        table[item.name] = item
        if isinstance(item, TypeAssign):
            self.order.append(item.name)


# ---------------------------------------------------------------------------------------------
# Resolved form
# ---------------------------------------------------------------------------------------------

@dataclass(eq=False, slots=True)
class GenMember:
    name: str                    # ASN.1 member name, hyphens kept
    type: "GenType"
    line: int
    tag_id: int = 0              # identifier octet of the member's own tag, 0 untagged
    tag_mode: TagMode = TagMode.NONE
    presence: Presence = Presence.REQUIRED
    bit: int = -1
    default: int = None          # numeric default (DEFAULT_COMPARE, DEFAULT_BIT, DEFAULT_BOOL)
    by_pointer: bool = False     # CHOICE alternatives and by-reference members: heap records
    keep_encoding: str = None    # record field keeping the member's encoding as received
    first_ids: list = None       # identifier octets that may start the member; None = any

    @property
    def field(self):
        """The record field."""
        return field_name(self.name)

    @property
    def xer_name(self):
        """The member's XER element name, which is also the name its error texts give: the ASN.1
        name with hyphens as underscores, as in the C names (type-id is written type_id)."""
        return c_name(self.name)


@dataclass(eq=False, slots=True)
class OpenBinding:
    """An open-type member resolved through an object set by an OBJECT IDENTIFIER member."""
    key: GenMember
    value: GenMember
    set: str
    carrier: Carrier
    view: str = None             # OCTETS: record field of the open-type view
    segments: str = None         # OCTETS: record field referencing a segmented string


@dataclass(eq=False, slots=True)
class GenType:
    name: str                    # C name of the type (ASN1T_<name>)
    module: Module
    form: Form
    line: int = 0
    members: list = field(default_factory=list)   # GenMember
    element: "GenType" = None    # SEQOF / SETOF / ARRAY element
    size: tuple = None           # (lo, hi) SIZE constraint
    value_range: tuple = None
    named: list = field(default_factory=list)     # named numbers (name, value)
    string_tag: int = 0          # universal tag number of 8-bit strings and times
    alias_of: "GenType" = None
    public: bool = True          # has a record and functions of its own
    builtin: str = None          # name of a shared run-time descriptor
    control: bool = False
    xer_name: str = None         # default: the name
    open: list = field(default_factory=list)      # OpenBinding
    inline: bool = False
    keep_encoding: str = None    # record field keeping the encoding as received
    capacity: int = 0            # BITSTRFIX: bits; OCTSTRFIX: octets
    field: str = None            # an inline member type: its record field (surname, u.printable), for error texts
    xer_control: bool = False    # the control the XER paths of an object use: it reads XER too
    xer_names_only: bool = False   # XER text of a named-number type: one of its names only
    xer_any_item: bool = False   # SEQUENCE OF: XER reads an entry under any element name
    codecs_only: bool = False    # the four codecs (BER and XER, encode and decode) and no more
    record_destructor: bool = True   # records with a context field free through it when destroyed
    own_tag: int = 0             # CHOICE type assignment with a tag, or a constructed type written
                                 # inline under a tag: its identifier octet
    presence_bits: int = 0       # SEQUENCE / SET: bits of the presence word
    resolving_by_pointer: bool = False   # while its members resolve: a CHOICE, whose members
                                         # may lead back to it

    def __post_init__(self):
        if self.xer_name is None:
            self.xer_name = self.name

    @property
    def constructed(self):
        return self.form in CONSTRUCTED_FORMS

    @property
    def base(self):
        """The type this one is defined as, or itself."""
        return self.alias_of or self

    @property
    def control_reads_xer(self):
        """Whether the type's control reads XER: a constructed type's does, and so does the control
        the XER paths of an object use; a type defined as another type with a control has that
        control."""
        if self.alias_of and self.alias_of.control:
            return self.alias_of.control_reads_xer
        return self.base.constructed or self.xer_control

    @property
    def time_control(self):
        """Whether the type's control is a GeneralizedTime control (the run-time's
        ASN1CGeneralizedTime): its fields, setters and comparison work on the value's text."""
        return self.base.form == Form.STRING and self.base.string_tag == STRING_TYPES["GeneralizedTime"]

    def record(self):
        """C++ type of a value of this type (the field type when embedded)."""
        return "ASN1T_" + self.name if self.public else primitive_ctype(self)

    def id_octet(self):
        """Identifier octet of the type's own (universal) tag, 0 when it has none."""
        if self.alias_of:
            return self.alias_of.id_octet()
        if self.own_tag:
            return self.own_tag
        if self.form == Form.STRING:
            return self.string_tag
        if self.form == Form.CHOICE:
            return self.own_tag
        return self.form.univ_id

    def first_ids(self):
        """Identifier octets that may begin an encoding of this type; None for any."""
        base = self.base
        if base.form == Form.CHOICE and base.own_tag:
            return [base.own_tag]
        if base.form == Form.CHOICE:
            ids = set()
            for m in base.members:
                f = m.first_ids
                if f is None:
                    return None
                ids |= set(f)
            return sorted(ids)
        if base.form in OPEN_FORMS:
            return None
        return [base.id_octet()]


def primitive_ctype(t):
    base = t.base
    if base.form == Form.BITSTRFIX:
        return f"eng::FixedBits<{(base.capacity + 7) // 8}>"
    if base.form == Form.OCTSTRFIX:
        return f"eng::FixedOcts<{base.capacity}>"
    return base.form.ctype


@dataclass(eq=False, slots=True)
class ObjectDef:
    """An information object declared in the directives."""
    name: str
    cls: str
    oid: list
    type_name: str
    module: Module
    control_name: str = None     # type whose control the XER paths use (default: the value type)
    type: GenType = None
    control_type: GenType = None


@dataclass(eq=False, slots=True)
class SetDef:
    """An object set declared in the directives: its objects in table order."""
    name: str
    cls: str
    object_names: list
    module: Module
    objects: list = field(default_factory=list)


@dataclass(eq=False, slots=True)
class Program:
    """Everything generated in one run: the types of every module, classes, objects and sets."""
    modules: list = field(default_factory=list)
    types: dict = field(default_factory=dict)      # C name -> GenType (public types)
    order: list = field(default_factory=list)      # public GenTypes in emission order
    internal: list = field(default_factory=list)   # non-public descriptors (constrained inline primitives)
    builtins: dict = field(default_factory=dict)   # (form, string tag) -> shared GenType
    classes: dict = field(default_factory=dict)    # class name -> (module, options)
    objects: dict = field(default_factory=dict)
    sets: dict = field(default_factory=dict)
    run: str = "asn1data"   # names the run's tables (C++ namespace tables_<run>): one set per run
