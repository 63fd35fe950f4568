#!/usr/bin/env python3
"""Group the extension's glue units into unity sources that are safe to join.

usage: unity_groups.py [--prefix P] OUT.cmake MAX_GROUP FILE.cpp...

Groups are named P1, P2, ... (default prefix "g"); each target of the build
groups its own units under a prefix of its own.

Every glue unit pays several seconds of compiling for the pybind11 and kit
code it instantiates, whatever its own length; joining units into one source
pays that once per group. Joining is only sound when no name a unit declares
at namespace scope can meet another unit's: a unit-local helper that another
unit's call would now also see could change which overload that call picks,
with no error. So a group takes units whose namespace-scope names are
disjoint, key by key (the enclosing namespace and the name: anonymous
namespaces merge into their enclosing one when units are joined). A unit
that says `using namespace` at namespace scope changes how the units after it
read, so it comes last in its group (one such unit a group); a unit with a
`#define` or `#undef` stays on its own. Namespace aliases may repeat only with
the same target.

The declared names are read with a small tokenizer, conservatively: a name
read wrongly only keeps two units apart. The result is a CMake file setting
each grouped source's UNITY_GROUP; units left out compile on their own.
"""
from __future__ import annotations

import re
import sys
from pathlib import Path

TOKEN = re.compile(
    r"""(?P<ws>\s+)|(?P<comment>//[^\n]*|/\*.*?\*/)|(?P<str>R"(?P<delim>[^(]*)\(.*?\)(?P=delim)"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')"""
    r"""|(?P<id>[A-Za-z_][A-Za-z0-9_]*)|(?P<num>\d[\w.']*)|(?P<op>::|->|[{}()\[\];=<>,*&:~#.!?+\-/%^|])""",
    re.S,
)


def tokens(text: str):
    """(kind, value, line) of each token; preprocessor lines are one token each."""
    out = []
    line = 1
    pos = 0
    while pos < len(text):
        # a preprocessor directive: the whole (continued) line
        if text[pos] == "#" and (pos == 0 or text[text.rfind("\n", 0, pos) + 1:pos].strip() == ""):
            end = pos
            while True:
                nl = text.find("\n", end)
                if nl == -1:
                    nl = len(text)
                    break
                if text[nl - 1] == "\\":
                    end = nl + 1
                    continue
                break
            out.append(("pp", text[pos:nl], line))
            line += text.count("\n", pos, nl)
            pos = nl
            continue
        m = TOKEN.match(text, pos)
        if not m:
            pos += 1
            continue
        kind = m.lastgroup if m.lastgroup != "delim" else "str"
        if kind not in ("ws", "comment"):
            out.append((kind, m.group(0), line))
        line += m.group(0).count("\n")
        pos = m.end()
    return out


