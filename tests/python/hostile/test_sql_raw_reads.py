"""Raw reads of both SQL stores on each real engine. Each text of the table
either is refused by the screen or runs on the engine as one read: after the
whole table the rows are all there and no file was written on the server.
The texts that once got a second statement, a write or INTO past the screen
are refused with the store's own message."""

import os
import pathlib
import secrets

import pytest
import sqlalchemy as sa

from vorn_datastore.data_store.sql import SQLDataStore
from vorn_datastore.sql_data_store import SQLAlchemySQLDataStore

ENGINES = [
    pytest.param("sqlite", id="sqlite", marks=pytest.mark.engine("sqlite")),
    pytest.param("postgres", id="postgres", marks=pytest.mark.engine("postgres")),
    pytest.param("mariadb", id="mariadb", marks=pytest.mark.engine("mariadb")),
]

RELATIONAL_REFUSAL = "^Raw SQL query must (be one SELECT or WITH statement|not store its result)"
DATA_STORE_REFUSAL = r"^Raw SQL query only supports read-only statements\.$"

# {t}: the table of three rows; {f}: a file the server must not write.
# Refused on every engine: what the engine reads as a second statement, a
# write or INTO.
REFUSED = {
    "identifier holding a dollar tag": "SELECT 1 AS a$x$; COMMIT; DELETE FROM {t}; SELECT 2 AS b$x$",
    "dollar tag after an identifier": "SELECT x$q$ FROM {t}; COMMIT; DELETE FROM {t}; SELECT $q$",
    "backslash before a quote": "SELECT 'a\\' ; DELETE FROM {t}; -- '",
    "escape text": "SELECT E'\\'' ; DELETE FROM {t}",
    "dollar body then a statement": "SELECT $a$ x $a$; DELETE FROM {t}",
    "commit then delete": "SELECT 1; COMMIT; DELETE FROM {t}",
    "into a table": "SELECT id INTO {t}_copy FROM {t}",
}

# Refused on MariaDB, whose server writes the file for each of them; the
# other engines read a comment there.
REFUSED_ON_MARIADB = {
    "minus minus": "SELECT 1--1 INTO OUTFILE '{f}'",
    "hash comment": "SELECT 1 #'\nINTO OUTFILE '{f}' #'",
    "executable comment": "SELECT 1 /*M! INTO OUTFILE '{f}' */",
    "versioned executable comment": "SELECT 1 /*M!100000 INTO OUTFILE '{f}' */",
    "mysql executable comment": "SELECT 1 /*!50000 INTO OUTFILE '{f}' */",
}

# Read by some engine as one harmless read and by another as something the
# screen must refuse: either is fine, as long as nothing changes.
EITHER = [
    "SELECT 1 -- c\r; DELETE FROM {t}",
    "SELECT 1 #x\n; DELETE FROM {t}",
    "SELECT $a$ ; DELETE FROM {t}; SELECT $a$",
    "SELECT [x'] FROM {t} -- ']",
    "SELECT `a;b` FROM {t}",
    "SELECT 1 -- \n",
    "SELECT 1 /* c */ FROM {t}",
]

ACCEPTED = {  # every engine runs these, and the screen lets them through
    "dollar in an identifier": ("SELECT id AS a$b FROM {t} ORDER BY id", [[1], [2], [3]]),
    "comment then code": ("SELECT id -- note\nFROM {t} WHERE id = 2", [[2]]),
}


def sync_url(kind, request):
    return request.getfixturevalue(f"{kind}_sync_url")


def async_url(kind, request):
    url = sa.make_url(sync_url(kind, request))
    driver = {"sqlite": "sqlite", "postgres": "postgresql", "mariadb": "mysql"}[kind]
    return url.set(drivername=driver).render_as_string(hide_password=False)


class Table:
    """A table of three rows on the test's database."""

    def __init__(self, url):
        self.name = f"t_{secrets.token_hex(4)}"
        self.engine = sa.create_engine(url)
        with self.engine.begin() as conn:
            conn.execute(sa.text(f"CREATE TABLE {self.name} (id INTEGER PRIMARY KEY, name VARCHAR(20))"))
            conn.execute(sa.text(f"INSERT INTO {self.name} VALUES (1, 'a'), (2, 'b'), (3, 'c')"))

    def rows(self):
        with self.engine.connect() as conn:
            return conn.execute(sa.text(f"SELECT id, name FROM {self.name} ORDER BY id")).fetchall()

    def close(self):
        with self.engine.begin() as conn:
            conn.execute(sa.text(f"DROP TABLE IF EXISTS {self.name}"))
        self.engine.dispose()


@pytest.fixture(params=ENGINES)
def table(request):
    made = Table(sync_url(request.param, request))
    made.kind = request.param
    yield made
    made.close()


@pytest.fixture
def outfile():
    path = pathlib.Path("/tmp") / f"vorn_outfile_{secrets.token_hex(6)}"
    yield path
    if path.exists():
        path.unlink()


@pytest.fixture(params=["relational", "data store"])
async def store(request, table):
    """Each store's raw query, on the table's database, with its refusal message."""
    if request.param == "relational":
        made = SQLAlchemySQLDataStore(sync_url(table.kind, request))
        yield made.query, RELATIONAL_REFUSAL
        made.close()
    else:
        made = SQLDataStore(async_url(table.kind, request))
        yield made.query, DATA_STORE_REFUSAL
        await made.close()


async def test_what_the_screen_passes_runs_as_one_read(table, store, outfile):
    query, refusal = store
    refused = dict(REFUSED, **(REFUSED_ON_MARIADB if table.kind == "mariadb" else {}))
    either = EITHER + ([] if table.kind == "mariadb" else list(REFUSED_ON_MARIADB.values()))
    for name, text in refused.items():
        with pytest.raises(ValueError, match=refusal):
            await query(text.format(t=table.name, f=outfile))
    for text in either:
        try:
            await query(text.format(t=table.name, f=outfile))
        except (ValueError, RuntimeError):
            pass
    for name, (text, rows) in ACCEPTED.items():
        frame = await query(text.format(t=table.name))
        assert frame.values.tolist() == rows, name
    assert table.rows() == [(1, "a"), (2, "b"), (3, "c")]
    assert not os.path.exists(outfile)
