# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The LightRAG graph-RAG store on PostgreSQL storages."""

from contextlib import AbstractContextManager
from types import TracebackType
from typing import Any

from lightrag import LightRAG
from pydantic import BaseModel

from vorn_datastore.graph_data_store.light_rag_data_store import BaseLightRAGDataStore
from vorn_datastore.graph_data_store.utils import LightRAGLMInvokerAdapter
from vorn_datastore.graph_data_store.utils.light_rag_em_invoker_adapter import LightRAGEMInvokerAdapter
from vorn_inference.em_invoker import BaseEMInvoker
from vorn_inference.lm_invoker import BaseLMInvoker

class PostgresDBConfig(BaseModel):
    """The PostgreSQL connection settings of the framework's storages, handed over in
    the environment: each field feeds one "POSTGRES_" variable."""

    host: str = 'localhost'
    """Server host ("POSTGRES_HOST")."""
    port: int = 5432
    """Server port ("POSTGRES_PORT")."""
    user: str = 'postgres'
    """Login ("POSTGRES_USER")."""
    password: str | None = None
    """Password ("POSTGRES_PASSWORD"); None leaves the variable alone. Kept out of the repr."""
    database: str = 'postgres'
    """Database ("POSTGRES_DATABASE")."""
    workspace: str = 'default'
    """The framework's workspace within the database ("POSTGRES_WORKSPACE")."""

class _PostgresConfigBlock:
    """An environment block: the six "POSTGRES_" variables hold a record's settings
    while it is open and their previous state again afterwards."""
    def __init__(self, config: PostgresDBConfig) -> None:
        """A block of ``config``."""
    def __enter__(self) -> None:
        """Set the variables (waiting for another thread's block)."""
    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, traceback: TracebackType | None
    ) -> bool:
        """Put the variables back; an error goes on."""

def postgres_config_context(config: PostgresDBConfig) -> AbstractContextManager[None]:
    """A block in which the "POSTGRES_" variables hold ``config``'s settings.

    Each variable is saved before it is set and put back on leaving, normally or
    by an error (a variable that was not set is removed again). A password that
    is None leaves its variable alone. Blocks take turns process-wide.
    """

class LightRAGPostgresDataStore(BaseLightRAGDataStore):
    """A LightRAG graph-RAG store whose framework keeps its key-value, vector, graph
    and document-status data in one PostgreSQL database (with the AGE and
    pgvector extensions). The host's invokers become the framework's models."""

    lm_invoker_adapter: LightRAGLMInvokerAdapter | None
    """The framework's language-model function; None for a given framework object."""
    em_invoker_adapter: LightRAGEMInvokerAdapter | None
    """The framework's embedding function; None for a given framework object."""
    postgres_config: PostgresDBConfig
    """The settings of the store's environment blocks."""

    def __init__(
        self,
        lm_invoker: BaseLMInvoker,
        em_invoker: BaseEMInvoker,
        postgres_db_host: str = 'localhost',
        postgres_db_port: int = 5432,
        postgres_db_user: str = 'postgres',
        postgres_db_password: str | None = None,
        postgres_db_name: str = 'postgres',
        postgres_db_workspace: str = 'default',
        use_cache: bool = False,
        lm_invoke_kwargs: dict[str, Any] | None = None,
        instance: LightRAG | None = None,
        **kwargs: Any,
    ) -> None:
        """Build the framework object on the four PostgreSQL storages, in a working
        directory of its own, inside an environment block; or use ``instance`` as it is
        (the invokers are then not used). Further keyword arguments go to the
        framework's constructor.

        Raises:
            ImportError: the framework is not installed (no ``instance``).
            pydantic.ValidationError: a connection setting of the wrong type.
            TypeError: a keyword argument repeats one the store sets.
        """
    async def _initialize_storages_and_pipeline(self) -> None:
        """Prepare the framework's storages and pipeline status, inside an environment
        block of the store's settings unless the framework object was given."""

__all__ = [
    "PostgresDBConfig",
    "postgres_config_context",
    "LightRAGPostgresDataStore",
]
