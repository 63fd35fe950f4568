// vorn_datastore.core.capabilities.data_store_capability: the common base of
// the search capabilities (spans per operation, filter checks, batch sizes,
// field-encryption hooks) and the shared no-op rules of updates and deletes.
#include <string>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/module.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/core/capabilities/data_store_capability.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/core/capabilities/_support/operation.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/constants.hpp"
#include "vorn_datastore/utils/batching.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
using pyrt::arg;
using vorn::datastore::capabilities::Operation;
using vorn::datastore::capabilities::SpanFacts;

namespace {

// Declared types, as the stub writes them.
using namespace vorn::datastore::capabilities::declared;
// The annotation text shared by the signatures that take update values, so that the hooks,
// `update` and `create_updated_chunk` stay worded alike.
constexpr const char* kValues = "Mapping[str, Any]";

// A reference, not a copy: it only gives the shared handle a shorter name here, and the enum
// itself is asked for with `()` at the point of use, when an update runs.
pyrt::Exported& constants_DefaultBatchSize = vorn::datastore::constants::default_batch_size_enum;
using vorn::datastore::handles::schema_FilterClause;
using vorn::datastore::handles::schema_QueryFilter;
using vorn::datastore::handles::core_Chunk;
pyrt::Exported& encryption_EncryptionCapability = vorn::datastore::handles::base_EncryptionCapability;
using pyrt::stdlib::abc_Mapping;



// Compares with Python's own `<=`, so an int of any size works without conversion to a C++ type: 0
// and -5 give true, 1 gives false. A value that cannot be compared with 0, such as None, makes the
// comparison raise, and that error is passed on; callers therefore rule out None first.
bool less_or_equal_zero(py::handle value) {
  const int r = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_LE);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// --- construction and query features -------------------------------------------

void init(py::object self, py::object encryption, py::object default_batch_size) {
  self.attr("_encryption") = encryption;
  // None means that the capability has no default of its own, and it has to skip the comparison.
  // The check stands before the assignment, so a refused 0 or -1 is never stored as
  // `_default_batch_size`.
  if (!default_batch_size.is_none() && less_or_equal_zero(default_batch_size))
    throw py::value_error("Default batch size must be a positive integer.");
  self.attr("_default_batch_size") = default_batch_size;
}

// The attribute is looked up on the instance, so a subclass that declares its own class-level
// `_query_features` has that one returned.
py::object query_features(py::object self) { return self.attr("_query_features"); }

// --- abstract hooks --------------------------------------------------------------

pyrt::Task base_retrieve(py::object, py::args, py::kwargs) {
  // The `co_return` in this and the next three hooks makes the function a coroutine, as the other
  // operations are; without it the body would be a plain function that has to build a Task itself.
  pyrt::raise_not_implemented();
  co_return py::none();
}
// The parameters after self are the values, the filters and the batch size, in the order in which
// `run_update` passes them; an implementation has to accept the same order.
pyrt::Task base_update(py::object, py::object, py::object, py::object, py::kwargs) {
  pyrt::raise_not_implemented();
  co_return py::none();
}
// Takes the filters and then the options by position, as `run_delete` passes them.
pyrt::Task base_delete(py::object, py::object, py::object, py::kwargs) {
  pyrt::raise_not_implemented();
  co_return py::none();
}
pyrt::Task base_clear(py::object, py::kwargs) {
  pyrt::raise_not_implemented();
  co_return py::none();
}

// --- encryption hooks --------------------------------------------------------------

py::object encrypt_chunks(py::object self, py::object chunks) {
  // The three encryption hooks differ only in the method name they hand on. The operations below
  // call them by name on self rather than calling these functions, so an override in a subclass
  // takes effect.
  return vorn::datastore::capabilities::through_encryption(self, pyrt::name<"encrypt_chunks">(), chunks);
}
py::object decrypt_chunks(py::object self, py::object chunks) {
  return vorn::datastore::capabilities::through_encryption(self, pyrt::name<"decrypt_chunks">(), chunks);
}
py::object encrypt_update_values(py::object self, py::object update_values) {
  return vorn::datastore::capabilities::through_encryption(self, pyrt::name<"encrypt_update_values">(), update_values);
}

// The check runs before the assignment, so a wrong argument leaves the current encryption in
// place. None is refused as well: this method can replace the encryption but not turn it off. The
// instance check can itself run Python code and raise, which is what the negative result stands
// for.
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
  // The arguments go to `_retrieve` untouched. No span is opened and no filter is checked at this
  // level; an implementation that wants a span can use `_run_observed_operation`.
  py::object pending_102 = pyrt::call_method_star(self, pyrt::name<"_retrieve">(), args, kwargs);
  pyrt::Held<> chunks = co_await pyrt::await_(std::move(pending_102));
  // Decryption needs the finished result, so it follows the await; an error from `_retrieve`
  // leaves before it is reached.
  co_return pyrt::call_method(self, pyrt::name<"_decrypt_chunks">(), chunks);
}

