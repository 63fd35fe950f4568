#!/usr/bin/env python3
"""Finds Python references a native coroutine keeps across a suspension where
the garbage collector cannot see them.

A suspended ``pyrt::Task`` frame reports to the collector its parameters and
its ``pyrt::Held<...>`` locals only (docs/architecture.md, "Coroutines"). This
checker reads every .cpp/.hpp under src/ and, in each function body that
contains ``co_await`` or ``co_return``, reports:

- a local of a Python object type (``py::object`` and pybind11's object
  types, per-file aliases of them, standard containers of them, structs of the
  tree holding them, and ``auto`` locals initialised from an expression whose
  result is one) that is declared before a ``co_await`` and still holds its
  reference there (in scope and not moved out before it: a local keeps what
  it holds until its scope ends, whether or not it is used after the await),
  unless it is ``pyrt::Held<...>``;
- a ``co_await`` whose full expression makes a Python temporary that lives
  until the await ends: an attribute or item accessor (``x.attr("f")(...)``),
  or a Python object made as an argument that nothing moves out of (only
  ``pyrt::await_``, ``pyrt::try_await`` and Task functions take their
  arguments over).

It is a text heuristic (comments and string contents are blanked first, then
braces, statements and declarations are read by pattern), precise enough for
this tree; a true exception goes in ALLOWED with its reason.

Usage: check_coroutine_locals.py [ROOT]   (exit status 1 when anything is found)
"""

from __future__ import annotations

import bisect
import pathlib
import re
import sys
from dataclasses import dataclass

# (path relative to the root, function, variable or "await") -> why it is sound
ALLOWED: dict[tuple[str, str, str], str] = {}

PY_TYPES = (
    "object list dict str tuple int_ float_ bool_ bytes bytearray set frozenset anyset iterable "
    "iterator function sequence module_ module type none capsule args kwargs buffer memoryview slice weakref "
    "ellipsis staticmethod cpp_function array array_t"
).split()
PY_TYPE = r"(?:py|pybind11)::(?:%s)\b" % "|".join(PY_TYPES)
# Calls whose result is a new Python object: a pybind11 type or cast, the kit's
# calls, and a lazy handle called (`handle()(...)`; the match ends at the call's '(').
MAKERS = re.compile(
    r"(?<![\w:])(?:(?:py|pybind11)::(?:cast|make_tuple|%s)|pyrt::call_method\w*|pyrt::call_kw)\s*[({]"
    r"|(?<![\w:])\w+\s*\(\s*\)\s*\(" % "|".join(PY_TYPES))
# Types whose values hold Python references besides the pybind11 ones.
KIT_TYPES = [r"(?:pyrt::)?Outcome\b"]
CONTAINERS = r"std::(?:optional|vector|pair|tuple|array|deque|map|unordered_map)\s*<"
AWAIT_TAKERS = {"pyrt::await_", "await_", "pyrt::try_await", "try_await", "std::move"}
CONTROL = {"if", "for", "while", "switch", "catch", "return", "co_return", "co_await", "sizeof", "decltype",
           "alignof", "noexcept", "static_assert", "throw", "new", "delete", "requires", "co_yield"}


# --- text preparation ---------------------------------------------------------------------------------

def blank_code(text: str) -> str:
    """Comments, preprocessor lines and the contents of literals become spaces (newlines kept)."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a: int, b: int) -> None:
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            j = i
            while j < n:
                e = text.find("\n", j)
                e = n if e < 0 else e
                if text[e - 1 : e] == "\\":
                    j = e + 1
                    continue
                break
            blank(i, e)
            i = e
            continue
        if c == "\n":
            line_start = True
            i += 1
            continue
        if not c.isspace():
            line_start = False
        if text.startswith("//", i):
            e = text.find("\n", i)
            e = n if e < 0 else e
            blank(i, e)
            i = e
        elif text.startswith("/*", i):
            e = text.find("*/", i + 2)
            e = n if e < 0 else e + 2
            blank(i, e)
            i = e
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            blank(i + 2, end - 1)
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and (text[i - 1].isalnum()):  # digit separator 1'000
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            blank(i + 1, j)
            i = j + 1
        else:
            i += 1
    return "".join(out)


def match_forward(code: str, i: int) -> int:
    """Index of the bracket closing the one at i (or len(code))."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    stack = []
    for j in range(i, len(code)):
        ch = code[j]
        if ch in pairs:
            stack.append(pairs[ch])
        elif ch in ")]}":
            if stack and stack[-1] == ch:
                stack.pop()
            if not stack:
                return j
    return len(code)


