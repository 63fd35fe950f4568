"""The relational store on SQLite, MariaDB and PostgreSQL with the AES-GCM
encryptor: ciphertext at rest, plaintext on read, guards, read-only raw SQL,
the caller's records left plain on failure, and logs without bound values."""

import datetime
import logging
import os
import secrets
import threading

import pandas
import pytest
from sqlalchemy import DateTime, Float, Integer, String, Text, create_engine, select, text
from sqlalchemy.orm import DeclarativeBase, mapped_column

from vorn_datastore.encryptor.aes_gcm_encryptor import AESGCMEncryptor
from vorn_datastore.sql_data_store import QueryFilter, QueryOptions, SQLAlchemySQLDataStore

ENGINES = [
    pytest.param("sqlite_sync_url", id="sqlite", marks=pytest.mark.engine("sqlite")),
    pytest.param("mariadb_sync_url", id="mariadb", marks=pytest.mark.engine("mariadb")),
    pytest.param("postgres_sync_url", id="postgres", marks=pytest.mark.engine("postgres")),
]


def make_model(table):
    class Base(DeclarativeBase):
        pass

    class User(Base):
        __tablename__ = table
        id = mapped_column(Integer, primary_key=True, autoincrement=False)
        name = mapped_column(String(64))
        email = mapped_column(Text, nullable=True)
        ssn = mapped_column(Text, nullable=True)
        rank = mapped_column(Integer)

    return Base, User


class Failing(AESGCMEncryptor):
    """Fails on the n-th plain text it is asked to encrypt (counting from 1)."""

    def __init__(self, key, fail_on):
        super().__init__(key)
        self.fail_on, self.seen, self.lock = fail_on, 0, threading.Lock()

    def encrypt(self, plaintext):
        with self.lock:
            self.seen += 1
            if plaintext == self.fail_on:
                raise OSError("encryptor unavailable")
        return super().encrypt(plaintext)


class Setup:
    def __init__(self, url, encryptor):
        self.url, self.encryptor = url, encryptor
        self.table = f"users_{secrets.token_hex(4)}"
        self.Base, self.User = make_model(self.table)
        self.store = SQLAlchemySQLDataStore(url, encryptor=encryptor,
                                            encrypted_table_fields=[f"{self.table}.email", f"{self.table}.ssn"])
        self.Base.metadata.create_all(self.store.engine)

    def users(self, n, start=0):
        return [self.User(id=i, name=f"name{i}", email=f"user{i}@example.org", ssn=None if i % 3 == 0 else f"ssn-{i}",
                          rank=i % 5) for i in range(start, start + n)]

    def stored(self):
        """The rows as stored, read with plain SQL."""
        engine = create_engine(self.url)
        try:
            with engine.connect() as conn:
                return conn.execute(text(f"SELECT id, name, email, ssn FROM {self.table} ORDER BY id")).fetchall()
        finally:
            engine.dispose()

    def close(self):
        self.Base.metadata.drop_all(self.store.engine)
        self.store.close()


@pytest.fixture(params=ENGINES)
def setup(request):
    made = Setup(request.getfixturevalue(request.param), AESGCMEncryptor(os.urandom(32)))
    yield made
    made.close()


@pytest.fixture
def sqlite_setup(sqlite_sync_url):
    made = Setup(sqlite_sync_url, AESGCMEncryptor(os.urandom(32)))
    yield made
    made.close()


def assert_stored_encrypted_once(setup, n):
    rows = setup.stored()
    assert len(rows) == n
    for row in rows:
        assert row.email != f"user{row.id}@example.org"
        assert setup.encryptor.decrypt(row.email) == f"user{row.id}@example.org"
        if row.id % 3 == 0:
            assert row.ssn is None
        else:
            assert setup.encryptor.decrypt(row.ssn) == f"ssn-{row.id}"
        assert row.name == f"name{row.id}"


