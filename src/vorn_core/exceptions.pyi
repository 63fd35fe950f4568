# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Base error with a stable code, a default message and structured debug detail."""

from typing import Any, ClassVar, TypedDict

class DebugInfo(TypedDict, total=False):
    """Structured detail attached to an error. A plain dictionary at run time; every key is optional.

    class_name: name of the error class (filled by BaseError when no record is given).
    error_type: type name of the original error, when one was caught.
    original_message: message of the original error, when one was caught.
    traceback: formatted traceback of the original error, when one was caught.
    """

    class_name: str
    error_type: str
    original_message: str
    traceback: str

class BaseError(Exception):
    """Root of coded errors.

    Concrete subclasses define the class-level texts ``code`` and ``default_message``;
    a subclass declared with ``abstract=True`` may leave them out. The message is the
    given text, or ``default_message`` when none is given.
    """

    code: ClassVar[str]
    """The stable code of the error (concrete classes)."""
    default_message: ClassVar[str]
    """The message when none is given (concrete classes)."""
    message: str
    """The message of this error."""
    debug_info: DebugInfo
    """Structured detail of this error."""

    @classmethod
    def __init_subclass__(cls, *, abstract: bool = False, **kwargs: Any) -> None:
        """Checks a new error class: a concrete one must define ``code`` and ``default_message``."""
    def __init__(self, message: str | None = None, *, debug_info: DebugInfo | None = None) -> None:
        """Keep ``message`` (default: the class's ``default_message``) and ``debug_info`` (default: a record holding ``class_name``)."""
    def __str__(self) -> str: ...
    def __reduce__(self) -> tuple[type[BaseError], tuple[str], dict[str, Any]]:
        """Pickle support: the class, the message and the attribute dictionary."""

__all__ = [
    "BaseError",
    "DebugInfo",
]
