# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Filter and query-option records: filter clauses and trees, ordering and paging options, and the query features a capability supports."""

from collections.abc import Iterable, Sequence
from enum import StrEnum
from typing import Any, Final, Literal, Self, TypeAlias

from pydantic import BaseModel, ValidatorFunctionWrapHandler

class FilterOperator(StrEnum):
    """Operators of filter clauses.

    Members are looked up by their value (``FilterOperator(">")``), never by name; the six
    comparisons have the symbols ``==``, ``!=``, ``>``, ``<``, ``>=``, ``<=`` as values.
    """

    EQ = '=='
    NE = '!='
    GT = '>'
    LT = '<'
    GTE = '>='
    LTE = '<='
    IN = 'in'
    NIN = 'nin'
    ANY = 'any'
    ALL = 'all'
    ARRAY_CONTAINS = 'array_contains'
    TEXT_CONTAINS = 'text_contains'
    EXISTS = 'exists'
    FUZZY = 'fuzzy'

class FilterCondition(StrEnum):
    """Logical conditions that combine the filters of a ``QueryFilter``.

    ``NOT`` takes exactly one filter: a clause or a nested ``QueryFilter``.
    """

    AND = 'and'
    OR = 'or'
    NOT = 'not'

COMPARISON_FILTER_OPERATORS: Final[frozenset[FilterOperator]]
"""``EQ``, ``NE``, ``GT``, ``LT``, ``GTE``, ``LTE``."""
ARRAY_FILTER_OPERATORS: Final[frozenset[FilterOperator]]
"""``IN``, ``NIN``, ``ARRAY_CONTAINS``, ``ANY``, ``ALL``: the operators that involve a list."""
FilterValue: TypeAlias = bool | int | float | str | list[str] | list[float] | list[int] | list[bool] | None
"""The value of a filter clause. Scalars keep their kind; a list mixing integers and floats holds floats."""

class FilterClause(BaseModel):
    """One filter criterion: a field path, a value and an operator.

    An ``EXISTS`` clause carries no value (``None``).
    """

    key: str
    """The field path to filter on (supports dot notation for nested fields)."""
    value: FilterValue
    """The value to compare against."""
    operator: FilterOperator
    """The comparison operator."""

    def __init__(self, *, key: str, value: FilterValue, operator: FilterOperator | str, **extra: Any) -> None: ...
    @classmethod
    def _check_value_kind(cls, value: Any, handler: ValidatorFunctionWrapHandler) -> FilterValue: ...
    def validate_exists_value(self) -> FilterClause:
        """Raise ValueError("EXISTS filters must not provide a value.") for an EXISTS clause with a value."""
    def to_query_filter(self) -> QueryFilter:
        """Return a QueryFilter wrapping this FilterClause with AND condition."""

class QueryFilter(BaseModel):
    """A node of a filter tree: filters (clauses or nested trees) combined by a condition."""

    filters: list[FilterClause | QueryFilter]
    """List of filters to combine. Can include nested QueryFilter for complex logic."""
    condition: FilterCondition = FilterCondition.AND
    """Logical operator to combine filters. Defaults to AND."""

    def __init__(
        self,
        *,
        filters: Sequence[FilterClause | QueryFilter | dict[str, Any]],
        condition: FilterCondition | str = FilterCondition.AND,
        **extra: Any,
    ) -> None: ...
    @classmethod
    def from_dicts(
        cls,
        filter_dicts: Iterable[dict[str, Any] | FilterClause],
        condition: FilterCondition | str = FilterCondition.AND,
    ) -> Self:
        """Build a filter tree from clause mappings with the keys "key", "value" and "operator".

        Args:
            filter_dicts: List of filter dictionaries. Contains the key, value, and operator.
            condition: How the clauses combine. Defaults to AND.

        Returns:
            A new filter tree of this class whose filters are the clauses, in order.
        """

_ORDER_TUPLE_LENGTH: Final = 2
_ORDER_TUPLE_WITH_NULLS_LENGTH: Final = 3

class OrderSpec(BaseModel):
    """One sort key: a field path, a direction and where null values go."""

    field: str
    """The field path to sort by."""
    direction: Literal['asc', 'desc']
    """The direction to sort in."""
    nulls: Literal['first', 'last'] | None = None
    """How to handle null values in the sort order."""