@pytest.mark.parametrize("n", [10, 400])
def test_create_stores_ciphertext_and_read_returns_plaintext(setup, n):
    setup.store.create(setup.users(n))
    assert_stored_encrypted_once(setup, n)

    frame = setup.store.read(setup.User, QueryFilter(conditions={"rank": 2}),
                             QueryOptions(columns=["id", "email", "ssn"], order_by="id", order_desc=True, limit=3))
    assert list(frame.columns) == ["id", "email", "ssn"]
    expected = sorted((i for i in range(n) if i % 5 == 2), reverse=True)[:3]
    assert list(frame["id"]) == expected
    assert list(frame["email"]) == [f"user{i}@example.org" for i in expected]
    assert [None if v is None or v != v else v for v in frame["ssn"]] == [
        None if i % 3 == 0 else f"ssn-{i}" for i in expected]


def test_create_one_record_and_read_all_columns(setup):
    setup.store.create(setup.users(1, start=4)[0])
    frame = setup.store.read(setup.User)
    assert list(frame.columns) == ["id", "name", "email", "ssn", "rank"]
    assert frame.to_dict("records") == [
        {"id": 4, "name": "name4", "email": "user4@example.org", "ssn": "ssn-4", "rank": 4}]


@pytest.mark.parametrize("operation", ["read", "update", "delete"])
def test_conditions_on_encrypted_columns_are_refused_before_any_session(sqlite_setup, operation, caplog):
    store = sqlite_setup.store
    db, store.db = store.db, None  # any use of a session would fail differently
    filters = QueryFilter(conditions={"id": 1, "email": "a", "ssn": "b"})
    call = {"read": lambda: store.read(sqlite_setup.User, filters),
            "update": lambda: store.update(sqlite_setup.User, {"name": "x"}, filters),
            "delete": lambda: store.delete(sqlite_setup.User, filters)}[operation]
    with pytest.raises(ValueError, match=r"^Cannot (read|update|delete) by filters with encrypted fields: \['email', 'ssn'\]\. "):
        call()
    store.db = db
    assert not caplog.records


def test_update_encrypts_new_values_and_leaves_the_mapping_plain(setup):
    setup.store.create(setup.users(4))
    values = {"email": "new@example.org", "ssn": None, "name": "renamed"}
    setup.store.update(setup.User, values, QueryFilter(conditions={"id": 1}))
    assert values == {"email": "new@example.org", "ssn": None, "name": "renamed"}
    row = next(r for r in setup.stored() if r.id == 1)
    assert row.email != "new@example.org" and setup.encryptor.decrypt(row.email) == "new@example.org"
    assert row.ssn is None and row.name == "renamed"
    frame = setup.store.read(setup.User, QueryFilter(conditions={"id": 1}), QueryOptions(columns=["email"]))
    assert list(frame["email"]) == ["new@example.org"]


@pytest.mark.parametrize("filters", [None, QueryFilter(conditions={})], ids=["none", "empty"])
def test_update_and_delete_without_conditions_are_refused_unless_allowed(setup, filters):
    setup.store.create(setup.users(3))
    with pytest.raises(ValueError, match="^Update operation requires filters to prevent accidental update of all records$"):
        setup.store.update(setup.User, {"name": "all"}, filters)
    with pytest.raises(ValueError, match="^Delete operation requires filters to prevent accidental deletion of all records$"):
        setup.store.delete(setup.User, filters)
    assert [r.name for r in setup.stored()] == ["name0", "name1", "name2"]

    setup.store.update(setup.User, {"name": "all"}, filters, allow_update_all=True)
    assert [r.name for r in setup.stored()] == ["all"] * 3
    setup.store.delete(setup.User, QueryFilter(conditions={"id": 0}))
    assert [r.id for r in setup.stored()] == [1, 2]
    setup.store.delete(setup.User, filters, allow_delete_all=True)
    assert setup.stored() == []