def match_backward(code: str, i: int) -> int:
    """Index of the bracket opening the one closing at i (or -1)."""
    pairs = {")": "(", "]": "[", "}": "{"}
    depth = 0
    close, open_ = code[i], pairs[code[i]]
    for j in range(i, -1, -1):
        if code[j] == close:
            depth += 1
        elif code[j] == open_:
            depth -= 1
            if depth == 0:
                return j
    return -1


def open_brackets(code: str, i: int) -> list[int]:
    """Positions of the brackets still open at index i, outermost first."""
    stack = []
    for j in range(i):
        ch = code[j]
        if ch in "([{":
            stack.append(j)
        elif ch in ")]}" and stack:
            stack.pop()
    return stack


def skip_angles(code: str, i: int) -> int:
    """code[i] is '<': the index after the matching '>' (or i when it is no template list)."""
    depth = 0
    for j in range(i, min(len(code), i + 400)):
        ch = code[j]
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
            if depth == 0:
                return j + 1
        elif ch in ";{}":
            return i
        elif ch == "(":
            j2 = match_forward(code, j)
            if j2 >= len(code):
                return i
    return i


# --- function bodies ----------------------------------------------------------------------------------

SPECIFIERS = ("const", "mutable", "noexcept", "override", "final")


def head_end(code: str, brace: int) -> int:
    """End of what precedes a '{' once specifiers and a trailing return type are skipped."""
    j = brace
    while True:
        while j > 0 and (code[j - 1].isspace() or code[j - 1] == "&"):
            j -= 1
        m = re.search(r"(\w+)$", code[max(0, j - 20) : j])
        if m and m.group(1) in SPECIFIERS:
            j -= len(m.group(1))
            continue
        # a trailing return type: `) -> pyrt::Task`
        window = code[max(0, j - 200) : j]
        m = re.search(r"\)\s*->\s*[\w:<>,\s*&]+$", window)
        if m:
            j = j - len(window) + m.start() + 1
            continue
        return j


def is_function_body(code: str, brace: int) -> bool:
    end = head_end(code, brace)
    if end == 0:
        return False
    last = code[end - 1]
    if last == "]":  # lambda without parameters (not an array's subscript)
        o = match_backward(code, end - 1)
        return o >= 0 and not re.search(r"[\w)\]]\s*$", code[max(0, o - 40) : o])
    if last != ")":
        return False
    opening = match_backward(code, end - 1)
    if opening < 0:
        return False
    lead = code[max(0, opening - 300) : opening].rstrip()
    if lead.endswith("]"):
        return True  # lambda
    word = re.search(r"([\w~]+)\s*(?:<[^;{}()]*>)?\s*$", lead)
    if not word or word.group(1) in CONTROL:
        return False
    # `x = f(y) {` never happens; an initialiser list `: a_(b) {` is a constructor's body
    prev = lead[: word.start()].rstrip()
    return not prev.endswith(("=", "return", "(", ",", "."))


@dataclass
class Body:
    start: int  # index of '{'
    end: int  # index of '}'
    children: list  # nested function bodies (lambdas)


def function_bodies(code: str) -> list[Body]:
    stack: list[tuple[int, bool]] = []
    open_bodies: list[Body] = []
    result: list[Body] = []
    for i, ch in enumerate(code):
        if ch == "{":
            fn = is_function_body(code, i)
            stack.append((i, fn))
            if fn:
                body = Body(i, -1, [])
                if open_bodies:
                    open_bodies[-1].children.append(body)
                open_bodies.append(body)
                result.append(body)
        elif ch == "}" and stack:
            _, fn = stack.pop()
            if fn:
                open_bodies.pop().end = i
    return [b for b in result if b.end > 0]


# --- types ---------------------------------------------------------------------------------------------

def type_pattern(extra: list[str]) -> str:
    names = [PY_TYPE] + KIT_TYPES + extra
    return "(?:%s)" % "|".join(names)


def is_python_type(text: str, simple: str) -> bool:
    """Whether a type spelled `text` holds Python references (`simple`: the pattern of such names)."""
    text = re.sub(r"^(?:const\s+)?", "", text.strip())
    if re.match(r"(?:pyrt::)?Held\s*<|(?:py|pybind11)::handle\b", text):
        return False
    return re.search(r"(?<!\w)" + simple, text) is not None


