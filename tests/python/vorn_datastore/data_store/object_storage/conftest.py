"""Fixtures of the object-storage store tests: a bucket of the test's own in the
S3 engine (emptied and removed afterwards; nothing else on the engine is
touched), the raw client, and capabilities over that bucket."""

import secrets

import pytest

from os_helpers import drop_bucket, raw_client


@pytest.fixture
def raw(minio_info):
    """The minio client of the engine's test user."""
    return raw_client(minio_info)


@pytest.fixture
def bucket(raw):
    """A new, empty bucket of this test."""
    name = f"vorn-os-{secrets.token_hex(6)}"
    raw.make_bucket(name)
    yield name
    drop_bucket(raw, name)


@pytest.fixture
def objects(raw, bucket):
    """objects() -> the sorted names of every object in the test's bucket."""
    return lambda: sorted(o.object_name for o in raw.list_objects(bucket, recursive=True))


@pytest.fixture
def make_cap(minio_info, bucket):
    from vorn_datastore.data_store.object_storage.file import ObjectStorageFileCapability

    def make(**kwargs):
        kwargs.setdefault("endpoint_url", f"http://{minio_info['endpoint']}")
        kwargs.setdefault("access_key", minio_info["access_key"])
        kwargs.setdefault("secret_key", minio_info["secret_key"])
        kwargs.setdefault("bucket_name", bucket)
        kwargs.setdefault("region", minio_info["region"])
        return ObjectStorageFileCapability(**kwargs)

    return make


@pytest.fixture
def cap(make_cap):
    return make_cap()
