"""The configuration records: extra-key policies, nested records, the
invoker-source rule and the credential-key rule, as a table of accepted and
refused inputs."""

import pydantic
import pytest

from fake_invokers import FakeEMInvoker
from vorn_datastore.core.capabilities import HybridSearchType, SearchConfig
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.data_store.config import (
    CREDENTIAL_CONNECTION_KEYS,
    DataStoreConfig,
    EMInvokerConfig,
    EncryptionConfig,
    FileConfig,
    FulltextConfig,
    HybridConfig,
    VectorConfig,
)
from vorn_datastore.encryptor.aes_gcm_encryptor import AESGCMEncryptor
from vorn_inference.schema import ModelId

BOTH = "Provide either config['vector']['em_invoker'] or config['vector']['em_invoker_config'], not both."
CREDENTIALS = (
    "Credential-like keys are not allowed in config['connection']; use the top-level credentials parameter "
    "instead: "
)
INVOKER = FakeEMInvoker()
ENCRYPTOR = AESGCMEncryptor(b"k" * 32)

# (record, input mapping, None when accepted or the text the error must contain)
CASES = [
    (DataStoreConfig, {}, None),
    (DataStoreConfig, {"connection": {"host": "h", "Password": "p"}}, CREDENTIALS + "password."),
    (DataStoreConfig, {"connection": {"API_KEY": 1, "api_key": 2, "Token": 3}}, CREDENTIALS + "api_key, token."),
    (DataStoreConfig, {"connection": {"username": 1, "cloud_id": 2, "headers": 3}}, CREDENTIALS + "cloud_id, headers, username."),
    (DataStoreConfig, {"connection": {"x\udc80": 1, "TOKEN": 2}}, CREDENTIALS + "token."),
    (DataStoreConfig, {"connection": {"api-key": 1, "apikey": 2, "db_password": 3, " password": 4, "credentials": 5}}, None),
    (DataStoreConfig, {"connection": {"host": "h"}, "credentials": {"a": 1}}, "credentials"),
    (DataStoreConfig, {"password": "x", "connection": {"password": "p"}}, "password\n  Extra inputs are not permitted"),
    (DataStoreConfig, {"vectors": {}}, "vectors"),
    (DataStoreConfig, {"connection": None}, "connection"),
    (DataStoreConfig, {"fulltext": None}, "fulltext"),
    (DataStoreConfig, {"connection": {1: "x"}}, "connection"),
    (DataStoreConfig, {"capabilities": ["fulltext", CapabilityType.VECTOR, "graphs"]}, None),
    (DataStoreConfig, {"capabilities": [1]}, "capabilities"),
    (DataStoreConfig, {"vector": None, "hybrid": None, "encryption": None, "file": None}, None),
    (DataStoreConfig, {"vector": {"em_invoker": INVOKER, "em_invoker_config": {"model_id": "m"}}}, BOTH),
    (VectorConfig, {"em_invoker": INVOKER, "em_invoker_config": {"model_id": "m"}}, BOTH),
    (VectorConfig, {"em_invoker": INVOKER}, None),
    (VectorConfig, {"em_invoker_config": {"model_id": "m"}}, None),
    (VectorConfig, {"em_invoker": None, "em_invoker_config": None}, None),
    (VectorConfig, {"em_invoker": {"model_id": "m"}}, "em_invoker"),
    (VectorConfig, {"em_invoker_config": {"model_id": "m", "extra": 1}}, "extra"),
    (EMInvokerConfig, {}, "model_id"),
    (EMInvokerConfig, {"model_id": ModelId(provider="p", name="n"), "credentials": "c", "config": {"a": 1}}, None),
    (EMInvokerConfig, {"model_id": "m", "credentials": {"k": "v"}}, None),
    (EMInvokerConfig, {"model_id": "m", "unknown": 1}, "unknown"),
    (HybridConfig, {}, "config"),
    (HybridConfig, {"config": []}, None),
    (HybridConfig, {"config": [1]}, "config"),
    (EncryptionConfig, {"encryptor": ENCRYPTOR}, "fields"),
    (EncryptionConfig, {"fields": ["content"]}, "encryptor"),
    (EncryptionConfig, {"encryptor": ENCRYPTOR, "fields": []}, None),
    (EncryptionConfig, {"encryptor": "not an encryptor", "fields": ["content"]}, "encryptor"),
    (EncryptionConfig, {"encryptor": ENCRYPTOR, "fields": [1]}, "fields"),
]


