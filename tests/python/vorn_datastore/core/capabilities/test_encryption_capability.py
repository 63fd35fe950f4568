"""Field encryption of chunks and update values, with the AES-GCM encryptor and
a failing encryptor; plaintext embeddings with the fake invoker; the capability
base's hooks and update_encryption with a real EncryptionCapability."""

import asyncio
import logging
import os

import pytest

from fake_invokers import FakeEMInvoker
from vorn_core.schema import Chunk
from vorn_datastore.core.capabilities.data_store_capability import DataStoreCapability, create_updated_chunk
from vorn_datastore.core.capabilities.encryption_capability import (
    EncryptionCapability,
    decrypt_chunks_if_enabled,
    encrypt_chunks_if_enabled,
    encrypt_update_values_if_enabled,
)
from vorn_datastore.encryptor import AESGCMEncryptor
from vorn_datastore.encryptor.encryptor import BaseEncryptor
from vorn_datastore.exceptions import DecryptionError, EncryptionError

FIELDS = {"content", "metadata.secret_key", "metadata.secret_value"}


@pytest.fixture(scope="module")
def encryptor():
    return AESGCMEncryptor(os.urandom(32))


class Failing(BaseEncryptor):
    def encrypt(self, plaintext):
        raise OSError("kms down")

    def decrypt(self, ciphertext):
        raise OSError("kms down")


def test_chunk_round_trip(encryptor):
    enc = EncryptionCapability(encryptor, FIELDS)
    chunk = Chunk(id="c1", content="hello", metadata={"secret_key": "k", "secret_value": "v", "public": 1})
    [sealed] = enc.encrypt_chunks([chunk])
    assert sealed.id == "c1" and sealed.content != "hello"
    assert sealed.metadata["public"] == 1 and sealed.metadata["secret_key"] != "k"
    assert chunk.metadata == {"secret_key": "k", "secret_value": "v", "public": 1}
    opened = Chunk(id=sealed.id, content=sealed.content, metadata=sealed.metadata, score=0.83)
    [plain] = enc.decrypt_chunks([opened])
    assert (plain.content, plain.metadata, plain.score) == ("hello", chunk.metadata, 0.83)
    assert enc.encrypt_chunks([Chunk(content="x", score=0.5)])[0].score is None


@pytest.mark.parametrize("fields", [set(), None, []])
def test_disabled_passes_through(encryptor, fields):
    enc = EncryptionCapability(encryptor, fields)
    assert enc.is_enabled is False and enc.encryption_config == set()
    chunks, values = [Chunk(content="x")], {"content": "x"}
    assert enc.encrypt_chunks(chunks) is chunks and enc.decrypt_chunks(chunks) is chunks
    assert encrypt_chunks_if_enabled(enc, chunks) is chunks
    assert decrypt_chunks_if_enabled(None, chunks) is chunks
    assert encrypt_update_values_if_enabled(enc, values) is values


def test_fields_are_the_callers_collection(encryptor):
    fields = {"metadata.nowhere"}
    enc = EncryptionCapability(encryptor, fields)
    assert enc.encryption_config is fields and enc.is_enabled
    chunk = Chunk(id="c", content="5", metadata={"a": 1})
    [rebuilt] = enc.encrypt_chunks([chunk])
    assert (rebuilt.content, rebuilt.metadata) == ("5", {"a": 1}) and rebuilt.metadata is not chunk.metadata
    fields.clear()
    assert enc.is_enabled is False


@pytest.mark.parametrize(
    "fields,metadata,changed",
    [
        ({"metadata.a.b"}, {"a": {"b": "x", "c": "y"}}, [("a", "b")]),
        ({"metadata.a"}, {"a": {"b": "x", "c": "y"}}, []),
        ({"metadata.a.b"}, {"a.b": "x"}, [("a.b",)]),
        ({"metadata.n"}, {"n": None}, []),
    ],
)
def test_metadata_paths(encryptor, fields, metadata, changed):
    enc = EncryptionCapability(encryptor, fields)
    sealed = enc._encrypt_metadata_dict(metadata)

    def at(m, path):
        for key in path:
            m = m[key]
        return m

    for path in changed:
        assert at(sealed, path) != at(metadata, path)
        assert enc.decrypt_field(at(sealed, path)) == at(metadata, path)
    if not changed:
        assert sealed == metadata
    assert enc._decrypt_metadata_dict(sealed) == metadata


