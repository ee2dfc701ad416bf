"""Unit tests of tools/asn1gen: parsing, directives, naming and the errors on what it does not
support. Each case is a small module text (and directives) in, the resolved model or the error out."""

import os
import sys
import unittest

sys.path.insert(0, os.environ.get("ASN1GEN_DIR", os.path.join(os.path.dirname(__file__), "../../tools/asn1gen")))

from asn1model import AsnError  # noqa: E402
from asn1parse import parse_module  # noqa: E402
from asn1resolve import resolve  # noqa: E402


def build(text, directives=None):
    mod = parse_module(text, "M.asn")
    mod.directives = directives or {}
    return resolve([mod])


def module(body, tagging="EXPLICIT"):
    return f"M DEFINITIONS {tagging} TAGS ::= BEGIN\n{body}\nEND\n"


class Naming(unittest.TestCase):
    def test_inline_types_are_named_by_their_place(self):
        prog = build(module("""
            T ::= SEQUENCE {
                a SEQUENCE { x INTEGER },
                b SEQUENCE OF SEQUENCE { y BOOLEAN },
                c SEQUENCE SIZE (1..MAX) OF U,
                d SEQUENCE OF U,
                e CHOICE { p NULL, q OCTET STRING } }
            U ::= SEQUENCE { z OBJECT IDENTIFIER }"""))
        names = set(prog.types)
        for expected in ("T", "U", "T_a", "T_b_element", "_SeqOfT_b_element", "T_c", "_SeqOfU", "T_e"):
            self.assertIn(expected, names)
        self.assertEqual(prog.types["T_a"].xer_name, "SEQUENCE")
        self.assertEqual(prog.types["_SeqOfU"].xer_name, "SEQUENCE_OF")

    def test_object_value_types_are_named_by_their_form(self):
        # A value type written inline in an information object's definition (leading underscore)
        # is an element of its ASN.1 form, as an inline type is; a type defined as another takes
        # the other's form, and a directive still names it otherwise.
        prog = build(module("""
            U ::= CHOICE { a NULL, b INTEGER }
            _list-Type ::= SEQUENCE SIZE (1..MAX) OF OBJECT IDENTIFIER
            _pair_Type ::= SEQUENCE { x INTEGER }
            _alias_Type ::= U
            _text_Type ::= IA5String (SIZE (1..8))
            _t61_Type ::= T61String
            _octets_Type ::= OCTET STRING
            _none_Type ::= NULL
            _own_Type ::= OCTET STRING
            Plain ::= SEQUENCE OF INTEGER"""),
                     {"types": {"_list-Type": {"list-form": "array"}, "_own_Type": {"xer-name": "Own"}}})
        expected = {"_list_Type": "SEQUENCE_OF", "_pair_Type": "SEQUENCE", "_alias_Type": "CHOICE",
                    "_text_Type": "IA5String", "_t61_Type": "TeletexString", "_octets_Type": "OCTET_STRING",
                    "_none_Type": "NULL", "_own_Type": "Own", "Plain": "Plain", "U": "U"}
        self.assertEqual({n: prog.types[n].xer_name for n in expected}, expected)

    def test_generalized_time_types_get_a_time_control(self):
        prog = build(module("T ::= GeneralizedTime\nA ::= T\nU ::= UTCTime"),
                     {"types": {"T": {"control": True}, "U": {"control": True}}})
        self.assertEqual([prog.types[n].time_control for n in ("T", "A", "U")], [True, True, False])

    def test_keywords_and_record_names_get_an_underscore(self):
        prog = build(module("T ::= SEQUENCE { class INTEGER, m BOOLEAN, normal NULL }"))
        self.assertEqual([m.field for m in prog.types["T"].members], ["class_", "m_", "normal"])

    def test_hyphens_become_underscores(self):
        from asn1emit_tables import TablesEmitter
        prog = build(module("My-Type ::= SEQUENCE { type-id OBJECT IDENTIFIER, value-x [0] CHOICE { a-b NULL } }"))
        self.assertIn("My_Type", prog.types)
        self.assertEqual(prog.types["My_Type"].xer_name, "My_Type")
        self.assertEqual([m.field for m in prog.types["My_Type"].members], ["type_id", "value_x"])
        self.assertEqual(prog.types["My_Type"].members[0].name, "type-id")
        # the member names the tables hold are the XER element names: underscores, no hyphen
        source = TablesEmitter(prog).source()
        for written in ('"type_id', '"value_x', '"a_b'):
            self.assertIn(written, source)
        for hyphenated in ('"type-id', '"value-x', '"a-b'):
            self.assertNotIn(hyphenated, source)


