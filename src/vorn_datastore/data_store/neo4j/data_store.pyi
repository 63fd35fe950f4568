# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The Neo4j data store."""

from typing import Any, ClassVar

from neo4j import AsyncDriver

from vorn_core.utils import RetryConfig
from vorn_datastore.core import FilterClause, QueryFilter
from vorn_datastore.data_store.base import BaseDataStore, CapabilityType
from vorn_datastore.data_store.neo4j.graph import Neo4jGraphCapability
from vorn_datastore.data_store.neo4j.query_translator import Neo4jQueryComponents, Neo4jQueryTranslator

class Neo4jDataStore(BaseDataStore):
    """Data store on one database of a Neo4j server, whose only capability is the graph
    capability. It owns one asynchronous driver (made at construction, contacting
    nothing; the driver library loads then) and closes it in ``close``; every graph
    capability it registers borrows the driver, the database name and the retry policy."""

    query_translator_class: ClassVar[type[Neo4jQueryTranslator]] = ...
    """The filter translator that ``get_size`` and ``translate_query_filter`` construct."""
    driver: AsyncDriver
    _database: str
    retry_config: RetryConfig

    def __init__(
        self,
        uri: str,
        user: str,
        password: str,
        max_connection_pool_size: int = 50,
        database: str | None = None,
        retry_config: RetryConfig | None = None,
        **kwargs: Any,
    ) -> None:
        """Make the driver for ``uri`` with ``(user, password)``, the pool size and the extra
        driver options; sessions bind to ``database`` ("neo4j" when None). Without a policy,
        ServiceUnavailable is retried 3 times (0.5 s doubling to at most 5 s).

        Raises:
            TypeError: an extra option named ``auth``.
        """
    @property
    def supported_capabilities(self) -> list[CapabilityType]:
        """The graph capability only (a new list)."""
    @property
    def graph(self) -> Neo4jGraphCapability:
        """The registered graph capability."""
    def with_graph(self, **kwargs: Any) -> Neo4jDataStore:
        """Register a new graph capability over the store's driver, database and policy
        (replacing an earlier one); returns the store. TypeError for an option named
        ``driver``, ``database`` or ``retry_config``."""
    async def get_size(self, filters: FilterClause | QueryFilter | None = None) -> int:
        """Nodes plus relationships of the database; with a filter, of the subgraph its
        matching nodes induce. Engine errors become RuntimeError "Failed to get size: ..."."""
    async def close(self) -> None:
        """Close the driver."""
    @classmethod
    def translate_query_filter(
        cls, query_filter: FilterClause | QueryFilter | None, **kwargs: Any
    ) -> Neo4jQueryComponents:
        """The WHERE expression and parameters of the filter for the variable ``alias``
        (keyword, default "n")."""
    def _initialize_graph_capabilities(self, **kwargs: Any) -> Neo4jGraphCapability:
        """A new graph capability from the keywords ``driver`` and ``retry_config`` (KeyError
        naming a missing one) and ``database``."""

__all__ = [
    "Neo4jDataStore",
]