def gather_tree(root: pathlib.Path, files: list[pathlib.Path]):
    """Names of Task functions, of structs holding Python references, and the
    result type of each function of the tree whose name has one result type."""
    tasks: set[str] = set()
    returns: dict[str, set[str]] = {}
    struct_bodies: dict[str, str] = {}
    for path in files:
        code = blank_code(path.read_text())
        for m in re.finditer(r"(?:pyrt::)?\bTask\s+(?:[\w:]+::)?(\w+)\s*\(", code):
            tasks.add(m.group(1))
        for m in re.finditer(r"^\s*(?:inline\s+|static\s+)*([\w:]+(?:\s*<[^;{}()]*>)?)\s+([\w:]+)\s*\(", code, re.M):
            name = m.group(2).split("::")[-1]
            returns.setdefault(name, set()).add(m.group(1))
        for m in re.finditer(r"\b(?:struct|class)\s+(?:\[\[\w+\]\]\s*)?(\w+)\s*(?:final\s*)?(?::[^;{]*)?\{", code):
            end = match_forward(code, m.end() - 1)
            struct_bodies[m.group(1)] = code[m.end() : end]
    holders: set[str] = set()
    changed = True
    while changed:
        changed = False
        simple = type_pattern([r"\b%s\b" % re.escape(h) for h in holders])
        for name, body in struct_bodies.items():
            if name in holders or name in {"Body"}:
                continue
            # members at the struct's own level only
            flat, depth = [], 0
            for ch in body:
                if ch == "{":
                    depth += 1
                elif ch == "}":
                    depth -= 1
                elif depth == 0:
                    flat.append(ch)
            for stmt in "".join(flat).split(";"):
                stmt = re.sub(r"^\s*(?:(?:public|private|protected)\s*:)?", "", stmt).strip()
                if not stmt or "(" in stmt.split("=")[0] or stmt.startswith(("static", "using", "friend", "public", "private", "protected")):
                    continue
                if re.match(r"[\w:<>,\s*&]+?\s+\w+\s*(?:=.*)?$", stmt, re.S) and is_python_type(stmt.rsplit(None, 1)[0] if "=" not in stmt else stmt.split("=")[0].rsplit(None, 1)[0], simple):
                    holders.add(name)
                    changed = True
                    break
    unique = {name: next(iter(types)) for name, types in returns.items() if len(types) == 1}
    return tasks, holders, unique


# --- findings ------------------------------------------------------------------------------------------

@dataclass
class Finding:
    path: str
    line: int
    function: str
    name: str  # the variable, or "await"
    message: str

    def key(self) -> tuple[str, str, str]:
        return (self.path, self.function, self.name)

    def __str__(self) -> str:
        return f"{self.path}:{self.line}: {self.function}: {self.message}"


