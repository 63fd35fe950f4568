// vorn_datastore.vector_data_store.vector_data_store: the interface of the
// stand-alone vector stores. Five operations are abstract; `get_size`,
// `query_by_field` and `query_by_vector` answer that the store does not offer
// them, and `clear` does nothing unless a store overrides it.
#include "vorn_datastore/vector_data_store/vector_data_store.hpp"

#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/core/capabilities/_support/not_implemented.hpp"
#include "vorn_datastore/vector_data_store/_support/hooks.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::vector_hooks;

namespace vorn::datastore::vector_store {

// Builds the abstract Python class that stand-alone vector stores derive from, and raises the
// error for operations a store does not offer. The class is put together while the module
// initializes: its operations are registered under the shared hook descriptions, some as abstract,
// the others with one of the default coroutines below. The defaults that refuse go through
// raise_not_offered, which other C++ modules can call as well. The finished class is then handed
// to the handle declared in the header.
void raise_not_offered(py::handle self, const char* operation) {
  // The name is read from the type of the object at run time, so a subclass Foo without its own
  // get_size is told "The method `Foo.get_size` is not implemented", not the name of the
  // interface.
  const std::string name = pyrt::shown(py::type::of(self).attr("__name__"));
  PyErr_SetString(PyExc_NotImplementedError,
                  ("The method `" + name + "." + operation +
                   "` is not implemented. Subclasses should override this method to provide the intended "
                   "functionality.")
                      .c_str());
  // error_already_set picks up the Python error that is pending, so the error has to be set before
  // this line.
  throw py::error_already_set();
}

}  // namespace vorn::datastore::vector_store

namespace {

using vorn::datastore::vector_store::raise_not_offered;

// The default of None covers a store whose constructor never set the attribute; a plain lookup
// would raise AttributeError.
py::object embedding(py::object self) { return py::getattr(self, "_embedding", py::none()); }

// The co_return is never reached, but it is what makes this a coroutine: without it the body would
// run as an ordinary function.
pyrt::Task get_size(py::object self) {
  raise_not_offered(self, "get_size");
  co_return py::none();
}

// The arguments stay unnamed because the answer is the same whatever was asked for.
pyrt::Task query_by_field(py::object self, py::object, py::object, py::kwargs) {
  raise_not_offered(self, "query_by_field");
  co_return py::none();
}

pyrt::Task query_by_vector(py::object self, py::object, py::object, py::object, py::object) {
  raise_not_offered(self, "query_by_vector");
  co_return py::none();
}

// Finishes with None instead of raising, so a caller can await it on a store that has no clear of
// its own.
pyrt::Task clear(py::object) { co_return py::none(); }

}  // namespace

PYRT_MODULE("vorn_datastore.vector_data_store.vector_data_store", "The interface of the stand-alone vector stores.") {
  using vorn::datastore::capabilities::not_implemented;
  using vorn::datastore::handles::core_LoggerManager;
  using O = py::object;
  constexpr const char* kName = "vorn_datastore.vector_data_store.vector_data_store";
  pyrt::ClassBuilder cls(m, "BaseVectorDataStore",
                         "Interface of the stand-alone vector stores: queries by text, id, metadata\n"
                         "fields and vector, adds, deletes, size and clearing. A store sets\n"
                         "``_embedding`` in its constructor; the class owns no client.");
  // The logger is made once, during module initialization, and kept as a class attribute, so
  // stores that set none share it.
  cls.abc()
      .attr("_logger", core_LoggerManager()().attr("get_logger")(kName), "Logger",
            "The interface's logger, for stores that set none of their own.")
      .property("embedding", &embedding, "The store's embedding model (None when the store set none).",
                pyrt::result_type{"BaseEMInvoker | Embeddings | None"})
      .hook_default(hooks::vector_store::get_size, &get_size, "The number of vectors (not offered by default).")
      .abstract_hook(hooks::vector_store::query, &not_implemented<O, O, O>)
      .abstract_hook(hooks::vector_store::query_by_id, &not_implemented<O>)
      .abstract_hook(hooks::vector_store::add_chunks, &not_implemented<O, py::kwargs>)
      .abstract_hook(hooks::vector_store::delete_chunks, &not_implemented<py::kwargs>)
      .abstract_hook(hooks::vector_store::delete_chunks_by_ids, &not_implemented<O, py::kwargs>)
      .hook_default(hooks::vector_store::clear, &clear)
      .hook_default(hooks::vector_store::query_by_field, &query_by_field, "Metadata lookup (not offered by default).")
      .hook_default(hooks::vector_store::query_by_vector, &query_by_vector, "Similarity search (not offered by default).");
  cls.finish(vorn::datastore::vector_store::base_vector_data_store_class);
}