OrderTuple: TypeAlias = tuple[str, Literal['asc', 'desc']] | tuple[str, Literal['asc', 'desc'], Literal['first', 'last'] | None]
"""A sort key as ``QueryOptions.order`` takes it in a tuple: (field, direction) or (field, direction, nulls)."""

class QueryOptions(BaseModel):
    """How a result is shaped: projection, searched fields, ordering, limit and offset.

    ``order`` takes sort keys as ``OrderSpec`` records, mappings or tuples
    ``(field, direction)`` / ``(field, direction, nulls)``. The deprecated
    ``order_by``/``order_desc`` pair becomes one sort key when ``order`` is not given.
    An offset needs a limit.
    """

    include_fields: list[str] | None = None
    """The fields to include in the query result (projection)."""
    search_fields: list[str] | None = None
    """The fields to search across, for back ends that support field-targeted text search."""
    order_by: str | None = None
    """Deprecated: the single column to order the result by."""
    order_desc: bool = False
    """Deprecated: order `order_by` descending."""
    order: list[OrderSpec] | None = None
    """Multi-field sort order; the first entry is the primary key, later entries break ties."""
    limit: int | None = None
    """The maximum number of results to return."""
    offset: int | None = None
    """The number of results to skip before returning results."""

    def __init__(
        self,
        *,
        include_fields: Sequence[str] | None = None,
        search_fields: Sequence[str] | None = None,
        order_by: str | None = None,
        order_desc: bool = False,
        order: Sequence[OrderSpec | dict[str, Any] | OrderTuple] | None = None,
        limit: int | None = None,
        offset: int | None = None,
        **extra: Any,
    ) -> None: ...
    @classmethod
    def _normalize_order_shorthand(cls, value: Any) -> Any: ...
    def normalize_order(self) -> QueryOptions:
        """Fill ``order`` from ``order_by``/``order_desc``, or warn when both orderings are given."""
    def validate_offset_limit(self) -> QueryOptions:
        """Raise ValueError when an offset is given without a limit."""
    @classmethod
    def _parse_order_tuple(cls, item: tuple[Any, ...]) -> dict[str, Any]:
        """Turn a (field, direction) or (field, direction, nulls) tuple into an OrderSpec mapping."""
    def validate_for_vector_retrieval(self) -> None:
        """Raise ValueError when an option is set that vector retrieval cannot honour (ordering, projection, searched fields). Limit and offset are always accepted."""

class QueryOptionFeature(StrEnum):
    """Query options a capability can honour: one member per ``QueryOptions`` field."""

    INCLUDE_FIELDS = 'include_fields'
    SEARCH_FIELDS = 'search_fields'
    ORDER_BY = 'order_by'
    ORDER_DESC = 'order_desc'
    ORDER = 'order'
    LIMIT = 'limit'
    OFFSET = 'offset'

class QueryFeatureSupport(BaseModel):
    """The filter operators and query options a capability supports (immutable).

    The ``validate_*`` methods refuse any other operator or option with a
    ``ValueError`` that names the operation and lists what is supported.
    """

    filter_operators: frozenset[FilterOperator] = ...
    """Set of operators the capability accepts."""
    query_options: frozenset[QueryOptionFeature] = ...
    """Set of query options the capability honours; a missing option is ignored or rejected."""

    def __init__(
        self,
        *,
        filter_operators: Iterable[FilterOperator | str] = ...,
        query_options: Iterable[QueryOptionFeature | str] = ...,
        **extra: Any,
    ) -> None: ...
    @classmethod
    def _coerce_filter_operators(cls, value: Any) -> Any: ...
    @classmethod
    def _coerce_query_options(cls, value: Any) -> Any: ...
    def _serialize_filter_operators(self, value: frozenset[FilterOperator]) -> Any: ...
    def _serialize_query_options(self, value: frozenset[QueryOptionFeature]) -> Any: ...
    def validate_query_inputs(
        self,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        operation: str = 'query',
    ) -> None:
        """Check the filter's operators, then the options; raise ValueError at the first refusal."""
    def validate_filters(self, filters: FilterClause | QueryFilter | None, operation: str = 'query') -> None:
        """Check every operator of a clause or filter tree, depth first; raise ValueError at the first unsupported one."""
    def validate_options(self, options: QueryOptions | None, operation: str = 'query') -> None:
        """Check every option that is set; raise ValueError at the first unsupported one."""
    def _check_operator(self, operator: FilterOperator, operation: str) -> None:
        """Raise ValueError unless the operator is supported."""
    def __hash__(self: Any) -> int: ...
