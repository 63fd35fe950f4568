# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Translation of the filter model into nGQL WHERE expressions with literal values."""

import re
from typing import Any

from vorn_datastore.core import FilterClause, FilterOperator, QueryFilter

LABEL_KEY: str
"""The filter key that names the entity's tags."""
PROPERTY_PREFIX: str
"""Optional prefix of a property key, removed once before the name check."""
_IDENTIFIER_RE: re.Pattern[str]
"""The name check of the alias and of property names."""

class NebulaQueryComponents:
    """A translated filter: ``where_clause``, the nGQL boolean expression to place after
    WHERE (None when the filter yields no constraint), and ``params``, always empty:
    every value is written into the expression."""

    where_clause: str | None
    params: dict[str, Any]

    def __init__(self, where_clause: str | None = None, params: dict[str, Any] | None = None) -> None:
        """Keep both fields; ``params`` defaults to a new empty mapping."""
    @property
    def has_filters(self) -> bool:
        """Whether ``where_clause`` is present (whatever its text)."""
    def __eq__(self, other: object) -> bool:
        """Equal fields of the same record type."""
    def __repr__(self) -> str:
        """The record with its fields."""

class NebulaQueryTranslator:
    """Translator from the filter model to an nGQL WHERE expression about one entity,
    the variable ``alias``. A key names the entity's tags ("label") or one flat
    property ("properties.<name>" or "<name>"); values are written in as escaped
    literals (ValueError for NaN and infinity). A clause that cannot be expressed
    raises NotImplementedError naming its key and operator (FUZZY on a property: the
    Nebula message); EXISTS reads "IS NOT NULL"."""

    alias: str

    def __init__(self, alias: str = 'n') -> None:
        """Keep ``alias``; ValueError unless it matches ``_IDENTIFIER_RE`` as a whole."""
    def translate(self, filters: FilterClause | QueryFilter | None = None) -> NebulaQueryComponents:
        """The expression of ``filters`` (a bare clause counts as an AND group of one); empty
        components for None, an empty filter, or groups with no clause."""
    def _translate_query_filter(self, query_filter: QueryFilter) -> str | None:
        """One group: its children joined by its condition (NOT over their conjunction); None
        when no child yields an expression."""
    def _translate_clause(self, clause: FilterClause) -> str | None:
        """One clause through the tag or the property builder; NotImplementedError for a key
        that names neither."""
    def _resolve_target(self, key: str) -> tuple[str, str]:
        """("label", ""), ("property", <name>), or ("", "") for a key that names neither."""
    def _build_property_expr(self, property_name: str, operator: FilterOperator, value: Any) -> str | None:
        """The predicate on properties(<alias>).<name> (EXISTS: "IS NOT NULL")."""
    def _build_label_expr(self, operator: FilterOperator, value: Any) -> str | None:
        """The predicate on tags(<alias>) (EQ, NE, IN, NIN)."""
    @classmethod
    def _format_value(cls, value: Any) -> str:
        """``value`` in the nGQL literal form."""
    @staticmethod
    def _join(parts: list[str], separator: str) -> str:
        """One part unchanged; more joined by ``separator`` inside parentheses."""

__all__ = [
    "NebulaQueryComponents",
    "NebulaQueryTranslator",
]
