"""The S3-compatible store answers what the object-storage back end needs
through the `minio` client: buckets, put, get, stat, listing by prefix, copy
and delete, all signed with the access key and secret."""

import io

import pytest

from engines.support import client_library, unavailable

pytestmark = pytest.mark.engine("minio")

OBJECTS = {
    "docs/a.txt": b"alpha",
    "docs/sub/b.bin": bytes(range(256)) * 40,  # 10 KiB of every byte value
    "images/c.png": b"\x89PNG fake",
    "top.json": "{\"ünï\": \"cødé\"}".encode(),
}


def test_bucket_and_object_round_trip(minio_client, minio_bucket_name):
    minio = client_library("minio", "minio", "minio==7.2.20")
    bucket = minio_bucket_name
    assert not minio_client.bucket_exists(bucket)
    minio_client.make_bucket(bucket)
    assert minio_client.bucket_exists(bucket)

    for name, data in OBJECTS.items():
        minio_client.put_object(bucket, name, io.BytesIO(data), len(data),
                                content_type="application/octet-stream", metadata={"x-amz-meta-origin": "test"})

    for name, data in OBJECTS.items():
        response = minio_client.get_object(bucket, name)
        try:
            assert response.read() == data
        finally:
            response.close()
            response.release_conn()
    stat = minio_client.stat_object(bucket, "docs/sub/b.bin")
    assert stat.size == len(OBJECTS["docs/sub/b.bin"])
    assert stat.content_type == "application/octet-stream"
    assert stat.metadata.get("x-amz-meta-origin") == "test"
    partial = minio_client.get_object(bucket, "docs/sub/b.bin", offset=256, length=3)
    assert partial.read() == bytes([0, 1, 2])
    partial.close()
    partial.release_conn()

    def listed(prefix, recursive):
        return sorted(o.object_name for o in minio_client.list_objects(bucket, prefix=prefix, recursive=recursive))

    assert listed("docs/", True) == ["docs/a.txt", "docs/sub/b.bin"]
    assert listed("docs/", False) == ["docs/a.txt", "docs/sub/"]
    assert listed("", False) == ["docs/", "images/", "top.json"]

    minio_client.copy_object(bucket, "copies/a.txt", minio.commonconfig.CopySource(bucket, "docs/a.txt"))
    copied = minio_client.get_object(bucket, "copies/a.txt")
    assert copied.read() == b"alpha"
    copied.close()
    copied.release_conn()

    minio_client.remove_object(bucket, "docs/a.txt")
    with pytest.raises(minio.error.S3Error) as missing:
        minio_client.stat_object(bucket, "docs/a.txt")
    assert missing.value.code == "NoSuchKey"
    errors = list(minio_client.remove_objects(
        bucket, [minio.deleteobjects.DeleteObject(n) for n in ("images/c.png", "top.json")]))
    assert errors == []
    assert listed("", True) == ["copies/a.txt", "docs/sub/b.bin"]


def test_requests_must_be_signed_with_the_secret(minio_info, minio_client):
    minio = client_library("minio", "minio", "minio==7.2.20")
    cases = [((minio_info["access_key"], "wrong-secret"), "SignatureDoesNotMatch"),
             (("AKIAWRONGWRONGWRONG0", "x"), "InvalidAccessKeyId")]
    for (access_key, secret_key), code in cases:
        intruder = minio.Minio(minio_info["endpoint"], access_key=access_key, secret_key=secret_key,
                               secure=minio_info["secure"], region=minio_info["region"])
        with pytest.raises(minio.error.S3Error) as refused:
            intruder.list_buckets()
        assert refused.value.code == code
    assert isinstance(minio_client.list_buckets(), list)


def user_client(minio_info, user):
    """A client signed with the key of one of the start script's restricted users."""
    minio = client_library("minio", "minio", "minio==7.2.20")
    if f"{user}_access_key" not in minio_info:
        unavailable("minio", f"started by an older script, without the {user!r} user; restart it")
    return minio.Minio(minio_info["endpoint"], access_key=minio_info[f"{user}_access_key"],
                       secret_key=minio_info[f"{user}_secret_key"], secure=minio_info["secure"],
                       region=minio_info["region"])


def assert_refused(call):
    minio = client_library("minio", "minio", "minio==7.2.20")
    with pytest.raises(minio.error.S3Error) as refused:
        call()
    assert refused.value.code == "AccessDenied"


def test_the_second_user_may_not_write_under_a_metadata_prefix(minio_info, minio_client, minio_bucket_name):
    """The user the start script makes for failed-commit tests: reads, deletes
    and writes elsewhere are allowed; writes under "*_metadata/" are refused."""
    bucket = minio_bucket_name
    minio_client.make_bucket(bucket)
    denied = user_client(minio_info, "denied")
    denied.put_object(bucket, "ns/payload.gz", io.BytesIO(b"x"), 1)
    for name in ("ns/_metadata/k.json", "p/ns/_metadata/a/b.json"):
        assert_refused(lambda: denied.put_object(bucket, name, io.BytesIO(b"x"), 1))
    minio_client.put_object(bucket, "ns/_metadata/k.json", io.BytesIO(b"{}"), 2)
    assert denied.get_object(bucket, "ns/_metadata/k.json").read() == b"{}"
    denied.remove_object(bucket, "ns/_metadata/k.json")
    assert [o.object_name for o in minio_client.list_objects(bucket, recursive=True)] == ["ns/payload.gz"]


def test_the_third_user_may_not_remove_objects(minio_info, minio_client, minio_bucket_name):
    """The user the start script makes for refused-removal tests: everything
    but removing an object is allowed."""
    bucket = minio_bucket_name
    minio_client.make_bucket(bucket)
    nodelete = user_client(minio_info, "nodelete")
    nodelete.put_object(bucket, "a/b.json", io.BytesIO(b"{}"), 2)
    assert nodelete.get_object(bucket, "a/b.json").read() == b"{}"
    assert_refused(lambda: nodelete.remove_object(bucket, "a/b.json"))
    assert [o.object_name for o in minio_client.list_objects(bucket, recursive=True)] == ["a/b.json"]
