"""The secret-store records, the abstract interface, and the generic
check-and-set patch, driven through a store of the test's own that keeps
versions in memory and refuses writes as the test scripts them."""

import inspect
import subprocess
import sys

import pydantic
import pytest
import requests

import vorn_datastore.key_value_store as package
from vorn_datastore.key_value_store.key_value_store import (
    BaseKeyValueStore,
    Metadata,
    ReadOption,
    Secret,
    WriteOption,
)


def test_package_exports():
    assert package.__all__ == ["BaseKeyValueStore", "OpenBaoKeyValueStore"]
    assert package.BaseKeyValueStore is BaseKeyValueStore


def test_importing_loads_no_http_client():
    code = "import vorn_datastore.key_value_store, sys; print('requests' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_metadata_defaults():
    assert Metadata(3) == Metadata(version=3, created_time=None, deletion_time=None, destroyed=False,
                                   custom_metadata=None)
    assert (Metadata(3).created_time, Metadata(3).deletion_time, Metadata(3).destroyed,
            Metadata(3).custom_metadata) == (None, None, False, None)
    assert ReadOption().version is None and WriteOption().cas is None


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: Metadata(), "Metadata.__init__() missing 1 required positional argument: 'version'"),
        (lambda: Secret({}), "Secret.__init__() missing 1 required positional argument: 'metadata'"),
        (lambda: Secret(metadata=Metadata(1)), "Secret.__init__() missing 1 required positional argument: 'data'"),
    ],
)
def test_required_fields(build, message):
    with pytest.raises(TypeError) as caught:
        build()
    assert str(caught.value) == message


def test_records_build_positionally_and_hold_values_unchecked():
    metadata = Metadata(2, "2024-01-01", "", True, {"owner": "ops"})
    assert (metadata.version, metadata.created_time, metadata.deletion_time, metadata.destroyed,
            metadata.custom_metadata) == (2, "2024-01-01", "", True, {"owner": "ops"})
    # a secret holds values as the store gave them, without conversion
    secret = Secret({"n": 1, "nested": {"a": None}}, metadata)
    assert secret.data == {"n": 1, "nested": {"a": None}} and secret.metadata is metadata
    assert Metadata("not a number").version == "not a number"


@pytest.mark.parametrize(
    "record, field, value",
    [(Metadata(1), "version", 2), (Secret({}, Metadata(1)), "data", {"a": "b"}), (ReadOption(1), "version", 2),
     (WriteOption(1), "cas", 2)],
)
def test_records_are_immutable(record, field, value):
    before = getattr(record, field)
    with pytest.raises(pydantic.ValidationError, match="Instance is frozen"):
        setattr(record, field, value)
    assert getattr(record, field) == before


def test_record_equality():
    assert Secret({"a": "1"}, Metadata(1)) == Secret(data={"a": "1"}, metadata=Metadata(version=1))
    assert Secret({"a": "1"}, Metadata(1)) != Secret({"a": "1"}, Metadata(2))
    assert ReadOption(1) != WriteOption(1)


def test_abstract_operations():
    assert BaseKeyValueStore.__abstractmethods__ == {"read", "write", "delete", "undelete", "destroy", "list"}

    class Partial(BaseKeyValueStore):
        def read(self, path, *, options=None):
            return super().read(path, options=options)

    with pytest.raises(TypeError, match="Can't instantiate abstract class Partial"):
        Partial()

    class Complete(Partial):
        write = delete = undelete = destroy = list = lambda self, *a, **k: None

    with pytest.raises(NotImplementedError) as caught:
        Complete().read("p")
    assert str(caught.value) == ""


@pytest.mark.parametrize(
    "name, signature",
    [
        ("read", "(self, path, *, options=None)"),
        ("write", "(self, path, data, *, options=None)"),
        ("delete", "(self, path, *, versions)"),
        ("undelete", "(self, path, *, versions)"),
        ("destroy", "(self, path, *, versions)"),
        ("list", "(self, path)"),
        ("patch", "(self, path, data, *, cas=None)"),
    ],
)
def test_signatures(name, signature):
    sig = inspect.signature(getattr(BaseKeyValueStore, name))
    bare = sig.replace(parameters=[p.replace(annotation=p.empty) for p in sig.parameters.values()],
                       return_annotation=sig.empty)
    assert str(bare) == signature


def http_error(status):
    response = requests.Response()
    response.status_code = status
    return requests.HTTPError(f"{status} refused", response=response)


