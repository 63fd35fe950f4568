"""Chunk encryption with the capability's own steps (one native pass) against
the general path that calls each step by name (taken as soon as a subclass
or the instance replaces a step): the same chunks, the same records, the same
errors; and every replaced step still decides."""

import os

import pytest

from vorn_core.schema import Chunk
from vorn_datastore.core.capabilities.encryption_capability import EncryptionCapability
from vorn_datastore.encryptor import AESGCMEncryptor
from vorn_datastore.encryptor.encryptor import BaseEncryptor
from vorn_datastore.exceptions import EncryptionError

FIELDS = {"content", "metadata.secret", "metadata.a.b", "metadata.none", "metadata.x.y"}
KEY = os.urandom(32)


class General(EncryptionCapability):
    """The base's path test, replaced by itself: every chunk takes the general path."""

    def _should_encrypt_metadata_field(self, metadata_key):
        return super()._should_encrypt_metadata_field(metadata_key)


class Reversing(BaseEncryptor):
    """A deterministic encryptor, so that both paths give the same ciphertext."""

    def encrypt(self, plaintext):
        return "enc:" + plaintext[::-1]

    def decrypt(self, ciphertext):
        return ciphertext[4:][::-1]


class FailingOn(BaseEncryptor):
    def __init__(self, bad):
        self.bad = bad

    def encrypt(self, plaintext):
        if plaintext == self.bad:
            raise OSError("kms down")
        return "enc:" + plaintext

    def decrypt(self, ciphertext):
        return ciphertext[4:]


def record(chunk):
    """Everything a chunk holds, in order, with the types of its values."""
    def shape(value):
        if isinstance(value, dict):
            return ("dict", [(k, shape(v)) for k, v in value.items()])
        return (type(value).__name__, value)
    return (type(chunk), list(chunk.__dict__), chunk.id, chunk.content, shape(chunk.metadata), chunk.score,
            chunk.__pydantic_fields_set__, chunk.__pydantic_extra__, chunk.__pydantic_private__)


METADATA = [
    pytest.param(None, id="no metadata"),
    pytest.param({}, id="empty"),
    pytest.param({"secret": "s", "public": 1, "flag": True, "tags": ["a", "b"]}, id="flat"),
    pytest.param({"a": {"b": "deep", "c": 2}, "secret": "s"}, id="nested"),
    pytest.param({"a": {}, "x": {"y": {"z": "kept"}}}, id="empty and deeper mappings"),
    pytest.param({"none": None, "secret": None, "a.b": "dotted key"}, id="None and a dotted key"),
    pytest.param({"secret": "ünïcødé ✓", "a": {"b": "日本語"}}, id="non-ASCII"),
]


@pytest.mark.parametrize("metadata", METADATA)
@pytest.mark.parametrize("content", ["hello", None])
def test_both_paths_make_the_same_chunks(metadata, content):
    chunk = Chunk(id="c1", content=content, metadata=metadata)
    own = EncryptionCapability(Reversing(), FIELDS).encrypt_chunks([chunk])
    general = General(Reversing(), FIELDS).encrypt_chunks([chunk])
    assert [record(c) for c in own] == [record(c) for c in general]
    # Made as validation makes them: equal to the chunk the constructor gives.
    [sealed] = own
    assert sealed == Chunk(id=sealed.id, content=sealed.content, metadata=sealed.metadata)
    opened = Chunk(id=sealed.id, content=sealed.content, metadata=sealed.metadata, score=0.5)
    assert [record(c) for c in EncryptionCapability(Reversing(), FIELDS).decrypt_chunks([opened])] == [
        record(c) for c in General(Reversing(), FIELDS).decrypt_chunks([opened])]