@pytest.mark.parametrize(("record", "data", "error"), CASES, ids=[f"{c[0].__name__}-{i}" for i, c in enumerate(CASES)])
def test_records_accept_and_refuse(record, data, error):
    if error is None:
        record.model_validate(data)
        record(**{k: v for k, v in data.items() if isinstance(k, str)})
        return
    with pytest.raises(pydantic.ValidationError) as caught:
        record.model_validate(data)
    assert isinstance(caught.value, ValueError)
    assert error in str(caught.value)


def test_unknown_field_is_reported_instead_of_the_credential_rule():
    with pytest.raises(pydantic.ValidationError) as caught:
        DataStoreConfig.model_validate({"password": "x", "connection": {"password": "p"}})
    assert "Credential-like" not in str(caught.value)


def test_defaults_are_fresh_per_record():
    one, two = DataStoreConfig.model_validate({}), DataStoreConfig()
    assert one.connection == {} and one.capabilities is None
    assert isinstance(one.fulltext, FulltextConfig) and one.fulltext.model_extra == {}
    assert (one.vector, one.hybrid, one.encryption, one.file) == (None, None, None, None)
    assert one.connection is not two.connection and one.fulltext is not two.fulltext
    assert one.fulltext == FulltextConfig() and one.fulltext.model_fields_set == set()
    one.fulltext.index_name = "i"  # an extra key of one default, not of the other
    assert one.fulltext.model_extra == {"index_name": "i"} and two.fulltext.model_extra == {}


@pytest.mark.parametrize("record", [FulltextConfig, VectorConfig, HybridConfig, FileConfig])
def test_capability_records_keep_extra_keys_unchecked(record):
    data = {"index_name": "i", "anything": object()}
    if record is HybridConfig:
        data["config"] = []
    kept = record.model_validate(data)
    assert kept.model_extra["index_name"] == "i" and kept.model_extra["anything"] is data["anything"]


def test_encryption_config_drops_extra_keys_and_keeps_live_objects():
    config = EncryptionConfig(encryptor=ENCRYPTOR, fields={"content"}, unknown=1)
    assert config.encryptor is ENCRYPTOR and config.fields == {"content"}
    assert not hasattr(config, "unknown") and config.model_extra is None
    assert EncryptionConfig(encryptor=ENCRYPTOR, fields=["a", "a"]).fields == ["a", "a"]


def test_nested_records_are_validated_from_mappings_and_kept_as_given():
    search = SearchConfig(search_type=HybridSearchType.FULLTEXT, field="text")
    mapping = {"search_type": "vector", "field": "embedding"}
    config = DataStoreConfig.model_validate(
        {
            "vector": {"em_invoker": INVOKER, "dimension": 8},
            "hybrid": {"config": [search, mapping]},
            "encryption": {"encryptor": ENCRYPTOR, "fields": ["content"]},
            "file": {"root": "r"},
            "fulltext": {"index_name": "i"},
        }
    )
    assert config.vector.em_invoker is INVOKER and config.vector.model_extra == {"dimension": 8}
    assert config.hybrid.config[0] is search and config.hybrid.config[1] == mapping
    assert type(config.hybrid.config[1]) is dict
    assert config.encryption.encryptor is ENCRYPTOR
    assert config.file.model_extra == {"root": "r"} and config.fulltext.model_extra == {"index_name": "i"}
    vector = VectorConfig(em_invoker_config={"model_id": "m"})
    assert isinstance(vector.em_invoker_config, EMInvokerConfig)
    ready = FulltextConfig()
    assert DataStoreConfig(fulltext=ready).fulltext is ready


def test_field_descriptions_and_the_key_set():
    fields = VectorConfig.model_fields
    assert fields["em_invoker"].description == (
        "Embedding model invoker used by vector capability for Python-first callers."
    )
    assert fields["em_invoker_config"].description == (
        "Serializable embedding invoker config used when no Python invoker instance is supplied."
    )
    assert HybridConfig.model_fields["config"].description == "Hybrid search configuration entries."
    assert CREDENTIAL_CONNECTION_KEYS == {
        "access_key", "api_key", "authorization", "cloud_id", "headers",
        "password", "secret", "secret_key", "token", "username",
    }
    assert not hasattr(__import__("vorn_datastore.data_store.config").data_store.config, "__all__")


def test_rules_run_as_named_validators():
    record = DataStoreConfig()
    assert record.reject_credentials_in_connection() is record
    vector = VectorConfig()
    assert vector.validate_em_invoker_source() is vector