// A coroutine although the base has nothing to wait for, so that an override may await. It runs
// after encryption, so whatever an override adds here reaches `_update` without having passed
// through the encryption hook.
pyrt::Task prepare_update_values(py::object, py::object update_values) { co_return update_values; }

// --- batch sizes and batches ---------------------------------------------------------

py::object resolve_batch_size(py::object self, py::object request, py::object operation_default) {
  // The first value that is not None wins. With a request of 10, an instance default of 50 and an
  // operation default of 100 the result is 10; without the request it is 50; without the instance
  // default as well it is 100. The result is None only when all three are None.
  pyrt::Held<> candidate;
  if (!request.is_none()) {
    // Python's bool is a subclass of int, so `PyLong_Check` alone would let True through and it
    // would then count as a batch size of 1.
    if (PyBool_Check(request.ptr()) || !PyLong_Check(request.ptr()))
      throw py::type_error("batch_size must be an int or None.");
    candidate = request;
  } else {
    // Read at each call, so a default changed on the instance applies from the next operation on.
    pyrt::Held<> instance_default = self.attr(pyrt::name<"_default_batch_size">());
    candidate = instance_default.is_none() ? operation_default : instance_default;
  }
  // Has to come before the comparison below, which raises on None.
  if (candidate.is_none()) return py::none();
  // Applies to whichever value was chosen, defaults included, so a 0 that came from an operation
  // default is refused just like a requested one.
  if (less_or_equal_zero(candidate))
    throw py::value_error("Invalid batch_size=" + pyrt::shown(candidate) +
                          ". Use batch_size=None to disable batching or provide a positive integer.");
  return candidate;
}

// Drives the batching context by hand, as `async with` would on the successful path: enter,
// process the items, exit. The size is validated before the context is made, so a bad one raises
// before `per_batch_fn` can run.
pyrt::Task run_batched(py::object, py::object items, py::object batch_size, py::object per_batch_fn) {
  vorn::datastore::batching::validate_batch_size(batch_size);
  pyrt::Held<> scope = vorn::datastore::batching::batching_context(per_batch_fn, batch_size);
  // The object to work with is what `__aenter__` yields, not the scope itself; the scope is kept
  // because the exit below is called on it.
  py::object pending_131 = scope.attr("__aenter__")();
  pyrt::Held<> context = co_await pyrt::await_(std::move(pending_131));
  // A failing batch's error leaves at once, unchanged (the scope's exit
  // does nothing with it).
  py::object pending_134 = context.attr("process_all")(items);
  co_await pyrt::await_(std::move(pending_134));
  // Three None arguments are Python's way of telling a context manager that its body ended without
  // an exception.
  py::object pending_136 = scope.attr("__aexit__")(py::none(), py::none(), py::none());
  co_await pyrt::await_(std::move(pending_136));
  co_return py::none();
}

// --- observed operations -------------------------------------------------------------

pyrt::Task run_observed_operation(py::object self, py::object span_operation, py::object operation_fn,
                                  py::object filters, py::object options, py::object input_count,
                                  py::object batch_size, py::object extra) {
  // This function has no `co_await`, so it is not a coroutine: the facts are collected at the call
  // itself, and the task it returns is the one that does the work.
  SpanFacts facts;
  facts.filters = filters;
  facts.options = options;
  facts.input_count = input_count;
  facts.extra = extra;
  pyrt::Held<> getter;
  // A callable is kept apart because its value is wanted only at the end of the operation. An int
  // or None is not callable and goes straight into the facts.
  if (PyCallable_Check(batch_size.ptr()))
    getter = batch_size;
  else
    facts.batch_size = batch_size;
  return vorn::datastore::capabilities::run_observed_callable(self, span_operation, operation_fn, facts, getter);
}

// --- update, delete, clear -------------------------------------------------------------