def test_encryptor_failing_on_record_six_leaves_records_plain_and_nothing_stored(setup):
    failing = Failing(os.urandom(32), fail_on="user5@example.org")
    store = SQLAlchemySQLDataStore(setup.url, encryptor=failing,
                                   encrypted_table_fields=[f"{setup.table}.email", f"{setup.table}.ssn"])
    try:
        records = setup.users(10)
        with pytest.raises(RuntimeError, match="^Unexpected error when interacting with SQL database: encryptor unavailable$"):
            store.create(records)
        assert [r.email for r in records] == [f"user{i}@example.org" for i in range(10)]
        assert [r.ssn for r in records] == [None if i % 3 == 0 else f"ssn-{i}" for i in range(10)]
        assert setup.stored() == []

        failing.fail_on = None
        store.create(records)
    finally:
        store.close()
    setup.encryptor = failing
    assert_stored_encrypted_once(setup, 10)


def test_failed_commit_leaves_records_plain_and_a_retry_encrypts_once(setup):
    setup.store.create(setup.users(1, start=7))
    records = setup.users(10)  # id 7 is taken: the commit fails
    with pytest.raises(RuntimeError, match="^SQL database creation failed: ") as caught:
        setup.store.create(records)
    assert caught.value.__cause__ is not None
    assert [r.email for r in records] == [f"user{i}@example.org" for i in range(10)]
    assert [r.id for r in setup.stored()] == [7]

    setup.store.delete(setup.User, QueryFilter(conditions={"id": 7}))
    setup.store.create(records)
    assert_stored_encrypted_once(setup, 10)


def test_a_record_listed_twice_is_encrypted_once(sqlite_setup):
    record = sqlite_setup.users(1, start=1)[0]
    rows = [record, record]
    sqlite_setup.store._encrypt_model_fields(rows)
    assert sqlite_setup.encryptor.decrypt(record.email) == "user1@example.org"


@pytest.mark.parametrize("text", ["a" * 300_000, "\u00e9\u20ac\U0001f600" * 40_000], ids=["ascii", "non-ascii"])
def test_large_texts_are_encrypted_by_several_workers_once_each(sqlite_setup, text):
    # some megabytes of text: the batch is split between worker threads
    def records():
        return [sqlite_setup.User(id=i, name=f"name{i}", email=f"{i}{text}", ssn=None if i == 2 else f"{text}{i}",
                                  rank=0) for i in range(6)]

    bad = records()
    bad[4].email = 12345  # not a text: refused before any record is written
    with pytest.raises(RuntimeError, match="^Unexpected error when interacting with SQL database: "):
        sqlite_setup.store.create(bad)
    assert [r.email for r in bad[:4]] == [f"{i}{text}" for i in range(4)] and bad[4].email == 12345
    assert sqlite_setup.stored() == []

    made = records()
    sqlite_setup.store.create(made + [made[0]])
    decrypt = sqlite_setup.encryptor.decrypt
    stored = sqlite_setup.stored()
    assert [(decrypt(r.email), r.ssn and decrypt(r.ssn)) for r in stored] == [
        (f"{i}{text}", None if i == 2 else f"{text}{i}") for i in range(6)]
    frame = sqlite_setup.store.read(sqlite_setup.User, options=QueryOptions(columns=["email", "ssn"], order_by="id"))
    assert list(frame["email"]) == [f"{i}{text}" for i in range(6)]
    assert [None if v is None or v != v else v for v in frame["ssn"]] == [None if i == 2 else f"{text}{i}" for i in range(6)]


class Marking(AESGCMEncryptor):
    """Marks what it encrypts and decrypts: its own methods must be the ones called."""

    def encrypt(self, plaintext):
        return super().encrypt("<" + plaintext)

    def decrypt(self, ciphertext):
        return super().decrypt(ciphertext) + ">"


def test_an_encryptor_subclass_replacing_its_methods_is_called(sqlite_setup):
    marking = Marking(os.urandom(32))
    fields = [f"{sqlite_setup.table}.email", f"{sqlite_setup.table}.ssn"]
    store = SQLAlchemySQLDataStore(sqlite_setup.url, encryptor=marking, encrypted_table_fields=fields)
    try:
        store.create(sqlite_setup.users(2, start=1))
        frame = store.read(sqlite_setup.User, options=QueryOptions(columns=["email"], order_by="id"))
    finally:
        store.close()
    assert list(frame["email"]) == ["<user1@example.org>", "<user2@example.org>"]


