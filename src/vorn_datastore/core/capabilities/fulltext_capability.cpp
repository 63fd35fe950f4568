// vorn_datastore.core.capabilities.fulltext_capability: the full-text
// capability base. Each public operation is one traced call of a back-end
// hook: create batches and encrypts chunks for `_create`; retrieve and
// retrieve_fuzzy check their filters and options, await their hook and
// decrypt what it returns.
#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/core/capabilities/_support/batch_size_cell.hpp"
#include "vorn_datastore/core/capabilities/_support/not_implemented.hpp"

namespace py = pybind11;
using vorn::datastore::capabilities::not_implemented;
using O = py::object;

namespace {

pyrt::Lazy base_DataStoreCapability{"vorn_datastore.core.capabilities.data_store_capability",
                                    "DataStoreCapability"};
pyrt::Lazy tracing_SpanOperation{"vorn_datastore.observability.tracing", "SpanOperation"};
pyrt::Lazy core_Chunk{"vorn_core.schema", "Chunk"};
pyrt::Lazy functools_partial{"functools", "partial"};

// Operation bodies made once when the module is built; each call binds its
// own state to them with functools.partial.
struct Bodies {
  py::handle run_create;
  py::handle run_retrieve;
  py::handle run_retrieve_fuzzy;
};
Bodies bodies;


// A new list of the request's chunks: a lone Chunk alone, any other input
// read once as an iterable (the host's TypeError when it is not one).
py::list chunk_list(py::handle data) {
  const int single = PyObject_IsInstance(data.ptr(), core_Chunk().ptr());
  if (single < 0) throw py::error_already_set();
  if (single) {
    py::list one;
    one.append(data);
    return one;
  }
  py::object items = py::reinterpret_steal<py::object>(PySequence_List(data.ptr()));
  if (!items) throw py::error_already_set();
  return py::reinterpret_borrow<py::list>(items);
}

// --- create ----------------------------------------------------------------------

pyrt::Task create_with_encryption(py::object self, py::object chunks, py::kwargs kwargs) {
  py::object stored = pyrt::call_method(self, pyrt::name<"_encrypt_chunks">(), chunks);
  co_await pyrt::await_(self.attr("_create")(stored, **kwargs));
  co_return py::none();
}

pyrt::Task run_create(py::object self, py::object chunks, py::object batch_size, py::object kwargs,
                      py::object cell) {
  py::object resolved = pyrt::call_method(self, pyrt::name<"_resolve_batch_size">(), batch_size);
  cell[py::int_(0)] = resolved;
  py::dict extra = py::reinterpret_borrow<py::dict>(kwargs);
  py::object step = functools_partial()(self.attr("_create_with_encryption"), **extra);
  co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"_run_batched">(), chunks, resolved, step));
  co_return py::none();
}

pyrt::Task create(py::object self, py::object data, py::object batch_size, py::kwargs kwargs) {
  py::list chunks = chunk_list(data);
  if (py::len(chunks) == 0) co_return py::none();
  auto batch = vorn::datastore::capabilities::batch_size_cell();
  py::list cell = batch.cell;
  py::object getter = batch.getter;
  py::handle partial = functools_partial();
  py::object body = partial(bodies.run_create, self, chunks, batch_size, kwargs, cell);
  co_await pyrt::await_(self.attr("_run_observed_operation")(tracing_SpanOperation().attr("CREATE"), body,
                                                             py::arg("input_count") = py::len(chunks),
                                                             py::arg("batch_size") = getter));
  co_return py::none();
}

// --- retrieve, retrieve_fuzzy --------------------------------------------------------

void validate(py::handle self, py::handle filters, py::handle options, const char* operation) {
  py::object features = self.attr(pyrt::name<"query_features">());
  static py::handle operation_kw = py::make_tuple("operation").release();
  pyrt::call_kw(features.attr("validate_query_inputs"), operation_kw, filters, options, py::str(operation));
}

pyrt::Task run_retrieve(py::object self, py::object filters, py::object options, py::object kwargs) {
  validate(self, filters, options, "retrieve");
  py::dict extra = py::reinterpret_borrow<py::dict>(kwargs);
  py::object chunks = co_await pyrt::await_(self.attr("_retrieve")(filters, options, **extra));
  co_return pyrt::call_method(self, pyrt::name<"_decrypt_chunks">(), chunks);
}

pyrt::Task run_retrieve_fuzzy(py::object self, py::object query, py::object max_distance, py::object filters,
                              py::object options, py::object kwargs) {
  validate(self, filters, options, "retrieve_fuzzy");
  py::dict extra = py::reinterpret_borrow<py::dict>(kwargs);
  py::object chunks =
      co_await pyrt::await_(self.attr("_retrieve_fuzzy")(query, max_distance, filters, options, **extra));
  co_return pyrt::call_method(self, pyrt::name<"_decrypt_chunks">(), chunks);
}

