# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The NebulaGraph data store."""

from typing import Any, ClassVar

from nebula3.gclient.net import ConnectionPool

from vorn_datastore.core import FilterClause, QueryFilter
from vorn_datastore.data_store.base import BaseDataStore, CapabilityType
from vorn_datastore.data_store.nebula.graph import NebulaGraphCapability
from vorn_datastore.data_store.nebula.query_translator import NebulaQueryComponents, NebulaQueryTranslator

class NebulaDataStore(BaseDataStore):
    """Data store on one NebulaGraph graph space, whose only capability is the graph
    capability. It owns one client connection pool (closed in ``close``), which the
    graph capability shares; the client library loads at construction. Counts run
    on the calling thread and do not wait after selecting the space."""

    query_translator_class: ClassVar[type[NebulaQueryTranslator]] = ...
    """The filter translator that ``get_size`` and ``translate_query_filter`` construct."""
    connection_pool: ConnectionPool
    space: str
    user: str
    password: str
    operation_wait_time: int

    def __init__(
        self,
        url: str,
        port: int,
        user: str,
        password: str,
        space: str,
        operation_wait_time: int = 5,
        max_connection_pool_size: int = 10,
    ) -> None:
        """Make the client configuration (``max_connection_pool_size``) and the pool, and
        initialise the pool against (``url``, ``port``); what ``init`` answers is not
        examined (a pool that could not connect fails at its first session). Opens no
        session and validates nothing."""
    def __repr__(self) -> str:
        """The space, the user and the wait; never the password."""
    @property
    def supported_capabilities(self) -> list[CapabilityType]:
        """The graph capability only (a new list)."""
    @property
    def graph(self) -> NebulaGraphCapability:
        """The registered graph capability."""
    def with_graph(self, **kwargs: Any) -> NebulaDataStore:
        """Register a new graph capability on the store's pool, space, account and wait
        (replacing an earlier one); returns the store. TypeError for an option of one of
        those names; other options are ignored."""
    async def get_size(self, filters: FilterClause | QueryFilter | None = None) -> int:
        """Vertices plus edges of the space; with a filter, the matching vertices plus the
        edges between two of them. ValueError when no clause of the filter translates;
        other failures become RuntimeError "Failed to get size: ..."."""
    def _count(self, query: str) -> int:
        """Run one count statement in a session of its own; the first value of the first row
        (0 for none, no row or no columns). RuntimeError "Nebula query failed: ..." when
        the engine rejects it."""
    async def close(self) -> None:
        """Close the connection pool."""
    @classmethod
    def translate_query_filter(
        cls, query_filter: FilterClause | QueryFilter | None, **kwargs: Any
    ) -> NebulaQueryComponents:
        """The nGQL WHERE expression of the filter for the vertex ``alias`` (keyword,
        default "n")."""
    def _initialize_graph_capabilities(self, **kwargs: Any) -> NebulaGraphCapability:
        """A new graph capability from the keywords ``connection_pool``, ``space``, ``user``,
        ``password`` (KeyError naming a missing one) and ``operation_wait_time`` (5);
        other options are ignored."""

__all__ = [
    "NebulaDataStore",
]