async def test_raw_query_binds_parameters_and_returns_ciphertext(setup):
    setup.store.create(setup.users(5))
    frame = await setup.store.query(f"SELECT id, email FROM {setup.table} WHERE rank >= :low ORDER BY id", {"low": 3})
    assert list(frame.columns) == ["id", "email"]
    assert list(frame["id"]) == [3, 4]
    assert [setup.encryptor.decrypt(v) for v in frame["email"]] == ["user3@example.org", "user4@example.org"]
    cte = await setup.store.query(f"WITH t AS (SELECT id FROM {setup.table}) SELECT count(*) AS n FROM t")
    assert list(cte["n"]) == [5]


WRITES = {
    "update": "UPDATE {t} SET name = 'x'",
    "two statements": "SELECT 1; DELETE FROM {t}",
    "select into": "SELECT name INTO {t}_copy FROM {t}",
    "ddl": "DROP TABLE {t}",
    "cte that writes": "WITH gone AS (DELETE FROM {t} RETURNING id) SELECT id FROM gone",
    "comment hiding a statement": "SELECT 1 /* x */; DELETE FROM {t}",
    "write in a function": "SELECT 1 FROM {t} WHERE (SELECT 1) = 1 UNION SELECT 1; TRUNCATE {t}",
}


@pytest.mark.parametrize("statement", list(WRITES.values()), ids=list(WRITES))
async def test_raw_query_changes_nothing(setup, statement):
    setup.store.create(setup.users(3))
    with pytest.raises((ValueError, RuntimeError)):
        await setup.store.query(statement.format(t=setup.table))
    assert [(r.id, r.name) for r in setup.stored()] == [(0, "name0"), (1, "name1"), (2, "name2")]


