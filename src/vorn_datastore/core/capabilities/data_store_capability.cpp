// vorn_datastore.core.capabilities.data_store_capability: the common base of
// the search capabilities (spans per operation, filter checks, batch sizes,
// field-encryption hooks) and the shared no-op rules of updates and deletes.
#include <string>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/core/capabilities/_support/batch_size_cell.hpp"

namespace py = pybind11;

namespace {

pyrt::Lazy tracing_get_tracer{"vorn_datastore.observability.tracing", "get_tracer"};
pyrt::Lazy tracing_span_name{"vorn_datastore.observability.tracing", "datastore_span_name"};
pyrt::Lazy tracing_span_attributes{"vorn_datastore.observability.tracing", "datastore_span_attributes"};
pyrt::Lazy tracing_set_success{"vorn_datastore.observability.tracing", "set_span_success"};
pyrt::Lazy tracing_set_error{"vorn_datastore.observability.tracing", "set_span_error"};
pyrt::Lazy tracing_SpanAttributes{"vorn_datastore.observability.tracing", "SpanAttributes"};
pyrt::Lazy tracing_SpanOperation{"vorn_datastore.observability.tracing", "SpanOperation"};
pyrt::Lazy batching_context{"vorn_datastore.utils.batching", "batching_context"};
pyrt::Lazy batching_validate{"vorn_datastore.utils.batching", "validate_batch_size"};
pyrt::Lazy constants_DefaultBatchSize{"vorn_datastore.constants", "DefaultBatchSize"};
pyrt::Lazy schema_FilterClause{"vorn_datastore.core.filters.schema", "FilterClause"};
pyrt::Lazy schema_QueryFilter{"vorn_datastore.core.filters.schema", "QueryFilter"};
pyrt::Lazy core_Chunk{"vorn_core.schema", "Chunk"};
pyrt::Lazy encryption_EncryptionCapability{"vorn_datastore.core.capabilities.encryption_capability",
                                           "EncryptionCapability"};
pyrt::Lazy functools_partial{"functools", "partial"};
pyrt::Lazy abc_Mapping{"collections.abc", "Mapping"};

// Operation bodies and the batch-size reader, made once when the module is
// built; each call binds its own state to them with functools.partial.
struct Bodies {
  py::handle run_update;
  py::handle run_delete;
  py::handle run_clear;
};
Bodies bodies;


bool less_or_equal_zero(py::handle value) {
  const int r = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_LE);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// --- construction and query features -------------------------------------------

void init(py::object self, py::object encryption, py::object default_batch_size) {
  self.attr("_encryption") = encryption;
  if (!default_batch_size.is_none() && less_or_equal_zero(default_batch_size))
    throw py::value_error("Default batch size must be a positive integer.");
  self.attr("_default_batch_size") = default_batch_size;
}

py::object query_features(py::object self) { return self.attr("_query_features"); }

// --- abstract hooks --------------------------------------------------------------

pyrt::Task base_retrieve(py::object, py::args, py::kwargs) {
  pyrt::raise_not_implemented();
  co_return py::none();
}
pyrt::Task base_update(py::object, py::object, py::object, py::object, py::kwargs) {
  pyrt::raise_not_implemented();
  co_return py::none();
}
pyrt::Task base_delete(py::object, py::object, py::object, py::kwargs) {
  pyrt::raise_not_implemented();
  co_return py::none();
}
pyrt::Task base_clear(py::object, py::kwargs) {
  pyrt::raise_not_implemented();
  co_return py::none();
}

// --- encryption hooks --------------------------------------------------------------

// Where encryption is absent or switched off the input itself comes back;
// otherwise the encryption capability's own operation does the work.
py::object through_encryption(py::handle self, py::handle method, py::object value) {
  py::object encryption = self.attr(pyrt::name<"_encryption">());
  if (encryption.is_none() || !pyrt::truth(encryption.attr(pyrt::name<"is_enabled">()))) return value;
  return pyrt::call_method(encryption, method, value);
}

py::object encrypt_chunks(py::object self, py::object chunks) {
  return through_encryption(self, pyrt::name<"encrypt_chunks">(), chunks);
}
py::object decrypt_chunks(py::object self, py::object chunks) {
  return through_encryption(self, pyrt::name<"decrypt_chunks">(), chunks);
}
py::object encrypt_update_values(py::object self, py::object update_values) {
  return through_encryption(self, pyrt::name<"encrypt_update_values">(), update_values);
}

void update_encryption(py::object self, py::object encryption) {
  const int ok = PyObject_IsInstance(encryption.ptr(), encryption_EncryptionCapability().ptr());
  if (ok < 0) throw py::error_already_set();
  if (!ok)
    throw py::type_error("Expected encryption to be an instance of EncryptionCapability, got " +
                         pyrt::type_name(encryption));
  self.attr("_encryption") = encryption;
}

// --- retrieve ------------------------------------------------------------------------

pyrt::Task retrieve(py::object self, py::args args, py::kwargs kwargs) {
  py::object chunks = co_await pyrt::await_(self.attr("_retrieve")(*args, **kwargs));
  co_return pyrt::call_method(self, pyrt::name<"_decrypt_chunks">(), chunks);
}

pyrt::Task prepare_update_values(py::object, py::object update_values) { co_return update_values; }

// --- batch sizes and batches ---------------------------------------------------------

py::object resolve_batch_size(py::object self, py::object request, py::object operation_default) {
  py::object candidate;
  if (!request.is_none()) {
    if (PyBool_Check(request.ptr()) || !PyLong_Check(request.ptr()))
      throw py::type_error("batch_size must be an int or None.");
    candidate = request;
  } else {
    py::object instance_default = self.attr(pyrt::name<"_default_batch_size">());
    candidate = instance_default.is_none() ? operation_default : instance_default;
  }
  if (candidate.is_none()) return py::none();
  if (less_or_equal_zero(candidate))
    throw py::value_error("Invalid batch_size=" + pyrt::shown(candidate) +
                          ". Use batch_size=None to disable batching or provide a positive integer.");
  return candidate;
}

pyrt::Task run_batched(py::object, py::object items, py::object batch_size, py::object per_batch_fn) {
  batching_validate()(batch_size);
  py::object scope = batching_context()(per_batch_fn, batch_size);
  py::object context = co_await pyrt::await_(scope.attr("__aenter__")());
  // A failing batch's error leaves at once, unchanged (the scope's exit
  // does nothing with it).
  co_await pyrt::await_(context.attr("process_all")(items));
  co_await pyrt::await_(scope.attr("__aexit__")(py::none(), py::none(), py::none()));
  co_return py::none();
}

// --- observed operations -------------------------------------------------------------

// Leaves the span's scope with `error` (its traceback may be absent).
void exit_with(py::handle scope, const py::error_already_set& error) {
  py::handle trace = error.trace() ? error.trace() : py::none();
  scope.attr("__exit__")(error.type(), error.value(), trace);
}

// Records the batch size the operation resolved, when it was given as a
// getter and the getter has a value.
void record_batch_size(py::handle span, py::handle getter) {
  if (!getter) return;
  py::object value = py::reinterpret_borrow<py::object>(getter)();
  if (value.is_none()) return;
  span.attr("set_attribute")(tracing_SpanAttributes().attr("BATCH_SIZE"), value);
}

pyrt::Task run_observed_operation(py::object self, py::object span_operation, py::object operation_fn,
                                  py::object filters, py::object options, py::object input_count,
                                  py::object batch_size, py::object extra) {
  py::object getter;
  py::object initial_batch_size = batch_size;
  if (PyCallable_Check(batch_size.ptr())) {
    getter = batch_size;
    initial_batch_size = py::none();
  }
  py::object capability = self.attr(pyrt::name<"_observability_capability">());
  static py::handle attribute_names =
      py::make_tuple("filters", "options", "input_count", "batch_size", "extra").release();
  py::object attributes = pyrt::call_kw(tracing_span_attributes(), attribute_names, self, capability,
                                        span_operation, filters, options, input_count, initial_batch_size, extra);

  py::object tracer = tracing_get_tracer()();
  py::object span_name = tracing_span_name()(capability, span_operation);
  static py::handle span_kw =
      py::make_tuple("attributes", "record_exception", "set_status_on_exception").release();
  py::object scope = pyrt::call_kw(tracer.attr("start_as_current_span"), span_kw, span_name, attributes,
                                   py::bool_(false), py::bool_(false));
  py::object span = scope.attr("__enter__")();

  py::object result;
  try {
    result = co_await pyrt::await_(operation_fn());
    record_batch_size(span, getter);
    tracing_set_success()(span, result);
  } catch (py::error_already_set& error) {
    // Ordinary failures are recorded (type name only); cancellation and exit
    // requests pass untouched. Either way the span ends and the very same
    // exception goes on to the caller.
    if (error.matches(PyExc_Exception)) {
      try {
        record_batch_size(span, getter);
        tracing_set_error()(span, error.value());
      } catch (py::error_already_set& inner) {
        exit_with(scope, inner);
        throw;
      }
    }
    exit_with(scope, error);
    throw;
  }
  scope.attr("__exit__")(py::none(), py::none(), py::none());
  co_return result;
}

// --- update, delete, clear -------------------------------------------------------------


pyrt::Task run_update(py::object self, py::object update_values, py::object filters, py::object batch_size,
                      py::object kwargs, py::object cell) {
  py::object features = self.attr(pyrt::name<"query_features">());
  static py::handle operation_kw = py::make_tuple("operation").release();
  pyrt::call_kw(features.attr("validate_filters"), operation_kw, filters, py::str("update"));
  py::object values = pyrt::call_method(self, pyrt::name<"_encrypt_update_values">(), update_values);
  values = co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"_prepare_update_values">(), values));
  py::object resolved = pyrt::call_method(self, pyrt::name<"_resolve_batch_size">(), batch_size,
                                          constants_DefaultBatchSize().attr("UPDATE"));
  cell[py::int_(0)] = resolved;
  py::dict extra = py::reinterpret_borrow<py::dict>(kwargs);
  co_await pyrt::await_(self.attr("_update")(values, filters, resolved, **extra));
  co_return py::none();
}