class Members(unittest.TestCase):
    def test_presence_bits_follow_the_default_mode(self):
        text = module("T ::= SEQUENCE { a INTEGER (0..9) DEFAULT 1, b BOOLEAN DEFAULT FALSE, c NULL OPTIONAL }")
        bits = build(text, {"module": {"default-mode": "presence-bit"}}).types["T"].members
        self.assertEqual([(m.presence, m.bit) for m in bits],
                         [("DEFAULT_BIT", 0), ("DEFAULT_BOOL", -1), ("OPTIONAL", 1)])
        cmp_ = build(text, {"module": {"default-mode": "compare"}}).types["T"].members
        self.assertEqual([(m.presence, m.bit) for m in cmp_],
                         [("DEFAULT_COMPARE", -1), ("DEFAULT_BOOL", -1), ("OPTIONAL", 0)])
        self.assertEqual(cmp_[0].default, 1)

    def test_structured_default_needs_a_presence_bit(self):
        text = module("""
            T ::= SEQUENCE { alg A DEFAULT { algorithm id-sha256 }, x NULL }
            A ::= SEQUENCE { algorithm OBJECT IDENTIFIER }""")
        m = build(text, {"module": {"default-mode": "presence-bit"}}).types["T"].members[0]
        self.assertEqual((m.presence, m.bit), ("DEFAULT_BIT", 0))
        with self.assertRaises(AsnError):
            build(text, {"module": {"default-mode": "compare"}})

    def test_tags_and_first_identifiers(self):
        prog = build(module("""
            T ::= SEQUENCE {
                a [0] INTEGER OPTIONAL,
                b [1] EXPLICIT INTEGER OPTIONAL,
                c [2] SEQUENCE { x NULL } OPTIONAL,
                d [3] C OPTIONAL,
                e C OPTIONAL,
                f [5] CHOICE { u UTCTime } OPTIONAL,
                g [6] EXPLICIT SEQUENCE { y NULL } OPTIONAL }
            C ::= CHOICE { u UTCTime, g GeneralizedTime }""", "IMPLICIT"))
        m = prog.types["T"].members
        self.assertEqual([(x.tag_mode, x.tag_id) for x in m[:4]],
                         [("IMPLICIT", 0x80), ("EXPLICIT", 0xA1), ("NONE", 0), ("EXPLICIT", 0xA3)])
        self.assertEqual(m[4].first_ids, [23, 24])   # an untagged CHOICE starts with any alternative
        # a type written inline under an implicit tag (or a CHOICE under any) has the tag as its
        # own, so its codecs used on their own write it; an explicit tag stays the member's
        self.assertEqual([(x.tag_mode, x.type.id_octet(), x.first_ids) for x in (m[2], m[5], m[6])],
                         [("NONE", 0xA2, [0xA2]), ("NONE", 0xA5, [0xA5]), ("EXPLICIT", 0x30, [0xA6])])

    def test_integer_representation(self):
        prog = build(module("""
            T ::= SEQUENCE { a INTEGER, b INTEGER (0..255), c INTEGER { one(1) }, d INTEGER }"""),
                     {"types": {"T": {"members": {"d": {"integer": "i32"}}}}})
        self.assertEqual([m.type.form for m in prog.types["T"].members], ["BIGINT", "UINT", "UINT", "INT"])

    def test_inline_types_the_module_text_shapes(self):
        prog = build(module("""
            T ::= SEQUENCE { v INTEGER { one(1) }, r INTEGER (1..999), f BIT STRING (SIZE (0..32)),
                             g BIT STRING (SIZE (1..MAX)) }
            P ::= SEQUENCE { t OBJECT IDENTIFIER }"""),
                     {"types": {"P": {"record-destructor": False}}})
        v, r, f, g = (m.type for m in prog.types["T"].members)
        # named numbers: a public type of its own, codecs only, element name INTEGER
        self.assertIs(prog.types.get("T_v"), v)
        self.assertTrue(v.public and v.codecs_only)
        self.assertEqual(v.xer_name, "INTEGER")
        # a range check names its member; a bounded BIT STRING is held inline with room for N bits
        self.assertEqual((r.public, r.field), (False, "r"))
        self.assertEqual((f.form, f.capacity), ("BITSTRFIX", 32))
        self.assertEqual(g.form, "BITSTR")
        self.assertFalse(prog.types["P"].record_destructor)
        self.assertTrue(prog.types["T"].record_destructor)
        with self.assertRaises(AsnError):
            build(module("Q ::= INTEGER"), {"types": {"Q": {"record-destructor": False}}})

    def test_enum_range_bounds_an_enumerated_type(self):
        prog = build(module("R ::= ENUMERATED { a(0), c(2) }"), {"types": {"R": {"enum-range": [0, 2]}}})
        self.assertEqual(prog.types["R"].value_range, (0, 2))

    def test_xer_takes_names_alone_for_enumerated_types_and_where_directed(self):
        prog = build(module("R ::= ENUMERATED { a(0) }\nI ::= INTEGER { v1(0) }\nV ::= INTEGER { v1(0) }"),
                     {"types": {"V": {"xer-names-only": True}}})
        self.assertEqual([prog.types[n].xer_names_only for n in ("R", "I", "V")], [True, False, True])

    def test_xer_any_item_on_a_list_of_a_primitive_type(self):
        prog = build(module("L ::= SEQUENCE OF UTF8String"), {"types": {"L": {"xer-any-item": True}}})
        self.assertTrue(prog.types["L"].xer_any_item)
        for body in ("L ::= SEQUENCE OF SEQUENCE { a NULL }", "L ::= INTEGER"):
            with self.assertRaisesRegex(AsnError, "xer-any-item"):
                build(module(body), {"types": {"L": {"xer-any-item": True}}})

    def test_open_type_bindings(self):
        prog = build(module("""
            A ::= SEQUENCE { id OBJECT IDENTIFIER, v ANY DEFINED BY id }
            E ::= SEQUENCE { id OBJECT IDENTIFIER, v OCTET STRING }"""),
                     {"types": {"A": {"members": {"v": {"object-set": "S"}}},
                                "E": {"members": {"v": {"object-set": "S", "key": "id"}}}},
                      "classes": {"K": {}}, "sets": {"S": {"class": "K", "objects": []}}})
        self.assertEqual(prog.types["A"].open[0].carrier, "tlv")
        self.assertEqual(prog.types["E"].open[0].carrier, "octets")

    def test_tagged_choice_type_starts_with_its_tag(self):
        prog = build(module("""
            C ::= [APPLICATION 1] CHOICE { n NumericString, p PrintableString }
            T ::= SEQUENCE { c C OPTIONAL, d [0] C OPTIONAL }"""))
        self.assertEqual(prog.types["C"].id_octet(), 0x61)
        self.assertEqual([m.first_ids for m in prog.types["T"].members], [[0x61], [0xA0]])

    def test_object_control_of_another_type(self):
        text = module("T ::= PrintableString\nU ::= PrintableString (SIZE (2))")
        prog = build(text, {"classes": {"K": {}},
                            "objects": {"o": {"class": "K", "oid": "1.2", "type": "T", "control": "U"}}})
        o = prog.objects["o"]
        self.assertEqual((o.type.name, o.control_type.name), ("T", "U"))
        self.assertTrue(o.control_type.control)
        # the object names the type XER uses, whose control (alone of the two) reads XER; the
        # descriptors record that for the one control class the objects make
        from asn1emit_source import SourceEmitter
        from asn1emit_tables import TablesEmitter
        self.assertIn("o::o() : K({1, 2}, &desc::d_T, &desc::d_U) {}", SourceEmitter(prog, o.module).source())
        self.assertEqual((o.type.control_reads_xer, o.control_type.control_reads_xer), (False, True))
        self.assertEqual(TablesEmitter(prog).source().count(".controlReadsXer = true"), 1)


