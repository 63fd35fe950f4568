"""Fixtures of the S3-compatible object store: the `minio` client with the
access key and secret of the started server, and a bucket name of the test's
own; buckets the test creates are emptied and removed afterwards.

The `minio` client is synchronous."""

import secrets

import pytest

from engines.support import client_library, engine_info, unavailable

MINIO = "minio==7.2.20"


@pytest.fixture
def minio_info() -> dict:
    """Connection facts: "endpoint" (host:port), "secure", "access_key",
    "secret_key", "region"."""
    return engine_info("minio")


@pytest.fixture
def minio_client(minio_info):
    """`minio.Minio` signing with the server's access key and secret."""
    minio = client_library("minio", "minio", MINIO)
    client = minio.Minio(minio_info["endpoint"], access_key=minio_info["access_key"],
                         secret_key=minio_info["secret_key"], secure=minio_info["secure"],
                         region=minio_info["region"])
    try:
        before = {bucket.name for bucket in client.list_buckets()}
    except Exception as exc:  # connection and S3 errors alike
        unavailable("minio", f"no answer on {minio_info['endpoint']}: {exc}")
    yield client
    for bucket in client.list_buckets():
        if bucket.name in before:
            continue
        for item in client.list_objects(bucket.name, recursive=True):
            client.remove_object(bucket.name, item.object_name)
        client.remove_bucket(bucket.name)


@pytest.fixture
def minio_bucket_name() -> str:
    """A bucket name that no other test uses (not created)."""
    return f"vorn-test-{secrets.token_hex(6)}"
