"""Parser for the ASN.1 subset our module texts use.

Accepted: module header with a default tagging mode, type assignments, OBJECT IDENTIFIER value
assignments, SEQUENCE / SET / CHOICE with inline types, SEQUENCE OF / SET OF with SIZE,
[APPLICATION n] / [n] tags with IMPLICIT / EXPLICIT, OPTIONAL, DEFAULT (a number, an identifier,
TRUE / FALSE), named numbers of INTEGER and ENUMERATED, named bits, SIZE and value-range
constraints, the string and time types, NULL, BOOLEAN, OCTET STRING, BIT STRING, ANY and
ANY DEFINED BY. Type names may start with '_' (the value types of information objects).
Anything else is reported with its line number instead of being guessed at.
"""

import re

from asn1model import (STRING_TYPES, AsnError, Constraint, Kind, Member, Module, Tag, TagMode,
                       TypeAssign, TypeNode, ValueAssign)

_TOKEN = re.compile(r"""
    (?P<ws>\s+)
  | (?P<comment>--[^\n]*?(--|$))
  | (?P<assign>::=)
  | (?P<range>\.\.\.?)
  | (?P<num>-?\d+)
  | (?P<word>[A-Za-z_][A-Za-z0-9_-]*)
  | (?P<punct>[{}()\[\],|@.;])
""", re.VERBOSE | re.MULTILINE)



class _Tokens:
    def __init__(self, text, filename):
        self.items = []
        self.filename = filename
        pos, line = 0, 1
        while pos < len(text):
            m = _TOKEN.match(text, pos)
            if not m:
                raise AsnError(f"{filename}:{line}: unexpected character {text[pos]!r}")
            kind = m.lastgroup
            value = m.group(kind)
            if kind not in ("ws", "comment"):
                self.items.append((kind, value, line))
            line += value.count("\n")
            pos = m.end()
        self.i = 0

    def peek(self, k=0):
        j = self.i + k
        return self.items[j] if j < len(self.items) else ("eof", "", self.items[-1][2] if self.items else 0)

    def next(self):
        t = self.peek()
        self.i += 1
        return t

    def line(self):
        return self.peek()[2]

    def error(self, message):
        return AsnError(f"{self.filename}:{self.line()}: {message}")

    def accept(self, value):
        if self.peek()[1] == value:
            self.i += 1
            return True
        return False

    def expect(self, value):
        t = self.next()
        if t[1] != value:
            self.i -= 1
            raise self.error(f"expected {value!r}, found {t[1]!r}")
        return t

    def word(self):
        t = self.next()
        if t[0] != "word":
            self.i -= 1
            raise self.error(f"expected a name, found {t[1]!r}")
        return t[1]

    def number(self):
        t = self.next()
        if t[0] != "num":
            self.i -= 1
            raise self.error(f"expected a number, found {t[1]!r}")
        return int(t[1])


def parse_module(text, filename="<module>"):
    tk = _Tokens(text, filename)
    name = tk.word()
    tk.expect("DEFINITIONS")
    tagging = TagMode.EXPLICIT
    if tk.peek()[1] in (TagMode.EXPLICIT, TagMode.IMPLICIT, "AUTOMATIC"):
        word = tk.next()[1]
        if word == "AUTOMATIC":
            raise tk.error("AUTOMATIC TAGS is not supported")
        tagging = TagMode(word)
        tk.expect("TAGS")
    tk.expect("::=")
    tk.expect("BEGIN")
    module = Module(name, tagging, filename)
    while not tk.accept("END"):
        if tk.peek()[0] == "eof":
            raise tk.error("missing END")
        if tk.peek()[1] in ("IMPORTS", "EXPORTS"):
            raise tk.error("IMPORTS/EXPORTS are not used: every module is compiled in one run")
        line = tk.line()
        aname = tk.word()
        if aname[0].isupper() or aname[0] == "_":
            tk.expect("::=")
            node = _parse_type(tk, module)
            module.add(TypeAssign(aname, node, line))
        else:
            # value assignment: only OBJECT IDENTIFIER values
            tk.expect("OBJECT")
            tk.expect("IDENTIFIER")
            tk.expect("::=")
            module.add(ValueAssign(aname, _parse_oid_value(tk), line))
    return module


def _parse_oid_value(tk):
    tk.expect("{")
    arcs = []
    while not tk.accept("}"):
        t = tk.next()
        if t[0] == "num":
            arcs.append(int(t[1]))
        elif t[0] == "word":
            if tk.accept("("):
                arcs.append(tk.number())
                tk.expect(")")
            else:
                arcs.append(t[1])  # a reference to another value, resolved later
        else:
            tk.i -= 1
            raise tk.error(f"bad OBJECT IDENTIFIER value near {t[1]!r}")
    return arcs


def _parse_tag(tk, module):
    if not tk.accept("["):
        return None
    cls = "CONTEXT"
    if tk.peek()[1] in ("APPLICATION", "PRIVATE", "UNIVERSAL"):
        cls = tk.next()[1]
    number = tk.number()
    tk.expect("]")
    mode = module.tagging
    if tk.peek()[1] in (TagMode.IMPLICIT, TagMode.EXPLICIT):
        mode = TagMode(tk.next()[1])
    return Tag(cls, number, mode)