class Recording(BaseEncryptor):
    def __init__(self, inner):
        self.inner, self.calls = inner, []

    def encrypt(self, plaintext):
        self.calls.append(plaintext)
        return self.inner.encrypt(plaintext)

    def decrypt(self, ciphertext):
        return self.inner.decrypt(ciphertext)


@pytest.mark.parametrize("value,kind", [(7, "int"), (2.5, "float"), (True, "bool"), (["a", "b"], "list"),
                                        ([{"k": 1}], "list"), (b"raw", "bytes")])
@pytest.mark.parametrize("fields,metadata,path", [
    ({"metadata.v"}, lambda v: {"v": v}, "metadata.v"),
    ({"metadata.a.b"}, lambda v: {"a": {"c": 1, "b": v}}, "metadata.a.b"),
])
async def test_non_text_value_at_an_encrypted_path_is_refused(encryptor, value, kind, fields, metadata, path):
    message = f"^Encrypted field '{path}' must hold text or None, got {kind}\\.$"
    recording = Recording(encryptor)
    enc = EncryptionCapability(recording, fields | {"content"})
    with pytest.raises(ValueError, match=message):
        enc._encrypt_metadata_dict(metadata(value))
    # a chunk is refused as it is, before its content reaches the encryptor
    with pytest.raises(ValueError, match=message) as info:
        enc.encrypt_chunks([Chunk(id="c", content="x", metadata=metadata(value))])
    assert not isinstance(info.value, EncryptionError) and recording.calls == []
    store = Store(encryption=enc)
    with pytest.raises(ValueError, match=message):
        await store.update({"metadata": metadata(value)})
    assert store.updates == []
    # text and None at the path, and any value elsewhere, pass
    sealed = enc._encrypt_metadata_dict(metadata("text"))
    assert enc._decrypt_metadata_dict(sealed) == metadata("text")
    assert enc._encrypt_metadata_dict(metadata(None)) == metadata(None)
    assert enc._encrypt_metadata_dict({"elsewhere": value}) == {"elsewhere": value}


def test_empty_metadata_returned_itself(encryptor):
    enc = EncryptionCapability(encryptor, FIELDS)
    empty = {}
    assert enc._transform_metadata_dict(empty, enc.encrypt_field) is empty


def test_content_failure(caplog):
    enc = EncryptionCapability(Failing(), {"content", "metadata.a"})
    with caplog.at_level(logging.ERROR, logger="EncryptionCapability"):
        with pytest.raises(EncryptionError) as info:
            enc.encrypt_chunks([Chunk(id="c9", content="x", metadata={"a": "y"})])
    message = "Failed to encrypt content field for chunk c9: kms down."
    assert info.value.message == message
    assert list(info.value.debug_info.items()) == [
        ("class_name", "EncryptionError"), ("error_type", "OSError"), ("original_message", "kms down"),
        ("chunk_id", "c9"), ("stage", "content"),
    ]
    assert isinstance(info.value.__cause__, OSError) and isinstance(info.value, RuntimeError)
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [message]


@pytest.mark.parametrize(
    "fields,metadata,message,failed",
    [
        ({"metadata.a", "metadata.b"}, {"b": "1", "z": 0, "a": "2"},
         "Failed to decrypt metadata for chunk c (fields: b, a): kms down.", ["b", "a"]),
        ({"metadata.a.b"}, {"a": {"b": "x"}}, "Failed to decrypt metadata for chunk c: kms down.", []),
    ],
)
def test_metadata_failure(fields, metadata, message, failed):
    enc = EncryptionCapability(Failing(), fields)
    with pytest.raises(DecryptionError) as info:
        enc.decrypt_chunks([Chunk(id="c", content="x", metadata=metadata)])
    assert info.value.message == message
    assert info.value.debug_info["stage"] == "metadata" and info.value.debug_info["fields"] == failed
    assert info.value.debug_info["class_name"] == "DecryptionError"


def test_interrupts_pass_unwrapped():
    class Cancelled(BaseEncryptor):
        def encrypt(self, plaintext):
            raise asyncio.CancelledError()

        def decrypt(self, ciphertext):
            raise KeyboardInterrupt()

    enc = EncryptionCapability(Cancelled(), {"content"})
    with pytest.raises(asyncio.CancelledError):
        enc.encrypt_chunks([Chunk(content="x")])
    with pytest.raises(KeyboardInterrupt):
        enc.decrypt_chunks([Chunk(content="x")])