class Lists(unittest.TestCase):
    def test_an_integer_directive_on_a_list_type_is_its_elements(self):
        prog = build(module("L ::= SEQUENCE OF INTEGER"), {"types": {"L": {"list-form": "array", "integer": "i32"}}})
        self.assertEqual((prog.types["L"].form, prog.types["L"].element.form), ("ARRAY", "INT"))


class Recursion(unittest.TestCase):
    def test_a_choice_alternative_may_lead_back_to_its_own_type(self):
        prog = build(module("""
            Msg ::= SEQUENCE { body Body, flag BOOLEAN DEFAULT TRUE }
            Body ::= CHOICE { leaf [0] NULL, nested [1] Nested }
            Nested ::= Msg"""))
        nested = prog.types["Body"].members[1]
        self.assertTrue(nested.by_pointer)
        self.assertIs(nested.type.alias_of, prog.types["Msg"])
        flag = prog.types["Msg"].members[1]
        self.assertEqual((flag.presence, flag.bit, flag.default), ("DEFAULT_BOOL", -1, 1))


class Errors(unittest.TestCase):
    """Unsupported constructs and directive mistakes stop the generator with a located message."""

    CASES = [
        ("automatic tags", "M DEFINITIONS AUTOMATIC TAGS ::= BEGIN END", None, "AUTOMATIC"),
        ("extension marker", module("T ::= SEQUENCE { a NULL, ... }"), None, "extension markers"),
        ("imports", module("IMPORTS X FROM Y;"), None, "IMPORTS"),
        ("recursion", module("T ::= SEQUENCE { a T }"), None, "recursive"),
        ("recursion through an alias outside a CHOICE", module("T ::= SEQUENCE { a U }\nU ::= T"), None,
         "recursive"),
        ("BOOLEAN DEFAULT number", module("T ::= SEQUENCE { a BOOLEAN DEFAULT 1 }"), None, "TRUE or FALSE"),
        ("big integer DEFAULT beyond a digit", module("T ::= SEQUENCE { a INTEGER DEFAULT 10 }"),
         {"module": {"default-mode": "compare"}, "types": {"T": {"members": {"a": {"integer": "bigint"}}}}},
         "0 to 9"),
        ("unknown type", module("T ::= SEQUENCE { a Nowhere }"), None, "unknown type Nowhere"),
        ("duplicate", module("T ::= NULL\nT ::= NULL"), None, "defined twice"),
        ("unknown directive", module("T ::= SEQUENCE { a NULL }"), {"types": {"T": {"colour": 1}}},
         "unknown directive 'colour'"),
        ("directive for a missing type", module("T ::= NULL"), {"types": {"U": {}}}, "names no type"),
        ("directive for a missing member", module("T ::= SEQUENCE { a NULL }"),
         {"types": {"T": {"members": {"b": {}}}}}, "member b"),
        ("bad integer form", module("T ::= SEQUENCE { a INTEGER }"),
         {"types": {"T": {"members": {"a": {"integer": "u64"}}}}}, "integer must be one of"),
        ("unknown set", module("A ::= SEQUENCE { id OBJECT IDENTIFIER, v ANY DEFINED BY id }"),
         {"types": {"A": {"members": {"v": {"object-set": "Nope"}}}}}, "unknown object set"),
        ("object of another class", module("T ::= NULL"),
         {"classes": {"K": {}, "L": {}}, "objects": {"o": {"class": "L", "oid": "1.2", "type": "T"}},
          "sets": {"S": {"class": "K", "objects": ["o"]}}}, "of class L"),
        ("bad OID", module("T ::= NULL"), {"classes": {"K": {}}, "objects": {"o": {"class": "K", "oid": "1.x", "type": "T"}}},
         "bad OID"),
        ("long tag", module("T ::= SEQUENCE { a [31] NULL }"), None, "long form"),
        ("tagged SEQUENCE type", module("T ::= [1] SEQUENCE { a NULL }"), None, "on a CHOICE only"),
        ("unknown control type", module("T ::= NULL"),
         {"classes": {"K": {}}, "objects": {"o": {"class": "K", "oid": "1.2", "type": "T", "control": "V"}}},
         "control V"),
        ("enum-range on an INTEGER", module("T ::= INTEGER"), {"types": {"T": {"enum-range": [0, 3]}}},
         "enum-range is [lowest, highest]"),
    ]

    def test_errors_name_the_problem(self):
        for what, text, directives, message in self.CASES:
            with self.subTest(what):
                with self.assertRaises(AsnError) as ctx:
                    build(text, directives)
                self.assertIn(message, str(ctx.exception))

    def test_an_object_or_set_defined_by_two_modules(self):
        for section, entry in (("objects", {"o": {"class": "K", "oid": "1.2", "type": "T"}}),
                               ("sets", {"S": {"class": "K", "objects": []}})):
            with self.subTest(section):
                a = parse_module(module("T ::= NULL").replace("M DEF", "A DEF"), "A.asn")
                a.directives = {"classes": {"K": {}}, section: entry}
                b = parse_module(module("U ::= NULL").replace("M DEF", "B DEF"), "B.asn")
                b.directives = {section: entry}
                with self.assertRaises(AsnError) as ctx:
                    resolve([a, b])
                self.assertIn("also defined by module A", str(ctx.exception))

    def test_parse_errors_carry_the_line(self):
        with self.assertRaises(AsnError) as ctx:
            build("M DEFINITIONS ::= BEGIN\nT ::= SEQUENCE {\n  a INTEGER\n  b NULL }\nEND")
        self.assertIn("M.asn:4", str(ctx.exception))


