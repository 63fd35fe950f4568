"""Hostile argument values, built from printable recipes.

Hypothesis draws *recipes* (nested tuples of plain data); `Scene.build` turns a
recipe into the objects a hostile caller would pass. Recipes print and
reproduce exactly, so a crash report names the input even when the child
process died, and no deep or self-containing structure ever reaches
Hypothesis's own reporting (whose repr would walk it).

What a recipe can make:
- plain values: texts with NUL, lone surrogates and non-BMP characters; ints
  beyond 64 bits; nan and infinities; bytes, bytearray and memoryview where
  text is expected; numpy scalars;
- lists, tuples and dicts of recipes, and subclasses of str, int, float, dict
  and list whose dunder methods act;
- `Hostile` objects whose every dunder (__float__, __index__, __eq__,
  __hash__, __str__, __len__, __iter__, items(), any attribute) acts;
- deep nesting (up to 100,000 levels) and cycles.

An *action* runs Python code in the middle of a native call: it clears, grows
or shrinks one of the containers built for the same call, puts a container
into itself, or raises `HostileError`. Each acting object has a small budget
of actions, so a walk that keeps reading a growing list still ends.
"""

from __future__ import annotations

import hypothesis.strategies as st

try:
    import numpy as np
except ImportError:  # pragma: no cover - numpy is a test requirement
    np = None


class HostileError(Exception):
    """Raised by a hostile object's own code; must reach the caller unchanged."""


ACTIONS = ("clear", "grow", "shrink", "self", "raise", "swap", "none")
DEPTHS = (40, 3000, 100_000)

TEXTS = (
    "",
    "a",
    "key",
    "\x00",
    "a\x00b",
    "\ud800",
    "x\udc80y",
    "\U0001f600",
    "é",
    ".",
    "..",
    "a/../b",
    "and",
    "==",
    "in",
    "asc",
    "desc",
    "a" * 5000,
)
INTS = (0, 1, -1, 7, 2**31, 2**63 - 1, 2**63, -(2**63) - 1, 2**64, 10**30)
FLOATS = (0.0, -0.0, 1.5, float("nan"), float("inf"), float("-inf"), 1e308)
NUMPY = ("float32", "float64", "float16", "int64", "uint64", "int8", "bool_", "str_", "array")


# Recipe kind -> maker(scene, *recipe arguments), for objects of the package
# (records built without validation, so hostile values reach native code).
MAKERS = {}


class Scene:
    """The objects built for one call: containers that actions may change, and
    the actions' shared budget."""

    def __init__(self):
        self.containers = []
        self.budget = 40

    def keep(self, container):
        self.containers.append(container)
        return container

    def act(self, action, target):
        if action == "none" or self.budget <= 0:
            return
        self.budget -= 1
        if action == "raise":
            raise HostileError("raised by a hostile object")
        if not isinstance(target, int):
            c = target  # the container that holds the acting object
        elif not self.containers:
            return
        else:
            c = self.containers[target % len(self.containers)]
        if isinstance(c, list):
            if action == "clear":
                c.clear()
            elif action == "grow":
                c.extend(str(i) * 40 for i in range(300))
            elif action == "shrink" and c:
                c.pop()
            elif action == "self":
                c.append(c)
            elif action == "swap":
                c[:] = [object() for _ in range(len(c) + 1)]
        elif isinstance(c, dict):
            if action == "clear":
                c.clear()
            elif action == "grow":
                c.update({f"g{i}": i for i in range(300)})
            elif action == "shrink" and c:
                c.popitem()
            elif action == "self":
                c["self"] = c
            elif action == "swap":
                for k in list(c):
                    c[k] = object()

    # -- building ---------------------------------------------------------

    @staticmethod
    def adopt(child, container):
        """An acting child whose target is PARENT acts on `container`."""
        actor = getattr(child, "_actor", None)
        if isinstance(actor, Actor) and actor.target == PARENT:
            actor.target = container
        return child

    def build(self, recipe):
        kind = recipe[0]
        if kind in ("text", "int", "float", "none", "bool"):
            return recipe[1] if kind != "none" else None
        if kind == "bytes":
            data = recipe[2].encode("utf-8", "surrogatepass")
            return {"bytes": data, "bytearray": bytearray(data), "memoryview": memoryview(data)}[recipe[1]]
        if kind == "numpy":
            return numpy_scalar(recipe[1], recipe[2])
        if kind == "vecbuf":
            return buffer_vector(recipe[1], recipe[2])
        if kind == "list":
            out = self.keep([])
            for r in recipe[1]:
                out.append(self.adopt(self.build(r), out))
            return out
        if kind == "tuple":
            return tuple(self.build(r) for r in recipe[1])
        if kind == "dict":
            d = self.keep({})
            for k, v in recipe[1]:
                key = self.adopt(self.build(k), d)
                try:
                    d[key] = self.adopt(self.build(v), d)
                except TypeError:  # an unhashable key: leave it out
                    pass
            return d
        if kind == "hostile":
            return Hostile(self, recipe[1], recipe[2], recipe[3])
        if kind == "sub":
            return subclass_value(self, recipe[1], recipe[2], recipe[3], recipe[4])
        if kind == "deep":
            return deep(recipe[1], recipe[2])
        if kind == "cycle":
            return self.keep(cycle(recipe[1]))
        if kind == "record":  # an object with the given attributes
            return Record(**{name: self.build(r) for name, r in recipe[1]})
        if kind in MAKERS:
            return MAKERS[kind](self, *recipe[1:])
        raise AssertionError(f"unknown recipe {recipe!r}")


