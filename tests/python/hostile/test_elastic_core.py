"""The shared core of the Elasticsearch-like engines under hostile input: filter
values changed after validation, trees deeper than any stack, text without a
UTF-8 form, hooks answering nonsense. Each case runs in a child process and
must end in an exception, never a signal."""

import textwrap

import pytest

from harness import check_raises_in_child

SETUP = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, "tests/python")
    from elastic_dict_translator import DictQueryTranslator
    from vorn_datastore.core.filters import FilterClause, QueryFilter
    from vorn_datastore.core.filters import filter as F
    t = DictQueryTranslator()
    clause = FilterClause(key="metadata.k", operator="in", value=[1, 2])
    """
)

CASES = {
    "list value emptied by the field-name hook while ALL reads it": (
        "c = F.all_('k', [1, 2, 3])\nclass T(DictQueryTranslator):\n"
        "    def _get_field_name(self, key, value):\n        c.value.clear()\n        return key\n"
        "T().translate(c)", "ValueError: Invalid filter structure: "),
    "filter nested 100,000 deep": (
        "f = clause.to_query_filter()\nfor _ in range(100_000): f = QueryFilter(filters=[f])\nt.translate(f)",
        "ValueError: Invalid filter structure: "),
    "filter nested 100,000 deep, recursion limit 1,000,000": (
        "sys.setrecursionlimit(1_000_000)\nf = clause.to_query_filter()\n"
        "for _ in range(100_000): f = QueryFilter(filters=[f])\nt.translate(f)",
        "ValueError: Invalid filter structure: "),
    "key without UTF-8 form": (
        "clause.key = 'a\\udc80'\nt.translate(clause)", "ValueError: Invalid filter structure: "),
    "field-name hook answering a number": (
        "class T(DictQueryTranslator):\n    def _get_field_name(self, key, value): return 5\n"
        "T().translate(F.eq('k', 'v'))", "ValueError: Invalid filter structure: "),
    "update key without UTF-8 form": (
        "import asyncio\nfrom vorn_datastore.data_store._elastic_core.elastic_like_core import ElasticLikeCore\n"
        "asyncio.run(ElasticLikeCore('i', None)._update_by_query({'a\\udc80': 1}, t, None, None, None, Exception))",
        "ValueError: Invalid field path: "),
    "client URL without UTF-8 form": (
        "from vorn_datastore.data_store._elastic_core.client_factory import create_client\n"
        "create_client('elasticsearch', url='http://h\\udc80')", "ValueError: "),
    "engine name without UTF-8 form": (
        "from vorn_datastore.data_store._elastic_core.client_factory import create_client\n"
        "create_client('elastic\\udc80', url='http://h')", "ValueError: Unsupported engine type: "),
}


@pytest.mark.parametrize("code,expected", CASES.values(), ids=CASES.keys())
def test_elastic_core_survives(code, expected):
    check_raises_in_child(SETUP + code, expected, timeout=120)
