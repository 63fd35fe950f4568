"""Helpers of the object-storage store tests: raw clients of the engine and
bucket clean-up."""

from engines.support import client_library

MINIO = "minio==7.2.20"


def raw_client(info):
    """The minio client of the engine's test user."""
    minio = client_library("minio", "minio", MINIO)
    return minio.Minio(info["endpoint"], access_key=info["access_key"], secret_key=info["secret_key"],
                       secure=info["secure"], region=info["region"])


def drop_bucket(client, bucket):
    """Empties and removes one bucket, when it exists."""
    if not client.bucket_exists(bucket):
        return
    for item in client.list_objects(bucket, recursive=True):
        client.remove_object(bucket, item.object_name)
    client.remove_bucket(bucket)
