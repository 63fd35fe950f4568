# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Creates or checks the asynchronous client of an Elasticsearch-like engine."""

from enum import StrEnum
import logging
from typing import Any, TypeAlias

from elasticsearch import AsyncElasticsearch
from opensearchpy import AsyncOpenSearch

_logger: logging.Logger
"""The module logger (the factory's only state)."""

class EngineType(StrEnum):
    """The Elasticsearch-like engines."""

    ELASTICSEARCH = 'elasticsearch'
    OPENSEARCH = 'opensearch'

ElasticLikeClient: TypeAlias = AsyncElasticsearch | AsyncOpenSearch

def _resolve_engine(engine: EngineType | str) -> tuple[str, type]:
    """The canonical engine name and its asynchronous client class; checks that the
    client library can be used (its installation extra named otherwise)."""

def create_client(
    engine: EngineType | str,
    client: ElasticLikeClient | None = None,
    url: str | None = None,
    cloud_id: str | None = None,
    api_key: str | None = None,
    username: str | None = None,
    password: str | None = None,
    request_timeout: int = 60,
    connection_params: dict[str, Any] | None = None,
) -> ElasticLikeClient:
    """A ready asynchronous client of ``engine``.

    A given ``client`` is checked to be the engine's client class and returned
    unchanged (every other argument is then ignored). Otherwise a new client is
    built from ``url`` or ``cloud_id`` (Elasticsearch only), an API key
    (Elasticsearch only) or a user name with its password, and TLS settings for
    an https URL; ``connection_params`` are further client keywords laid over
    the derived ones. Elasticsearch never receives "use_ssl" (TLS follows the
    URL). No request is sent.

    Raises:
        ValueError: an unsupported engine or a refused combination of arguments.
        TypeError: ``client`` of the wrong class, or ``connection_params`` repeating
            ``hosts``, ``request_timeout`` or (Elasticsearch) ``cloud_id``.
    """

__all__ = [
    "EngineType",
    "create_client",
]