pyrt::Task update(py::object self, py::object update_values, py::object filters, py::object batch_size,
                  py::kwargs kwargs) {
  const Py_ssize_t count = py::len(update_values);  // before any span: no length, no span
  auto batch = vorn::datastore::capabilities::batch_size_cell();
  py::list cell = batch.cell;
  py::object getter = batch.getter;
  py::handle partial = functools_partial();
  py::object body = partial(bodies.run_update, self, update_values, filters, batch_size, kwargs, cell);
  co_await pyrt::await_(self.attr("_run_observed_operation")(tracing_SpanOperation().attr("UPDATE"), body,
                                                             py::arg("filters") = filters,
                                                             py::arg("input_count") = count,
                                                             py::arg("batch_size") = getter));
  co_return py::none();
}

pyrt::Task run_delete(py::object self, py::object filters, py::object options, py::object kwargs) {
  py::object features = self.attr(pyrt::name<"query_features">());
  static py::handle operation_kw = py::make_tuple("operation").release();
  pyrt::call_kw(features.attr("validate_filters"), operation_kw, filters, py::str("delete"));
  py::dict extra = py::reinterpret_borrow<py::dict>(kwargs);
  py::object result = co_await pyrt::await_(self.attr("_delete")(filters, options, **extra));
  co_return result;
}

