"""The file-system file store under hostile callers: keys with NUL, lone
surrogates, "..", very long names; metadata mappings whose methods act or
raise, deep and self-containing values; ttl and prefixes of any type. Every
operation runs in a child process (a crash fails the test with the input that
caused it, printed before each call) and must end in a result or in one of
the errors the store documents."""

import textwrap

import pytest

from harness import run_script

CHILD = textwrap.dedent(
    """
    import asyncio, pickle, sys, tempfile
    from hypothesis import given, settings, strategies as st, HealthCheck
    import values as V
    from vorn_datastore.data_store.file_system.file import FileSystemFileCapability

    # The store's own errors, and what the host's encoders raise for a value
    # they cannot encode (pickle also refuses objects of local classes).
    DOCUMENTED = (ValueError, TypeError, RecursionError, OSError, RuntimeError, V.HostileError,
                  pickle.PicklingError, AttributeError)
    root = tempfile.mkdtemp()
    caps = [FileSystemFileCapability(root, namespace="s"),
            FileSystemFileCapability(root, namespace="n", strict_key_validation=False),
            FileSystemFileCapability(root, namespace="p", serialization_format="pickle")]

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
    @given(st.integers(0, 2), st.sampled_from(OPS), V.shaped(V.text_recipes), V.values, V.mappings,
           V.shaped(V.number_recipes), V.shaped(V.text_recipes), V.shaped(V.text_recipes))
    def case(which, op, key, value, metadata, ttl, content_type, prefix):
        scene = V.Scene()
        print("CASE", which, op, key, value, metadata, ttl, content_type, prefix, flush=True)
        try:
            args = [scene.build(r) for r in (key, value, metadata, ttl, content_type, prefix)]
            asyncio.run(run(caps[which], op, *args))
        except DOCUMENTED:
            pass

    case()
    print("ALL DONE")
    """
)


@pytest.mark.parametrize("examples", [150])
def test_file_store_operations_under_hostile_input(examples):
    result = run_script(f"MAX = {examples}\n" + CHILD, timeout=600)
    tail = result.output[-3000:]
    assert result.signal is None, f"the interpreter died by signal {result.signal}\n{tail}"
    assert result.returncode == 0 and "ALL DONE" in result.output, tail


OBJECT_STORE_CHILD = textwrap.dedent(
    """
    import asyncio, json, os, pathlib, pickle, secrets
    import minio, urllib3
    from hypothesis import given, settings, strategies as st, HealthCheck
    import values as V
    from vorn_datastore.data_store.object_storage.file import ObjectStorageFileCapability

    # The store's own errors, what the host's encoders raise for a value they
    # cannot encode, and the client's refusals of names it cannot send.
    DOCUMENTED = (ValueError, TypeError, RecursionError, RuntimeError, V.HostileError, pickle.PicklingError,
                  AttributeError, minio.error.S3Error, urllib3.exceptions.HTTPError)
    info = json.loads((pathlib.Path(os.environ.get("VORN_ENGINE_DIR", "/tmp/vorn-engines")) / "minio.json").read_text())
    bucket = f"vorn-hostile-{secrets.token_hex(6)}"
    caps = [ObjectStorageFileCapability(f"http://{info['endpoint']}", info["access_key"], info["secret_key"], bucket,
                                        region=info["region"], create_bucket=True, serialization_format=fmt)
            for fmt in ("json", "pickle")]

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
    @given(st.integers(0, 1), st.sampled_from(OPS), V.shaped(V.text_recipes), V.values, V.mappings,
           V.shaped(V.number_recipes), V.shaped(V.text_recipes), V.shaped(V.text_recipes))
    def case(which, op, key, value, metadata, ttl, content_type, prefix):
        scene = V.Scene()
        print("CASE", which, op, key, value, metadata, ttl, content_type, prefix, flush=True)
        try:
            args = [scene.build(r) for r in (key, value, metadata, ttl, content_type, prefix)]
            asyncio.run(run(caps[which], op, *args))
        except DOCUMENTED:
            pass

    try:
        case()
    finally:
        client = caps[0]._client
        if client is not None and client.bucket_exists(bucket):
            for item in client.list_objects(bucket, recursive=True):
                client.remove_object(bucket, item.object_name)
            client.remove_bucket(bucket)
    print("ALL DONE")
    """
)


@pytest.mark.engine("minio")
@pytest.mark.parametrize("examples", [150])
def test_object_store_operations_under_hostile_input(examples, minio_info):
    result = run_script(f"MAX = {examples}\n" + OBJECT_STORE_CHILD, timeout=600)
    tail = result.output[-3000:]
    assert result.signal is None, f"the interpreter died by signal {result.signal}\n{tail}"
    assert result.returncode == 0 and "ALL DONE" in result.output, tail
