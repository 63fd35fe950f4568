"""The unity grouping (scripts/unity_groups.py): two units join only when no
name either declares at namespace scope can meet the other's."""

import importlib.util
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
_spec = importlib.util.spec_from_file_location("unity_groups", ROOT / "scripts" / "unity_groups.py")
unity_groups = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(unity_groups)

# (case, first unit, second unit, may they join)
CASES = [
    ("same helper name in two anonymous namespaces",
     "namespace { int helper(int x) { return x; } }\n",
     "namespace { long helper(long x) { return x; } }\n", False),
    ("a using-declaration meets a helper of the same name",
     "namespace a::b { int not_implemented(int); }\nusing a::b::not_implemented;\n",
     "namespace { int not_implemented(int, int) { return 0; } }\n", False),
    ("a using-declaration inside a namespace meets that namespace's name",
     "namespace n { using std::max; }\n",
     "namespace n { int max(int a, int b) { return a; } }\n", False),
    ("the same using-declaration in two units (the target declared in a header)",
     "#include \"kit.hpp\"\nusing kit::arg;\nint f() { return 1; }\n",
     "#include \"kit.hpp\"\nusing kit::arg;\nint g() { return 2; }\n", True),
    ("a using-declaration of another target",
     "using kit::arg;\n",
     "using other::arg;\n", False),
    ("the same name in different namespaces",
     "namespace one { int helper() { return 1; } }\n",
     "namespace two { int helper() { return 2; } }\n", True),
    ("a type and a function of the same name",
     "struct Item { int x; };\n",
     "static int Item(int) { return 0; }\n", False),
    ("an alias declaration",
     "using Row = int;\n",
     "namespace { struct Row {}; }\n", False),
    ("a using-directive unit comes last and alone among its kind",
     "namespace std2 { int f(); }\nusing namespace std2;\n",
     "int g() { return 0; }\n", True),
    ("a unit that defines a macro stays on its own",
     "#define LIMIT 3\nint f() { return LIMIT; }\n",
     "int g() { return 0; }\n", False),
    ("disjoint names",
     "namespace { int first() { return 1; } }\n",
     "namespace { int second() { return 2; } }\n", True),
]


@pytest.mark.parametrize("first, second, joins", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_two_units_join_only_when_their_names_cannot_meet(tmp_path, first, second, joins):
    a, b = tmp_path / "a.cpp", tmp_path / "b.cpp"
    a.write_text(first)
    b.write_text(second)
    ua, ub = unity_groups.Unit(a), unity_groups.Unit(b)
    if ua.alone or ub.alone:
        assert not joins
        return
    group_joins = unity_groups.compatible([ua], ub, set(ua.names), dict(ua.aliases))
    assert group_joins == joins, (ua.names, ub.names)


def test_groups_are_named_by_the_prefix_given(tmp_path):
    units = []
    for i in range(3):
        path = tmp_path / f"u{i}.cpp"
        path.write_text(f"namespace {{ int f{i}() {{ return {i}; }} }}\n")
        units.append(str(path))
    out = tmp_path / "groups.cmake"
    import sys
    argv = sys.argv
    try:
        sys.argv = ["unity_groups.py", "--prefix", "c", str(out), "8", *units]
        assert unity_groups.main() == 0
    finally:
        sys.argv = argv
    text = out.read_text()
    assert text.count("PROPERTY UNITY_GROUP c1)") == 3, text
