"""The file stores (the file system, and object storage on its engine) under
hostile callers: keys with NUL, lone surrogates, "..", very long names; metadata mappings whose methods act or
raise, deep and self-containing values; ttl and prefixes of any type. Every
operation runs in a child process (a crash fails the test with the input that
caused it, printed before each call) and must end in a result or in one of
the errors the store documents."""

import textwrap

import pytest

from harness import run_script

# The part of a child that differs per store: its imports, the store's own
# documented errors (EXTRA), the capabilities CAPS, and what CLEANUP removes.
FILE_SYSTEM = """
import tempfile
from vorn_datastore.data_store.file_system.file import FileSystemFileCapability

EXTRA = (OSError,)
root = tempfile.mkdtemp()
CAPS = [FileSystemFileCapability(root, namespace="s"),
        FileSystemFileCapability(root, namespace="n", strict_key_validation=False),
        FileSystemFileCapability(root, namespace="p", serialization_format="pickle")]

def cleanup():
    pass
"""

OBJECT_STORAGE = """
import json, os, pathlib, secrets
import minio, urllib3
from vorn_datastore.data_store.object_storage.file import ObjectStorageFileCapability

# the client's refusals of names and values it cannot send
EXTRA = (minio.error.S3Error, urllib3.exceptions.HTTPError)
info = json.loads((pathlib.Path(os.environ.get("VORN_ENGINE_DIR", "/tmp/vorn-engines")) / "minio.json").read_text())
bucket = f"vorn-hostile-{secrets.token_hex(6)}"
CAPS = [ObjectStorageFileCapability(f"http://{info['endpoint']}", info["access_key"], info["secret_key"], bucket,
                                    region=info["region"], create_bucket=True, serialization_format=fmt)
        for fmt in ("json", "pickle")]

def cleanup():
    client = CAPS[0]._client
    if client is not None and client.bucket_exists(bucket):
        for item in client.list_objects(bucket, recursive=True):
            client.remove_object(bucket, item.object_name)
        client.remove_bucket(bucket)
"""

CHILD = textwrap.dedent(
    """
    import asyncio, pickle, sys
    from hypothesis import given, settings, strategies as st, HealthCheck
    import values as V

    # The store's own errors, and what the host's encoders raise for a value
    # they cannot encode (pickle also refuses objects of local classes).
    DOCUMENTED = (ValueError, TypeError, RecursionError, RuntimeError, V.HostileError,
                  pickle.PicklingError, AttributeError) + EXTRA

    OPS = ("create", "update", "retrieve", "retrieve_metadata", "exists", "delete", "list", "clear")

    async def run(cap, op, key, value, metadata, ttl, content_type, prefix):
        if op in ("create", "update"):
            await cap.create("seed", b"x") if not await cap.exists("seed") else None
            await getattr(cap, op)(key, value, metadata=metadata, ttl=ttl, content_type=content_type)
            await cap.retrieve(key)
        elif op in ("list", "clear"):
            await getattr(cap, op)(prefix)
        else:
            await getattr(cap, op)(key)

    @settings(max_examples=MAX, deadline=None, derandomize=True, database=None,
              suppress_health_check=list(HealthCheck))
    @given(st.integers(0, len(CAPS) - 1), st.sampled_from(OPS), V.shaped(V.text_recipes), V.values, V.mappings,
           V.shaped(V.number_recipes), V.shaped(V.text_recipes), V.shaped(V.text_recipes))
    def case(which, op, key, value, metadata, ttl, content_type, prefix):
        scene = V.Scene()
        print("CASE", which, op, key, value, metadata, ttl, content_type, prefix, flush=True)
        try:
            args = [scene.build(r) for r in (key, value, metadata, ttl, content_type, prefix)]
            asyncio.run(run(CAPS[which], op, *args))
        except DOCUMENTED:
            pass

    try:
        case()
    finally:
        cleanup()
    print("ALL DONE")
    """
)


def check_operations(setup, examples):
    result = run_script(f"MAX = {examples}\n" + setup + CHILD, timeout=600)
    tail = result.output[-3000:]
    assert result.signal is None, f"the interpreter died by signal {result.signal}\n{tail}"
    assert result.returncode == 0 and "ALL DONE" in result.output, tail


@pytest.mark.parametrize("examples", [150])
def test_file_store_operations_under_hostile_input(examples):
    check_operations(FILE_SYSTEM, examples)


@pytest.mark.engine("minio")
@pytest.mark.parametrize("examples", [150])
def test_object_store_operations_under_hostile_input(examples, minio_info):
    check_operations(OBJECT_STORAGE, examples)