class Emitted(unittest.TestCase):
    def test_null_type_and_objects_of_a_class_declared_elsewhere(self):
        from asn1emit_header import HeaderEmitter
        from asn1emit_source import SourceEmitter
        a = parse_module(module("Nothing ::= NULL").replace("M DEF", "A DEF"), "A.asn")
        a.directives = {"classes": {"K": {}}, "sets": {"S": {"class": "K", "objects": ["v"]}}}
        b = parse_module(module("V ::= SEQUENCE { x INTEGER }").replace("M DEF", "B DEF"), "B.asn")
        b.directives = {"objects": {"nothing": {"class": "K", "oid": "1.2.3", "type": "Nothing"},
                                    "v": {"class": "K", "oid": "1.2.4", "type": "V"}}}
        prog = resolve([a, b])
        self.assertIn("struct ASN1T_Nothing {};", HeaderEmitter(prog, a).header())
        self.assertTrue(prog.types["Nothing"].control)
        # objects of B derive from K, which A's header declares
        self.assertIn('#include "A.h"', HeaderEmitter(prog, b).header())
        # A's set holds an object of B, which B's header declares
        self.assertIn('#include "B.h"', SourceEmitter(prog, a).source())

    def test_modules_that_need_each_other_share_one_header(self):
        import shutil
        import subprocess
        import tempfile
        from asn1gen import generate
        texts = {
            # A's record embeds B's, B's embeds A's: neither header can come first alone
            "A": "Outer ::= SEQUENCE { names Names, id OBJECT IDENTIFIER }\n"
                 "Leaf ::= SEQUENCE { n INTEGER }",
            "B": "Names ::= SEQUENCE OF Name\n"
                 "Name ::= SEQUENCE { leaf Leaf, text UTF8String }",
            "C": "User ::= SEQUENCE { outer Outer }",
        }
        with tempfile.TemporaryDirectory() as tmp:
            paths = []
            for name, body in texts.items():
                path = os.path.join(tmp, name + ".asn")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(module(body).replace("M DEF", name + " DEF"))
                paths.append(path)
            out = os.path.join(tmp, "out")
            generate(paths, out)
            with open(os.path.join(out, "asn1data_group_A_B.h"), encoding="utf-8") as f:
                group = f.read()
            order = [group.index(f"struct ASN1T_{n} {{") for n in ("Leaf", "Name", "Outer")]
            self.assertEqual(order, sorted(order))
            for name in ("A", "B"):
                with open(os.path.join(out, name + ".h"), encoding="utf-8") as f:
                    self.assertIn('#include "asn1data_group_A_B.h"', f.read())
            with open(os.path.join(out, "C.h"), encoding="utf-8") as f:
                self.assertIn('#include "A.h"', f.read())
            cxx = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
            if cxx:
                root = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
                for src in ("A.cpp", "B.cpp", "C.cpp"):
                    r = subprocess.run([cxx, "-std=c++20", "-fsyntax-only", "-I", root, "-I", out,
                                        os.path.join(out, src)], capture_output=True, text=True)
                    self.assertEqual(r.returncode, 0, r.stderr[:2000])
                # the run's descriptors hold no address: even position-independent code keeps them
                # in read-only data that the loader never writes (not .data.rel.ro)
                obj = os.path.join(tmp, "tables.o")
                r = subprocess.run([cxx, "-std=c++20", "-c", "-O2", "-fPIC", "-I", root, "-I", out, "-o", obj,
                                    os.path.join(out, "asn1data_tables.cpp")], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr[:2000])
                objdump = shutil.which("objdump")
                if objdump:
                    syms = subprocess.run([objdump, "-t", "-C", obj], capture_output=True, text=True).stdout
                    line = next(s for s in syms.splitlines() if s.endswith("tables_out::kTables"))
                    self.assertIn(".rodata", line)
                    self.assertNotIn(".data.rel.ro", line)


class Modules(unittest.TestCase):
    def test_the_project_modules_resolve(self):
        root = os.path.join(os.path.dirname(__file__), "../../asn1/modules")
        from asn1gen import compile_modules
        paths = sorted(os.path.join(root, f) for f in os.listdir(root) if f.endswith(".asn"))
        prog = compile_modules(paths)
        self.assertIn("Certificate", prog.types)
        self.assertTrue(prog.types["Certificate"].control)


if __name__ == "__main__":
    unittest.main()
