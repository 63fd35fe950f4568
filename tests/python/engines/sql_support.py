"""What the SQL engines' fixtures and tests share: the login of a test's own
database, SQLAlchemy's asynchronous engine on it, and the JSON-column check."""

import contextlib
import dataclasses
from typing import ClassVar

from engines.support import client_library

SQLALCHEMY = "sqlalchemy[asyncio]==2.1.10"


@dataclasses.dataclass(frozen=True)
class ServerDatabase:
    """Where a test's own database is and how to log in to it."""

    DRIVER: ClassVar[str]
    URL_QUERY: ClassVar[dict] = {}

    host: str
    port: int
    user: str
    password: str
    database: str

    def sqlalchemy_url(self):
        """SQLAlchemy URL with the asynchronous driver (password kept out of its text form)."""
        from sqlalchemy.engine import URL

        return URL.create(self.DRIVER, username=self.user, password=self.password,
                          host=self.host, port=self.port, database=self.database,
                          query=self.URL_QUERY)


@contextlib.asynccontextmanager
async def async_engine(engine: str, url):
    """SQLAlchemy `AsyncEngine` on `url`, disposed on leaving."""
    sa_async = client_library(engine, "sqlalchemy.ext.asyncio", SQLALCHEMY)
    sa_engine = sa_async.create_async_engine(url)
    try:
        yield sa_engine
    finally:
        await sa_engine.dispose()


async def check_json_columns(engine: str, sa_engine, docs) -> None:
    """Writes `docs` ((id, content, metadata) triples) to a table with a JSON
    column and filters and orders them by a number inside that column."""
    sa = client_library(engine, "sqlalchemy", SQLALCHEMY)
    metadata = sa.MetaData()
    chunks = sa.Table(
        "chunks", metadata,
        sa.Column("id", sa.String(64), primary_key=True),
        sa.Column("content", sa.Text),
        sa.Column("metadata", sa.JSON),
    )
    async with sa_engine.begin() as conn:
        await conn.run_sync(metadata.create_all)
        await conn.execute(chunks.insert(), [
            {"id": i, "content": text, "metadata": meta} for i, text, meta in docs])
    async with sa_engine.connect() as conn:
        score = chunks.c.metadata["score"].as_integer()
        rows = (await conn.execute(sa.select(chunks.c.id, chunks.c.metadata).where(score >= 5)
                                   .order_by(score.desc()))).all()
        assert [(row.id, row.metadata) for row in rows] == [("b", docs[1][2]), ("c", docs[2][2])]
