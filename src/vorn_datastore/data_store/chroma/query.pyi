# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Chroma request vocabulary, request builders and the stored form of metadata."""

from collections.abc import Mapping
from enum import StrEnum
from typing import Any, ClassVar

from vorn_datastore.core import FilterOperator, QueryFilter

class ChromaCollectionKeys:
    """Keyword names of Chroma collection calls, and the metadata key prefix of filters."""

    WHERE: ClassVar[str] = 'where'
    WHERE_DOCUMENT: ClassVar[str] = 'where_document'
    IDS: ClassVar[str] = 'ids'
    INCLUDE: ClassVar[str] = 'include'
    LIMIT: ClassVar[str] = 'limit'
    OFFSET: ClassVar[str] = 'offset'
    METADATA_PREFIX: ClassVar[str] = 'metadata.'

class ChromaOperators(StrEnum):
    """Operator strings of Chroma's where and where-document filters."""

    AND = '$and'
    OR = '$or'
    NE = '$ne'
    GT = '$gt'
    LT = '$lt'
    GTE = '$gte'
    LTE = '$lte'
    IN = '$in'
    NIN = '$nin'
    TEXT_CONTAINS = '$contains'
    NOT_CONTAINS = '$not_contains'

class ChromaOperatorMapper:
    """Tables from filter operators to Chroma operators and to their negations."""

    OPERATOR_TO_CHROMA: ClassVar[dict[FilterOperator, str]] = ...
    OPERATOR_INVERSE: ClassVar[dict[FilterOperator, FilterOperator]] = ...

    @classmethod
    def get_inverse_operator(cls, operator: FilterOperator) -> FilterOperator | None:
        """The operator that negates ``operator``, or None when it has none."""
    @classmethod
    def has_inverse(cls, operator: FilterOperator) -> bool:
        """Whether ``operator`` has a negation."""

class ChromaQueryComponents:
    """The three parts of a translated filter: a where filter over metadata, a
    where-document filter over content and an id list (None when absent). An
    empty id list admits no record."""

    where_condition: dict[str, Any] | None
    where_document: dict[str, Any] | None
    id_values: list[str] | None

    def __init__(
        self, where_condition: dict[str, Any] | None, where_document: dict[str, Any] | None, id_values: list[str] | None
    ) -> None:
        """Keep the three parts as given."""
    def to_dict(self) -> dict[str, Any] | None:
        """The request keywords "where", "where_document" and "ids" for the parts that are
        present (an empty id list included: it admits no record), or None when none is."""
    def __eq__(self, other: object) -> bool:
        """Equal parts of the same record type."""
    def __repr__(self) -> str:
        """The record with its three parts."""

DEFAULT_NUM_CANDIDATES: int
_SERIALIZED_PREFIX: str
_TAGGED_MARKER: str

def build_chroma_get_kwargs(
    filters: QueryFilter | None,
    query_translator: Any,
    include: list[str] | None = None,
    limit: int | None = None,
    offset: int | None = None,
    **kwargs: Any,
) -> dict[str, Any]:
    """Keyword arguments of a collection's ``get``: the extra arguments, then the translated
    parts of ``filters`` over them, then ``include``, ``limit`` and ``offset`` when set."""

def build_chroma_delete_kwargs(filters: QueryFilter | None, query_translator: Any, **kwargs: Any) -> dict[str, Any]:
    """Keyword arguments of a collection's ``delete``: the extra arguments, then the
    translated parts of ``filters`` over them."""

def convert_datetime_value_for_chromadb(value: Any) -> Any:
    """Seconds since the epoch (float) for a text of the form YYYY-MM-DDTHH:MM:SS[.ffffff],
    read as local time; every other value, and a date or time that does not exist,
    unchanged."""

def serialize_metadata(metadata: Mapping[str, Any] | None) -> dict[str, Any]:
    """Metadata in stored form: strings, integers, floats and booleans as they are; every
    other value, and a string that begins with the tag prefix, as a tagged JSON string.
    An empty dict for None. A value without a JSON form raises TypeError."""

def sanitize_metadata(metadata: Mapping[str, Any] | None, logger: Any = None) -> dict[str, Any]:
    """``serialize_metadata(metadata)``; ``logger`` is not used."""

def deserialize_metadata(metadata: Mapping[str, Any] | None) -> dict[str, Any]:
    """Metadata as read from a collection, with tagged JSON strings decoded; every other
    value as stored. An empty dict for None."""

def extract_chroma_query_components(filters: QueryFilter | None) -> ChromaQueryComponents:
    """The translation of ``filters`` by a new ``ChromaQueryTranslator``."""

__all__ = [
    "ChromaCollectionKeys",
    "ChromaOperators",
    "ChromaOperatorMapper",
    "ChromaQueryComponents",
    "DEFAULT_NUM_CANDIDATES",
    "build_chroma_get_kwargs",
    "build_chroma_delete_kwargs",
    "convert_datetime_value_for_chromadb",
    "serialize_metadata",
    "sanitize_metadata",
    "deserialize_metadata",
    "extract_chroma_query_components",
]
