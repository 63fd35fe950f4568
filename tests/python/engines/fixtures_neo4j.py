"""Fixture handing a test an async Neo4j driver on the server of scripts/engines/neo4j."""

import pytest

from .support import engine_info, unavailable


async def _schema_names(driver) -> tuple[set[str], set[str]]:
    indexes, _, _ = await driver.execute_query("SHOW INDEXES YIELD name RETURN name")
    constraints, _, _ = await driver.execute_query("SHOW CONSTRAINTS YIELD name RETURN name")
    return {r["name"] for r in indexes}, {r["name"] for r in constraints}


@pytest.fixture
def neo4j_info():
    """The server's facts ("uri", "user", "password") as scripts/engines/neo4j wrote them."""
    return engine_info("neo4j")


@pytest.fixture
async def neo4j_driver():
    """A connected `neo4j.AsyncDriver`; afterwards the graph is emptied and the
    indexes and constraints the test made are dropped."""
    info = engine_info("neo4j")
    try:
        import neo4j
    except ImportError:
        unavailable("neo4j", "the neo4j driver is not installed (scripts/engines/neo4j install)")
    driver = neo4j.AsyncGraphDatabase.driver(info["uri"], auth=(info["user"], info["password"]))
    try:
        await driver.verify_connectivity()
    except neo4j.exceptions.ServiceUnavailable as exc:
        await driver.close()
        unavailable("neo4j", f"no server at {info['uri']}: {exc}")
    indexes_before, constraints_before = await _schema_names(driver)
    try:
        yield driver
    finally:
        indexes, constraints = await _schema_names(driver)
        for name in constraints - constraints_before:
            await driver.execute_query(f"DROP CONSTRAINT `{name}` IF EXISTS")
        for name in indexes - indexes_before:
            await driver.execute_query(f"DROP INDEX `{name}` IF EXISTS")
        await driver.execute_query("MATCH (n) DETACH DELETE n")
        await driver.close()