pyrt::Task delete_(py::object self, py::object filters, py::object options, py::kwargs kwargs) {
  py::object body = functools_partial()(bodies.run_delete, self, filters, options, kwargs);
  py::object result = co_await pyrt::await_(self.attr("_run_observed_operation")(
      tracing_SpanOperation().attr("DELETE"), body, py::arg("filters") = filters, py::arg("options") = options));
  co_return result;
}

pyrt::Task run_clear(py::object self, py::object kwargs) {
  py::dict extra = py::reinterpret_borrow<py::dict>(kwargs);
  co_await pyrt::await_(self.attr("_clear")(**extra));
  co_return py::none();
}

pyrt::Task clear(py::object self, py::kwargs kwargs) {
  py::object body = functools_partial()(bodies.run_clear, self, kwargs);
  co_await pyrt::await_(self.attr("_run_observed_operation")(tracing_SpanOperation().attr("CLEAR"), body));
  co_return py::none();
}

// --- no-op rules -------------------------------------------------------------------------

py::object normalize_filters(py::object filters) {
  const int is_clause = PyObject_IsInstance(filters.ptr(), schema_FilterClause().ptr());
  if (is_clause < 0) throw py::error_already_set();
  if (is_clause) return filters.attr("to_query_filter")();
  return filters;
}

// Whether a filter group holds no clause at any depth: `and_(or_())`
// constrains nothing, and a translator may render an empty group as
// match-all.
bool holds_no_clause(py::handle group) {
  py::object members = group.attr("filters");
  if (members.is_none()) return true;
  pyrt::RecursionGuard guard(" while inspecting filters");
  for (py::handle member : members) {
    const int nested = PyObject_IsInstance(member.ptr(), schema_QueryFilter().ptr());
    if (nested < 0) throw py::error_already_set();
    if (!nested || !holds_no_clause(member)) return false;
  }
  return true;
}

