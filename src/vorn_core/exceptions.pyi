"""Base error with a stable code, a default message and structured debug detail."""

from typing import Any, ClassVar, TypedDict

__all__ = ["BaseError", "DebugInfo"]

class DebugInfo(TypedDict, total=False):
    """Structured detail attached to an error. A plain dictionary at run time; every key is optional."""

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
    default_message: ClassVar[str]
    message: str
    debug_info: DebugInfo

    def __init_subclass__(cls, *, abstract: bool = False, **kwargs: Any) -> None: ...
    def __init__(self, message: str | None = None, *, debug_info: DebugInfo | None = None) -> None: ...
    def __reduce__(self) -> tuple[type[BaseError], tuple[str], dict[str, Any]]: ...
