"""Shared defaults, key names and enumerations of vorn_datastore.constants."""

import enum
import re

import pytest

from vorn_datastore import constants as c


@pytest.mark.parametrize(
    ("name", "value"),
    [
        ("DEFAULT_TOP_K", 10),
        ("DEFAULT_FETCH_K", 50),
        ("DEFAULT_REQUEST_TIMEOUT", 60),
        ("SIMILARITY_SCORE", "score"),
        ("DEFAULT_FUZZY_MATCH_MAX_DISTANCE", 2),
        ("DEFAULT_REDIS_QUERY_BATCH_SIZE", 1000),
        ("DEFAULT_REDIS_FILTER_QUERY_NUM_RESULTS", 10000),
        ("REDIS_DEFAULT_HOST", "localhost"),
        ("REDIS_DEFAULT_PORT", 6379),
        ("REDIS_DEFAULT_DB", 0),
        ("FIELD_CONFIG_NAME", "name"),
        ("FIELD_CONFIG_TYPE", "type"),
        ("BOOL_TRUE_STR", "1"),
        ("BOOL_FALSE_STR", "0"),
        ("METADATA_PREFIX", "metadata_"),
        ("METADATA_SEPARATOR", "."),
        ("LIST_SEPARATOR", ","),
        ("WORD_EXTRACTION_PATTERN", r"\w+"),
    ],
)
def test_scalar_constant_has_exact_value_and_type(name, value):
    got = getattr(c, name)
    assert got == value
    assert type(got) is type(value)  # REDIS_DEFAULT_DB is the integer 0, not "0"


def test_module_has_doc_and_no_export_list():
    assert c.__doc__ == "Contains constants used throughout the vorn_datastore package."
    assert not hasattr(c, "__all__")


def test_field_type_is_a_str_enum_looked_up_by_value():
    assert issubclass(c.FieldType, enum.StrEnum)
    assert c.FieldType.__doc__ == "Redis Search field types for filterable fields."
    assert [(m.name, m.value) for m in c.FieldType] == [("NUMERIC", "numeric"), ("TAG", "tag"), ("TEXT", "text")]
    assert c.FieldType.TAG == "tag" and str(c.FieldType.TAG) == "tag"
    assert c.FieldType("numeric") is c.FieldType.NUMERIC
    with pytest.raises(ValueError):
        c.FieldType("NUMERIC")


def test_default_batch_size_update_is_an_alias_of_delete():
    assert issubclass(c.DefaultBatchSize, enum.IntEnum)
    assert c.DefaultBatchSize.__doc__ == "Default batch sizes for datastore operations."
    assert c.DefaultBatchSize.UPDATE is c.DefaultBatchSize.DELETE
    assert c.DefaultBatchSize.UPDATE == 100 and c.DefaultBatchSize.DELETE == 100
    assert list(c.DefaultBatchSize.__members__) == ["DELETE", "UPDATE"]


@pytest.mark.parametrize(
    ("holder", "doc", "members"),
    [
        (
            c.CHUNK_KEYS,
            "Dictionary-like keys used internally for in-memory chunk representation.",
            [
                ("ID", "id"),
                ("TEXT", "text"),
                ("CONTENT", "content"),
                ("METADATA", "metadata"),
                ("VECTOR", "vector"),
                ("SCORE", "score"),
            ],
        ),
        (
            c.METADATA_KEYS,
            "Metadata keys used in the cache compatible vector data store.",
            [
                ("EMBEDDINGS", "embeddings"),
                ("DOCUMENTS", "documents"),
                ("METADATAS", "metadatas"),
                ("METADATA", "metadata"),
                ("ORIGINAL_KEY", "original_key"),
                ("CACHE_VALUE", "cache_value"),
                ("CACHE_CREATED", "cache_created"),
                ("TTL", "ttl"),
                ("EXPIRE_AT", "expire_at"),
                ("LAST_USED_AT", "last_used_at"),
                ("ACCESS_COUNT", "access_count"),
            ],
        ),
    ],
    ids=["CHUNK_KEYS", "METADATA_KEYS"],
)
def test_key_holders_are_plain_classes_in_order(holder, doc, members):
    assert isinstance(holder, type) and holder.__bases__ == (object,)
    assert not isinstance(holder, enum.EnumMeta)
    assert holder.__module__ == "vorn_datastore.constants" and holder.__doc__ == doc
    own = [(k, v) for k, v in vars(holder).items() if not k.startswith("__")]
    assert own == members
    with pytest.raises(TypeError):
        iter(holder)


def test_shared_key_texts_agree():
    assert c.CHUNK_KEYS.METADATA == c.METADATA_KEYS.METADATA == "metadata"
    assert c.METADATA_KEYS.METADATAS == "metadatas"
    assert c.CHUNK_KEYS.TEXT == "text" != c.CHUNK_KEYS.CONTENT
    assert c.CHUNK_KEYS.SCORE == c.SIMILARITY_SCORE


@pytest.mark.parametrize(
    ("text", "words"),
    [
        ("café_au, 3lait", ["café_au", "3lait"]),
        ("Hello, World! e-mail 3.14", ["Hello", "World", "e", "mail", "3", "14"]),
        ("naïve\tx²½ ٣٤", ["naïve", "x²½", "٣٤"]),  # other numeric characters and scripts are word characters
        ("!!! ...", []),
    ],
)
def test_word_pattern_splits_at_punctuation_and_space(text, words):
    assert re.findall(c.WORD_EXTRACTION_PATTERN, text) == words