bool has_empty_filters(py::object filters) {
  if (filters.is_none()) return true;
  return holds_no_clause(filters);
}

bool requires_options_based_delete(py::object options) {
  if (options.is_none()) return false;
  if (!options.attr("limit").is_none()) return true;
  if (!options.attr("offset").is_none()) return true;
  if (!options.attr("order_by").is_none()) return true;
  py::object order = options.attr("order");
  return !order.is_none() && pyrt::truth(order);
}

bool is_empty_delete_request(py::object filters, py::object options) {
  return has_empty_filters(filters) && !requires_options_based_delete(options);
}

py::object create_updated_chunk(py::object existing_chunk, py::object update_values,
                                bool include_direct_metadata_updates) {
  py::dict metadata;
  py::object existing_metadata = existing_chunk.attr("metadata");
  if (!existing_metadata.is_none() && pyrt::truth(existing_metadata))
    if (PyDict_Merge(metadata.ptr(), existing_metadata.ptr(), 1) < 0) throw py::error_already_set();  // a copy
  py::object metadata_update = update_values.attr("get")("metadata", py::dict());
  if (py::isinstance(metadata_update, abc_Mapping()) && pyrt::truth(metadata_update))
    metadata.attr("update")(metadata_update);
  if (include_direct_metadata_updates) {
    for (py::handle key : update_values) {
      if (PyUnicode_Check(key.ptr())) {
        if (pyrt::equals_ascii(key, "content") || pyrt::equals_ascii(key, "metadata") || pyrt::equals_ascii(key, "vector"))
          continue;
      }
      metadata[key] = update_values[key];
    }
  }
  py::object content = update_values.attr("get")("content");
  if (content.is_none())
    content = existing_chunk.attr("content");
  else if (!PyUnicode_Check(content.ptr()))
    content = py::str(content);
  static py::handle chunk_kw = py::make_tuple("id", "content", "metadata").release();
  return pyrt::call_kw(core_Chunk(), chunk_kw, existing_chunk.attr("id"), content, metadata);
}

}  // namespace

