"""Fixtures of the S3-compatible object store: the `minio` client with the
access key and secret of the started server, and a bucket name of the test's
own; that bucket, when the test creates it, is emptied and removed afterwards
(the engine is shared: nothing else on it is touched).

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
def minio_client(minio_info, minio_bucket_name):
    """`minio.Minio` signing with the server's access key and secret. The
    engine is shared: afterwards only the test's own bucket
    (`minio_bucket_name`) is emptied and removed, if the test made it."""
    minio = client_library("minio", "minio", MINIO)
    client = minio.Minio(minio_info["endpoint"], access_key=minio_info["access_key"],
                         secret_key=minio_info["secret_key"], secure=minio_info["secure"],
                         region=minio_info["region"])
    try:
        client.bucket_exists(minio_bucket_name)
    except Exception as exc:  # connection and S3 errors alike
        unavailable("minio", f"no answer on {minio_info['endpoint']}: {exc}")
    yield client
    if client.bucket_exists(minio_bucket_name):
        for item in client.list_objects(minio_bucket_name, recursive=True):
            client.remove_object(minio_bucket_name, item.object_name)
        client.remove_bucket(minio_bucket_name)


@pytest.fixture
def minio_bucket_name() -> str:
    """A bucket name that no other test uses (not created)."""
    return f"vorn-test-{secrets.token_hex(6)}"
