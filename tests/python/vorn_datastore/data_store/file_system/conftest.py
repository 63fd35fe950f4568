"""Fixtures of the file-system store tests: a capability over a temporary root."""

import pytest

from vorn_datastore.data_store.file_system.file import FileSystemFileCapability


@pytest.fixture
def make_cap(tmp_path):
    def make(**kwargs):
        kwargs.setdefault("root_dir", str(tmp_path / "root"))
        return FileSystemFileCapability(**kwargs)

    return make


@pytest.fixture
def cap(make_cap):
    return make_cap()


@pytest.fixture
def pickle_cap(make_cap):
    return make_cap(serialization_format="pickle")

