"""Retrying an asynchronous operation with exponential backoff."""

from pydantic import BaseModel

__all__ = ["RetryConfig"]

class RetryConfig(BaseModel):
    """Retry policy: how often to try again, how long to wait, and after which errors."""

    max_retries: int
    """Attempts after the first one; 0 tries once."""
    base_delay: float
    """Seconds to wait before the first retry; each further wait doubles."""
    max_delay: float
    """Upper bound of any wait, in seconds."""
    retry_on_exceptions: tuple[type[Exception], ...]
    """Error types (subclasses included) after which another attempt is made."""

    def __init__(
        self,
        *,
        max_retries: int = 3,
        base_delay: float = 1.0,
        max_delay: float = 10.0,
        retry_on_exceptions: tuple[type[Exception], ...] = (Exception,),
    ) -> None: ...
