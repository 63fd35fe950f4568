# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The SQLAlchemy engine and thread-scoped session of the relational store."""

from typing import Any

from sqlalchemy.engine import Engine
from sqlalchemy.orm import scoped_session

class _DeclarativeBase:
    """The shared declarative base, made on first use."""
    def __get__(self, instance: object, owner: type | None = None) -> Any: ...

class SQLAlchemyAdapter:
    """The engine and thread-scoped ORM session of a database, kept as class
    attributes: ``engine`` and ``db`` (None until the first ``initialize``) and
    ``base``, the declarative base whose ``query`` property follows the newest
    session."""

    engine: Engine | None = None
    """The engine of the newest ``initialize``."""
    db: scoped_session[Any] | None = None
    """The thread-scoped session of the newest ``initialize``."""
    base: Any = ...
    """The shared declarative base (made on first use); ``initialize`` sets its ``query``."""

    @classmethod
    def initialize(
        cls,
        engine_or_url: Engine | str,
        pool_size: int = 10,
        max_overflow: int = 10,
        autocommit: bool = False,
        autoflush: bool = True,
        **kwargs: Any,
    ) -> None:
        """Make the engine (from a URL; an engine is kept as given), a session factory
        bound to it wrapped in a thread-scoped session, and point ``base.query`` at
        that session. ``max_overflow`` is not used for SQLite URLs; further keyword
        arguments reach ``create_engine`` when a URL is given."""
    @classmethod
    def _is_sqlite_dialect(cls, url: str) -> bool:
        """Whether the URL names the SQLite dialect (with or without a driver)."""

__all__ = [
    "SQLAlchemyAdapter",
]
