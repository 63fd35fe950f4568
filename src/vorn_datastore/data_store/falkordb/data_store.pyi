# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The FalkorDB data store."""

from typing import Any, ClassVar

from falkordb.asyncio import FalkorDB
from falkordb.asyncio.graph import AsyncGraph
from redis.asyncio import BlockingConnectionPool

from vorn_datastore.core import FilterClause, QueryFilter
from vorn_datastore.data_store.base import BaseDataStore, CapabilityType
from vorn_datastore.data_store.falkordb.graph import FalkorDBGraphCapability
from vorn_datastore.data_store.falkordb.query_translator import FalkorDBQueryComponents, FalkorDBQueryTranslator

class FalkorDBDataStore(BaseDataStore):
    """Data store on one named graph of a FalkorDB server, whose only capability is the
    graph capability. It owns a blocking pool of Redis connections (closed in
    ``close``) and the client over it; the graph capability borrows the one graph
    handle. The client libraries load at construction (extra "kg"), and nothing is
    sent to the server until the first operation."""

    query_translator_class: ClassVar[type[FalkorDBQueryTranslator]] = ...
    """The filter translator that ``get_size`` and ``translate_query_filter`` construct."""
    _pool: BlockingConnectionPool
    _db: FalkorDB
    _graph: AsyncGraph
    graph_name: str

    def __init__(
        self,
        host: str,
        port: int,
        graph_name: str,
        password: str | None = None,
        decode_responses: bool = True,
        max_connections: int = 16,
        connection_timeout: float = 20.0,
        **kwargs: Any,
    ) -> None:
        """Make the pool (host, port, password, max_connections, decode_responses, and
        ``connection_timeout`` as the wait for a free connection), the client over it with
        the extra options, and the handle of ``graph_name``. Sends nothing.

        Raises:
            ImportError: the falkordb or redis package is missing (extra "kg").
            TypeError: an extra option the client does not take, or ``connection_pool``.
        """
    @property
    def supported_capabilities(self) -> list[CapabilityType]:
        """The graph capability only (a new list)."""
    @property
    def graph(self) -> FalkorDBGraphCapability:
        """The registered graph capability."""
    def with_graph(self, **kwargs: Any) -> FalkorDBDataStore:
        """Register a new graph capability over the store's graph handle (replacing an
        earlier one); returns the store. TypeError for an option named ``graph`` or
        ``graph_name``."""
    async def get_size(self, filters: FilterClause | QueryFilter | None = None) -> int:
        """Nodes plus relationships of the graph; with a filter, of the subgraph its matching
        nodes induce. Engine errors become RuntimeError "Failed to get size: ..."."""
    async def close(self) -> None:
        """Close the connection pool."""
    @classmethod
    def translate_query_filter(
        cls, query_filter: FilterClause | QueryFilter | None, **kwargs: Any
    ) -> FalkorDBQueryComponents:
        """The WHERE expression and parameters of the filter for the variable ``alias``
        (keyword, default "n")."""
    def _initialize_graph_capabilities(self, graph: Any, graph_name: str, **kwargs: Any) -> FalkorDBGraphCapability:
        """A new graph capability over ``graph`` and ``graph_name`` (by position or by
        keyword); other options are ignored."""

__all__ = [
    "FalkorDBDataStore",
]