class Checker:
    def __init__(self, root: pathlib.Path):
        self.root = root
        self.files = sorted(p for p in (root / "src").rglob("*") if p.suffix in (".cpp", ".hpp"))
        self.tasks, self.holders, self.returns = gather_tree(root, self.files)

    def run(self) -> list[Finding]:
        found: list[Finding] = []
        for path in self.files:
            found += self.check_text(path.read_text(), str(path.relative_to(self.root)))
        return found

    def check_text(self, text: str, path: str = "<snippet>") -> list[Finding]:
        code = blank_code(text)
        aliases = [r"\b%s\b" % re.escape(m.group(1)) for m in re.finditer(r"\busing\s+(\w+)\s*=\s*(?:py|pybind11)::\w+\s*;", code)]
        holders = [r"\b%s\b" % re.escape(h) for h in sorted(self.holders)]
        for m in re.finditer(r"\b(?:struct|class)\s+(\w+)[^;{]*\{", code):  # structs of the snippet itself
            body = code[m.end() : match_forward(code, m.end() - 1)]
            if re.search(type_pattern(aliases) + r"\s+\w+\s*[;={]", body):
                holders.append(r"\b%s\b" % re.escape(m.group(1)))
        self.simple = type_pattern(aliases + holders)
        self.local_tasks = set(re.findall(r"(?:pyrt::)?\bTask\s+(?:[\w:]+::)?(\w+)\s*\(", code))
        self.code, self.path = code, path
        self.lines = [0] + [m.end() for m in re.finditer(r"\n", code)]
        found: list[Finding] = []
        for body in function_bodies(code):
            masked = self.own_text(body)
            if not re.search(r"\bco_(?:await|return)\b", masked):
                continue
            found += self.check_body(body, masked)
        return [f for f in found if f.key() not in ALLOWED]

    # The body with nested function bodies blanked (their awaits and locals are theirs).
    def own_text(self, body: Body) -> str:
        text = list(self.code[body.start : body.end + 1])
        for child in body.children:
            for k in range(child.start + 1, child.end):
                if text[k - body.start] != "\n":
                    text[k - body.start] = " "
        return "".join(text)

    def line_of(self, pos: int) -> int:
        return bisect.bisect_right(self.lines, pos)

    def function_name(self, body: Body) -> str:
        end = head_end(self.code, body.start)
        if self.code[end - 1 : end] == ")":
            o = match_backward(self.code, end - 1)
            lead = self.code[max(0, o - 300) : o].rstrip()
            if lead.endswith("]"):
                return "<lambda>"
            m = re.search(r"([\w:~]+)\s*$", lead)
            return m.group(1).split("::")[-1] if m else "<function>"
        return "<lambda>"

    def check_body(self, body: Body, text: str) -> list[Finding]:
        base = body.start
        function = self.function_name(body)
        awaits = [m.start() for m in re.finditer(r"\bco_await\b", text)]
        found: list[Finding] = []
        for decl in self.declarations(text):
            name, decl_start, decl_end, kind = decl
            scope_end = self.scope_end(text, decl_start)
            for a in awaits:
                if not (decl_end <= a < scope_end):
                    continue
                stmt_start, stmt_end = self.statement(text, a)
                if any(self.holds_at(text, n, decl_end, a, stmt_start, stmt_end) for n in name.split(", ")):
                    found.append(Finding(self.path, self.line_of(base + decl_start), function, name,
                                         f"{kind} local '{name}' lives across the co_await on line "
                                         f"{self.line_of(base + a)} unseen by the collector: make it pyrt::Held<...>"))
                    break
        for a in awaits:
            problem = self.await_temporary(text, a)
            if problem:
                found.append(Finding(self.path, self.line_of(base + a), function, "await",
                                     f"co_await keeps a Python temporary across the suspension ({problem}): "
                                     f"make the awaitable in a statement of its own and move it in"))
        return found

    # -- declarations

    def declarations(self, text: str):
        """(name, start, end of the declaring statement, description) of each Python-typed local."""
        simple = self.simple
        out = []
        # explicitly typed: [const] TYPE [&] name [= ...|(...)|{...}|;|:]
        lead = r"(?:(?<=[;{}()])|(?<=\n)|(?<=^)|(?<=\belse)|(?<=[^:]:))\s*(?!:)"
        for m in re.finditer(lead + r"((?:const\s+)?(?:[\w:]+(?:\s*<)?))", text):
            start = m.start(1)
            if re.match(r"(?:return|co_return|co_await|throw|else|case|goto|delete|new)\b", text[start:]):
                continue
            parsed = self.parse_type(text, start)
            if not parsed:
                continue
            type_text, after = parsed
            dm = re.match(r"\s*(&{0,2})\s*(\w+)\s*(=|;|\(|\{|:(?!:)|,)", text[after:])
            if not dm or dm.group(2) in CONTROL:
                continue
            name = dm.group(2)
            if type_text.startswith("auto") or type_text in ("const auto",):
                if dm.group(3) != "=" and dm.group(3) != ":":
                    continue
                init_at = after + dm.end()
                end = self.statement_end(text, init_at)
                init = text[init_at:end] if dm.group(3) == "=" else ""
                kind = self.auto_kind(init)
                if not kind:
                    continue
            else:
                if not is_python_type(type_text, simple):
                    continue
                kind = re.sub(r"\s+", " ", type_text.replace("const ", ""))
                if dm.group(1):  # a reference: only one bound to a temporary owns what it names
                    eq = after + dm.end()
                    end = self.statement_end(text, eq)
                    if dm.group(3) != "=" or not re.search(r"[)\]]\s*$", text[eq:end].strip()) or \
                            re.match(r"\s*\w+\s*$", text[eq:end]):
                        continue
                end = self.statement_end(text, after + dm.end() - 1)
            if dm.group(3) == ":":  # range-for variable: declared at the loop's head
                end = after + dm.end()
            out.append((name, start, end, kind))
            if dm.group(3) == ",":  # more declarators of the same type: `py::list a, b;`
                rest = text[after + dm.end() : end]
                if "(" not in rest.split("=")[0]:  # not a parameter list
                    for more in re.finditer(r"(?:^|,)\s*(\w+)", re.sub(r"[({\[][^;]*?[)}\]]|=[^,;]*", "", rest)):
                        out.append((more.group(1), start, end, kind))
        # structured bindings of a struct holding Python references
        for m in re.finditer(r"\bauto\s*&{0,2}\s*\[([\w\s,]+)\]\s*=\s*", text):
            end = self.statement_end(text, m.end())
            if self.auto_kind(text[m.end() : end]):
                names = ", ".join(n.strip() for n in m.group(1).split(","))
                out.append((names, m.start(), end, "structured binding"))
        return out

    def parse_type(self, text: str, i: int):
        m = re.match(r"(?:const\s+)?(?:typename\s+)?[\w:]+", text[i:])
        if not m:
            return None
        j = i + m.end()
        if text[j : j + 1] == "<" or text[j:].lstrip().startswith("<") and re.match(r"\s*<", text[j:]):
            k = j + (len(text[j:]) - len(text[j:].lstrip()))
            e = skip_angles(text, k)
            if e == k:
                return None
            j = e
        word = m.group(0)
        if re.fullmatch(r"(?:const\s+)?(?:" + "|".join(CONTROL) + r")", word):
            return None
        return text[i:j], j

    def auto_kind(self, init: str) -> str | None:
        """Whether an `auto` local initialised by `init` holds Python references (its description)."""
        init = init.strip().rstrip(";").strip()
        m = re.match(r"co_await\s+([\w:]+)", init)
        if m:
            callee = m.group(1)
            if "run_native" in callee or callee.endswith("run_blocking"):
                return None
            if "try_await" in callee:
                return "pyrt::Outcome"
            return "py::object (awaited result)"
        if re.match(r"(?:py|pybind11)::cast\s*\(", init) or re.match(r"pyrt::(?:call_method|call_kw)\w*\s*\(", init):
            return "py::object"
        m = re.match(r"(?:py|pybind11)::cast\s*<([^>]*)>", init)
        if m:
            return m.group(1).strip() if is_python_type(m.group(1), self.simple) else None
        m = re.match(r"(%s)\s*[({]" % PY_TYPE, init)
        if m:
            return m.group(1)
        m = re.match(r"[\w:]+", init)
        rest = init[m.end() :] if m else init
        if m and rest.startswith("("):
            close = match_forward(rest, 0)
            tail = rest[close + 1 :].strip()
            name = m.group(0).split("::")[-1]
            if not tail and name in self.returns and is_python_type(self.returns[name], self.simple):
                return self.returns[name]
            if tail.startswith("("):  # a handle called: `lazy()(...)`
                return "py::object"
        if re.search(r"\.attr\s*\(", init) or re.search(r"\[\s*\"", init):
            return "py::object (attribute)"
        return None

    # -- scopes and statements

    def statement_end(self, text: str, i: int) -> int:
        depth = 0
        for j in range(i, len(text)):
            ch = text[j]
            if ch in "([{":
                depth += 1
            elif ch in ")]}":
                depth -= 1
                if depth < 0:
                    return j
            elif ch == ";" and depth == 0:
                return j + 1
        return len(text)

    def scope_end(self, text: str, i: int) -> int:
        # inside the head of a for/if/while: the controlled statement
        stack = open_brackets(text, i)
        if stack and text[stack[-1]] == "(":
            head = stack[-1]
            close = match_forward(text, head)
            rest = close + 1
            while rest < len(text) and text[rest].isspace():
                rest += 1
            if rest < len(text) and text[rest] == "{":
                return match_forward(text, rest)
            return self.statement_end(text, rest)
        return match_forward(text, stack[-1]) if stack else len(text)

    def statement(self, text: str, i: int) -> tuple[int, int]:
        """The full expression around position i: (start, end)."""
        j = i
        depth = 0
        while j > 0:
            ch = text[j - 1]
            if ch == ")" and depth == 0:
                o = match_backward(text, j - 1)
                if re.search(r"\b(?:if|while|for|switch)\s*(?:constexpr\s*)?$", text[max(0, o - 20) : o]):
                    break  # the statement an if/while/for controls
                depth += 1
            elif ch in ")]":
                depth += 1
            elif ch in "([":
                if depth == 0:
                    # the head of an if/while/for: the condition is the full expression
                    lead = text[: j - 1].rstrip()
                    if re.search(r"\b(?:if|while|for|switch)\s*$", lead) or re.search(r"\bif\s+constexpr\s*$", lead):
                        return j, match_forward(text, j - 1)
                depth -= 1 if depth else 0
            elif ch in ";{}" and depth == 0:
                break
            j -= 1
        return j, self.statement_end(text, i)

    def holds_at(self, text, name, decl_end, a, stmt_start, stmt_end) -> bool:
        """Whether `name` still holds its reference while the co_await at `a` is
        suspended: it is in scope there and was not moved out before (into the
        awaitable, or earlier with no assignment since). A local that is not
        used after the await still keeps what it holds until its scope ends."""
        use = re.compile(r"(?<![\w.>:])%s\b(?!\s*::)" % re.escape(name))
        moved = re.compile(r"std::move\s*\(\s*%s\s*\)" % re.escape(name))
        if moved.search(text, stmt_start, stmt_end):
            return False
        mentions = [m.start() for m in use.finditer(text, decl_end, stmt_start)]
        if mentions and re.search(r"std::move\s*\(\s*$", text[max(0, mentions[-1] - 40) : mentions[-1]]):
            return False  # moved out before the await, not assigned since
        return True

    # -- temporaries of the awaiting full expression

    def await_temporary(self, text: str, a: int) -> str | None:
        stmt_start, stmt_end = self.statement(text, a)
        op_start = a + len("co_await")
        op_end = self.operand_end(text, op_start)
        operand = text[op_start:op_end]
        prefix = text[stmt_start:a]
        # what is made before the await in the same full expression (not the target of an assignment)
        parts = re.split(r"(?<![=!<>])=(?!=)", prefix)
        before = parts[-1]
        if re.search(r"\.\s*attr\s*\(", before) or re.search(r"\[\s*\"", before):
            return "an attribute accessor made before the await"
        if re.search(r"\.\s*attr\s*\(", operand):
            return "attribute accessor " + re.sub(r"\s+", " ", re.search(r"[\w\]\)]*\s*\.\s*attr\s*\([^)]*\)", operand).group(0))
        if re.search(r"\[\s*\"", operand):
            return "item accessor"
        return self.made_arguments(operand)

    def operand_end(self, text: str, i: int) -> int:
        j = i
        while j < len(text) and text[j].isspace():
            j += 1
        if text[j : j + 1] == "(":
            j = match_forward(text, j) + 1
        else:
            m = re.match(r"[\w:]+", text[j:])
            if not m:
                return j
            j += m.end()
            if text[j : j + 1] == "<":
                j = skip_angles(text, j)
        while True:
            k = j
            while k < len(text) and text[k].isspace():
                k += 1
            if text[k : k + 1] in ("(", "["):
                j = match_forward(text, k) + 1
            elif text[k : k + 1] == "." or text[k : k + 2] == "->":
                m = re.match(r"(?:\.|->)\s*\w+", text[k:])
                j = k + m.end()
                if text[j : j + 1] == "<":
                    j = skip_angles(text, j)
            else:
                return j

    def made_arguments(self, operand: str) -> str | None:
        """A Python object made inside the operand as an argument nothing takes over."""
        for m in MAKERS.finditer(operand):
            ctx = self.enclosing_call(operand, m.start())
            if ctx is None:
                continue  # the operand itself (`co_await f(...)` makes no temporary of its own)
            callee, arg_start, arg_end = ctx
            call_end = match_forward(operand, m.end() - 1) + 1
            whole = operand[arg_start:arg_end].strip() == operand[m.start() : call_end].strip()
            if whole and (callee in AWAIT_TAKERS or callee.split("::")[-1] in self.tasks | self.local_tasks):
                continue
            return "made by " + re.sub(r"\s+", " ", operand[m.start() : call_end])[:60]
        return None

    def enclosing_call(self, text: str, i: int):
        """(callee, start, end of the argument holding i) of the innermost call around i."""
        stack = open_brackets(text, i)
        if not stack or text[stack[-1]] != "(":
            return None
        open_ = stack[-1]
        close = match_forward(text, open_)
        callee = re.search(r"([\w:]+)\s*(?:<[^()]*>)?\s*$", text[:open_])
        callee = callee.group(1) if callee else ""
        # the argument: between the commas at this call's own depth
        arg_start, depth = open_ + 1, 0
        for j in range(open_ + 1, close):
            ch = text[j]
            if ch in "([{":
                depth += 1
            elif ch in ")]}":
                depth -= 1
            elif ch == "," and depth == 0:
                if j < i:
                    arg_start = j + 1
                else:
                    return callee, arg_start, j
        return callee, arg_start, close


def main(argv: list[str]) -> int:
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parents[1]
    findings = Checker(root).run()
    for f in findings:
        print(f)
    if findings:
        print(f"{len(findings)} finding(s)", file=sys.stderr)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