def _parse_type(tk, module):
    line = tk.line()
    tag = _parse_tag(tk, module)
    node = _parse_untagged(tk, module)
    node.line = line
    if tag:
        if node.tag is not None:
            raise tk.error("a type may carry one tag only")
        node.tag = tag
    return node


def _parse_untagged(tk, module):
    t = tk.next()
    word = t[1]
    if word in ("SEQUENCE", "SET"):
        if tk.peek()[1] == "{":
            return TypeNode(Kind(word), members=_parse_members(tk, module))
        size = None
        if tk.peek()[1] in ("SIZE", "("):
            size = _parse_size(tk)
        tk.expect("OF")
        elem = _parse_type(tk, module)
        return TypeNode(Kind(word + " OF"), element=elem, constraint=size)
    if word == "CHOICE":
        return TypeNode(Kind.CHOICE, members=_parse_members(tk, module, in_choice=True))
    if word == "INTEGER" or word == "ENUMERATED":
        named = _parse_named_numbers(tk) if tk.peek()[1] == "{" else []
        node = TypeNode(Kind(word), named=named)
        node.constraint = _parse_constraint_opt(tk)
        return node
    if word == "BIT":
        tk.expect("STRING")
        named = _parse_named_numbers(tk) if tk.peek()[1] == "{" else []
        node = TypeNode(Kind.BIT_STRING, named=named)
        node.constraint = _parse_constraint_opt(tk)
        return node
    if word == "OCTET":
        tk.expect("STRING")
        node = TypeNode(Kind.OCTET_STRING)
        node.constraint = _parse_constraint_opt(tk)
        return node
    if word == "OBJECT":
        tk.expect("IDENTIFIER")
        return TypeNode(Kind.OBJECT_IDENTIFIER)
    if word in ("BOOLEAN", "NULL"):
        return TypeNode(Kind(word))
    if word in STRING_TYPES:
        node = TypeNode(Kind.STRING, string=word)
        node.constraint = _parse_constraint_opt(tk)
        return node
    if word == "ANY":
        node = TypeNode(Kind.ANY)
        if tk.accept("DEFINED"):
            tk.expect("BY")
            node.defined_by = tk.word()
        return node
    if t[0] == "word" and (word[0].isupper() or word[0] == "_"):
        node = TypeNode(Kind.REF, ref=word)
        node.constraint = _parse_constraint_opt(tk)
        return node
    tk.i -= 1
    raise tk.error(f"unsupported type notation {word!r}")


def _parse_members(tk, module, in_choice=False):
    tk.expect("{")
    members = []
    while True:
        if tk.peek()[1] == "...":
            raise tk.error("extension markers are not supported")
        line = tk.line()
        name = tk.word()
        if not name[0].islower():
            raise tk.error(f"member name {name!r} must start with a lower-case letter")
        node = _parse_type(tk, module)
        m = Member(name, node, line)
        if not in_choice:
            if tk.accept("OPTIONAL"):
                m.optional = True
            elif tk.accept("DEFAULT"):
                t = tk.next()
                if t[1] == "{":
                    # a structured value ({ algorithm id-sha256 }): kept as text; it serves
                    # presence-bit members, which never compare with their default
                    depth, words = 1, ["{"]
                    while depth:
                        u = tk.next()
                        if u[0] == "eof":
                            raise tk.error("unterminated DEFAULT value")
                        depth += {"{": 1, "}": -1}.get(u[1], 0)
                        words.append(u[1])
                    m.default = " ".join(words)
                    m.default_structured = True
                elif t[0] == "num":
                    m.default = int(t[1])
                elif t[1] in ("TRUE", "FALSE"):
                    m.default = t[1] == "TRUE"
                elif t[0] == "word":
                    m.default = t[1]
                else:
                    tk.i -= 1
                    raise tk.error("unsupported DEFAULT value")
        members.append(m)
        if tk.accept("}"):
            return members
        tk.expect(",")


def _parse_named_numbers(tk):
    tk.expect("{")
    named = []
    while True:
        name = tk.word()
        tk.expect("(")
        named.append((name, tk.number()))
        tk.expect(")")
        if tk.accept("}"):
            return named
        tk.expect(",")


def _bound(tk):
    t = tk.next()
    if t[0] == "num":
        return int(t[1])
    if t[1] in ("MAX", "MIN"):
        return None
    tk.i -= 1
    raise tk.error(f"unsupported bound {t[1]!r}")


def _parse_range(tk):
    lo = _bound(tk)
    hi = lo
    if tk.accept(".."):
        hi = _bound(tk)
    return lo, hi


def _parse_size(tk):
    paren = tk.accept("(")
    tk.expect("SIZE")
    tk.expect("(")
    lo, hi = _parse_range(tk)
    tk.expect(")")
    if paren:
        tk.expect(")")
    return Constraint(size=(lo, hi))


def _parse_constraint_opt(tk):
    if tk.peek()[1] != "(":
        return None
    if tk.peek(1)[1] == "SIZE":
        return _parse_size(tk)
    tk.expect("(")
    lo, hi = _parse_range(tk)
    tk.expect(")")
    return Constraint(value=(lo, hi))