def numpy_scalar(name, value):
    if np is None:
        return value
    if name == "array":
        return np.array([value, value], dtype=np.float32)
    if name == "str_":
        return np.str_(str(value))
    if name == "bool_":
        return np.bool_(bool(value))
    kind = getattr(np, name)
    try:
        return kind(value)
    except (OverflowError, ValueError):
        return kind(0)


# Vectors as buffers: float rows (of one 2-D array, strided, big-endian,
# array.array, memoryview) and buffers that hold no float vector.
BUFFER_FORMS = ("float32", "float64", "row of 2-D", "strided", "big-endian", "array.array", "memoryview",
                "2-D", "int64", "bytes view", "released view")


def buffer_vector(form, numbers):
    import array

    if np is None:
        return list(numbers)
    v = np.asarray(numbers, dtype=np.float64)
    if form == "float32":
        return v.astype(np.float32)
    if form == "float64":
        return v
    if form == "row of 2-D":
        return np.stack([v, v]).astype(np.float32)[1]
    if form == "strided":
        return np.repeat(v, 2)[::2]
    if form == "big-endian":
        return v.astype(">f4")
    if form == "array.array":
        return array.array("d", v.tolist())
    if form == "memoryview":
        return memoryview(v.astype(np.float32))
    if form == "2-D":
        return v.reshape(1, -1)
    if form == "int64":
        return v.astype(np.int64)
    if form == "bytes view":
        return memoryview(v.tobytes())
    view = memoryview(v)
    view.release()
    return view


DEEP = {}


def deep(kind, depth):
    """A container nested `depth` levels deep. Built once per process and
    handed out again: nothing acts on it (it is not a scene's container) and
    the package reads its inputs without changing them, while building
    100,000 levels under the collector cost more than the calls it feeds."""
    value = DEEP.get((kind, depth))
    if value is None:
        value = DEEP[kind, depth] = build_deep(kind, depth)
    return value


def build_all_deep():
    """Builds every deep value now (a child does this before it freezes what
    its imports made, so the collector never walks them)."""
    for kind in ("list", "tuple", "dict"):
        for depth in DEPTHS:
            deep(kind, depth)


def build_deep(kind, depth):
    if kind == "list":
        v = []
        for _ in range(depth):
            v = [v]
    elif kind == "tuple":
        v = ()
        for _ in range(depth):
            v = (v,)
    else:
        v = {}
        for _ in range(depth):
            v = {"k": v}
    return v


def cycle(kind):
    if kind == "list":
        v = [1.0]
        v.append(v)
    elif kind == "dict":
        v = {"a": 1}
        v["self"] = v
    else:  # two lists holding each other, inside a dict
        a, b = [], []
        a.append(b)
        b.append(a)
        v = {"a": a, "b": [{"c": b}]}
    return v


