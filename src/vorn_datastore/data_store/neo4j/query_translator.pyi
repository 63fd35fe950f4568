# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Translation of the filter model into parameterised Cypher WHERE expressions."""

import re
from typing import Any

from vorn_datastore.core import FilterClause, FilterOperator, QueryFilter

LABEL_KEY: str
"""The filter key that names the entity's labels."""
PROPERTY_PREFIX: str
"""Optional prefix of a property key, removed once before the name check."""
_IDENTIFIER_RE: re.Pattern[str]
"""The name check of the alias and of property names."""

class Neo4jQueryComponents:
    """A translated filter: ``where_clause``, the Cypher boolean expression to place
    after WHERE (None when the filter yields no constraint), and ``params``, the
    bound parameters it refers to ("p0", "p1", ...; each the clause's value as given)."""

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

class Neo4jQueryTranslator:
    """Translator from the filter model to a parameterised Cypher WHERE expression
    about one entity, the variable ``alias``. A key names the entity's labels
    ("label") or one flat property ("properties.<name>" or "<name>"); values are
    bound as "$p0", "$p1", ... and never written into the text. A clause that
    cannot be expressed raises NotImplementedError naming its key and operator
    (FUZZY on a property: the Neo4j message)."""

    alias: str

    def __init__(self, alias: str = 'n') -> None:
        """Keep ``alias``; ValueError unless it matches ``_IDENTIFIER_RE`` as a whole."""
    def translate(self, filters: FilterClause | QueryFilter | None = None) -> Neo4jQueryComponents:
        """The expression and parameters of ``filters`` (a bare clause counts as an AND group
        of one); empty components for None, an empty filter, or groups with no clause."""
    def _translate_query_filter(
        self, query_filter: QueryFilter, counter: list[int]
    ) -> tuple[str, dict[str, Any]] | None:
        """One group: its children joined by its condition (NOT over their conjunction); None
        when no child yields an expression."""
    def _translate_clause(self, clause: FilterClause, counter: list[int]) -> tuple[str, dict[str, Any]] | None:
        """One clause through the label or the property builder; NotImplementedError for a key
        that names neither."""
    def _resolve_target(self, key: str) -> tuple[str, str]:
        """("label", ""), ("property", <name>), or ("", "") for a key that names neither."""
    def _build_property_expr(
        self, property_name: str, operator: FilterOperator, value: Any, counter: list[int]
    ) -> tuple[str, dict[str, Any]] | None:
        """The predicate on one property, with its parameter (EXISTS: "IS NOT NULL", none)."""
    def _build_label_expr(
        self, operator: FilterOperator, value: Any, counter: list[int]
    ) -> tuple[str, dict[str, Any]] | None:
        """The predicate on the labels (EQ, NE, IN, NIN), with its parameter."""
    @staticmethod
    def _next_param(counter: list[int]) -> str:
        """"p<n>" from the counter's one element, which then grows by one."""
    @staticmethod
    def _join(parts: list[str], separator: str) -> str:
        """One part unchanged; more joined by ``separator`` inside parentheses."""

__all__ = [
    "Neo4jQueryComponents",
    "Neo4jQueryTranslator",
]
