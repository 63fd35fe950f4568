# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Helpers of the pgvector capability."""

from re import Pattern

from vorn_inference.schema import Vector

VALID_SQL_IDENTIFIER: Pattern[str]

def vector_to_pg_text(vector: Vector | list[float]) -> str:
    """The pgvector text of a vector: "[" + the numbers, each written as Python writes a
    float, joined by "," + "]". Text elements are read as numbers."""

def validate_sql_identifier(name: str, kind: str) -> None:
    """Refuse (ValueError "Invalid <kind>: ...") a name that is not an ASCII letter or '_'
    followed by letters, digits and '_'."""