class Record:
    """A plain object with attributes, standing in for a record."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)

    def __repr__(self):
        return "Record(...)"


PARENT = -1  # target: the list or dict that holds the acting object


class Actor:
    def __init__(self, scene, action, target):
        self.scene, self.action, self.target = scene, action, target

    def __call__(self):
        self.scene.act(self.action, self.target)


class Hostile:
    """Every protocol the native code may use runs an action first."""

    def __init__(self, scene, action, target, payload):
        self._actor = Actor(scene, action, target)
        self._payload = scene.build(payload)

    def _act(self):
        self._actor()

    def __float__(self):
        self._act()
        return 1.5

    def __index__(self):
        self._act()
        return 3

    def __int__(self):
        self._act()
        return 3

    def __eq__(self, other):
        self._act()
        return False

    def __hash__(self):
        self._act()
        return 7

    def __str__(self):
        self._act()
        return "hostile"

    def __repr__(self):
        self._act()
        return "<Hostile>"

    def __len__(self):
        self._act()
        return 2

    def __iter__(self):
        self._act()
        return iter([self._payload, 1.0])

    def __bool__(self):
        self._act()
        return True

    def __getitem__(self, key):
        self._act()
        return self._payload

    def __contains__(self, key):
        self._act()
        return True

    def items(self):
        self._act()
        return [("k", self._payload)]

    def keys(self):
        self._act()
        return ["k"]

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        self._act()
        return self._payload


def subclass_value(scene, base, action, target, value):
    act = Actor(scene, action, target)
    made = _subclass_value(scene, base, act, value)
    made._actor = act
    return made


def _subclass_value(scene, base, act, value):
    if base == "str":

        class HStr(str):
            def __str__(self):
                act()
                return str.__str__(self)

            def __eq__(self, other):
                act()
                return str.__eq__(self, other)

            def __hash__(self):
                act()
                return str.__hash__(self)

        return HStr(value if isinstance(value, str) else "k")
    if base == "int":

        class HInt(int):
            def __index__(self):
                act()
                return int(self)

            def __float__(self):
                act()
                return 1.0

            def __eq__(self, other):
                act()
                return int.__eq__(self, other)

            __hash__ = int.__hash__

        return HInt(value if isinstance(value, int) else 1)
    if base == "float":

        class HFloat(float):
            def __float__(self):
                act()
                return float.__float__(self)

            def __eq__(self, other):
                act()
                return float.__eq__(self, other)

            __hash__ = float.__hash__

        return HFloat(value if isinstance(value, float) else 1.0)
    if base == "dict":

        class HDict(dict):
            def items(self):
                act()
                return dict.items(self)

            def __iter__(self):
                act()
                return dict.__iter__(self)

            def __len__(self):
                act()
                return dict.__len__(self)

        return scene.keep(HDict({"k": value, "n": 1}))

    class HList(list):
        def __iter__(self):
            act()
            return list.__iter__(self)

        def __len__(self):
            act()
            return list.__len__(self)

        def __getitem__(self, i):
            act()
            return list.__getitem__(self, i)

    return scene.keep(HList([value, 1.0, "x"]))


# -- strategies of recipes ----------------------------------------------------

# mostly actions that change containers, mostly on the one being read
actions = st.sampled_from(("clear", "grow", "clear", "grow", "shrink", "self", "raise", "swap", "none"))
targets = st.one_of(st.just(PARENT), st.just(PARENT), st.integers(0, 7))
texts = st.one_of(st.sampled_from(TEXTS), st.text(max_size=6))
text_recipes = st.tuples(st.just("text"), texts)
number_recipes = st.one_of(
    st.tuples(st.just("int"), st.one_of(st.sampled_from(INTS), st.integers(-5, 5))),
    st.tuples(st.just("float"), st.one_of(st.sampled_from(FLOATS), st.floats(-2, 2))),
    st.tuples(st.just("bool"), st.booleans()),
    st.tuples(st.just("numpy"), st.sampled_from(NUMPY), st.sampled_from((0, 1, 3, 2**70, 1.5, -1))),
)
bytes_recipes = st.tuples(st.just("bytes"), st.sampled_from(("bytes", "bytearray", "memoryview")), texts)
plain_leaves = st.one_of(text_recipes, number_recipes, st.just(("none",)), bytes_recipes)
specials = st.one_of(
    st.tuples(st.just("deep"), st.sampled_from(("list", "tuple", "dict")), st.sampled_from(DEPTHS)),
    st.tuples(st.just("cycle"), st.sampled_from(("list", "dict", "pair"))),
)


def _acting(inner):
    return st.one_of(
        st.tuples(st.just("hostile"), actions, targets, inner),
        st.tuples(
            st.just("sub"), st.sampled_from(("str", "int", "float", "dict", "list")), actions, targets, plain_leaves
        ).map(lambda r: (*r[:4], r[4][1] if len(r[4]) > 1 else None)),
    )


def _containers(inner):
    keys = st.one_of(text_recipes, _acting(plain_leaves), number_recipes)
    return st.one_of(
        st.tuples(st.just("list"), st.lists(inner, max_size=4)),
        st.tuples(st.just("tuple"), st.lists(inner, max_size=3)),
        st.tuples(st.just("dict"), st.lists(st.tuples(keys, inner), max_size=4)),
    )


values = st.recursive(
    st.one_of(plain_leaves, _acting(plain_leaves), specials),
    lambda inner: st.one_of(_containers(inner), _acting(inner)),
    max_leaves=10,
)
"""Any hostile value."""


def shaped(leaf):
    """`leaf` most of the time, any hostile value otherwise: arguments that
    mostly pass a function's first checks, so the deeper code is reached."""
    return st.one_of(leaf, leaf, leaf, values)


number_like = st.one_of(number_recipes, _acting(number_recipes))
vector = st.one_of(
    st.tuples(st.sampled_from(("list", "tuple")), st.lists(shaped(number_like), max_size=4)).map(lambda r: (r[0], r[1])),
    st.tuples(st.just("vecbuf"), st.sampled_from(BUFFER_FORMS),
              st.lists(st.one_of(st.sampled_from(FLOATS), st.floats(-2, 2)), max_size=4)),
)
vectors = st.one_of(
    st.tuples(st.just("list"), st.lists(shaped(vector), max_size=4)),
    st.tuples(st.just("hostile"), actions, targets, st.just(("list", []))),
)
mappings = st.one_of(
    st.tuples(st.just("dict"), st.lists(st.tuples(shaped(text_recipes), values), max_size=5)),
    st.tuples(st.just("sub"), st.just("dict"), actions, targets, st.none()),
    st.tuples(st.just("deep"), st.just("dict"), st.sampled_from(DEPTHS)),
    st.tuples(st.just("cycle"), st.just("dict")),
)