def test_list_logging(encryptor, caplog):
    enc = EncryptionCapability(encryptor, {"content"})
    with caplog.at_level(logging.DEBUG, logger="EncryptionCapability"):
        assert enc.encrypt_chunks([]) == []
        enc.encrypt_chunks([Chunk(content="a"), Chunk(content="b")])
    assert [r.getMessage() for r in caplog.records] == ["Encrypted 2 chunks."]


def test_update_values(encryptor):
    values = {"content": 42, "metadata": {"secret_key": "s", "other": "o"}}
    enc = EncryptionCapability(encryptor, {"metadata.secret_key"})
    out = enc.encrypt_update_values(values, content_field_name="text")
    assert list(out) == ["metadata", "text"] and out["text"] == "42"
    assert out["metadata"]["other"] == "o" and enc.decrypt_field(out["metadata"]["secret_key"]) == "s"
    assert values == {"content": 42, "metadata": {"secret_key": "s", "other": "o"}}
    off = EncryptionCapability(encryptor, None).encrypt_update_values(values, "text")
    assert list(off) == ["metadata", "text"] and off["text"] == 42 and off["metadata"] is values["metadata"]
    on = EncryptionCapability(encryptor, {"content"}).encrypt_update_values({"content": "c", "x": 1, "metadata": "m"})
    assert list(on) == ["x", "metadata", "content"] and on["metadata"] == "m"
    assert encryptor.decrypt(on["content"]) == "c"


def test_direct_metadata_updates_are_encrypted_like_metadata(encryptor):
    enc = EncryptionCapability(encryptor, {"metadata.secret_key", "metadata.a.b"})
    values = {"secret_key": "s", "public": "p", "a": {"b": "x", "c": "y"}, "vector": [0.1],
              "metadata": {"secret_key": "m"}}
    out = enc.encrypt_update_values(values)
    assert list(out) == list(values) and values["secret_key"] == "s"
    assert enc.decrypt_field(out["secret_key"]) == "s" and enc.decrypt_field(out["a"]["b"]) == "x"
    assert (out["public"], out["a"]["c"], out["vector"]) == ("p", "y", [0.1])
    assert enc.decrypt_field(out["metadata"]["secret_key"]) == "m"
    # stored through a back end that takes top-level keys as metadata, they read back
    existing = Chunk(id="c", content="body", metadata={"secret_key": enc.encrypt_field("old")})
    updated = create_updated_chunk(existing, out, include_direct_metadata_updates=True)
    assert updated.metadata["secret_key"] != "s"
    [plain] = enc.decrypt_chunks([updated])
    assert plain.metadata == {"secret_key": "s", "public": "p", "a": {"b": "x", "c": "y"}}
    with pytest.raises(ValueError, match=r"^Encrypted field 'metadata.secret_key' must hold text or None, got int\.$"):
        enc.encrypt_update_values({"secret_key": 5})
    # the content's own key is never taken for metadata
    content_too = EncryptionCapability(encryptor, {"metadata.text", "content"})
    moved = content_too.encrypt_update_values({"content": "c"}, content_field_name="text")
    assert encryptor.decrypt(moved["text"]) == "c"


def test_absent_content_stays_absent(encryptor):
    enc = EncryptionCapability(encryptor, {"content"})
    [sealed] = enc.encrypt_chunks([Chunk(id="c", content=None)])
    assert sealed.content is None
    assert enc.decrypt_chunks([sealed])[0].content is None
    assert enc.encrypt_update_values({"content": None}, "text") == {"text": None}


def test_update_values_errors_are_not_wrapped():
    with pytest.raises(OSError):
        EncryptionCapability(Failing(), {"content"}).encrypt_update_values({"content": "x"})


async def test_plaintext_embeddings(encryptor):
    invoker = FakeEMInvoker(4)
    enc = EncryptionCapability(encryptor, {"content"})
    chunks = [Chunk(content=t) for t in ("a", "b", "c")]
    pairs = await enc.encrypt_embedded_chunks(chunks, invoker)
    assert invoker.calls == [["a", "b", "c"]]
    assert [c for c, _ in pairs] == chunks and pairs[0][0] is chunks[0]
    assert pairs[1][1] == invoker.embed("b")
    assert await enc.encrypt_embedded_chunks([], invoker) == []
    assert await EncryptionCapability(encryptor, None).encrypt_embedded_chunks(chunks, invoker) == []
    assert len(invoker.calls) == 1