def test_the_input_is_never_shared_where_a_mapping_is_rebuilt():
    inner = {"b": "deep", "c": [1]}
    empty = {}
    chunk = Chunk(id="c1", content="x", metadata={"a": inner, "e": empty, "p": "public"})
    [sealed] = EncryptionCapability(AESGCMEncryptor(KEY), FIELDS).encrypt_chunks([chunk])
    assert sealed.metadata is not chunk.metadata and sealed.metadata["a"] is not inner
    assert sealed.metadata["a"]["c"] is inner["c"] and sealed.metadata["p"] is chunk.metadata["p"]
    assert sealed.metadata["e"] is empty  # an empty mapping is kept as it is
    sealed.metadata["a"]["c2"] = 1
    assert chunk.metadata == {"a": {"b": "deep", "c": [1]}, "e": {}, "p": "public"}
    [opened] = EncryptionCapability(AESGCMEncryptor(KEY), FIELDS).decrypt_chunks([sealed])
    assert (opened.content, opened.metadata["a"]["b"]) == ("x", "deep")


@pytest.mark.parametrize("cls", [EncryptionCapability, General])
@pytest.mark.parametrize("metadata,path,kind", [
    ({"secret": 7}, "metadata.secret", "int"),
    ({"a": {"b": ["l"]}}, "metadata.a.b", "list"),
    ({"public": "p", "secret": 2.5}, "metadata.secret", "float"),
])
def test_non_text_at_a_configured_path_is_refused_before_any_encryption(cls, metadata, path, kind):
    calls = []

    class Recording(Reversing):
        def encrypt(self, plaintext):
            calls.append(plaintext)
            return super().encrypt(plaintext)

    with pytest.raises(ValueError, match=f"Encrypted field '{path}' must hold text or None, got {kind}"):
        cls(Recording(), FIELDS).encrypt_chunks([Chunk(id="c1", content="hello", metadata=metadata)])
    assert calls == []


@pytest.mark.parametrize("cls", [EncryptionCapability, General])
@pytest.mark.parametrize("metadata,bad,message,fields", [
    ({"secret": "boom", "public": 1}, "boom",
     "Failed to encrypt metadata for chunk c1 (fields: secret): kms down.", ["secret"]),
    ({"a": {"b": "boom"}}, "boom", "Failed to encrypt metadata for chunk c1: kms down.", []),
    ({"secret": "s"}, "hello", "Failed to encrypt content field for chunk c1: kms down.", None),
])
def test_failures_are_the_same_on_both_paths(cls, metadata, bad, message, fields):
    with pytest.raises(EncryptionError) as caught:
        cls(FailingOn(bad), FIELDS).encrypt_chunks([Chunk(id="c1", content="hello", metadata=metadata)])
    assert str(caught.value).startswith(message)
    info = caught.value.debug_info
    assert info["stage"] == ("content" if fields is None else "metadata")
    if fields is not None:
        assert info["fields"] == fields
    assert isinstance(caught.value.__cause__, OSError)


class WiderPaths(EncryptionCapability):
    def _should_encrypt_metadata_field(self, metadata_key):
        return metadata_key == "public" or super()._should_encrypt_metadata_field(metadata_key)


class MarkedField(EncryptionCapability):
    def encrypt_field(self, value):
        return "marked:" + super().encrypt_field(value)


class OwnSingle(EncryptionCapability):
    def _encrypt_single_chunk(self, chunk):
        made = super()._encrypt_single_chunk(chunk)
        return Chunk(id=made.id + "-own", content=made.content, metadata=made.metadata)


class OwnMetadata(EncryptionCapability):
    def _encrypt_metadata_dict(self, metadata):
        return {**super()._encrypt_metadata_dict(metadata), "added": "by the subclass"}


def on_instance(cap):
    cap.encrypt_field = lambda value: "instance:" + value
    return cap


@pytest.mark.parametrize("make,expected", [
    (WiderPaths, lambda c: c.metadata["public"] == "enc:cilbup" and c.metadata["secret"] == "enc:s"),
    (MarkedField, lambda c: c.content == "marked:enc:olleh" and c.metadata["secret"] == "marked:enc:s"),
    (OwnSingle, lambda c: c.id == "c1-own" and c.content == "enc:olleh"),
    (OwnMetadata, lambda c: c.metadata["added"] == "by the subclass" and c.metadata["secret"] == "enc:s"),
    (lambda enc, fields: on_instance(EncryptionCapability(enc, fields)),
     lambda c: c.content == "instance:hello" and c.metadata["secret"] == "instance:s"),
], ids=["path test", "field step", "chunk step", "metadata step", "field step on the instance"])
def test_a_replaced_step_decides(make, expected):
    chunk = Chunk(id="c1", content="hello", metadata={"secret": "s", "public": "public"})
    for sealed in (make(Reversing(), FIELDS).encrypt_chunks([chunk]),
                   [make(Reversing(), FIELDS)._encrypt_single_chunk(chunk)]):
        assert expected(sealed[0]), sealed[0]
    assert EncryptionCapability(Reversing(), FIELDS).encrypt_chunks([chunk])[0].metadata["public"] == "public"


