"""The chunk table of the SQL back end."""

from typing import Any

from sqlalchemy import Column, MetaData
from sqlalchemy.orm import registry

class Base:
    """The declarative base of the SQL back end (``declarative_base()``)."""

    metadata: MetaData
    registry: registry
    def __init__(self, **kwargs: Any) -> None: ...

class ChunkModel(Base):
    """One chunk as a row of the table "chunks": ``id`` (text, primary key),
    ``content`` (text) and the JSON column "metadata" (jsonb on PostgreSQL), reached
    through the attribute ``metadata_column`` (the declarative base reserves
    ``metadata``)."""

    __tablename__: str
    id: Column[str]
    content: Column[str | None]
    metadata_column: Column[Any]
    def __init__(self, **kwargs: Any) -> None:
        """Keyword arguments ``id``, ``content`` and ``metadata_column``."""

__all__ = ["Base", "ChunkModel"]
