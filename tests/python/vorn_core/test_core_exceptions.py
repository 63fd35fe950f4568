"""BaseError and DebugInfo: construction, class checks, categories and pickling."""

import pickle
import typing

import pytest

from vorn_core.exceptions import BaseError, DebugInfo


class AppError(BaseError, abstract=True):
    pass


class WriteError(AppError, RuntimeError):
    code = "APP-WRITE"
    default_message = "Write failed."


class AuthError(AppError, ValueError):
    code = "APP-AUTH"
    default_message = "Authentication failed."


class PlainError(AppError):
    code = "APP-PLAIN"
    default_message = "Plain failure."


class AppDebugInfo(DebugInfo, total=False):
    chunk_id: str


def test_module_exports():
    import vorn_core.exceptions as mod

    assert mod.__all__ == ["BaseError", "DebugInfo"]
    assert BaseError.__module__ == "vorn_core.exceptions"
    assert issubclass(BaseError, Exception)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "Write failed."),
        ((None,), {}, "Write failed."),
        (("disk full",), {}, "disk full"),
        ((), {"message": "by name"}, "by name"),
        (("",), {}, ""),
    ],
)
def test_message_is_given_text_or_default(args, kwargs, message):
    err = WriteError(*args, **kwargs)
    assert err.message == message
    assert str(err) == message
    assert err.args == (message,)
    assert WriteError.code == err.code == "APP-WRITE"


def test_debug_info_defaults_to_class_name_and_keeps_given_record():
    assert WriteError().debug_info == {"class_name": "WriteError"}
    record = AppDebugInfo(class_name="WriteError", chunk_id="c1")
    err = WriteError("m", debug_info=record)
    assert err.debug_info is record
    assert record == {"class_name": "WriteError", "chunk_id": "c1"}


def test_debug_info_is_keyword_only():
    with pytest.raises(TypeError):
        WriteError("m", {"class_name": "x"})


def test_debug_info_is_an_open_typed_dict():
    assert typing.is_typeddict(DebugInfo)
    assert DebugInfo.__total__ is False
    assert set(DebugInfo.__optional_keys__) == {"class_name", "error_type", "original_message", "traceback"}
    assert set(AppDebugInfo.__optional_keys__) >= {"class_name", "chunk_id"}
    assert DebugInfo(class_name="X") == {"class_name": "X"}
    assert type(DebugInfo(class_name="X")) is dict


def test_abstract_roots_have_no_code_or_default():
    for cls in (BaseError, AppError):
        assert not hasattr(cls, "code")
        assert not hasattr(cls, "default_message")
    # An abstract root can still be built; it simply has no default text.
    assert BaseError().message == ""
    assert BaseError("boom").message == "boom"


@pytest.mark.parametrize(
    "body, missing",
    [({}, "code"), ({"code": "C"}, "default_message"), ({"code": 1, "default_message": "d"}, "code")],
)
def test_concrete_subclass_must_define_texts(body, missing):
    with pytest.raises(TypeError, match=f"'{missing}'"):
        type("Broken", (AppError,), dict(body))


def test_subclass_keyword_flags_reach_other_bases():
    class Tagged:
        def __init_subclass__(cls, tag=None, **kw):
            super().__init_subclass__(**kw)
            cls.tag = tag

    class Tagger(Tagged, BaseError, abstract=True, tag="t"):
        pass

    assert Tagger.tag == "t"
    with pytest.raises(TypeError):
        type("Odd", (BaseError,), {}, unknown=1)


@pytest.mark.parametrize(
    "cls, category, foreign",
    [(WriteError, RuntimeError, ValueError), (AuthError, ValueError, RuntimeError)],
)
def test_builtin_category_catches_it(cls, category, foreign):
    with pytest.raises(category):
        raise cls()
    with pytest.raises(AppError):
        raise cls()
    assert not isinstance(cls(), foreign)
    assert not isinstance(PlainError(), (RuntimeError, ValueError))


@pytest.mark.parametrize("cls", [WriteError, AuthError, PlainError, BaseError])
def test_pickle_round_trip_keeps_message_debug_info_and_attributes(cls):
    err = cls("custom", debug_info={"class_name": cls.__name__, "stage": "content"})
    err.extra = 42
    back = pickle.loads(pickle.dumps(err))
    assert type(back) is cls
    assert (back.message, back.debug_info, back.extra) == ("custom", err.debug_info, 42)
    default = pickle.loads(pickle.dumps(cls()))
    assert default.message == cls().message


def test_chaining_keeps_cause():
    try:
        try:
            raise KeyError("k")
        except KeyError as caught:
            raise WriteError("wrapped") from caught
    except WriteError as err:
        assert isinstance(err.__cause__, KeyError)
