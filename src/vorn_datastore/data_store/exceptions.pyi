# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Errors raised when a data store cannot hand out a capability."""

from typing import Any, ClassVar

from vorn_core.exceptions import BaseError
from vorn_datastore.exceptions import BaseDatastoreError, DatastoreDebugInfo

def _rebuild_capability_error(cls: type[BaseError], capability: str, class_obj: type, message: str) -> BaseError:
    """Rebuild a capability error of class ``cls`` (used when unpickling)."""

class NotSupportedException(BaseDatastoreError):
    """Raised when a data store does not offer the requested capability at all."""

    code: ClassVar[str] = 'VORN-DS-CAPABILITY-NOT-SUPPORTED'
    default_message: ClassVar[str] = 'Capability is not supported by this datastore. Use a datastore that supports it.'
    capability: str
    """The capability as given (normally a CapabilityType member)."""
    class_name: str
    """The name of the data-store class."""
    class_obj: type
    """The data-store class."""

    def __init__(
        self,
        capability: str,
        class_obj: type,
        message: str | None = None,
        *,
        debug_info: DatastoreDebugInfo | None = None,
    ) -> None:
        """Keep the capability and the data-store class; the message defaults to one built
        from both, the debug information to the error class, capability and store class."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle support: rebuilt from class, capability, store class and message, then the
        attribute dictionary restored."""

class NotRegisteredException(BaseDatastoreError):
    """Raised when a data store offers the capability but this instance has not registered it yet."""

    code: ClassVar[str] = 'VORN-DS-CAPABILITY-NOT-REGISTERED'
    default_message: ClassVar[str] = 'Capability is not registered in this datastore instance. Register it before use.'
    capability: str
    """The capability as given (normally a CapabilityType member)."""
    class_name: str
    """The name of the data-store class."""
    class_obj: type
    """The data-store class."""

    def __init__(
        self,
        capability: str,
        class_obj: type,
        message: str | None = None,
        *,
        debug_info: DatastoreDebugInfo | None = None,
    ) -> None:
        """Keep the capability and the data-store class; the message defaults to one built
        from both, the debug information to the error class, capability and store class."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle support: rebuilt from class, capability, store class and message, then the
        attribute dictionary restored."""
