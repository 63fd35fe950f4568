// vorn_datastore.graph_data_store.utils.constants: the names the graph-RAG
// stores share (the reranker choice, the LightRAG keys, markers and storages).
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/graph_data_store/utils/constants.hpp"

namespace py = pybind11;

namespace {

using Entries = std::initializer_list<std::pair<const char*, const char*>>;

// A plain class used as a namespace of text constants.
void text_namespace(py::module_ m, const char* name, const char* doc, Entries entries, pyrt::ClassRef& ref) {
  // Entries go onto the class one by one before finish, which completes the class and fills ref.
  // The caller's ref is one of the handles in constants.hpp, through which other C++ units read
  // the same class object.
  pyrt::ClassBuilder cls(m, name, doc);
  for (const auto& [key, value] : entries) cls.attr(key, py::str(value), "ClassVar[str]");
  cls.finish(ref);
}

}  // namespace

PYRT_MODULE("vorn_datastore.graph_data_store.utils.constants", "Defines constants for Graph Data Store.") {
  // (str, Enum): members are strings equal to their values.
  py::list members;
  // Each pair is a member name and its value, the form the functional Enum call takes, so
  // GraphitiRerankerType("lm_based") gives the member LM_BASED.
  members.append(py::make_tuple("NONE", "none"));
  members.append(py::make_tuple("LM_BASED", "lm_based"));
  // Enum built by a call cannot see where it is being defined, so module and qualname are given;
  // pickling finds the members through them. The type argument mixes in str.
  py::object reranker_type = py::module_::import("enum").attr("Enum")(
      "GraphitiRerankerType", members, py::arg("module") = m.attr("__name__"), py::arg("qualname") = "GraphitiRerankerType",
      py::arg("type") = py::module_::import("builtins").attr("str"));
  reranker_type.attr("__doc__") = "Enum for Graphiti reranker types.";
  m.attr("GraphitiRerankerType") = reranker_type;
  // No ClassBuilder makes this class, so its C++ handle is set by hand here.
  vorn::datastore::graph_constants::graphiti_reranker_type_enum.set(reranker_type);

  text_namespace(m, "LightRAGKeys", "Keys used in LightRAG indexer.",
                 {{"ENTITY_TYPE", "entity_type"},
                  {"ENTITY_ID", "entity_id"},
                  {"SOURCE_ID", "source_id"},
                  {"ROLE", "role"},
                  {"CONTENT", "content"}},
                 vorn::datastore::graph_constants::light_rag_keys_class);
  // The embedding adapter sends EMBEDDING_PAYLOAD_TEST as its probe text and uses only the length
  // of the resulting vector.
  text_namespace(m, "LightRAGConstants", "Constants used in LightRAG indexer.",
                 {{"CHUNK_TYPE", "__CHUNK__"},
                  {"DEVELOPER_ROLE", "developer"},
                  {"EMBEDDING_PAYLOAD_TEST", "Hello, world!"},
                  {"FILE_TYPE", "__FILE__"}},
                 vorn::datastore::graph_constants::light_rag_constants_class);
  text_namespace(m, "LightRAGPostgresStorageConstants", "Constants used in LightRAG indexer with PostgreSQL storage.",
                 {{"DOC_STATUS_STORAGE", "PGDocStatusStorage"},
                  {"GRAPH_STORAGE", "PGGraphStorage"},
                  {"KV_STORAGE", "PGKVStorage"},
                  {"VECTOR_STORAGE", "PGVectorStorage"}},
                 vorn::datastore::graph_constants::light_rag_postgres_storage_constants_class);
}
