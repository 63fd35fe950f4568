// vorn_datastore.data_store.sql.constants: the chunk table's column names,
// the vocabulary of the read-only gate for raw SQL, the raw-query row limits
// and the filter operators and query options of the SQL full-text capability.
#include <string>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/data_store/sql/constants.hpp"

namespace py = pybind11;

PYRT_MODULE("vorn_datastore.data_store.sql.constants", "Constants of the SQL back end.") {
  pyrt::ClassBuilder columns(m, "SQL_COLUMNS", "Column names of the chunk table.");
  columns.attr("ID", py::str("id"), "str")
      .attr("CONTENT", py::str("content"), "str")
      .attr("METADATA", py::str("metadata"), "str");
  columns.finish();

  py::object frozenset = py::module_::import("builtins").attr("frozenset");
  py::module_ re = py::module_::import("re");
  py::object compile = re.attr("compile");
  const py::object dotall = re.attr("DOTALL");

  // SQLDataStore.query takes its default for max_rows from this value.
  pyrt::module_attr(m, "DEFAULT_RAW_QUERY_MAX_ROWS", py::int_(10000), "int");
  pyrt::module_attr(m, "RAW_QUERY_FETCH_CHUNK_SIZE", py::int_(1000), "int");
  // The words are in capitals, while SQL_FIRST_KEYWORD_PATTERN matches either case and returns the
  // word as written, so a lookup here needs it in capitals first.
  pyrt::module_attr(m, "READ_ONLY_SQL_KEYWORDS", py::object(frozenset(py::make_tuple("SELECT", "WITH", "EXPLAIN"))), "frozenset[str]");
  // In ascending order: the pattern joins them in this order.
  const char* words[] = {"ALTER",   "ANALYZE", "ATTACH",  "BEGIN",    "CALL",    "CLUSTER",  "COMMENT", "COMMIT",
                         "COPY",    "CREATE",  "DELETE",  "DETACH",   "DO",      "DROP",     "EXEC",    "EXECUTE",
                         "EXPORT",  "GRANT",   "IMPORT",  "INSERT",   "KILL",    "LOAD",     "LOCK",    "MERGE",
                         "NOTIFY",  "OPTIMIZE", "PRAGMA", "REFRESH",  "REINDEX", "REPLACE",  "RESET",   "REVOKE",
                         "ROLLBACK", "SET",    "TRUNCATE", "UNLOAD",  "UPDATE",  "UPSERT",   "VACUUM"};
  // The set and the pattern are both filled from the one array, so a word added there reaches
  // both.
  py::list word_list;
  std::string alternation;
  for (const char* w : words) {
    word_list.append(w);
    // The bar goes before each word but the first, giving ALTER|ANALYZE|ATTACH. An empty
    // alternative would let the pattern match at any word boundary.
    if (!alternation.empty()) alternation += "|";
    alternation += w;
  }
  pyrt::module_attr(m, "NON_READ_ONLY_SQL_KEYWORDS", py::object(frozenset(word_list)), "frozenset[str]");
  pyrt::module_attr(m, "SQL_STATEMENT_SEPARATOR", py::str(";"), "str");
  pyrt::module_attr(m, "SQL_FIRST_KEYWORD_PATTERN", py::object(compile("[A-Za-z]+")), "Pattern[str]");
  // The word boundaries keep longer names out: update matches, updated_at and last_update do not,
  // because letters and underscores count as word characters.
  pyrt::module_attr(m, "SQL_NON_READ_ONLY_KEYWORD_PATTERN", py::object(compile("\\b(" + alternation + ")\\b", re.attr("IGNORECASE"))), "Pattern[str]");
  // In order: line comments, block comments, single-quoted text, double-quoted names, and
  // dollar-quoted text without and with a tag. A doubled quote stays inside its text, so 'it''s'
  // is one match. DOTALL lets block comments and dollar quotes run over lines, and \1 demands that
  // the closing tag equal the opening one, so $a$ x $b$ y $a$ is one match.
  pyrt::module_attr(m, "SQL_IGNORED_TEXT_PATTERNS", py::object(py::make_tuple(compile(R"(--[^\n]*(?:\n|$))"), compile(R"(/\*.*?\*/)", dotall), compile(R"('(?:''|[^'])*')"),
                     compile(R"("(?:""|[^"])*")"), compile(R"(\$\$.*?\$\$)", dotall),
                     compile(R"(\$([A-Za-z_]\w*)\$.*?\$\1\$)", dotall))), "tuple[Pattern[str], ...]");
  // Every part is optional, so the pattern matches at the start of any text, if only with nothing.
  // The end of the match is where the first word can begin: for a line comment, a block comment
  // and then SELECT, it ends just before SELECT.
  pyrt::module_attr(m, "SQL_LEADING_COMMENT_PATTERN", py::object(compile(R"(\A\s*(?:(?:--[^\n]*(?:\n|$)|/\*.*?\*/)\s*)*)", dotall)), "Pattern[str]");

  py::module_ schema = py::module_::import("vorn_datastore.core.filters.schema");
  py::object op = schema.attr("FilterOperator");
  py::object feature = schema.attr("QueryOptionFeature");
  py::list operators;
  // The members are looked up by name, so a name the enum lacks fails the import of this module
  // rather than a later query.
  for (const char* name : {"EQ", "NE", "GT", "LT", "GTE", "LTE", "IN", "NIN", "EXISTS", "TEXT_CONTAINS"})
    operators.append(op.attr(name));
  pyrt::module_attr(m, "SQL_FULLTEXT_FILTER_OPERATORS", py::object(frozenset(operators)), "frozenset[FilterOperator]");
  py::list options;
  for (const char* name : {"LIMIT", "OFFSET", "ORDER_BY", "ORDER", "ORDER_DESC"}) options.append(feature.attr(name));
  pyrt::module_attr(m, "SQL_FULLTEXT_QUERY_OPTIONS", py::object(frozenset(options)), "frozenset[QueryOptionFeature]");
  namespace exported = vorn::datastore::sql::constants;
  // The C++ handles get the very objects the Python module shows, so both sides work with the same
  // sets and compiled patterns. They are set once the attributes they read exist.
  exported::read_only_keywords.set(m.attr("READ_ONLY_SQL_KEYWORDS"));
  exported::first_keyword_pattern.set(m.attr("SQL_FIRST_KEYWORD_PATTERN"));
  exported::leading_comment_pattern.set(m.attr("SQL_LEADING_COMMENT_PATTERN"));
  exported::non_read_only_keyword_pattern.set(m.attr("SQL_NON_READ_ONLY_KEYWORD_PATTERN"));
  exported::statement_separator.set(m.attr("SQL_STATEMENT_SEPARATOR"));
  pyrt::set_exports(m, {"SQL_COLUMNS", "DEFAULT_RAW_QUERY_MAX_ROWS", "RAW_QUERY_FETCH_CHUNK_SIZE",
                        "READ_ONLY_SQL_KEYWORDS", "NON_READ_ONLY_SQL_KEYWORDS", "SQL_STATEMENT_SEPARATOR",
                        "SQL_FIRST_KEYWORD_PATTERN", "SQL_NON_READ_ONLY_KEYWORD_PATTERN",
                        "SQL_IGNORED_TEXT_PATTERNS", "SQL_LEADING_COMMENT_PATTERN",
                        "SQL_FULLTEXT_FILTER_OPERATORS", "SQL_FULLTEXT_QUERY_OPTIONS"});
}
