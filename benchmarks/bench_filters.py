"""Filter records: building clauses and trees, and reading a tree into plain values.

Compares the native records (validators in C++) with the same pydantic models
written in Python, side by side in one run; and the one-pass conversion of a
tree into the native filter tree (read back as plain values) with pydantic's
own `model_dump(mode="json")` of the same tree.

    PYTHONPATH=src:build/dev python3 benchmarks/bench_filters.py
"""

import statistics
import timeit
from typing import Self, Union

from pydantic import BaseModel, Field, model_validator

from vorn_datastore.core.filters import FilterClause, FilterCondition, FilterOperator, QueryFilter
from vorn_datastore.core.filters import filter as f
from vorn_datastore.core.filters._native import to_native_dict

FilterValue = Union[bool, int, float, str, list[str], list[float], list[int], list[bool], None]


class PyFilterClause(BaseModel):
    key: str = Field(description="The field path to filter on (supports dot notation for nested fields).")
    value: FilterValue = Field(description="The value to compare against.")
    operator: FilterOperator = Field(description="The comparison operator.")

    @model_validator(mode="after")
    def validate_exists_value(self) -> Self:
        if self.operator == FilterOperator.EXISTS and self.value is not None:
            raise ValueError("EXISTS filters must not provide a value.")
        return self


class PyQueryFilter(BaseModel):
    filters: list[Union[PyFilterClause, "PyQueryFilter"]]
    condition: FilterCondition = FilterCondition.AND


def median_us(fn, number):
    return statistics.median(timeit.repeat(fn, number=number, repeat=7)) / number * 1e6


def tree_of(clause_type, tree_type, width, depth):
    clauses = [
        clause_type(key=f"metadata.f{i}", value=[i, i + 1] if i % 3 else f"v{i}", operator="in" if i % 3 else "==")
        for i in range(width)
    ]
    node = tree_type(filters=clauses, condition="and")
    for _ in range(depth - 1):
        node = tree_type(filters=[node, *clauses], condition="or")
    return node


def main():
    rows = []
    native = median_us(lambda: FilterClause(key="metadata.age", value=25, operator=">"), 20_000)
    python = median_us(lambda: PyFilterClause(key="metadata.age", value=25, operator=">"), 20_000)
    rows.append(("clause, scalar value", native, python))
    values = [f"tag{i}" for i in range(50)]
    native = median_us(lambda: FilterClause(key="metadata.tags", value=values, operator="any"), 5_000)
    python = median_us(lambda: PyFilterClause(key="metadata.tags", value=values, operator="any"), 5_000)
    rows.append(("clause, 50-text list", native, python))
    native = median_us(lambda: f.and_(f.eq("a", 1), f.gte("b", 10), f.lte("b", 100)), 5_000)
    python = median_us(
        lambda: PyQueryFilter(
            filters=[
                PyFilterClause(key="a", value=1, operator="=="),
                PyFilterClause(key="b", value=10, operator=">="),
                PyFilterClause(key="b", value=100, operator="<="),
            ]
        ),
        5_000,
    )
    rows.append(("and_ of three builders", native, python))
    print(f"{'build':<28}{'native':>12}{'pure pydantic':>16}{'ratio':>8}")
    for name, n, p in rows:
        print(f"{name:<28}{n:>10.2f}µs{p:>14.2f}µs{p / n:>7.2f}x")

    print(f"\n{'read a tree':<28}{'native tree':>12}{'model_dump':>16}{'ratio':>8}")
    for width, depth in [(4, 1), (8, 4), (16, 6)]:
        tree = tree_of(FilterClause, QueryFilter, width, depth)
        assert to_native_dict(tree) == tree.model_dump(mode="json")
        number = 2_000 if depth < 6 else 500
        n = median_us(lambda: to_native_dict(tree), number)
        p = median_us(lambda: tree.model_dump(mode="json"), number)
        clauses = width * depth
        print(f"{f'{clauses} clauses, depth {depth}':<28}{n:>10.2f}µs{p:>14.2f}µs{p / n:>7.2f}x")


if __name__ == "__main__":
    main()
