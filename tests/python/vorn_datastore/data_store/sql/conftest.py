"""The SQL back end's tests run against each database: SQLite (a file of the
test), PostgreSQL and MariaDB (a database of the test's own, dropped after)."""

import dataclasses

import pytest

DATABASES = ["sqlite", "postgres", "mariadb"]


@dataclasses.dataclass
class Database:
    """One test database: its kind, an asynchronous engine on it and its URL."""

    kind: str
    engine: object
    url: object


@pytest.fixture(params=DATABASES)
def db(request):
    """A test database of each kind, with an AsyncEngine the test may share."""
    kind = request.param
    request.node.add_marker(pytest.mark.engine(kind))
    engine = request.getfixturevalue(f"{kind}_engine")
    return Database(kind, engine, engine.url)


@pytest.fixture
def url_of():
    """The database's URL text (password in clear) without a driver: what a
    user hands a store that builds its own engine."""

    def url(db):
        return db.url.set(drivername=db.url.drivername.split("+")[0]).render_as_string(hide_password=False)

    return url