PYRT_MODULE("vorn_datastore.core.capabilities.data_store_capability",
            "The common base of the data-store search capabilities and the no-op rules of updates and deletes.") {
  py::module_ typing = py::module_::import("typing");
  m.attr("T") = typing.attr("TypeVar")("T");

  bodies.run_update = pyrt::native_function("run_update", &run_update, py::arg("self"), py::arg("update_values"),
                                            py::arg("filters"), py::arg("batch_size"), py::arg("kwargs"),
                                            py::arg("cell"))
                          .release();
  bodies.run_delete = pyrt::native_function("run_delete", &run_delete, py::arg("self"), py::arg("filters"),
                                            py::arg("options"), py::arg("kwargs"))
                          .release();
  bodies.run_clear =
      pyrt::native_function("run_clear", &run_clear, py::arg("self"), py::arg("kwargs")).release();

  py::module_ schema = py::module_::import("vorn_datastore.core.filters.schema");
  py::module_ tracing = py::module_::import("vorn_datastore.observability.tracing");
  py::object all_operators = py::set(schema.attr("FilterOperator"));
  py::object all_options = py::set(schema.attr("QueryOptionFeature"));
  py::object features = schema.attr("QueryFeatureSupport")(py::arg("filter_operators") = all_operators,
                                                           py::arg("query_options") = all_options);

  pyrt::ClassBuilder cls(m, "DataStoreCapability",
                         "Common base of the full-text, vector and hybrid capabilities.\n\n"
                         "Every public operation runs inside one tracing span that records only safe\n"
                         "facts (names, counts, flags); filters are checked against the declared\n"
                         "query features, batch sizes follow one precedence rule, and chunks pass\n"
                         "through the field-encryption hooks. Back ends implement ``_retrieve``,\n"
                         "``_update``, ``_delete`` and ``_clear``.");
  cls.abc()
      .attr("_query_features", features)
      .attr("_observability_capability", tracing.attr("SpanCapability").attr("DATASTORE"))
      .method("__init__", &init, py::arg("encryption") = py::none(), py::arg("default_batch_size") = py::none(),
              "Hold an optional field-encryption capability (shared, not copied) and an optional\n"
              "default batch size, which must be above 0.")
      .property("query_features", &query_features,
                "The filter operators and query options this capability accepts.")
      .abstract_method_body("_retrieve", &base_retrieve,
                            py::doc("Back-end retrieval: return the chunks as stored (still encrypted)."))
      .abstract_method_body("_update", &base_update, py::arg("update_values"), py::arg("filters") = py::none(),
                            py::arg("batch_size") = py::none(),
                            py::doc("Back-end update of the records the filters match, with values already "
                                    "encrypted and prepared."))
      .abstract_method_body("_delete", &base_delete, py::arg("filters") = py::none(),
                            py::arg("options") = py::none(),
                            py::doc("Back-end delete; returns the back end's delete metadata or None."))
      .abstract_method_body("_clear", &base_clear, py::doc("Back-end removal of every record."))
      .method("retrieve", &retrieve,
              "Await ``_retrieve`` with the arguments given and decrypt the chunks it returns.")
      .method("_prepare_update_values", &prepare_update_values, py::arg("update_values"),
              "Last change to update values (already encrypted) before ``_update``; the base returns them as "
              "they are.")
      .method("_run_observed_operation", &run_observed_operation, py::arg("span_operation"),
              py::arg("operation_fn"), py::kw_only(), py::arg("filters") = py::none(),
              py::arg("options") = py::none(), py::arg("input_count") = py::none(),
              py::arg("batch_size") = py::none(), py::arg("extra") = py::none(),
              "Run ``operation_fn()`` inside one span named after the capability and operation.\n\n"
              "The span gets safe attributes up front, the batch size at the end when\n"
              "``batch_size`` is a getter, and success (with the result count of a list) or\n"
              "the error's type name. The operation's exception reaches the caller unchanged.")
      .method("update", &update, py::arg("update_values"), py::arg("filters") = py::none(),
              py::arg("batch_size") = py::none(),
              "Validate the filters, encrypt and prepare the values, resolve the batch size\n"
              "(default 100) and hand them to ``_update``, inside one span.")
      .method("delete", &delete_, py::arg("filters") = py::none(), py::arg("options") = py::none(),
              "Validate the filters and hand filters and options to ``_delete``, inside one span;\n"
              "returns what ``_delete`` returned.")
      .method("clear", &clear, "Hand over to ``_clear``, inside one span.")
      .method("update_encryption", &update_encryption, py::arg("encryption"),
              "Replace the field-encryption capability (an EncryptionCapability).")
      .method("_decrypt_chunks", &decrypt_chunks, py::arg("chunks"),
              "Decrypt chunks when encryption is on; otherwise return the list given.")
      .method("_encrypt_chunks", &encrypt_chunks, py::arg("chunks"),
              "Encrypt chunks when encryption is on; otherwise return the list given.")
      .method("_encrypt_update_values", &encrypt_update_values, py::arg("update_values"),
              "Encrypt update values when encryption is on; otherwise return the mapping given.")
      .method("_run_batched", &run_batched, py::arg("items"), py::arg("batch_size"), py::arg("per_batch_fn"),
              "Await ``per_batch_fn`` on consecutive slices of ``items`` (all at once when\n"
              "``batch_size`` is None), one after another; the first failure is raised unchanged.")
      .method("_resolve_batch_size", &resolve_batch_size, py::arg("request_batch_size"),
              py::arg("operation_default_batch_size") = py::none(),
              "The request's batch size, else the capability's default, else the operation's\n"
              "default; None turns batching off.")
      .staticmethod("_normalize_filters", &normalize_filters, py::arg("filters"),
                    "Turn a lone FilterClause into a one-clause AND QueryFilter; anything else is returned as "
                    "it is.")
      .staticmethod("_requires_options_based_delete", &requires_options_based_delete, py::arg("options"),
                    "Whether the delete must select its records with the options first.")
      .staticmethod("_should_skip_update", &has_empty_filters, py::arg("filters"),
                    "Whether an update with these normalized filters is a no-op.");
  cls.finish();

  pyrt::def(m, "has_empty_filters", &has_empty_filters, py::arg("filters"),
            "Whether normalized filters leave a mutation unconstrained (None, or no clause at any depth).");
  pyrt::def(m, "requires_options_based_delete", &requires_options_based_delete, py::arg("options"),
            "Whether a delete is scoped by limit, offset or ordering.");
  pyrt::def(m, "is_empty_delete_request", &is_empty_delete_request, py::arg("filters"), py::arg("options"),
            "Whether a delete has neither filters nor scoping options (a safety no-op).");
  pyrt::def(m, "create_updated_chunk", &create_updated_chunk, py::arg("existing_chunk"), py::arg("update_values"),
            py::kw_only(), py::arg("include_direct_metadata_updates") = false,
            "A new Chunk with the existing id, the updated content and the merged metadata.");
}
