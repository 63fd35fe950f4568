"""The relational store's read against `pandas.read_sql` of the same select:
a filtered, ordered read of 5,000 of 20,000 records (five columns: integers,
text, a float and a timestamp), on a SQLite file, PostgreSQL (psycopg) and
MariaDB (PyMySQL) started by the project's engine scripts. The frames are
checked equal, dtypes included, before timing.

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_relational_read.py [--quick] [--rounds N]
"""

from __future__ import annotations

import datetime
import json
import pathlib
import secrets
import tempfile

import pandas as pd
from harness import Bench
from sqlalchemy import DateTime, Float, Integer, String, select
from sqlalchemy.engine import make_url
from sqlalchemy.orm import DeclarativeBase, mapped_column

from vorn_datastore.sql_data_store import QueryFilter, QueryOptions, SQLAlchemySQLDataStore

ENGINES = pathlib.Path("/tmp/vorn-engines")
N = 20_000


def make_model(table):
    class Base(DeclarativeBase):
        pass

    class Record(Base):
        __tablename__ = table
        id = mapped_column(Integer, primary_key=True, autoincrement=False)
        name = mapped_column(String(64))
        rank = mapped_column(Integer)
        score = mapped_column(Float)
        made = mapped_column(DateTime)

    return Base, Record


def urls(folder):
    out = {"SQLite": f"sqlite:///{folder}/bench.db"}
    for label, engine, driver in [("PostgreSQL", "postgres", "postgresql+psycopg"),
                                  ("MariaDB", "mariadb", "mysql+pymysql")]:
        info = ENGINES / f"{engine}.json"
        if info.exists():
            url = make_url(json.loads(info.read_text())["url"]).set(drivername=driver)
            out[label] = url.render_as_string(hide_password=False)
    return out


def bench_engine(bench, label, url):
    Base, Record = make_model(f"bench_read_{secrets.token_hex(4)}")
    store = SQLAlchemySQLDataStore(url)
    Base.metadata.create_all(store.engine)
    start = datetime.datetime(2024, 1, 1)
    store.create([Record(id=i, name=f"record {i}", rank=i % 4, score=i / 7, made=start + datetime.timedelta(minutes=i))
                  for i in range(N)])
    filters = QueryFilter(conditions={"rank": 1})
    options = QueryOptions(order_by="score", order_desc=True)
    statement = select(*[getattr(Record, c.name) for c in Record.__table__.columns]).where(
        Record.rank == 1).order_by(Record.score.desc())

    def ours():
        return store.read(Record, filters, options)

    def theirs():
        with store.engine.connect() as conn:
            return pd.read_sql(statement, conn)

    try:
        got, want = ours(), theirs()
        assert len(got) == N // 4
        pd.testing.assert_frame_equal(got, want)
        assert got.dtypes.tolist() == want.dtypes.tolist()
        return bench.compare(f"filtered, ordered read of {N // 4:,} of {N:,} records ({label})",
                             {"store": ours, "pandas.read_sql": theirs})
    finally:
        Base.metadata.drop_all(store.engine)
        store.close()


def main():
    bench = Bench("Relational store read against pandas.read_sql", libraries=["sqlalchemy", "pandas", "psycopg", "pymysql"])
    with tempfile.TemporaryDirectory(prefix="vorn-bench-read-") as folder:
        cases = [bench_engine(bench, label, url) for label, url in urls(folder).items()]
    bench.table(cases, baseline="store")
    for case in cases:
        bench.target(f"{case.name}: pandas / store", case.ratio("pandas.read_sql", "store"), at_least=1 / 1.2)
    bench.finish()


if __name__ == "__main__":
    main()
