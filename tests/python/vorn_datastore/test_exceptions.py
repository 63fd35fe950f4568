"""Coded errors: codes, messages, handler categories, pickling and chaining."""

import pickle
import typing

import pytest

from vorn_core.exceptions import BaseError, DebugInfo
from vorn_datastore import exceptions as x

ERRORS = [
    (
        x.EncryptionError,
        RuntimeError,
        "VORN-DS-ENCRYPTION",
        "Failed to encrypt chunk data. Check the encryption configuration and key, then retry.",
    ),
    (
        x.DecryptionError,
        RuntimeError,
        "VORN-DS-DECRYPTION",
        "Failed to decrypt chunk data. Check that the encryption configuration and key match the ones used to "
        "encrypt the data, then retry.",
    ),
    (
        x.CacheEvictionStartError,
        RuntimeError,
        "VORN-DS-CACHE-EVICTION-START",
        "Failed to start cache eviction manager. Check the eviction manager configuration, then retry.",
    ),
    (
        x.CacheEvictionCloseError,
        RuntimeError,
        "VORN-DS-CACHE-EVICTION-CLOSE",
        "Failed to close cache eviction manager. Check the eviction manager state, then retry.",
    ),
    (
        x.EmbeddingInvocationError,
        RuntimeError,
        "VORN-DS-EMBEDDING-INVOCATION",
        "Embedding invocation failed after retries. Check the embedding model availability and input, then retry.",
    ),
    (
        x.OpenBaoAuthenticationError,
        ValueError,
        "VORN-DS-OPENBAO-AUTH",
        "Failed to authenticate with OpenBao. Check the OpenBao URL and token, then retry.",
    ),
]
ERROR_IDS = [e[0].__name__ for e in ERRORS]


def test_module_surface():
    assert x.__doc__ == "Coded errors raised by vorn-datastore, and their debug record."
    assert not hasattr(x, "__all__")
    assert x.BaseDatastoreError.__bases__ == (BaseError,)
    assert x.BaseDatastoreError.__doc__ == "Root of the normalized errors raised by vorn-datastore."
    assert "code" not in vars(x.BaseDatastoreError) and "default_message" not in vars(x.BaseDatastoreError)


@pytest.mark.parametrize(("cls", "category", "code", "default"), ERRORS, ids=ERROR_IDS)
def test_class_shape(cls, category, code, default):
    assert cls.__bases__ == (x.BaseDatastoreError, category)
    assert cls.__module__ == "vorn_datastore.exceptions"
    own = {k for k in vars(cls) if not k.startswith("__")} - {"_abstract"}
    assert own == {"code", "default_message"}
    assert cls.code == code and cls.default_message == default


@pytest.mark.parametrize(("cls", "category", "code", "default"), ERRORS, ids=ERROR_IDS)
def test_default_and_given_messages(cls, category, code, default):
    plain = cls()
    assert plain.message == default and str(plain) == default and plain.args == (default,)
    assert plain.debug_info == {"class_name": cls.__name__}
    info = {"class_name": cls.__name__, "chunk_id": "c1", "stage": "content"}
    given = cls("Failed to encrypt chunk 'c1'.", debug_info=info)
    assert given.message == "Failed to encrypt chunk 'c1'." and str(given) == given.message
    assert given.code == code
    assert given.debug_info == info


def test_codes_are_distinct_and_prefixed():
    codes = [e[2] for e in ERRORS]
    assert len(set(codes)) == 6
    assert all(c.startswith("VORN-DS-") for c in codes)


# Which handler catches which error: a table over every error and every base.
HANDLERS = [x.BaseDatastoreError, BaseError, Exception, RuntimeError, ValueError]


@pytest.mark.parametrize(("cls", "category", "code", "default"), ERRORS, ids=ERROR_IDS)
@pytest.mark.parametrize("handler", HANDLERS, ids=[h.__name__ for h in HANDLERS])
def test_handler_catches_by_base(handler, cls, category, code, default):
    caught = None
    try:
        raise cls()
    except handler as err:
        caught = err
    except Exception:  # noqa: BLE001 - the handler under test did not match
        pass
    should_catch = handler in (x.BaseDatastoreError, BaseError, Exception, category)
    assert (type(caught) is cls) == should_catch


@pytest.mark.parametrize(("cls", "category", "code", "default"), ERRORS, ids=ERROR_IDS)
def test_pickle_round_trip(cls, category, code, default):
    info = {"class_name": cls.__name__, "chunk_id": "c1", "stage": "metadata", "fields": ["a", "b"]}
    for original in (cls(), cls("Custom message.", debug_info=info)):
        copy = pickle.loads(pickle.dumps(original))
        assert type(copy) is cls
        assert copy.message == original.message and str(copy) == str(original)
        assert copy.debug_info == original.debug_info and copy.code == code


@pytest.mark.parametrize(("cls", "category", "code", "default"), ERRORS, ids=ERROR_IDS)
def test_raised_from_a_caught_error_is_chained(cls, category, code, default):
    with pytest.raises(cls) as info:
        try:
            raise KeyError("missing key")
        except KeyError as err:
            raise cls(
                "Failed to do the work.",
                debug_info={"class_name": cls.__name__, "error_type": type(err).__name__, "original_message": str(err)},
            ) from err
    assert isinstance(info.value.__cause__, KeyError)
    assert info.value.__cause__.args == ("missing key",)
    assert info.value.debug_info["error_type"] == "KeyError"


def test_debug_info_extends_the_core_record_with_optional_keys():
    rec = x.DatastoreDebugInfo
    assert rec.__doc__ == "Structured internal detail attached to the errors raised by vorn-datastore."
    assert rec.__module__ == "vorn_datastore.exceptions"
    assert typing.is_typeddict(rec)
    assert DebugInfo.__optional_keys__ <= rec.__optional_keys__
    hints = typing.get_type_hints(rec)
    assert hints == {
        "class_name": str,
        "error_type": str,
        "original_message": str,
        "traceback": str,
        "chunk_id": str,
        "stage": str,
        "fields": list[str],
        "capability": str,
        "datastore_class": str,
    }
    assert {"chunk_id", "stage", "fields", "capability", "datastore_class"} <= rec.__optional_keys__
    assert not rec.__required_keys__
    made = rec(class_name="EncryptionError", chunk_id="c1", stage="content")
    assert type(made) is dict and made == {"class_name": "EncryptionError", "chunk_id": "c1", "stage": "content"}
