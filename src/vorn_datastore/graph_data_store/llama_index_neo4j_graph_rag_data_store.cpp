// vorn_datastore.graph_data_store.llama_index_neo4j_graph_rag_data_store: the
// LlamaIndex graph-RAG store on Neo4j. The framework's Neo4j property-graph
// store owns the connection and writes the graph; this class reads the
// server's version, and removes what one chunk (or every chunk of a document)
// contributed: the entities only it supports, the relationships it gave, its
// node, the chunk nodes that this left without relationships, and then hands
// the surviving entities that named it to a neighbouring chunk.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_core/utils/imports.hpp"
#include "vorn_datastore/graph_data_store/llama_index_graph_rag_data_store.hpp"

namespace py = pybind11;
namespace graph = vorn::datastore::graph_store;

namespace {

// Imported after the optional-package check of the module body.
pyrt::Lazy llama_Neo4jPropertyGraphStore{"llama_index.graph_stores.neo4j", "Neo4jPropertyGraphStore"};
// Python's own int does the parsing of version pieces, so text that is not a number raises
// ValueError instead of yielding a partial value.
pyrt::Lazy builtins_int{"builtins", "int"};

// `init` starts its super lookup from this reference, which the module body passes to `finish`.
pyrt::ClassRef store_class;

// Each row of this procedure carries a `versions` list; `get_neo4j_version_tuple` takes the first
// entry of the first row.
constexpr const char* kVersionQuery = "CALL dbms.components()";
// Two NOT EXISTS blocks are needed because each pattern is directed: one looks at relationships
// leaving the node, the other at those arriving. Example for chunk c1 mentioning A and B: a KNOWS
// relationship of c2 at A keeps A, while B, with relationships of c1 alone, is returned. A
// relationship without `triplet_source_id` compares as null, which is not true, so it does not
// hold a node.
constexpr const char* kMentionedNodes =
    "MATCH (startNode {id: $chunk_id})-[:MENTIONS]->(mentionedNode)\n"
    "WHERE NOT EXISTS {\n"
    "    MATCH (mentionedNode)-[r]->()\n"
    "    WHERE type(r) <> 'MENTIONS' AND r.triplet_source_id <> $chunk_id\n"
    "} AND NOT EXISTS {\n"
    "    MATCH ()-[r]->(mentionedNode)\n"
    "    WHERE type(r) <> 'MENTIONS' AND r.triplet_source_id <> $chunk_id\n"
    "}\n"
    "RETURN mentionedNode.id AS id";
// The directed pattern matches each relationship once. The type is not tested, just the source id,
// and the end nodes stay. A MENTIONS relationship without that property is not matched here; it
// goes with the chunk's node.
constexpr const char* kRelationships =
    "MATCH ()-[r]->()\n"
    "WHERE r.triplet_source_id = $chunk_id\n"
    "DELETE r";
// The chunk nodes next to what a cascade removes: next to the chunk's node,
// to the nodes it mentions, or at an end of a relationship it gave. Only these
// can be left without relationships by it.
constexpr const char* kOrphanCandidates =
    "CALL {\n"
    "    MATCH ({id: $chunk_id})--(c:Chunk) RETURN c\n"
    "    UNION\n"
    "    MATCH ({id: $chunk_id})-[:MENTIONS]->()--(c:Chunk) RETURN c\n"
    "    UNION\n"
    "    MATCH (c:Chunk)-[r]-() WHERE r.triplet_source_id = $chunk_id RETURN c\n"
    "}\n"
    "RETURN DISTINCT elementId(c) AS element_id";
// The candidates were collected before the deletions, so the test for remaining relationships is
// made here, at the moment of deletion: a candidate that still has a neighbour stays. The same
// test lets a plain DELETE suffice, since Neo4j refuses to delete a node that has relationships.
// An id whose node is already gone matches nothing.
constexpr const char* kPruneCandidates =
    "UNWIND $element_ids AS element_id\n"
    "MATCH (c:Chunk)\n"
    "WHERE elementId(c) = element_id AND NOT (c)--()\n"
    "DELETE c";
// Unlike the candidate form, this looks at all Chunk nodes of the database, including ones that
// were isolated before any deletion ran.
constexpr const char* kPruneAll =
    "MATCH (c:Chunk)\n"
    "WHERE NOT (c)--()\n"
    "DELETE c";
// The head put before this must bind `m`, the neighbour whose id may be taken. Ordering with LIMIT
// 1 picks the smallest: from c7 and c3 it returns c3; as strings, c10 sorts before c9. When no
// neighbour qualifies, the sub-query returns no row, which drops the outer row as well, so SET
// does not run and the entity keeps its old id.
constexpr const char* kSubqueryTail =
    "    WHERE m.triplet_source_id IS NOT NULL AND m.triplet_source_id <> $chunk_id\n"
    "    RETURN m.triplet_source_id AS new_id\n"
    "    ORDER BY m.triplet_source_id\n"
    "    LIMIT 1";
// DISTINCT makes a chunk id shared by many nodes of the document come back once, so its cascade
// runs once.
constexpr const char* kDocumentChunks =
    "MATCH (n)\n"
    "WHERE n.document_id = $document_id\n"
    "RETURN DISTINCT n.triplet_source_id AS triplet_source_id";

std::string text_of(py::handle value) { return pyrt::shown(value); }

bool truthy(py::handle value) {
  // PyObject_IsTrue gives -1 with a Python error set when the object's truth test raises; without
  // the check that would be read as an ordinary false.
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

// A failed step's error as a ValueError of `prefix` and its text, chained to
// it; what is not an Exception (a cancellation) passes unchanged.
void check(const pyrt::Outcome& outcome, const std::string& prefix) {
  if (outcome) return;
  // This test must come before the wrapping: asyncio.CancelledError is a BaseException but not an
  // Exception, and turning it into a ValueError would hide the cancellation from the event loop.
  if (!outcome.matches(PyExc_Exception)) outcome.raise();
  // Each layer puts its prefix before the text of the error below it, so a failure in a document
  // deletion reads from the outside in: "Error during deletion by document ID: ...", "Error during
  // cascade deletion (Chunk ID: ...)", then the step's own prefix and the cause.
  pyrt::raise_from(PyExc_ValueError, prefix + text_of(outcome.error), outcome.error);
}

py::dict one_parameter(const char* name, py::handle value) {
  py::dict parameters;
  parameters[name] = value;
  return parameters;
}

// The awaitable of one statement sent through the store's `query` (with its
// parameters as ``param_map``, when it has any), or the error making it raised.
pyrt::Outcome statement(py::handle self, const char* text, py::handle parameters) {
  // Calling `query` can raise before there is anything to await. Catching that here lets the
  // caller's `check` give it the same prefix as an error raised during the await.
  try {
    // A null handle, not None, means that the statement has no parameters; `param_map` is then
    // left out of the call altogether. `prune_orphaned_chunks` uses this for the statement over
    // the whole database.
    if (!parameters) return pyrt::Outcome{pyrt::call_method(self, pyrt::name<"query">(), py::str(text)), py::object()};
    py::object call = self.attr("query")(py::str(text), py::arg("param_map") = parameters);
    return pyrt::Outcome{std::move(call), py::object()};
  } catch (py::error_already_set& error) {
    return pyrt::Outcome{py::none(), error.value()};
  }
}

// The awaitable an outcome holds; its error wrapped as `check` does.
py::object started(pyrt::Outcome outcome, const std::string& prefix) {
  // The check has to precede the move: on failure the outcome holds None as its value, which
  // cannot be awaited.
  check(outcome, prefix);
  return std::move(outcome.value);
}

// The awaitable of a method of the store, or the error calling it raised.
template <typename... Args>
pyrt::Outcome step(py::handle self, py::handle name, const Args&... args) {
  // The method is looked up by name on the Python object, so an override in a subclass is the one
  // that runs; an error raised by the call itself is kept for `check`.
  try {
    return pyrt::Outcome{pyrt::call_method(self, name, args...), py::object()};
  } catch (py::error_already_set& error) {
    return pyrt::Outcome{py::none(), error.value()};
  }
}

// The values under `key` of the rows that have it, in row order.
py::list column(py::handle rows, const char* key) {
  py::list values;
  py::str name(key);
  // Rows without the key are skipped, but a row whose value is null still adds None to the list. A
  // containment test that fails returns -1, which is not 1, so its row is skipped too; the test
  // after the loop then raises the pending error.
  for (py::handle row : py::reinterpret_borrow<py::iterable>(rows))
    if (PySequence_Contains(row.ptr(), name.ptr()) == 1) values.append(row[name]);
  if (PyErr_Occurred()) throw py::error_already_set();
  return values;
}

// The framework's synchronous delete of the nodes named by the rows' ids.
pyrt::Outcome delete_rows(py::handle self, py::handle rows) {
  try {
    py::list ids = column(rows, "id");
    // This call is synchronous: no other coroutine of the event loop runs until it returns. It is
    // also made when the id list is empty.
    self.attr("delete")(py::arg("ids") = ids);
    return pyrt::Outcome{py::none(), py::object()};
  } catch (py::error_already_set& error) {
    return pyrt::Outcome{py::none(), error.value()};
  }
}

// The first constructor up the chain takes the two invokers and forwards the rest, so connection
// settings and extra keywords travel together in one dict to the framework's Neo4j store.
void init(py::object self, py::object url, py::object username, py::object password, py::object lm_invoker,
          py::object em_invoker, py::kwargs kwargs) {
  py::dict arguments;
  arguments["lm_invoker"] = lm_invoker;
  arguments["em_invoker"] = em_invoker;
  arguments["url"] = url;
  arguments["username"] = username;
  arguments["password"] = password;
  // The extra keywords cannot overwrite the five entries above, because Python binds those names
  // to the parameters before filling `kwargs`.
  for (auto item : kwargs) arguments[item.first] = item.second;
  pyrt::super_(store_class, self).attr("__init__")(**arguments);
  // The version query needs the connection, so it follows the constructor chain. If it fails, or
  // the version text cannot be parsed, construction fails too. Later calls of
  // `_should_use_variable_scope_clause` read the stored tuple and do not ask the server again.
  self.attr("neo4j_version_tuple") = pyrt::call_method(self, pyrt::name<"_get_neo4j_version_tuple">());
}

// A plain version such as "5.23.0" is split at the dots into (5, 23, 0). For one containing "aura"
// the part after the first "-" is cut off beforehand and a zero is added at the end.
py::tuple get_neo4j_version_tuple(py::object self) {
  py::object rows = pyrt::call_method(self, pyrt::name<"structured_query">(), py::str(kVersionQuery));
  py::object version = rows[py::int_(0)][py::str("versions")][py::int_(0)];
  py::list numbers;
  const bool aura = truthy(version.attr("__contains__")(py::str("aura")));
  py::object text = aura ? version.attr("split")("-")[py::int_(0)] : version;
  for (py::handle piece : text.attr("split")(".")) numbers.append(builtins_int()(piece));
  // The added zero matters for the comparison with (5, 23, 0): Python orders a shorter tuple
  // before a longer one with the same start, so (5, 23) would count as older than 5.23.0, while
  // (5, 23, 0) does not.
  if (aura) numbers.append(py::int_(0));
  return py::tuple(numbers);
}

bool should_use_variable_scope_clause(py::object self) {
  py::object version = self.attr("neo4j_version_tuple");
  py::tuple scoped = py::make_tuple(5, 23, 0);
  // Tuples compare piece by piece as integers: (5, 22, 3) is below the bound, (5, 23, 0) meets it
  // and (5, 100, 0) passes it, which a comparison of the version texts would get wrong. A result
  // of -1 means that the comparison itself raised.
  const int result = PyObject_RichCompareBool(version.ptr(), scoped.ptr(), Py_GE);
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

// For entity `n` and match `(n)` the text is: MATCH (n), WHERE n.triplet_source_id = $chunk_id,
// the CALL block around the sub-query, SET n.triplet_source_id = new_id. The sub-query must
// therefore return a column called `new_id`. The three arguments are pasted in as they stand,
// while the chunk id remains a query parameter.
py::str generate_query(py::object self, py::str entity, py::str match_statement, py::str subquery) {
  const std::string e(pyrt::utf8(entity, "entity"));
  const std::string head = "\nMATCH " + std::string(pyrt::utf8(match_statement, "match_statement")) + "\nWHERE " + e +
                           ".triplet_source_id = $chunk_id\n";
  const std::string tail = "}\nSET " + e + ".triplet_source_id = new_id\n";
  // The scoped form names the imported variable in parentheses after CALL. Older servers do not
  // parse that, so the other form imports it with a WITH, which has to be the first clause inside
  // the block.
  if (truthy(pyrt::call_method(self, pyrt::name<"_should_use_variable_scope_clause">())))
    return py::str(head + "CALL (" + e + ") {\n" + std::string(pyrt::utf8(subquery, "subquery")) + "\n" + tail);
  return py::str(head + "CALL {\n    WITH " + e + "\n" + std::string(pyrt::utf8(subquery, "subquery")) + "\n" + tail);
}

// The work has two parts: an awaited query collects the ids, then the framework's synchronous
// delete removes those nodes. The chunk's node and its MENTIONS relationships must still exist,
// since the query starts from them.
pyrt::Task delete_mentioned_nodes(py::object self, py::object chunk_id) {
  const std::string prefix = "Error during deletion of mentioned nodes (Chunk ID: " + text_of(chunk_id) + "): ";
  py::object call = started(statement(self, kMentionedNodes, one_parameter("chunk_id", chunk_id)), prefix);
  pyrt::Held<pyrt::Outcome> rows = co_await pyrt::try_await(std::move(call));
  check(rows, prefix);
  // A failure in the delete gets the same prefix as one in the query, so the message does not tell
  // the two parts apart.
  check(delete_rows(self, rows.value), prefix);
  co_return py::none();
}

pyrt::Task delete_relationships(py::object self, py::object chunk_id) {
  const std::string prefix = "Error during deletion of relationships (Chunk ID: " + text_of(chunk_id) + "): ";
  py::object call = started(statement(self, kRelationships, one_parameter("chunk_id", chunk_id)), prefix);
  pyrt::Outcome done = co_await pyrt::try_await(std::move(call));
  check(done, prefix);
  co_return py::none();
}

pyrt::Outcome delete_node_of(py::handle self, py::handle chunk_id) {
  try {
    // The node is found by its `id` property, the same property from which the mention and
    // candidate queries start.
    self.attr("delete")(py::arg("properties") = one_parameter("id", chunk_id));
    return pyrt::Outcome{py::none(), py::object()};
  } catch (py::error_already_set& error) {
    return pyrt::Outcome{py::none(), error.value()};
  }
}

// Nothing is awaited inside, as the framework's delete is synchronous; it is a coroutine so that
// `cascade` can await it like the other steps.
pyrt::Task delete_chunk_node(py::object self, py::object chunk_id) {
  check(delete_node_of(self, chunk_id), "Error during deletion of chunk node (Chunk ID: " + text_of(chunk_id) + "): ");
  co_return py::none();
}

// None and an empty list differ: None selects the statement over the whole database, while an
// empty list unwinds to no rows and deletes nothing. `cascade` passes a list, so a chunk without
// candidates does not trigger the wide form.
pyrt::Task prune_orphaned_chunks(py::object self, py::object element_ids) {
  const std::string prefix = "Error during pruning of orphaned chunks: ";
  py::object call = started(element_ids.is_none()
                              ? statement(self, kPruneAll, py::handle())
                              : statement(self, kPruneCandidates, one_parameter("element_ids", element_ids)), prefix);
  pyrt::Outcome done = co_await pyrt::try_await(std::move(call));
  check(done, prefix);
  co_return py::none();
}

// Builds and sends one re-attribution statement. The head must end in a newline, because the
// shared tail is appended directly to it. Errors are not wrapped here;
// `propagate_triplet_source_ids` adds the prefix, whether the call or the await raised.
py::object update_call(py::handle self, py::handle chunk_id, const char* entity, const char* match_statement,
                       const char* subquery_head) {
  py::object text = pyrt::call_method(self, pyrt::name<"_generate_query">(), py::str(entity),
                                      py::str(match_statement), py::str(std::string(subquery_head) + kSubqueryTail));
  return self.attr("query")(text, py::arg("param_map") = one_parameter("chunk_id", chunk_id));
}

pyrt::Task update_triplet_source_id_for_nodes(py::object self, py::object chunk_id) {
  // The pattern is undirected and one or two relationships long, so a chunk id can also come from
  // a neighbour's neighbour. If `n` names c1, a direct neighbour names c5 and one two hops away
  // names c2, then `n` takes c2: distance plays no part in the choice.
  py::object call = update_call(self, chunk_id, "n", "(n)", "    MATCH (n)-[*1..2]-(m)\n");
  co_await pyrt::await_(std::move(call));
  co_return py::none();
}

pyrt::Task update_triplet_source_id_for_relationships(py::object self, py::object chunk_id) {
  // The undirected match finds each relationship once from either end, but both rows compute the
  // same `new_id`. Inside the sub-query `m` stands for each end in turn, so the smaller qualifying
  // id of the two nodes wins.
  py::object call = update_call(self, chunk_id, "r", "()-[r]-()", "    MATCH ()-[r]-(m)\n");
  co_await pyrt::await_(std::move(call));
  co_return py::none();
}

pyrt::Task propagate_triplet_source_ids(py::object self, py::object chunk_id) {
  const std::string prefix = "Error during propagation of triplet source IDs (Chunk ID: " + text_of(chunk_id) + "): ";
  // Nodes go first because the relationship pass reads its ids from the end nodes. Suppose A and a
  // relationship at A both name c1, and A can take c2: once A has changed, the relationship finds
  // c2 there. In the reverse order it would see c1 at A, which the tail filters out.
  py::object nodes_call = started(step(self, pyrt::name<"_update_triplet_source_id_for_nodes">(), chunk_id), prefix);
  pyrt::Held<pyrt::Outcome> nodes = co_await pyrt::try_await(std::move(nodes_call));
  check(nodes, prefix);
  py::object relationships_call =
      started(step(self, pyrt::name<"_update_triplet_source_id_for_relationships">(), chunk_id), prefix);
  pyrt::Outcome relationships = co_await pyrt::try_await(std::move(relationships_call));
  check(relationships, prefix);
  co_return py::none();
}

// The element ids of the chunk nodes the cascade of `chunk_id` may leave alone.
pyrt::Task orphan_candidates(py::object self, py::object chunk_id) {
  const std::string prefix = "Error during pruning of orphaned chunks: ";
  py::object call = started(statement(self, kOrphanCandidates, one_parameter("chunk_id", chunk_id)), prefix);
  pyrt::Outcome rows = co_await pyrt::try_await(std::move(call));
  check(rows, prefix);
  co_return column(rows.value, "element_id");
}

// The five steps of a chunk's cascade, one after another; the first failure ends it.
pyrt::Task cascade(py::object self, py::object chunk_id) {
  // The candidates must be read before anything is removed, since they are found through the
  // chunk's node, its mentions and its relationships. Afterwards there would be no path left from
  // the chunk to them.
  pyrt::Held<py::object> candidates = co_await orphan_candidates(self, chunk_id);
  // Mentioned nodes come before the relationships and the chunk's node: their query follows the
  // MENTIONS relationships from that node, and with the node gone it would find nothing.
  py::object mentioned = pyrt::call_method(self, pyrt::name<"_delete_mentioned_nodes">(), chunk_id);
  co_await pyrt::await_(std::move(mentioned));
  py::object relationships = pyrt::call_method(self, pyrt::name<"_delete_relationships">(), chunk_id);
  co_await pyrt::await_(std::move(relationships));
  py::object node = pyrt::call_method(self, pyrt::name<"_delete_chunk_node">(), chunk_id);
  co_await pyrt::await_(std::move(node));
  // Pruning waits until the three deletions are done, because only then is it settled which
  // candidates have lost their last relationship.
  py::object prune = pyrt::call_method(self, pyrt::name<"_prune_orphaned_chunks">(), candidates);
  co_await pyrt::await_(std::move(prune));
  // Propagation runs last, so that surviving nodes take an id from neighbours that are still in
  // the graph, not from ones this cascade was about to delete.
  py::object propagate = pyrt::call_method(self, pyrt::name<"_propagate_triplet_source_ids">(), chunk_id);
  co_await pyrt::await_(std::move(propagate));
  co_return py::none();
}

// Extra keyword arguments are accepted but ignored. The whole cascade is awaited as one outcome,
// so an error from whichever step failed gets the chunk prefix exactly once.
pyrt::Task delete_by_chunk_id(py::object self, py::object chunk_id, py::kwargs) {
  pyrt::Outcome done = co_await pyrt::try_await(cascade(self, chunk_id));
  check(done, "Error during cascade deletion (Chunk ID: " + text_of(chunk_id) + "): ");
  co_return py::none();
}

pyrt::Task delete_document(py::object self, py::object document_id) {
  // This call and its await are not wrapped here; `delete_by_document_id` puts the document prefix
  // on their errors. A document that no node carries gives no rows, and the deletion then ends
  // without an error.
  py::object lookup = self.attr("query")(py::str(kDocumentChunks),
                                         py::arg("param_map") = one_parameter("document_id", document_id));
  pyrt::Held<py::object> rows = co_await pyrt::await_(std::move(lookup));
  // The ids are copied into a list before the first cascade, so later changes to the graph do not
  // alter which chunks are visited. If the cascade of c1 hands a node to c2 of the same document,
  // the cascade of c2 still finds it under that id when its turn comes.
  pyrt::Held<py::list> chunk_ids = column(rows, "triplet_source_id");
  for (py::handle chunk_id : chunk_ids) {
    // Going through the Python method keeps a subclass's override in effect and adds the chunk
    // prefix to a failure, which then ends the loop with the remaining chunks untouched.
    py::object call = pyrt::call_method(self, pyrt::name<"delete_by_chunk_id">(), chunk_id);
    co_await pyrt::await_(std::move(call));
  }
  co_return py::none();
}

pyrt::Task delete_by_document_id(py::object self, py::object document_id, py::kwargs) {
  pyrt::Outcome done = co_await pyrt::try_await(delete_document(self, document_id));
  check(done, "Error during deletion by document ID: " + text_of(document_id) + ": ");
  co_return py::none();
}

}  // namespace

PYRT_MODULE("vorn_datastore.graph_data_store.llama_index_neo4j_graph_rag_data_store",
            "The LlamaIndex graph-RAG store on a Neo4j property graph.") {
  py::handle base = graph::llama_index_graph_rag_data_store_class();
  // The check stands before the builder chain because `llama_Neo4jPropertyGraphStore()` there is
  // the first use of the Neo4j integration's import.
  vorn::core_lib::check_optional_packages(py::str("llama_index"), py::str("kg"));
  pyrt::ClassBuilder cls(
      m, "LlamaIndexNeo4jGraphRAGDataStore",
      "The LlamaIndex graph-RAG store on a Neo4j server: the framework's Neo4j\n"
      "property-graph store (connection, graph writes, structured queries in Cypher)\n"
      "with the invokers as its models, and deletions that remove what a chunk or a\n"
      "document contributed.\n\n"
      "Example:\n"
      "    store = LlamaIndexNeo4jGraphRAGDataStore(\n"
      "        url=\"bolt://localhost:7687\", username=\"neo4j\", password=\"<password>\",\n"
      "        lm_invoker=lm_invoker, em_invoker=em_invoker,\n"
      "    )\n"
      "    rows = await store.query(\"MATCH (n) RETURN n.id AS id LIMIT 5\")\n"
      "    await store.delete_by_document_id(\"doc-1\")");
  // The shared base must come before the framework's store: its constructor and its `query` look
  // onward from their own class and so reach the Neo4j store. With the two swapped, the Neo4j
  // constructor would be first in line and be handed the invoker arguments.
  cls.base(base)
      .base(llama_Neo4jPropertyGraphStore())
      .abc()
      .annotate("neo4j_version_tuple", "tuple[int, ...]", "The server's version, read once at construction.")
      .method("__init__", &init, pyrt::arg("url", "str"), pyrt::arg("username", "str"), pyrt::arg("password", "str"),
              pyrt::arg("lm_invoker", "BaseLMInvoker | None") = py::none(),
              pyrt::arg("em_invoker", "BaseEMInvoker | None") = py::none(), pyrt::arg("kwargs", "Any"),
              py::doc("Connect the framework's Neo4j store (further keyword arguments reach it) and\n"
                      "read the server's version."),
              pyrt::result_type{"None"})
      .method("delete_by_document_id", &delete_by_document_id, pyrt::arg("document_id", "str"),
              pyrt::arg("kwargs", "Any"),
              py::doc("Run the chunk cascade for every chunk id that the document's nodes carry, one\n"
                      "after another; the first failure ends it.\n\n"
                      "Raises:\n    ValueError: a step failed (the message nests document, chunk and step;\n"
                      "        chained to the cause)."),
              pyrt::result_type{"None"})
      .method("delete_by_chunk_id", &delete_by_chunk_id, pyrt::arg("chunk_id", "str"), pyrt::arg("kwargs", "Any"),
              py::doc("Remove what the chunk contributed: the nodes it alone mentions, the\n"
                      "relationships it gave, its node and the chunk nodes this left without any\n"
                      "relationship; then the surviving nodes and relationships that named it take\n"
                      "the smallest chunk id near them. No rollback: what earlier steps removed stays\n"
                      "removed.\n\n"
                      "Raises:\n    ValueError: a step failed (the message nests the step's; chained)."),
              pyrt::result_type{"None"})
      .method("_get_neo4j_version_tuple", &get_neo4j_version_tuple,
              py::doc("The server's version as integers (\"5.26-aura\" gives (5, 26, 0))."),
              pyrt::result_type{"tuple[int, ...]"})
      .method("_delete_mentioned_nodes", &delete_mentioned_nodes, pyrt::arg("chunk_id", "str"),
              py::doc("Delete the nodes the chunk mentions that no relationship of another chunk\n"
                      "(other than a mention) holds.\n\n"
                      "Raises:\n    ValueError: the step failed (chained)."),
              pyrt::result_type{"None"})
      .method("_delete_relationships", &delete_relationships, pyrt::arg("chunk_id", "str"),
              py::doc("Delete every relationship the chunk gave.\n\n"
                      "Raises:\n    ValueError: the step failed (chained)."),
              pyrt::result_type{"None"})
      .method("_delete_chunk_node", &delete_chunk_node, pyrt::arg("chunk_id", "str"),
              py::doc("Delete the chunk's node with its remaining relationships.\n\n"
                      "Raises:\n    ValueError: the step failed (chained)."),
              pyrt::result_type{"None"})
      .method("_prune_orphaned_chunks", &prune_orphaned_chunks, pyrt::arg("element_ids", "list[str] | None") = py::none(),
              py::doc("Delete the chunk nodes among ``element_ids`` (element ids) that have no\n"
                      "relationship left; with None, every such chunk node of the database.\n\n"
                      "Raises:\n    ValueError: the step failed (chained)."),
              pyrt::result_type{"None"})
      .method("_propagate_triplet_source_ids", &propagate_triplet_source_ids, pyrt::arg("chunk_id", "str"),
              py::doc("Re-attribute the nodes, then the relationships, that still name the chunk.\n\n"
                      "Raises:\n    ValueError: an update failed (chained)."),
              pyrt::result_type{"None"})
      .method("_update_triplet_source_id_for_nodes", &update_triplet_source_id_for_nodes,
              pyrt::arg("chunk_id", "str"),
              py::doc("Each node naming the chunk takes the smallest other chunk id within two hops."),
              pyrt::result_type{"None"})
      .method("_update_triplet_source_id_for_relationships", &update_triplet_source_id_for_relationships,
              pyrt::arg("chunk_id", "str"),
              py::doc("Each relationship naming the chunk takes the smallest other chunk id of its ends."),
              pyrt::result_type{"None"})
      .method("_generate_query", &generate_query, pyrt::arg("entity", "str"), pyrt::arg("match_statement", "str"),
              pyrt::arg("subquery", "str"),
              py::doc("The re-attribution query of ``entity``: the sub-query run per entity, in the\n"
                      "form the server's version takes."),
              pyrt::result_type{"str"})
      .method("_should_use_variable_scope_clause", &should_use_variable_scope_clause,
              py::doc("Whether the server (5.23.0 or later) takes the scoped sub-query form."),
              pyrt::result_type{"bool"});
  cls.finish(store_class);
  pyrt::set_exports(m, {"LlamaIndexNeo4jGraphRAGDataStore"});
}
