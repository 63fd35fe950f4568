// vorn_datastore.data_store.falkordb.query_translator: FalkorDBQueryTranslator
// and FalkorDBQueryComponents, the Cypher filter translator bound for FalkorDB
// (the walk is native and shared: core/cypher/where.hpp).
#include "pyrt/module.hpp"
#include "vorn_datastore/data_store/_support/cypher/translator.hpp"
#include "vorn_datastore/data_store/falkordb/query_translator.hpp"

PYRT_MODULE("vorn_datastore.data_store.falkordb.query_translator",
            "Translation of the filter model into parameterised Cypher WHERE expressions for FalkorDB.") {
  vorn::datastore::cypher::add_translator(m, {"FalkorDBQueryTranslator", "FalkorDBQueryComponents", "FalkorDB"});
  vorn::datastore::falkordb::query_translator_class.set(m.attr("FalkorDBQueryTranslator"));
  pyrt::set_exports(m, {"FalkorDBQueryComponents", "FalkorDBQueryTranslator"});
}
