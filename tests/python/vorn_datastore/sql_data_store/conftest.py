"""The adapter's engine and session are process-wide class attributes, set by
every store built: each test here leaves them as it found them, so tests run
after these in the same process (the stub check among them) see the module's
own state."""

import pytest

from vorn_datastore.sql_data_store.adapter.sqlalchemy_adapter import SQLAlchemyAdapter


@pytest.fixture(autouse=True)
def adapter_class_state():
    saved = {name: vars(SQLAlchemyAdapter)[name] for name in ("engine", "db")}
    yield
    for name, value in saved.items():
        setattr(SQLAlchemyAdapter, name, value)