def test_two_stores_built_from_two_threads_read_their_own_rows(tmp_path):
    urls = [f"sqlite:///{tmp_path / f'db{i}.db'}" for i in range(2)]
    table = f"users_{secrets.token_hex(4)}"
    Base, User = make_model(table)
    stores, errors, barrier = [None, None], [], threading.Barrier(3)

    def build(i):
        try:
            barrier.wait()
            stores[i] = SQLAlchemySQLDataStore(urls[i])
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    def build_bad():
        barrier.wait()
        with pytest.raises(ValueError, match="Invalid encrypted table field format: users_email"):
            SQLAlchemySQLDataStore(f"sqlite:///{tmp_path / 'bad.db'}", encrypted_table_fields=["users_email"])

    threads = [threading.Thread(target=build, args=(i,)) for i in range(2)] + [threading.Thread(target=build_bad)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    try:
        assert stores[0].engine is not stores[1].engine
        for i, store in enumerate(stores):
            Base.metadata.create_all(store.engine)
            store.create(User(id=i, name=f"store{i}", email=None, ssn=None, rank=0))
        for i, store in enumerate(stores):
            assert list(store.read(User)["name"]) == [f"store{i}"]
    finally:
        for store in stores:
            store.close()


def test_failing_statement_logs_no_bound_value(setup, caplog):
    setup.store.create(setup.users(2, start=2))
    duplicate = setup.User(id=2, name="plain-secret-name", email="plain-secret@example.org", ssn="ssn-secret", rank=1)
    failing = [
        ("creation", lambda: setup.store.create(duplicate)),
        ("update", lambda: setup.store.update(setup.User, {"id": 3, "name": "plain-secret-name",
                                                           "email": "plain-secret@example.org"},
                                              QueryFilter(conditions={"id": 2}))),
    ]
    if "sqlite" not in setup.url:  # SQLite stores a text in an integer column
        failing.append(("update", lambda: setup.store.update(setup.User, {"rank": "not-a-number-secret"},
                                                             QueryFilter(conditions={"id": 2}))))
    with caplog.at_level(logging.ERROR):
        for operation, call in failing:
            with pytest.raises(RuntimeError, match=f"^SQL database {operation} failed: ") as caught:
                call()
            assert "secret" not in str(caught.value)
    messages = [r.getMessage() for r in caplog.records]
    assert len(messages) == len(failing)
    for message in messages:
        assert "secret" not in message and "user2@" not in message


def test_failing_statement_on_a_handed_in_engine_logs_no_bound_value(sqlite_sync_url, caplog):
    engine = create_engine(sqlite_sync_url)
    table = f"users_{secrets.token_hex(4)}"
    Base, User = make_model(table)
    Base.metadata.create_all(engine)
    store = SQLAlchemySQLDataStore(engine)
    try:
        store.create(User(id=1, name="n", email=None, ssn=None, rank=0))
        with caplog.at_level(logging.ERROR), pytest.raises(RuntimeError) as caught:
            store.create(User(id=1, name="handed-in-secret", email=None, ssn=None, rank=0))
        assert "handed-in-secret" not in caplog.records[0].getMessage()
        assert "handed-in-secret" not in str(caught.value)
    finally:
        store.close()
        engine.dispose()


# Names on a model class that are no mapped column: compared in Python, each
# would be a condition true for every row.
NOT_COLUMNS = ["__tablename__", "__module__", "metadata", "__class__", "registry", "no_such_column"]


@pytest.mark.parametrize("key", NOT_COLUMNS)
@pytest.mark.parametrize("operation", ["read", "update", "delete"])
def test_conditions_naming_no_mapped_column_are_refused_before_any_session(sqlite_setup, operation, key, caplog):
    s = sqlite_setup
    s.store.create(s.users(3))
    conditions = QueryFilter(conditions={key: getattr(s.User, key, 1)})
    calls = {"read": lambda: s.store.read(s.User, conditions),
             "update": lambda: s.store.update(s.User, {"name": "changed"}, conditions),
             "delete": lambda: s.store.delete(s.User, conditions)}
    with caplog.at_level(logging.ERROR), pytest.raises(ValueError, match=f"^Filter condition '{key}' names no mapped "
                                                                        f"column of User$"):
        calls[operation]()
    assert not caplog.records
    assert [(r.id, r.name) for r in s.stored()] == [(0, "name0"), (1, "name1"), (2, "name2")]


class Renamed(DeclarativeBase):
    pass


class Person(Renamed):
    """Attribute names that differ from their column names."""

    __tablename__ = "people"
    id = mapped_column(Integer, primary_key=True, autoincrement=True)
    fullname = mapped_column("full_name", String(64))
    secret = mapped_column("secret_text", Text, nullable=True)


@pytest.fixture
def people(sqlite_sync_url):
    store = SQLAlchemySQLDataStore(sqlite_sync_url, encryptor=AESGCMEncryptor(os.urandom(32)),
                                   encrypted_table_fields=["people.secret"])
    Renamed.metadata.create_all(store.engine)
    yield store
    Renamed.metadata.drop_all(store.engine)
    store.close()


def test_records_stay_readable_after_create_and_read_goes_through_the_mapped_attributes(people):
    made = [Person(fullname="Ada Lovelace", secret="s1"), Person(fullname="Alan Turing", secret=None)]
    people.create(made)
    assert [p.id for p in made] == [1, 2]  # not expired by the commit
    assert made[0].fullname == "Ada Lovelace"
    frame = people.read(Person, QueryFilter(conditions={"fullname": "Alan Turing"}))
    assert frame.values.tolist() == [[2, "Alan Turing", None]]
    frame = people.read(Person, options=QueryOptions(order_by="id"))
    assert frame["fullname"].tolist() == ["Ada Lovelace", "Alan Turing"]


def test_update_takes_any_mapping_with_encrypted_columns(sqlite_setup):
    import types

    s = sqlite_setup
    s.store.create(s.users(2))
    values = types.MappingProxyType({"email": "new@example.org", "name": "renamed"})
    s.store.update(s.User, values, QueryFilter(conditions={"id": 1}))
    row = s.stored()[1]
    assert row.name == "renamed" and s.encryptor.decrypt(row.email) == "new@example.org"
    assert s.stored()[0].name == "name0"


def test_create_calls_the_instances_encryption_hooks(sqlite_setup):
    s = sqlite_setup
    calls = []

    class Marking(SQLAlchemySQLDataStore):
        def _should_encrypt(self):
            calls.append("should")
            return super()._should_encrypt()

        def _encrypt_model_fields(self, rows):
            calls.append("encrypt")
            for row in rows:
                row.name = "marked-" + row.name
            return super()._encrypt_model_fields(rows)

    store = Marking(s.url, encryptor=s.encryptor, encrypted_table_fields=[f"{s.table}.email"])
    try:
        store.create(s.users(1))
    finally:
        store.close()
    assert calls == ["should", "encrypt"]
    row = s.stored()[0]
    assert row.name == "marked-name0" and s.encryptor.decrypt(row.email) == "user0@example.org"


def test_failure_text_keeps_names_and_drops_values(sqlite_setup, caplog):
    s = sqlite_setup
    with caplog.at_level(logging.ERROR), pytest.raises(RuntimeError) as caught:
        s.store.read(s.User, options=QueryOptions(columns=["no_such_column"]))
    assert "'no_such_column'" in str(caught.value) and "'no_such_column'" in caplog.records[0].getMessage()



def make_readings(table):
    """Columns whose frame dtypes pandas infers from the values, and one named
    like the attribute pandas probes rows for."""

    class Base(DeclarativeBase):
        pass

    class Reading(Base):
        __tablename__ = table
        id = mapped_column(Integer, primary_key=True, autoincrement=False)
        label = mapped_column(String(32))
        count = mapped_column(Integer, nullable=True)
        ratio = mapped_column(Float, nullable=True)
        taken = mapped_column(DateTime, nullable=True)
        dtype = mapped_column(String(16))

    return Base, Reading


@pytest.fixture(params=ENGINES)
def readings(request):
    Base, Reading = make_readings(f"readings_{secrets.token_hex(4)}")
    store = SQLAlchemySQLDataStore(request.getfixturevalue(request.param))
    Base.metadata.create_all(store.engine)
    day = datetime.datetime(2024, 5, 1, 12, 30)
    store.create([Reading(id=i, label=f"r{i}", count=None if i == 2 else i * 10, ratio=i / 4,
                          taken=None if i == 3 else day + datetime.timedelta(days=i), dtype="int64")
                  for i in range(6)])
    yield store, Reading
    Base.metadata.drop_all(store.engine)
    store.close()


@pytest.mark.parametrize("columns", [None, ["label", "count", "dtype"], ["taken", "ratio"]],
                         ids=["all", "some", "dates"])
def test_read_gives_the_frame_pandas_reads_from_the_same_select(readings, columns):
    store, Reading = readings
    frame = store.read(Reading, options=QueryOptions(columns=columns, order_by="id"))
    selected = [getattr(Reading, c) for c in columns] if columns else [Reading.__table__]
    with store.engine.connect() as conn:
        expected = pandas.read_sql(select(*selected).order_by(Reading.id), conn)
    pandas.testing.assert_frame_equal(frame, expected)
    assert frame.dtypes.tolist() == expected.dtypes.tolist()


async def test_raw_query_gives_the_frame_pandas_reads(readings):
    store, Reading = readings
    sql = f"SELECT id, count, ratio, dtype FROM {Reading.__tablename__} WHERE id >= :low ORDER BY id"
    frame = await store.query(sql, {"low": 1})
    with store.engine.connect() as conn:
        expected = pandas.read_sql(text(sql), conn, params={"low": 1})
    pandas.testing.assert_frame_equal(frame, expected)
    empty = await store.query(f"SELECT id, label FROM {Reading.__tablename__} WHERE id < 0")
    assert list(empty.columns) == ["id", "label"] and len(empty) == 0