pyrt::Task retrieve(py::object self, py::object filters, py::object options, py::kwargs kwargs) {
  py::object body = functools_partial()(bodies.run_retrieve, self, filters, options, kwargs);
  py::object result = co_await pyrt::await_(self.attr("_run_observed_operation")(
      tracing_SpanOperation().attr("RETRIEVE"), body, py::arg("filters") = filters, py::arg("options") = options));
  co_return result;
}

pyrt::Task retrieve_fuzzy(py::object self, py::object query, py::object max_distance, py::object filters,
                          py::object options, py::kwargs kwargs) {
  py::object body =
      functools_partial()(bodies.run_retrieve_fuzzy, self, query, max_distance, filters, options, kwargs);
  py::object result = co_await pyrt::await_(
      self.attr("_run_observed_operation")(tracing_SpanOperation().attr("RETRIEVE_FUZZY"), body,
                                           py::arg("filters") = filters, py::arg("options") = options));
  co_return result;
}

}  // namespace

PYRT_MODULE("vorn_datastore.core.capabilities.fulltext_capability", "The full-text capability base.") {
  const py::object none = py::none();
  bodies.run_create = pyrt::native_function("run_create", &run_create, py::arg("self"), py::arg("chunks"),
                                            py::arg("batch_size"), py::arg("kwargs"), py::arg("cell"))
                          .release();
  bodies.run_retrieve = pyrt::native_function("run_retrieve", &run_retrieve, py::arg("self"), py::arg("filters"),
                                              py::arg("options"), py::arg("kwargs"))
                            .release();
  bodies.run_retrieve_fuzzy =
      pyrt::native_function("run_retrieve_fuzzy", &run_retrieve_fuzzy, py::arg("self"), py::arg("query"),
                            py::arg("max_distance"), py::arg("filters"), py::arg("options"), py::arg("kwargs"))
          .release();

  py::module_ tracing = py::module_::import("vorn_datastore.observability.tracing");
  pyrt::ClassBuilder cls(m, "BaseFulltextCapability",
                         "Base of every full-text capability: storing chunks and finding them by\n"
                         "metadata filters or by fuzzy text match.\n\n"
                         "Back ends implement ``_create``, ``_retrieve`` and ``_retrieve_fuzzy`` (and\n"
                         "``_update``, ``_delete``, ``_clear``), which only see chunks as stored:\n"
                         "encrypted when the capability's encryption is on.");
  cls.base(base_DataStoreCapability())
      .abc()
      .attr("_observability_capability", tracing.attr("SpanCapability").attr("FULLTEXT"))
      .abstract_method_body("_create", &not_implemented<O, py::kwargs>, py::arg("chunks"),
                            py::doc("Back-end storage of one batch of chunks, already in stored form."))
      .abstract_method_body("_retrieve", &not_implemented<O, O, py::kwargs>, py::arg("filters") = none,
                            py::arg("options") = none,
                            py::doc("Back-end retrieval by filters: the matching chunks as stored."))
      .abstract_method_body("_retrieve_fuzzy", &not_implemented<O, O, O, O, py::kwargs>, py::arg("query"),
                            py::arg("max_distance") = 2, py::arg("filters") = none, py::arg("options") = none,
                            py::doc("Back-end fuzzy text retrieval: chunks within ``max_distance`` edits of\n"
                                    "``query``, as stored, in the back end's order."))
      .method("create", &create, py::arg("data"), py::arg("batch_size") = none,
              "Store one chunk or an iterable of chunks, in batches (the request's size, else\n"
              "the capability's default, else one batch), each encrypted and handed to\n"
              "``_create`` in input order inside one span. Nothing to store returns at once.")
      .method("retrieve", &retrieve, py::arg("filters") = none, py::arg("options") = none,
              "Check filters and options against the query features, await ``_retrieve`` and\n"
              "return its chunks decrypted, inside one span.")
      .method("retrieve_fuzzy", &retrieve_fuzzy, py::arg("query"), py::arg("max_distance") = 2,
              py::arg("filters") = none, py::arg("options") = none,
              "Check filters and options, await ``_retrieve_fuzzy`` with the query and the\n"
              "largest edit distance, and return its chunks decrypted, inside one span.")
      .method("_create_with_encryption", &create_with_encryption, py::arg("chunks"),
              "Encrypt one batch (when encryption is on) and hand it to ``_create``.");
  cls.finish();
}
