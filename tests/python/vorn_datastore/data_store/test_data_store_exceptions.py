"""The capability lookup errors: codes, built messages, default debug records,
keyword-only debug information and the pickle round trip."""

import pickle

import pytest

from vorn_core.exceptions import BaseError
from vorn_datastore.data_store import NotRegisteredException, NotSupportedException
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.data_store.exceptions import _rebuild_capability_error
from vorn_datastore.exceptions import BaseDatastoreError


class RedisDataStore:
    pass


ERRORS = [
    (
        NotSupportedException,
        "VORN-DS-CAPABILITY-NOT-SUPPORTED",
        "Capability is not supported by this datastore. Use a datastore that supports it.",
        "Capability 'vector' is not supported by this datastore (RedisDataStore).",
    ),
    (
        NotRegisteredException,
        "VORN-DS-CAPABILITY-NOT-REGISTERED",
        "Capability is not registered in this datastore instance. Register it before use.",
        "Capability 'vector' is supported in RedisDataStore data store but not registered in this instance yet.",
    ),
]


@pytest.mark.parametrize(("cls", "code", "default", "built"), ERRORS, ids=["not_supported", "not_registered"])
def test_codes_messages_and_default_debug_info(cls, code, default, built):
    error = cls(CapabilityType.VECTOR, RedisDataStore)
    assert (cls.code, cls.default_message) == (code, default)
    assert (error.code, error.default_message) == (code, default)
    assert error.message == str(error) == built
    assert error.capability is CapabilityType.VECTOR
    assert (error.class_name, error.class_obj) == ("RedisDataStore", RedisDataStore)
    assert list(error.debug_info.items()) == [
        ("class_name", cls.__name__),
        ("capability", CapabilityType.VECTOR),
        ("datastore_class", "RedisDataStore"),
    ]
    assert isinstance(error, BaseDatastoreError) and isinstance(error, BaseError)
    assert not isinstance(error, (RuntimeError, ValueError))
    assert cls.__bases__ == (BaseDatastoreError,)


@pytest.mark.parametrize("cls", [NotSupportedException, NotRegisteredException])
def test_given_message_and_debug_info_are_kept_as_given(cls):
    info = {"stage": "lookup"}
    error = cls("graph", RedisDataStore, "", debug_info=info)
    assert error.message == ""
    assert error.debug_info is info and info == {"stage": "lookup"}
    assert error.capability == "graph"
    with pytest.raises(TypeError):
        cls("graph", RedisDataStore, "m", info)  # debug_info is keyword-only


@pytest.mark.parametrize("cls", [NotSupportedException, NotRegisteredException])
def test_subclass_names_itself_in_the_default_debug_info(cls):
    class Custom(cls):
        pass

    assert Custom("file", RedisDataStore).debug_info["class_name"] == "Custom"


@pytest.mark.parametrize("cls", [NotSupportedException, NotRegisteredException])
def test_instance_in_place_of_class_fails_before_any_message(cls):
    with pytest.raises(AttributeError):
        cls(CapabilityType.FULLTEXT, RedisDataStore())


@pytest.mark.parametrize("cls", [NotSupportedException, NotRegisteredException])
@pytest.mark.parametrize(
    "kwargs",
    [{}, {"message": "custom text"}, {"debug_info": {"class_name": "X", "stage": "s"}}],
    ids=["default", "message", "debug_info"],
)
def test_pickle_round_trip(cls, kwargs):
    error = cls(CapabilityType.HYBRID, RedisDataStore, **kwargs)
    error.extra_note = "kept"
    restored = pickle.loads(pickle.dumps(error))
    assert type(restored) is cls
    for name in ("message", "capability", "class_name", "class_obj", "debug_info", "extra_note"):
        assert getattr(restored, name) == getattr(error, name), name
    reduced = error.__reduce__()
    assert reduced[0] is _rebuild_capability_error
    assert reduced[1] == (cls, CapabilityType.HYBRID, RedisDataStore, error.message)


def test_rebuild_passes_the_message_positionally_and_no_debug_info():
    error = _rebuild_capability_error(NotSupportedException, "vector", RedisDataStore, "kept text")
    assert error.message == "kept text"
    assert error.debug_info["datastore_class"] == "RedisDataStore"


def test_messages_keep_any_text_exactly():
    error = NotRegisteredException("v\udc80", RedisDataStore)
    assert error.message == (
        "Capability 'v\udc80' is supported in RedisDataStore data store but not registered in this instance yet."
    )