def test_a_chunk_subclass_and_text_subclasses_are_validated_as_before():
    class Tagged(str):
        pass

    class MyChunk(Chunk):
        pass

    chunk = MyChunk(id="c1", content="hello", metadata={"secret": Tagged("s")})
    own = EncryptionCapability(Reversing(), FIELDS).encrypt_chunks([chunk])
    general = General(Reversing(), FIELDS).encrypt_chunks([chunk])
    assert [record(c) for c in own] == [record(c) for c in general]
    assert type(own[0]) is Chunk and own[0].metadata == {"secret": "enc:s"}


@pytest.mark.parametrize("fields", [
    ["content", "metadata.secret"], ("content", "metadata.secret"), {"content", "metadata.secret"},
    ["metadata.secret"],
], ids=["list", "tuple", "set", "no content"])
def test_one_call_of_many_chunks_reads_each_key_as_configured(fields):
    chunks = [Chunk(id="a", content="one", metadata={"secret": "s1", "tag": "t"}),
              Chunk(id="b", content="two", metadata={"secret": None, "tag": "secret"}),
              Chunk(id="c", content="three", metadata={"tag": "t", "secret": "s3", "a": {"secret": "nested"}})]
    own = EncryptionCapability(Reversing(), fields).encrypt_chunks(chunks)
    assert [record(c) for c in own] == [record(c) for c in General(Reversing(), fields).encrypt_chunks(chunks)]
    sealed_content = "content" in fields
    assert [c.content for c in own] == [("enc:" + c.content[::-1]) if sealed_content else c.content for c in chunks]
    assert [c.metadata for c in own] == [{"secret": "enc:1s", "tag": "t"}, {"secret": None, "tag": "secret"},
                                         {"tag": "t", "secret": "enc:3s", "a": {"secret": "nested"}}]


def test_the_configured_fields_are_read_again_by_each_call():
    fields = ["metadata.secret"]
    capability = EncryptionCapability(Reversing(), fields)
    chunk = Chunk(id="a", content="x", metadata={"secret": "s", "tag": "t"})
    assert capability.encrypt_chunks([chunk])[0].metadata == {"secret": "enc:s", "tag": "t"}
    fields.append("metadata.tag")
    assert capability.encrypt_chunks([chunk])[0].metadata == {"secret": "enc:s", "tag": "enc:t"}


def test_chunks_of_one_call_share_no_state():
    chunks = [Chunk(id=f"c{i}", content="x", metadata={"k": "v"}) for i in range(3)]
    sealed = EncryptionCapability(Reversing(), FIELDS).encrypt_chunks(chunks)
    sealed[0].score = 0.5
    sealed[1].metadata["k"] = "changed"
    assert [c.model_fields_set for c in sealed] == [{"id", "content", "metadata", "score"},
                                                    {"id", "content", "metadata"}, {"id", "content", "metadata"}]
    assert [c.metadata for c in sealed] == [{"k": "v"}, {"k": "changed"}, {"k": "v"}]


def test_a_cycle_through_a_made_chunk_is_collected():
    import gc
    import weakref

    class Marker:
        pass

    [sealed] = EncryptionCapability(Reversing(), FIELDS).encrypt_chunks([Chunk(id="c", content="x", metadata={})])
    marker = Marker()
    sealed.metadata["self"] = sealed
    sealed.metadata["marker"] = marker
    gone = weakref.ref(marker)
    del sealed, marker
    gc.collect()
    assert gone() is None