class ScriptedStore(BaseKeyValueStore):
    """Keeps one secret in memory; `refusals` lists the errors of the next writes
    (None: accept)."""

    def __init__(self, data, version=1, refusals=()):
        self.data, self.version = (None if data is None else dict(data)), version
        self.refusals = list(refusals)
        self.calls = []

    def read(self, path, *, options=None):
        self.calls.append(("read", path))
        if self.data is None:
            raise http_error(404)
        return Secret(dict(self.data), Metadata(self.version))

    def write(self, path, data, *, options=None):
        self.calls.append(("write", path, dict(data), options.cas))
        error = self.refusals.pop(0) if self.refusals else None
        if error is not None:
            self.version += 1  # someone else wrote meanwhile
            raise error
        self.data, self.version = dict(data), self.version + 1

    delete = undelete = destroy = list = lambda self, *a, **k: None


def test_patch_merges_over_the_current_version():
    store = ScriptedStore({"a": "1", "b": "2"}, version=4)
    given = {"b": "3"}
    store.patch("app", given)
    assert store.calls == [("read", "app"), ("write", "app", {"a": "1", "b": "3"}, 4)]
    assert given == {"b": "3"}


class SharingStore(ScriptedStore):
    """Hands out the mapping it keeps, as a caching store might."""

    def read(self, path, *, options=None):
        self.calls.append(("read", path))
        self.last = Secret(self.data, Metadata(self.version))
        return self.last


@pytest.mark.parametrize(
    "refusals", [[], [http_error(500)], [http_error(409)] * 3], ids=["written", "refused", "conflicts"]
)
def test_patch_leaves_the_version_it_read_unchanged(refusals):
    store = SharingStore({"a": "1"}, refusals=refusals)
    kept = store.data
    if refusals:
        with pytest.raises(requests.HTTPError):
            store.patch("app", {"b": "2"})
    else:
        store.patch("app", {"b": "2"})
        assert store.data == {"a": "1", "b": "2"}
    assert kept == {"a": "1"} and store.last.data == {"a": "1"}
    assert all(call[2] == {"a": "1", "b": "2"} for call in store.calls if call[0] == "write")


def test_patch_with_empty_mapping_writes_the_same_content():
    store = ScriptedStore({"a": "1"}, version=2)
    store.patch("app", {})
    assert store.calls[-1] == ("write", "app", {"a": "1"}, 2)


@pytest.mark.parametrize("cas, sent", [(None, [1, 2]), (0, [1, 2]), (7, [7, 7])])
def test_patch_retries_a_conflict_with_the_right_cas(cas, sent):
    store = ScriptedStore({"a": "1"}, version=1, refusals=[http_error(409)])
    store.patch("app", {"b": "2"}, cas=cas)
    assert [c[0] for c in store.calls] == ["read", "write", "read", "write"]
    assert [c[3] for c in store.calls if c[0] == "write"] == sent


def test_patch_gives_up_after_three_refusals():
    last = http_error(400)
    store = ScriptedStore({"a": "1"}, refusals=[http_error(400), http_error(409), last])
    with pytest.raises(requests.HTTPError) as caught:
        store.patch("app", {"b": "2"})
    assert caught.value is last and caught.value.__cause__ is None
    assert [c[0] for c in store.calls] == ["read", "write"] * 3


@pytest.mark.parametrize(
    "error",
    [http_error(500), http_error(404), http_error(403), requests.ConnectionError("no route"),
     ValueError("not a request error")],
    ids=["500", "404", "403", "no-response", "other-kind"],
)
def test_patch_does_not_retry_other_failures(error):
    store = ScriptedStore({"a": "1"}, refusals=[error])
    with pytest.raises(type(error)) as caught:
        store.patch("app", {"b": "2"})
    assert caught.value is error
    assert [c[0] for c in store.calls] == ["read", "write"]


def test_patch_does_not_retry_a_foreign_error_with_a_conflict_response():
    error = RuntimeError("conflict")
    error.response = http_error(409).response
    store = ScriptedStore({"a": "1"}, refusals=[error])
    with pytest.raises(RuntimeError):
        store.patch("app", {"b": "2"})
    assert len(store.calls) == 2


def test_patch_stops_at_a_failed_read():
    store = ScriptedStore(None)
    with pytest.raises(requests.HTTPError, match="404"):
        store.patch("app", {"b": "2"})
    assert store.calls == [("read", "app")]


@pytest.mark.parametrize(
    "call",
    [lambda s: BaseKeyValueStore.delete(s, "p", [1]), lambda s: BaseKeyValueStore.read(s, "p", ReadOption()),
     lambda s: BaseKeyValueStore.write(s, "p", {}, WriteOption()), lambda s: BaseKeyValueStore.patch(s, "p", {}, 3)],
    ids=["versions", "read-options", "write-options", "cas"],
)
def test_named_parameters_are_keyword_only(call):
    store = ScriptedStore({"a": "1"})
    with pytest.raises(TypeError, match="positional argument"):
        call(store)
    assert store.calls == []