pyrt::Task run_update(Operation op, py::object self, py::object update_values, py::object filters,
                      py::object batch_size, py::object kwargs) {
  // Comes first so that refused filters end the update before any value is encrypted or a hook of
  // the back end is called.
  vorn::datastore::capabilities::validate_filters(self, filters, "update");
  // Encryption comes before `_prepare_update_values`, which by its contract receives values that
  // are already encrypted. Changing the order would hand plain values to that hook.
  pyrt::Held<> values = pyrt::call_method(self, pyrt::name<"_encrypt_update_values">(), update_values);
  py::object pending_165 = pyrt::call_method(self, pyrt::name<"_prepare_update_values">(), values);
  values = co_await pyrt::await_(std::move(pending_165));
  // The enum member is only the last fallback: a size in the request or on the instance goes
  // before it.
  pyrt::Held<> resolved = pyrt::call_method(self, pyrt::name<"_resolve_batch_size">(), batch_size,
                                          constants_DefaultBatchSize().attr("UPDATE"));
  // The size is known only now, inside the operation, so it is reported through `op` rather than
  // set in the facts before the start.
  op.set_batch_size(resolved);
  // The three values are passed by position and the caller's extra keywords follow unchanged; the
  // empty handle means that there are no further positional arguments.
  pyrt::Held<> pending = pyrt::call_method_star(self, pyrt::name<"_update">(), py::handle(), kwargs, {values, filters, resolved});
  // Whatever `_update` returns is dropped, so `update` gives None for every back end.
  co_await pyrt::await_(std::move(pending));
  co_return py::none();
}

pyrt::Task update(py::object self, py::object update_values, py::object filters, py::object batch_size,
                  py::kwargs kwargs) {
  SpanFacts facts;
  facts.filters = filters;
  facts.input_count = py::int_(py::len(update_values));  // before any span: no length, no span
  // Marks the operation as one that settles its batch size while it runs; `run_update` supplies it
  // through `op.set_batch_size`.
  facts.batched = true;
  // The arguments after the facts are those of `run_update` that follow its Operation parameter,
  // so the two lists have to be changed together.
  co_await vorn::datastore::capabilities::observed<&run_update>(self, "UPDATE", std::move(facts), self, update_values, filters, batch_size,
                                                    kwargs);
  co_return py::none();
}

// Filters and options go on as they were given, without normalizing and without the no-op test: a
// request with neither still gets to `_delete` from here. An implementation applies
// `is_empty_delete_request` itself.
pyrt::Task run_delete(Operation, py::object self, py::object filters, py::object options, py::object kwargs) {
  vorn::datastore::capabilities::validate_filters(self, filters, "delete");
  pyrt::Held<> pending = pyrt::call_method_star(self, pyrt::name<"_delete">(), py::handle(), kwargs, {filters, options});
  // Unlike in `update` and `clear`, the back end's result is kept and returned to the caller.
  pyrt::Held<> result = co_await pyrt::await_(std::move(pending));
  co_return result;
}

// The underscore is there because `delete` is a C++ keyword; Python sees the name without it.
// Filters and options appear twice: the first pair is for `observed_query` itself, the second
// belongs to the arguments of `run_delete`.
pyrt::Task delete_(py::object self, py::object filters, py::object options, py::kwargs kwargs) {
  return vorn::datastore::capabilities::observed_query<&run_delete>(self, "DELETE", filters, options,
          self, filters, options, kwargs);
}

// The Operation stays unnamed because clearing has no batch size to report.
pyrt::Task run_clear(Operation, py::object self, py::object kwargs) {
  py::object pending_203 = pyrt::call_method_star(self, pyrt::name<"_clear">(), py::handle(), kwargs);
  co_await pyrt::await_(std::move(pending_203));
  co_return py::none();
}

pyrt::Task clear(py::object self, py::kwargs kwargs) {
  // Left at its defaults, as a clear has no filters, options or input count to record.
  SpanFacts facts;
  co_await vorn::datastore::capabilities::observed<&run_clear>(self, "CLEAR", std::move(facts), self, kwargs);
  co_return py::none();
}

// --- no-op rules -------------------------------------------------------------------------

py::object normalize_filters(py::object filters) {
  // None and an existing QueryFilter are not clauses and come back as the same object. Run this
  // before the emptiness tests below, which expect None or a group and would look for a `filters`
  // attribute on a lone clause.
  const int is_clause = PyObject_IsInstance(filters.ptr(), schema_FilterClause().ptr());
  if (is_clause < 0) throw py::error_already_set();
  if (is_clause) return pyrt::call_method(filters, pyrt::name<"to_query_filter">());
  return filters;
}

