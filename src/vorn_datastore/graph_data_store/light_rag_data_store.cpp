// vorn_datastore.graph_data_store.light_rag_data_store: the graph-RAG store
// over a LightRAG framework object. Every chunk is one framework document
// whose id is the chunk id; a file is tied to its chunks by file and chunk
// nodes and edges that the store writes into the framework's graph. The
// module loads without the framework.
#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/graph_data_store/graph_rag_data_store.hpp"
#include "vorn_datastore/graph_data_store/light_rag_data_store.hpp"
#include "vorn_datastore/graph_data_store/utils/constants.hpp"
#include "vorn_datastore/graph_data_store/utils/light_rag_adapters.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::light_rag;
using vorn::datastore::graph_constants::light_rag_constants_class;
using vorn::datastore::graph_constants::light_rag_keys_class;

namespace {

pyrt::Lazy asyncio_Lock{"asyncio", "Lock"};
pyrt::Lazy weakref_WeakKeyDictionary{"weakref", "WeakKeyDictionary"};

// The framework reports a deletion's outcome in a result record; these two
// statuses mean the document is gone (or was never there).
constexpr const char* kDeleted = "success";
constexpr const char* kNotFound = "not_found";

// One lock per store, made on first use, so that operations started together
// on a fresh store share one initialisation run. Kept outside the store so the
// store's own attributes stay the framework object and the flag.
PyObject* initialization_locks = nullptr;  // made by the module body, kept for the process

bool truthy(py::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

std::string text_of(py::handle value) { return pyrt::shown(value); }

py::object graph(py::handle self) { return self.attr("instance").attr("chunk_entity_relation_graph"); }

void init(py::object self, py::object instance) {
  self.attr("instance") = instance;
  self.attr("is_initialized") = false;
}

py::object initialization_lock(py::handle self) {
  py::handle locks(initialization_locks);
  py::object lock = locks.attr("get")(self);
  if (lock.is_none()) {
    lock = asyncio_Lock()();
    locks[self] = lock;
  }
  return lock;
}

// The adapter's own set-up, when the framework's embedding function is one.
py::object adapter_setup_call(py::handle self) {
  py::handle adapter_class = vorn::datastore::light_rag_adapters::em_invoker_adapter_class();
  py::object embedding_func = self.attr("instance").attr("embedding_func");
  if (!pyrt::isinstance(embedding_func, adapter_class)) return py::none();
  return pyrt::call_method(embedding_func, pyrt::name<"ensure_initialized">());
}

pyrt::Task run_initialization(py::object self) {
  py::object adapter_setup = adapter_setup_call(self);
  if (!adapter_setup.is_none()) co_await pyrt::await_(std::move(adapter_setup));
  py::object hook = pyrt::call_method(self, pyrt::name<"_initialize_storages_and_pipeline">());
  co_await pyrt::await_(std::move(hook));
  self.attr("is_initialized") = true;
  co_return py::none();
}

// Runs the initialisation once: operations that arrive while it runs wait
// for it and find the store initialised; after a failure the next one tries
// again.
pyrt::Task ensure_initialized(py::object self) {
  if (truthy(self.attr("is_initialized"))) co_return py::none();
  pyrt::Held<py::object> lock = initialization_lock(self);
  py::object acquire = lock.attr("acquire")();
  co_await pyrt::await_(std::move(acquire));
  try {
    if (!truthy(self.attr("is_initialized"))) {
      pyrt::Task run = run_initialization(self);
      co_await std::move(run);
    }
  } catch (...) {
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
  co_return py::none();
}

pyrt::Task initialize_storages_and_pipeline(py::object) {
  pyrt::raise_not_implemented();
  co_return py::none();
}

// File and chunk records live in the framework's graph beside the entities
// it extracts, under ids of their own kind ("__FILE__:<file id>",
// "__CHUNK__:<chunk id>"), so a file or chunk id equal to an entity's name
// never takes that entity's node. Records written before carried the bare
// ids; deletion reads those too.
py::str record_node_id(py::handle kind, py::handle id) {
  return pyrt::concat({kind, py::str(":"), pyrt::str_of(id)});
}
py::str file_node_id(py::handle file_id) {
  return record_node_id(light_rag_constants_class().attr("FILE_TYPE"), file_id);
}
py::str chunk_node_id(py::handle chunk_id) {
  return record_node_id(light_rag_constants_class().attr("CHUNK_TYPE"), chunk_id);
}

py::object upsert_file_node_call(py::handle self, py::handle file_id) {
  py::str node_id = file_node_id(file_id);
  py::dict data;
  data[light_rag_keys_class().attr("ENTITY_ID")] = node_id;
  data[light_rag_keys_class().attr("ENTITY_TYPE")] = light_rag_constants_class().attr("FILE_TYPE");
  return graph(self).attr("upsert_node")(py::arg("node_id") = node_id, py::arg("node_data") = data);
}

py::object upsert_chunk_node_call(py::handle self, py::handle file_id, py::handle chunk_id) {
  py::str node_id = chunk_node_id(chunk_id);
  py::dict data;
  data[light_rag_keys_class().attr("ENTITY_ID")] = node_id;
  data[light_rag_keys_class().attr("ENTITY_TYPE")] = light_rag_constants_class().attr("CHUNK_TYPE");
  data[light_rag_keys_class().attr("SOURCE_ID")] = file_id;
  return graph(self).attr("upsert_node")(py::arg("node_id") = node_id, py::arg("node_data") = data);
}

py::object upsert_edge_call(py::handle self, py::handle file_id, py::handle chunk_id) {
  py::dict data;
  data[light_rag_keys_class().attr("SOURCE_ID")] = file_id;
  return graph(self).attr("upsert_edge")(py::arg("source_node_id") = file_node_id(file_id),
                                         py::arg("target_node_id") = chunk_node_id(chunk_id),
                                         py::arg("edge_data") = data);
}

pyrt::Task map_file_id_to_chunk_ids_using_graph(py::object self, py::object file_id, py::object chunk_ids) {
  py::object ready = pyrt::call_method(self, pyrt::name<"ensure_initialized">());
  co_await pyrt::await_(std::move(ready));
  py::object file_node = upsert_file_node_call(self, file_id);
  co_await pyrt::await_(std::move(file_node));
  pyrt::Held<py::list> ids = py::list(chunk_ids);
  for (size_t i = 0; i < py::len(ids); ++i) {
    py::object chunk_node = upsert_chunk_node_call(self, file_id, ids[i]);
    co_await pyrt::await_(std::move(chunk_node));
    py::object edge = upsert_edge_call(self, file_id, ids[i]);
    co_await pyrt::await_(std::move(edge));
  }
  co_return py::none();
}

// One framework insertion of every chunk: the texts and ids side by side.
py::object insert_call(py::handle self, py::handle chunks) {
  py::list contents;
  py::list ids;
  for (py::handle chunk : py::reinterpret_borrow<py::iterable>(chunks)) {
    contents.append(chunk.attr("content"));
    ids.append(chunk.attr("id"));
  }
  if (py::len(ids) == 0) throw py::value_error("not enough values to unpack (expected 2, got 0)");
  return self.attr("instance").attr("ainsert")(py::arg("input") = contents, py::arg("ids") = ids);
}

pyrt::Task insert(py::object self, py::object chunks) {
  py::object ready = pyrt::call_method(self, pyrt::name<"ensure_initialized">());
  co_await pyrt::await_(std::move(ready));
  py::object insertion = insert_call(self, chunks);
  co_await pyrt::await_(std::move(insertion));
  co_return py::none();
}

pyrt::Task query(py::object self, py::object text, py::kwargs kwargs) {
  py::object ready = pyrt::call_method(self, pyrt::name<"ensure_initialized">());
  co_await pyrt::await_(std::move(ready));
  py::object answer = self.attr("instance").attr("aquery")(text, **kwargs);
  co_return co_await pyrt::await_(std::move(answer));
}

// The framework's answer to a deletion: a result record whose status says
// whether the document went. Anything but deleted or not found is a failure
// (the framework refuses while its pipeline is busy, and reports its own
// errors there instead of raising them).
void check_deletion(py::handle result) {
  py::object status = py::getattr(result, "status", py::none());
  if (status.is_none() || status.equal(py::str(kDeleted)) || status.equal(py::str(kNotFound))) return;
  py::object message = py::getattr(result, "message", py::none());
  std::string reason = text_of(status);
  if (!message.is_none() && truthy(message)) reason += ": " + text_of(message);
  throw std::runtime_error(reason);
}

pyrt::Task delete_chunk(py::object self, py::object chunk_id) {
  py::object ready = pyrt::call_method(self, pyrt::name<"ensure_initialized">());
  co_await pyrt::await_(std::move(ready));
  py::object deletion = self.attr("instance").attr("adelete_by_doc_id")(chunk_id);
  pyrt::Held<py::object> result = co_await pyrt::await_(std::move(deletion));
  check_deletion(result);
  co_return py::none();
}

[[noreturn]] void deletion_failed(py::handle chunk_id, py::error_already_set& error) {
  pyrt::raise_from(PyExc_ValueError, "Failed to delete chunk " + text_of(chunk_id) + " in LightRAG: " +
                                          text_of(error.value()),
                   error);
}

pyrt::Task delete_by_chunk_id(py::object self, py::object chunk_id, py::kwargs kwargs) {
  py::object ready = pyrt::call_method(self, pyrt::name<"ensure_initialized">());
  co_await pyrt::await_(std::move(ready));
  try {
    py::object deletion = self.attr("instance").attr("adelete_by_doc_id")(chunk_id, **kwargs);
    pyrt::Held<py::object> result = co_await pyrt::await_(std::move(deletion));
    try {
      check_deletion(result);
    } catch (std::runtime_error& refused) {
      PyErr_SetString(PyExc_RuntimeError, refused.what());
      throw py::error_already_set();
    }
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    deletion_failed(chunk_id, error);
  }
  co_return py::none();
}

// The other end of each of a file node's edges, in edge order.
py::list edge_ends(py::handle edges) {
  py::list ends;
  for (py::handle edge : py::reinterpret_borrow<py::iterable>(edges)) {
    py::tuple pair = py::tuple(py::reinterpret_borrow<py::object>(edge));
    if (py::len(pair) != 2) {
      throw py::value_error(py::len(pair) < 2 ? "not enough values to unpack (expected 2, got " +
                                                    std::to_string(py::len(pair)) + ")"
                                              : "too many values to unpack (expected 2)");
    }
    ends.append(pair[1]);
  }
  return ends;
}

// Whether the graph's node (a mapping, or None when absent) is a record of `kind`.
bool is_record_of(py::handle node, py::handle kind) {
  if (node.is_none() || !PyMapping_Check(node.ptr())) return false;
  py::object type = node.attr("get")(light_rag_keys_class().attr("ENTITY_TYPE"));
  return type.equal(kind);
}

// What one file's records in the graph name: its file nodes, its edges to
// chunk records, their chunk nodes and the chunk ids, as four lists. Edges to
// anything else (an entity the framework linked to an old bare-id record)
// are not the store's and stay.
enum Part : size_t { kFileNodes, kEdges, kChunkNodes, kChunkIds };

py::list part(py::handle records, Part which) { return records[py::int_(static_cast<size_t>(which))]; }

void add_chunk_record(py::handle records, py::handle edge, py::handle node, py::handle chunk_id) {
  part(records, kEdges).append(edge);
  part(records, kChunkNodes).append(node);
  part(records, kChunkIds).append(chunk_id);
}

// The records under the current ids.
void add_records(py::handle records, py::handle file_node, py::handle edges) {
  part(records, kFileNodes).append(file_node);
  py::str prefix = pyrt::concat({light_rag_constants_class().attr("CHUNK_TYPE"), py::str(":")});
  const Py_ssize_t prefix_length = PyUnicode_GetLength(prefix.ptr());
  py::list all_edges(py::reinterpret_borrow<py::object>(edges));
  py::list ends = edge_ends(all_edges);
  for (size_t i = 0; i < py::len(ends); ++i) {
    py::object end = ends[i];
    if (!PyUnicode_Check(end.ptr())) continue;
    const Py_ssize_t starts = PyUnicode_Tailmatch(end.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (starts < 0) throw py::error_already_set();
    if (starts == 0) continue;
    py::object chunk_id =
        py::reinterpret_steal<py::object>(PyUnicode_Substring(end.ptr(), prefix_length, PY_SSIZE_T_MAX));
    if (!chunk_id) throw py::error_already_set();
    add_chunk_record(records, all_edges[i], end, chunk_id);
  }
}

// The file's records in the graph, current and bare-id forms; all empty for
// a file never recorded or already deleted.
pyrt::Task file_records(py::object self, py::object document_id) {
  py::handle constants = light_rag_constants_class();
  pyrt::Held<py::list> records;
  for (int i = 0; i < 4; ++i) records.append(py::list());
  pyrt::Held<py::str> file_node = file_node_id(document_id);
  py::object lookup = graph(self).attr("get_node_edges")(file_node);
  pyrt::Held<py::object> edges = co_await pyrt::await_(std::move(lookup));
  if (!edges.is_none()) add_records(records, file_node, edges);
  py::object old_lookup = graph(self).attr("get_node")(document_id);
  pyrt::Held<py::object> old_node = co_await pyrt::await_(std::move(old_lookup));
  if (!is_record_of(old_node, constants.attr("FILE_TYPE"))) co_return py::object(records);
  part(records, kFileNodes).append(document_id);
  py::object old_edges_lookup = graph(self).attr("get_node_edges")(document_id);
  pyrt::Held<py::object> old_edges = co_await pyrt::await_(std::move(old_edges_lookup));
  if (old_edges.is_none()) co_return py::object(records);
  pyrt::Held<py::list> all_edges = py::list(old_edges);
  pyrt::Held<py::list> ends = edge_ends(all_edges);
  for (size_t i = 0; i < py::len(ends); ++i) {
    py::object node_lookup = graph(self).attr("get_node")(ends[i]);
    pyrt::Held<py::object> node = co_await pyrt::await_(std::move(node_lookup));
    if (is_record_of(node, constants.attr("CHUNK_TYPE"))) add_chunk_record(records, all_edges[i], ends[i], ends[i]);
  }
  co_return py::object(records);
}

// The file's chunk deletions, one after another: the framework refuses a
// deletion while another one holds its pipeline, so deletions started
// together would fail. A file with no records is nothing to delete.
pyrt::Task delete_by_document_id(py::object self, py::object document_id, py::kwargs) {
  py::object ready = pyrt::call_method(self, pyrt::name<"ensure_initialized">());
  co_await pyrt::await_(std::move(ready));
  pyrt::Task reading = file_records(self, document_id);
  pyrt::Held<py::object> records = co_await std::move(reading);
  if (py::len(part(records, kFileNodes)) == 0) co_return py::none();
  pyrt::Held<py::list> chunk_ids = part(records, kChunkIds);
  for (size_t i = 0; i < py::len(chunk_ids); ++i) {
    py::object deletion = pyrt::call_method(self, pyrt::name<"delete_by_chunk_id">(), chunk_ids[i]);
    co_await pyrt::await_(std::move(deletion));
  }
  py::object remove_edges = graph(self).attr("remove_edges")(part(records, kEdges));
  co_await pyrt::await_(std::move(remove_edges));
  py::object remove_nodes = graph(self).attr("remove_nodes")(part(records, kChunkNodes));
  co_await pyrt::await_(std::move(remove_nodes));
  pyrt::Held<py::list> file_nodes = part(records, kFileNodes);
  for (size_t i = 0; i < py::len(file_nodes); ++i) {
    py::object delete_node = graph(self).attr("delete_node")(file_nodes[i]);
    co_await pyrt::await_(std::move(delete_node));
  }
  co_return py::none();
}

}  // namespace

PYRT_MODULE("vorn_datastore.graph_data_store.light_rag_data_store",
            "The graph-RAG store over a LightRAG framework object.") {
  initialization_locks = weakref_WeakKeyDictionary()().release().ptr();
  pyrt::ClassBuilder cls(m, "BaseLightRAGDataStore",
                         "Keeps each chunk as one LightRAG document under the chunk's id, queries the\n"
                         "framework, and records which chunks belong to which file as nodes and edges\n"
                         "of the framework's graph, so that a file can be deleted with its chunks. A\n"
                         "concrete store builds the framework object and prepares its storages.");
  cls.base(vorn::datastore::graph_rag::base_graph_rag_data_store_class())
      .abc()
      .annotate("instance", "LightRAG", "The framework object every operation uses (referred to, not owned).")
      .annotate("is_initialized", "bool", "Whether the storages have been prepared.")
      .method("__init__", &init, pyrt::arg("instance", "LightRAG"),
              py::doc("Keep the framework object; nothing is prepared yet."), pyrt::result_type{"None"})
      .method("ensure_initialized", &ensure_initialized,
              py::doc("Prepare the store once: the embedding adapter's vector length, then the\n"
                      "storages. Operations that arrive meanwhile wait for this run; after a failure\n"
                      "the next operation tries again."),
              pyrt::result_type{"None"})
      .abstract_hook(hooks::initialize_storages_and_pipeline, &initialize_storages_and_pipeline)
      .method("map_file_id_to_chunk_ids_using_graph", &map_file_id_to_chunk_ids_using_graph,
              pyrt::arg("file_id", "str"), pyrt::arg("chunk_ids", "list[str]"),
              py::doc("Record a file node, and a chunk node with an edge from the file for each\n"
                      "chunk, in order, in the framework's graph (ids \"__FILE__:<file_id>\" and\n"
                      "\"__CHUNK__:<chunk_id>\", apart from the framework's entities)."),
              pyrt::result_type{"None"})
      .method("insert", &insert, pyrt::arg("chunks", "list[Chunk]"),
              py::doc("Store the chunks' texts in one framework insertion, each under its chunk id.\n\n"
                      "Raises:\n    ValueError: ``chunks`` is empty."),
              pyrt::result_type{"None"})
      .method("query", &query, pyrt::arg("query", "str"), pyrt::arg("kwargs", "Any"),
              py::doc("The framework's answer to ``query`` (keyword arguments passed on), unchanged."),
              pyrt::result_type{"Any"})
      .method("delete", &delete_chunk, pyrt::arg("chunk_id", "str"),
              py::doc("Delete the chunk's framework document.\n\n"
                      "Raises:\n    RuntimeError: the framework refused or failed the deletion."),
              pyrt::result_type{"None"})
      .method("delete_by_document_id", &delete_by_document_id, pyrt::arg("document_id", "str"),
              pyrt::arg("kwargs", "Any"),
              py::doc("Delete every chunk recorded for the file, one after another, then the file's\n"
                      "edges, chunk nodes and file node. A file with no records is nothing to delete.\n"
                      "Keyword arguments are ignored.\n\n"
                      "Raises:\n    ValueError: a chunk deletion failed; the graph records are kept."),
              pyrt::result_type{"None"})
      .method("delete_by_chunk_id", &delete_by_chunk_id, pyrt::arg("chunk_id", "str"), pyrt::arg("kwargs", "Any"),
              py::doc("Delete the chunk's framework document (keyword arguments passed on).\n\n"
                      "Raises:\n    ValueError: the framework refused or failed the deletion."),
              pyrt::result_type{"None"});
  cls.finish(hooks::base_light_rag_data_store_class);
  pyrt::set_exports(m, {"BaseLightRAGDataStore"});
}