class Unit:
    def __init__(self, path: Path):
        self.path = path
        self.names: set[str] = set()
        self.aliases: dict[str, str] = {}
        self.alone = False
        self.tail = False
        self.directives: list[tuple[list[str], str]] = []
        self.read(path.read_text(encoding="utf-8"))

    def read(self, text: str) -> None:
        toks = tokens(text)
        for kind, value, _ in toks:
            if kind == "pp" and re.match(r"#\s*(define|undef)\b", value):
                self.alone = True
        self.scope(toks, 0, [])
        # names a using-directive brings in are read as declared where it stands
        for where, target in self.directives:
            prefix = target + "::"
            for key in list(self.names):
                if key.startswith(prefix):
                    self.names.add("::".join(where) + "::" + key[len(prefix):])

    def scope(self, toks, i: int, path: list[str]) -> int:
        """Reads declarations at namespace scope from toks[i] to the closing brace."""
        n = len(toks)
        while i < n:
            kind, value, line = toks[i]
            if kind == "pp" or value == ";":
                i += 1
                continue
            if value == "}":
                return i + 1
            if value == "namespace":
                j = i + 1
                names = []
                while j < n and (toks[j][0] == "id" or toks[j][1] == "::" or toks[j][1] == "inline"):
                    if toks[j][0] == "id" and toks[j][1] != "inline":
                        names.append(toks[j][1])
                    j += 1
                if j < n and toks[j][1] == "=":
                    k = j + 1
                    target = []
                    while k < n and toks[k][1] != ";":
                        target.append(toks[k][1])
                        k += 1
                    self.aliases["::".join(path + names)] = "".join(target)
                    i = k + 1
                    continue
                if j < n and toks[j][1] == "{":
                    i = self.scope(toks, j + 1, path + names)
                    continue
            if value == "using" and i + 1 < n and toks[i + 1][1] == "namespace":
                self.tail = True  # a using-directive at namespace scope
                target = []
                k = i + 2
                while k < n and toks[k][1] != ";":
                    if toks[k][0] == "id":
                        target.append(toks[k][1])
                    k += 1
                self.directives.append((list(path), "::".join(target)))
                i = self.skip_statement(toks, i)
                continue
            if value == "extern" and i + 2 < n and toks[i + 1][0] == "str" and toks[i + 2][1] == "{":
                i = self.scope(toks, i + 3, path)
                continue
            i = self.declaration(toks, i, path)
        return i

    def skip_statement(self, toks, i: int) -> int:
        depth = 0
        while i < len(toks):
            v = toks[i][1]
            if v in "([":
                depth += 1
            elif v in ")]":
                depth -= 1
            elif v == "{":
                return self.skip_braces(toks, i)
            elif v == ";" and depth == 0:
                return i + 1
            i += 1
        return i

    @staticmethod
    def skip_braces(toks, i: int) -> int:
        depth = 0
        while i < len(toks):
            v = toks[i][1]
            if v == "{":
                depth += 1
            elif v == "}":
                depth -= 1
                if depth == 0:
                    return i + 1
            i += 1
        return i

    def declaration(self, toks, i: int, path: list[str]) -> int:
        """Records the name one declaration at namespace scope introduces."""
        n = len(toks)
        start = i
        depth = 0
        angle = 0
        name = None
        first = toks[i]
        # a macro at namespace scope: its expansion may make names from __LINE__
        if first[0] == "id" and re.fullmatch(r"[A-Z][A-Z0-9_]+", first[1]) and i + 1 < n and toks[i + 1][1] == "(":
            self.names.add(f"{'::'.join(path)}::{first[1]}@{first[2]}")
            name = ""  # the macro's own name is not declared
        if first[1] in ("struct", "class", "union", "enum", "concept"):
            j = i + 1
            while j < n and toks[j][1] in ("class", "struct", "alignas", "[", "]", "(", ")") :
                j += 1
            if j < n and toks[j][0] == "id":
                name = toks[j][1]
        elif first[1] == "using" and i + 2 < n and toks[i + 1][0] == "id" and toks[i + 2][1] == "=":
            name = toks[i + 1][1]
        elif first[1] == "using":
            # a using-declaration (`using a::b::f;`) declares its last name
            # here; two units may repeat it for the same target, as an alias
            j = i + 1
            target = []
            while j < n and toks[j][1] != ";":
                if toks[j][1] != "typename":
                    target.append(toks[j][1])
                j += 1
            ids = [t for t in target if re.fullmatch(r"[A-Za-z_]\w*", t)]
            if ids:
                self.aliases[f"{'::'.join(path)}::{ids[-1]}"] = "using " + "".join(target)
            return j + 1
        while i < n:
            kind, v, _ = toks[i]
            if v == "template" and i + 1 < n and toks[i + 1][1] == "<":
                i += 1
                angle += 1
                i += 1
                continue
            if angle:
                if v == "<":
                    angle += 1
                elif v == ">":
                    angle -= 1
                i += 1
                continue
            if v in "([":
                if v == "(" and depth == 0 and name is None and i > start:
                    prev = toks[i - 1]
                    before = toks[i - 2][1] if i - 2 >= start else ""
                    if prev[0] == "id" and before not in ("::", ".", "->") and prev[1] not in ("operator", "decltype", "alignas", "noexcept", "sizeof"):
                        name = prev[1]
                depth += 1
            elif v in ")]":
                depth -= 1
            elif depth == 0 and v in ("=", ";", "{") and name is None and i > start:
                prev = toks[i - 1]
                before = toks[i - 2][1] if i - 2 >= start else ""
                if prev[0] == "id" and before not in ("::",):
                    name = prev[1]
            if depth == 0 and v == "{":
                i = self.skip_braces(toks, i)
                # `T x{...};` or `struct S {...} s;`: read on to the end of the statement
                declares_on = i < n and toks[i][0] == "id" and first[1] in ("struct", "class", "union", "enum")
                if i < n and (toks[i][1] in (";", ",") or declares_on):
                    continue
                break
            if depth == 0 and v == ";":
                i += 1
                break
            i += 1
        if name:
            self.names.add(f"{'::'.join(path)}::{name}")
        return max(i, start + 1)


def compatible(group: list[Unit], unit: Unit, names: set[str], aliases: dict[str, str]) -> bool:
    if unit.tail and any(m.tail for m in group):
        return False
    if names & unit.names:
        return False
    # an alias or using-declaration meets a declaration of the same name
    if any(k in names for k in unit.aliases) or any(k in aliases for k in unit.names):
        return False
    return all(aliases.get(k, v) == v for k, v in unit.aliases.items())


def main() -> int:
    args = sys.argv[1:]
    group_prefix = "g"
    if args[:1] == ["--prefix"]:
        group_prefix, args = args[1], args[2:]
    out, max_group, *files = args
    cap = int(max_group)
    units = [Unit(Path(f)) for f in sorted(files)]
    groups: list[tuple[list[Unit], set[str], dict[str, str]]] = []
    # the units with the most names first: they are the hardest to place, and
    # the small ones then fill the gaps (first fit)
    for unit in sorted(units, key=lambda u: (-len(u.names), str(u.path))):
        if unit.alone:
            continue
        for members, names, aliases in groups:
            if len(members) < cap and compatible(members, unit, names, aliases):
                members.append(unit)
                names |= unit.names
                aliases.update(unit.aliases)
                break
        else:
            groups.append(([unit], set(unit.names), dict(unit.aliases)))
    lines = ["# Generated by scripts/unity_groups.py: which glue units compile together, in order."]
    index = 0
    for members, _, _ in groups:
        if len(members) < 2:
            continue
        index += 1
        # a unit with a using-directive comes last: no unit after it reads its names
        for m in sorted(members, key=lambda m: (m.tail, str(m.path))):
            lines.append(f'set_property(SOURCE "{m.path.as_posix()}" PROPERTY UNITY_GROUP {group_prefix}{index})')
            lines.append(f'list(APPEND VORN_UNITY_ORDER "{m.path.as_posix()}")')
    text = "\n".join(lines) + "\n"
    target = Path(out)
    if not target.exists() or target.read_text() != text:
        target.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