// Whether a filter group holds no clause at any depth: `and_(or_())`
// constrains nothing, and a translator may render an empty group as
// match-all.
bool holds_no_clause(py::handle group) {
  py::object members = group.attr("filters");
  if (members.is_none()) return true;
  // The depth of the nesting is up to the caller and this function calls itself once per level, so
  // the guard bounds the recursion before it can use up the stack.
  pyrt::RecursionGuard guard(" while inspecting filters");
  for (py::handle member : members) {
    const int nested = PyObject_IsInstance(member.ptr(), schema_QueryFilter().ptr());
    if (nested < 0) throw py::error_already_set();
    // The first real clause settles the answer. For `and_(or_())` the only member is a group whose
    // loop has nothing to visit, so both levels return true; for `and_(or_(), clause)` the second
    // member is not a group and the result is false.
    if (!nested || !holds_no_clause(member)) return false;
  }
  return true;
}

// Expects filters that have been normalized. It is registered twice below, as a module function
// and as `_should_skip_update`, so a change here also changes which updates count as no-ops.
bool has_empty_filters(py::object filters) {
  if (filters.is_none()) return true;
  return holds_no_clause(filters);
}

// For limit, offset and order_by it matters only whether they are set, not their value: a limit of
// 0 is not None and counts as scoping the delete.
bool requires_options_based_delete(py::object options) {
  if (options.is_none()) return false;
  if (!options.attr("limit").is_none()) return true;
  if (!options.attr("offset").is_none()) return true;
  if (!options.attr("order_by").is_none()) return true;
  py::object order = options.attr("order");
  // Here the truth of the value is tested too, so an empty list for `order` counts as no ordering.
  return !order.is_none() && pyrt::truth(order);
}

}  // namespace

namespace vorn::datastore::capabilities {

// Both halves must hold. With no filters and a limit of 5 the result is false, because the limit
// scopes the delete; with no filters and no options, or with `and_(or_())` and no options, it is
// true.
bool is_empty_delete_request(py::object filters, py::object options) {
  return has_empty_filters(filters) && !requires_options_based_delete(options);
}

// Metadata is built in layers, the later one winning: the existing entries, then the mapping under
// "metadata", then, if asked for, the other top-level keys. With an existing b=1, a metadata
// update of b=2 and a top-level b=3, the new chunk has b=3 with the flag and b=2 without it. The
// existing chunk's own dict is not written to.
py::object create_updated_chunk(py::object existing_chunk, py::object update_values,
                                bool include_direct_metadata_updates) {
  py::dict metadata;
  py::object existing_metadata = existing_chunk.attr("metadata");
  // Merging into a fresh dict keeps the updates below away from the existing chunk. The copy is
  // shallow, so nested values are shared by both.
  if (!existing_metadata.is_none() && pyrt::truth(existing_metadata))
    if (PyDict_Merge(metadata.ptr(), existing_metadata.ptr(), 1) < 0) throw py::error_already_set();  // a copy
  py::object metadata_update = update_values.attr("get")("metadata", py::dict());
  // A missing key gives the empty dict and None is not a mapping, so in both cases the existing
  // metadata stays as it is; an update cannot clear it this way.
  if (py::isinstance(metadata_update, abc_Mapping()) && pyrt::truth(metadata_update))
    metadata.attr("update")(metadata_update);
  if (include_direct_metadata_updates) {
    for (py::handle key : update_values) {
      // Only string keys can be one of the reserved names; a key of another type skips the
      // comparison and is copied as metadata.
      if (PyUnicode_Check(key.ptr())) {
        // These names describe the record itself and must not end up among its metadata. The
        // vector is not carried into the new chunk either, which is built from id, content and
        // metadata alone.
        if (pyrt::equals_ascii(key, "content") || pyrt::equals_ascii(key, "metadata") || pyrt::equals_ascii(key, "vector"))
          continue;
      }
      metadata[key] = update_values[key];
    }
  }
  // Only None, or a missing key, keeps the old content. An empty string is a real update and
  // empties it, and a value of another type is turned into text, so 42 becomes "42".
  py::object content = update_values.attr("get")("content");
  if (content.is_none())
    content = existing_chunk.attr("content");
  else if (!PyUnicode_Check(content.ptr()))
    content = py::str(content);
  // Made on the first call and released on purpose, so that the tuple lives as long as the process
  // and is not built again for each chunk. Its names must stay in the order of the values passed
  // below.
  static py::handle chunk_kw = py::make_tuple("id", "content", "metadata").release();
  return pyrt::call_kw(core_Chunk(), chunk_kw, existing_chunk.attr("id"), content, metadata);
}

}  // namespace vorn::datastore::capabilities

