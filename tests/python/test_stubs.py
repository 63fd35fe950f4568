"""Stubs written by scripts/gen_stubs.py are what it writes from the built
module now: a registration changed without rerunning it fails here."""

import importlib.util
import pathlib

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "gen_stubs.py"
spec = importlib.util.spec_from_file_location("gen_stubs", SCRIPT)
gen_stubs = importlib.util.module_from_spec(spec)
spec.loader.exec_module(gen_stubs)

GENERATED = gen_stubs.generated_modules()


@pytest.fixture(scope="module")
def known():
    return gen_stubs.known_names()


@pytest.mark.parametrize("module_name", GENERATED)
def test_generated_stub_is_current(module_name, known):
    path = gen_stubs.stub_path(module_name)
    assert path.read_text() == gen_stubs.generate(module_name, known), (
        f"{path} is stale: run scripts/gen_stubs.py {module_name}"
    )


def test_the_generator_refuses_what_it_cannot_declare():
    import types

    module = types.ModuleType("vorn_datastore.example")
    module.value = object()
    with pytest.raises(ValueError, match="does not know how to declare"):
        gen_stubs.Writer(module).text({})
    module = types.ModuleType("vorn_datastore.example")
    module.__doc__ = "Example."

    def f(x: "Unheard") -> None: ...

    f.__module__ = module.__name__
    module.f = f
    with pytest.raises(ValueError, match="no module defines 'Unheard'"):
        gen_stubs.Writer(module).text({})
