"""Filter records: building clauses and trees, and reading a tree into plain values.

Compares the native records (validators in C++) with the same pydantic models
written in Python, side by side in one run; and the one-pass conversion of a
tree into the native filter tree (read back as plain values) with pydantic's
own `model_dump(mode="json")` of the same tree.

    PYTHONPATH=src:build/dev python3 benchmarks/bench_filters.py [--quick] [--rounds N]
"""

from typing import Self, Union

from harness import Bench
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
    bench = Bench("Filter records", libraries=["pydantic"])
    values = [f"tag{i}" for i in range(50)]
    builds = [
        bench.compare("clause, scalar value", {
            "native": lambda: FilterClause(key="metadata.age", value=25, operator=">"),
            "pydantic": lambda: PyFilterClause(key="metadata.age", value=25, operator=">")}),
        bench.compare("clause, 50-text list", {
            "native": lambda: FilterClause(key="metadata.tags", value=values, operator="any"),
            "pydantic": lambda: PyFilterClause(key="metadata.tags", value=values, operator="any")}),
        bench.compare("`and_` of three builders", {
            "native": lambda: f.and_(f.eq("a", 1), f.gte("b", 10), f.lte("b", 100)),
            "pydantic": lambda: PyQueryFilter(filters=[
                PyFilterClause(key="a", value=1, operator="=="),
                PyFilterClause(key="b", value=10, operator=">="),
                PyFilterClause(key="b", value=100, operator="<="),
            ])}),
    ]
    bench.note("## Building records: native validators against the same pydantic models in Python\n")
    bench.table(builds, baseline="native")
    reads = []
    for width, depth in [(4, 1), (8, 4), (16, 6)]:
        tree = tree_of(FilterClause, QueryFilter, width, depth)
        assert to_native_dict(tree) == tree.model_dump(mode="json")
        reads.append(bench.compare(f"{width * depth} clauses, depth {depth}", {
            "native tree": lambda: to_native_dict(tree), "model_dump": lambda: tree.model_dump(mode="json")}))
    bench.note("## Reading a tree: native filter tree against `model_dump(mode=\"json\")`\n")
    bench.table(reads, baseline="native tree")
    bench.finish()


if __name__ == "__main__":
    main()
