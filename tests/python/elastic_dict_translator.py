"""An Elasticsearch-like translator whose builders make plain query dictionaries
(the request-body form both engines accept). It stands in for the engines' own
translators in tests of the shared core: everything but the builders is the
shared translator's."""

from vorn_datastore.data_store._elastic_core.query_translator import ElasticLikeQueryTranslator


def _given(**parts):
    return {k: v for k, v in parts.items() if v is not None}


class DictQueryTranslator(ElasticLikeQueryTranslator):
    def _create_term_query(self, field, value):
        return {"term": {field: value}}

    def _create_terms_query(self, field, values):
        return {"terms": {field: values}}

    def _create_range_query(self, field, gt=None, gte=None, lt=None, lte=None):
        return {"range": {field: _given(gt=gt, gte=gte, lt=lt, lte=lte)}}

    def _create_match_query(self, field, value, operator="and"):
        return {"match": {field: {"query": value, "operator": operator}}}

    def _create_fuzzy_query(self, field, value):
        return {"match": {field: {"query": value, "fuzziness": "AUTO"}}}

    def _create_exists_query(self, field):
        return {"exists": {"field": field}}

    def _create_ids_query(self, values):
        return {"ids": {"values": values}}

    def _create_bool_query(self, must=None, should=None, must_not=None, filter=None, minimum_should_match=None):
        body = {k: v for k, v in (("must", must), ("should", should), ("must_not", must_not), ("filter", filter)) if v}
        if minimum_should_match is not None:
            body["minimum_should_match"] = minimum_should_match
        return {"bool": body}