PYRT_MODULE("vorn_datastore.core.capabilities.data_store_capability",
            "The common base of the data-store search capabilities and the no-op rules of updates and deletes.") {
  py::module_ typing = py::module_::import("typing");
  // The type variable that the signature strings below refer to as T, so it has to exist in the
  // module under that name.
  m.attr("T") = typing.attr("TypeVar")("T");

  py::module_ schema = py::module_::import("vorn_datastore.core.filters.schema");
  py::module_ tracing = py::module_::import("vorn_datastore.observability.tracing");
  // Iterating an enum class yields its members, so the base declares support for all operators
  // and, on the next line, all options. A capability that supports fewer has to declare its own
  // `_query_features`.
  py::object all_operators = py::set(schema.attr("FilterOperator"));
  py::object all_options = py::set(schema.attr("QueryOptionFeature"));
  py::object features = schema.attr("QueryFeatureSupport")(py::arg("filter_operators") = all_operators,
                                                           py::arg("query_options") = all_options);

  const py::object none = py::none();
  pyrt::ClassBuilder cls(m, "DataStoreCapability",
                         "Common base of the full-text, vector and hybrid capabilities.\n\n"
                         "Every public operation runs inside one tracing span that records only safe\n"
                         "facts (names, counts, flags); filters are checked against the declared\n"
                         "query features, batch sizes follow one precedence rule, and chunks pass\n"
                         "through the field-encryption hooks. Back ends implement ``_retrieve``,\n"
                         "``_update``, ``_delete`` and ``_clear``.");
  cls.abc()
      .attr("_query_features", features, "ClassVar[QueryFeatureSupport]")
      .attr("_observability_capability", tracing.attr("SpanCapability").attr("DATASTORE"), "ClassVar[SpanCapability]")
      .annotate("_encryption", "EncryptionCapability | None")
      .annotate("_default_batch_size", "int | None")
      .method("__init__", &init, arg("encryption", "EncryptionCapability | None") = none,
              arg("default_batch_size", "int | None") = none, pyrt::result_type{"None"},
              "Hold an optional field-encryption capability (shared, not copied) and an optional\n"
              "default batch size, which must be above 0.")
      .property("query_features", &query_features, "The filter operators and query options this capability accepts.",
                pyrt::result_type{"QueryFeatureSupport"})
      .abstract_hook(hooks::data_store::retrieve, &base_retrieve)
      .abstract_hook(hooks::data_store::update, &base_update)
      .abstract_hook(hooks::data_store::delete_, &base_delete)
      .abstract_hook(hooks::data_store::clear, &base_clear)
      .method("retrieve", &retrieve, arg("args", "Any"), arg("kwargs", "Any"), pyrt::result_type{kChunks},
              "Await ``_retrieve`` with the arguments given and decrypt the chunks it returns.")
      .method("_prepare_update_values", &prepare_update_values, arg("update_values", kValues),
              pyrt::result_type{kValues},
              "Last change to update values (already encrypted) before ``_update``; the base returns them as "
              "they are.")
      .method("_run_observed_operation", &run_observed_operation, arg("span_operation", "SpanOperation"),
              arg("operation_fn", "Callable[[], Awaitable[T]]"), py::kw_only(), arg("filters", kFilters) = none,
              arg("options", kOptions) = none, arg("input_count", "int | None") = none,
              arg("batch_size", "int | Callable[[], int | None] | None") = none,
              arg("extra", "Mapping[str, bool | int | str] | None") = none, pyrt::result_type{"T"},
              "Run ``operation_fn()`` inside one span named after the capability and operation.\n\n"
              "The span gets safe attributes up front, the batch size at the end when\n"
              "``batch_size`` is a getter, and success (with the result count of a list) or\n"
              "the error's type name. The operation's exception reaches the caller unchanged.")
      .method("update", &update, arg("update_values", kValues), arg("filters", kFilters) = none,
              arg("batch_size", "int | None") = none, arg("kwargs", "Any"), pyrt::result_type{"None"},
              "Validate the filters, encrypt and prepare the values, resolve the batch size\n"
              "(default 100) and hand them to ``_update``, inside one span.")
      .method("delete", &delete_, arg("filters", kFilters) = none, arg("options", kOptions) = none,
              arg("kwargs", "Any"), pyrt::result_type{"Any"},
              "Validate the filters and hand filters and options to ``_delete``, inside one span;\n"
              "returns what ``_delete`` returned.")
      .method("clear", &clear, arg("kwargs", "Any"), pyrt::result_type{"None"},
              "Hand over to ``_clear``, inside one span.")
      .method("update_encryption", &update_encryption, arg("encryption", "EncryptionCapability"),
              pyrt::result_type{"None"}, "Replace the field-encryption capability (an EncryptionCapability).")
      .method("_decrypt_chunks", &decrypt_chunks, arg("chunks", kChunks), pyrt::result_type{kChunks},
              "Decrypt chunks when encryption is on; otherwise return the list given.")
      .method("_encrypt_chunks", &encrypt_chunks, arg("chunks", kChunks), pyrt::result_type{kChunks},
              "Encrypt chunks when encryption is on; otherwise return the list given.")
      .method("_encrypt_update_values", &encrypt_update_values, arg("update_values", kValues),
              pyrt::result_type{kValues},
              "Encrypt update values when encryption is on; otherwise return the mapping given.")
      .method("_run_batched", &run_batched, arg("items", "list[T]"), arg("batch_size", "int | None"),
              arg("per_batch_fn", "Callable[[list[T]], Awaitable[None]]"), pyrt::result_type{"None"},
              "Await ``per_batch_fn`` on consecutive slices of ``items`` (all at once when\n"
              "``batch_size`` is None), one after another; the first failure is raised unchanged.")
      .method("_resolve_batch_size", &resolve_batch_size, arg("request_batch_size", "int | None"),
              arg("operation_default_batch_size", "int | None") = none, pyrt::result_type{"int | None"},
              "The request's batch size, else the capability's default, else the operation's\n"
              "default; None turns batching off.")
      .staticmethod("_normalize_filters", &normalize_filters, arg("filters", kFilters),
                    pyrt::result_type{"QueryFilter | None"},
                    "Turn a lone FilterClause into a one-clause AND QueryFilter; anything else is returned as "
                    "it is.")
      .staticmethod("_requires_options_based_delete", &requires_options_based_delete, arg("options", kOptions),
                    pyrt::result_type{"bool"}, "Whether the delete must select its records with the options first.")
      .staticmethod("_should_skip_update", &has_empty_filters, arg("filters", "QueryFilter | None"),
                    pyrt::result_type{"bool"}, "Whether an update with these normalized filters is a no-op.");
  py::object capability = cls.finish(vorn::datastore::capabilities::data_store_capability_class);
  // Reading the class's own `__dict__` gives the stored function itself, without binding it to
  // anything. It needs the finished class, so it has to follow `finish`.
  vorn::datastore::capabilities::set_base_observer(capability.attr("__dict__")["_run_observed_operation"]);

  pyrt::def(m, "has_empty_filters", &has_empty_filters, arg("filters", "QueryFilter | None"),
            pyrt::result_type{"bool"},
            "Whether normalized filters leave a mutation unconstrained (None, or no clause at any depth).");
  pyrt::def(m, "requires_options_based_delete", &requires_options_based_delete, arg("options", kOptions),
            pyrt::result_type{"bool"}, "Whether a delete is scoped by limit, offset or ordering.");
  pyrt::def(m, "is_empty_delete_request", &vorn::datastore::capabilities::is_empty_delete_request, arg("filters", "QueryFilter | None"),
            arg("options", kOptions), pyrt::result_type{"bool"},
            "Whether a delete has neither filters nor scoping options (a safety no-op).");
  // The flag is keyword-only and off by default, so top-level keys other than the content and
  // metadata are ignored unless a caller asks for them.
  pyrt::def(m, "create_updated_chunk", &vorn::datastore::capabilities::create_updated_chunk, arg("existing_chunk", "Chunk"),
            arg("update_values", kValues), py::kw_only(), arg("include_direct_metadata_updates", "bool") = false,
            pyrt::result_type{"Chunk"},
            "A new Chunk with the existing id, the updated content and the merged metadata.");
}