@pytest.mark.parametrize("result,got", [([[0.1]] * 2, 2), ([], 0), (None, 0)])
async def test_plaintext_embeddings_miscount(encryptor, result, got):
    class Short:
        async def invoke(self, texts):
            return result

    enc = EncryptionCapability(encryptor, {"content"})
    with pytest.raises(RuntimeError, match=rf"^Failed to generate embeddings: expected 3, got {got}$"):
        await enc.encrypt_embedded_chunks([Chunk(content="x")] * 3, Short())


# --- the capability base with a real encryption capability ------------------------------


class Store(DataStoreCapability):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.stored, self.updates = [], []

    async def _retrieve(self, *args, **kwargs):
        return self.stored

    async def _update(self, update_values, filters=None, batch_size=None, **kwargs):
        self.updates.append(update_values)

    async def _delete(self, filters=None, options=None, **kwargs):
        return None

    async def _clear(self, **kwargs):
        self.stored = []


async def test_base_hooks_and_update_encryption(encryptor):
    store = Store()
    with pytest.raises(TypeError, match=r"^Expected encryption to be an instance of EncryptionCapability, got NoneType$"):
        store.update_encryption(None)
    assert store._encryption is None
    enc = EncryptionCapability(encryptor, {"content"})
    store.update_encryption(enc)
    assert store._encryption is enc
    store.stored = store._encrypt_chunks([Chunk(id="a", content="secret")])
    assert store.stored[0].content != "secret"
    assert [c.content for c in await store.retrieve()] == ["secret"]
    await store.update({"content": "new"})
    assert encryptor.decrypt(store.updates[0]["content"]) == "new"


# --- many chunks: sealed in slices, the loop running between them -------------------------------


class Counting(BaseEncryptor):
    """AES-GCM, counting the values it seals."""

    def __init__(self):
        self.inner = AESGCMEncryptor(os.urandom(32))
        self.sealed = 0

    def encrypt(self, plaintext):
        self.sealed += 1
        return self.inner.encrypt(plaintext)

    def decrypt(self, ciphertext):
        return self.inner.decrypt(ciphertext)


def encrypted_store(kind, encryptor):
    from vorn_datastore.data_store.in_memory import InMemoryDataStore

    store = InMemoryDataStore()
    store.with_encryption(encryptor, ["content"])
    store.with_fulltext().with_vector(FakeEMInvoker(4))
    return store, getattr(store, kind)


MANY = 150  # several slices


@pytest.mark.parametrize("kind", ["fulltext", "vector"])
async def test_an_encrypted_create_of_many_chunks_lets_the_loop_run_and_keeps_the_order(kind):
    encryptor = Counting()
    store, capability = encrypted_store(kind, encryptor)
    chunks = [Chunk(id=f"c{i}", content=f"text {i}") for i in range(MANY)]
    seen = []  # how far the sealing was each time another task ran

    async def other_task():
        while len(seen) < 1000 and encryptor.sealed < MANY:
            seen.append(encryptor.sealed)
            await asyncio.sleep(0)

    await asyncio.gather(capability.create(chunks), other_task())
    assert len({n for n in seen if 0 < n < MANY}) >= 2  # it ran between slices, more than once
    assert encryptor.sealed == MANY
    assert list(store.store) == [c.id for c in chunks]
    assert all(stored.content != f"text {i}" for i, stored in enumerate(store.store.values()))
    assert [c.content for c in await store.fulltext.retrieve()] == [c.content for c in chunks]


@pytest.mark.parametrize("kind", ["fulltext", "vector"])
async def test_an_encrypted_create_cancelled_between_slices_writes_nothing(kind):
    encryptor = Counting()
    store, capability = encrypted_store(kind, encryptor)
    chunks = [Chunk(id=f"c{i}", content=f"text {i}") for i in range(MANY)]
    task = asyncio.ensure_future(capability.create(chunks))
    while encryptor.sealed == 0:
        await asyncio.sleep(0)
    assert encryptor.sealed < MANY and not task.done()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert store.store == {} and await store.get_size() == 0
    await capability.create(chunks)  # the same request again, to the end
    assert [c.content for c in await store.fulltext.retrieve()] == [c.content for c in chunks]
