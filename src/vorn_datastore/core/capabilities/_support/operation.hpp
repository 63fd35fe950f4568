// What every capability operation shares: the observed-operation primitive
// (one traced call of a native body), the input checks and the encryption gate.
//
//   pyrt::Task run_update(vorn::datastore::capabilities::Operation op, py::object self, py::object values, ...) {
//     ...
//     op.set_batch_size(resolved);          // recorded on the span at the end
//     co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"_update">(), ...));
//     co_return py::none();
//   }
//   pyrt::Task update(py::object self, py::object values, ...) {
//     vorn::datastore::capabilities::SpanFacts facts;   // its own statement (see task.hpp on GCC 12)
//     facts.filters = filters;
//     facts.batched = true;
//     co_return co_await vorn::datastore::capabilities::observed<&run_update>(self, "UPDATE", facts, self, values, ...);
//   }
//
// `observed` binds the body to its arguments in one collectable object and runs
// it inside the span of the operation. When the instance's class keeps the base
// `_run_observed_operation`, the body runs in the same native driver (no Python
// callable, no partial); a subclass that overrides the hook gets the bound body
// as its `operation_fn` (and, for batched operations, a getter of the resolved
// batch size), as before. Errors pass through unchanged.
#pragma once

#include <cstddef>
#include <utility>

#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/task.hpp"

namespace vorn::datastore::capabilities {

// The declared types of the parameters and results the capability bases
// share, as the stubs write them.
namespace declared {
inline constexpr const char* kFilters = "FilterClause | QueryFilter | None";
inline constexpr const char* kOptions = "QueryOptions | None";
inline constexpr const char* kChunks = "list[Chunk]";
}  // namespace declared

namespace py = pybind11;

// Opens a capability base class (vector, full-text, hybrid): abstract, derived
// from DataStoreCapability, its operations traced as the SpanCapability
// member `span_capability` ("VECTOR", ...).
pyrt::ClassBuilder& capability_base(pyrt::ClassBuilder& cls, const char* span_capability);

// What the span records up front; None where absent.
// Whether spans of `tracer` are certain to be no-ops: the API's own no-op
// tracer, or its proxy while no provider is installed (the proxy follows a
// provider installed later, so this is asked per operation).
bool is_noop_tracer(py::handle tracer);

struct SpanFacts {
  SpanFacts() = default;
  py::object filters = py::none();
  py::object options = py::none();
  py::object input_count = py::none();
  py::object batch_size = py::none();  // a fixed batch size known before the body runs
  py::object extra = py::none();
  bool batched = false;  // the body resolves a batch size (Operation::set_batch_size)

  // What a suspended frame holding these facts reports to the collector.
  int visit_refs(visitproc visit, void* arg) const {
    for (const py::object* o : {&filters, &options, &input_count, &batch_size, &extra}) Py_VISIT(o->ptr());
    return 0;
  }
};

// The running operation, as its body sees it.
class Operation {
 public:
  explicit Operation(py::object state) : state_(std::move(state)) {}
  // The batch size the body resolved (None: unbatched); recorded on the span.
  void set_batch_size(py::handle value) const;
  // What a suspended frame holding the operation reports to the collector.
  int visit_refs(visitproc visit, void* arg) const {
    Py_VISIT(state_.ptr());
    return 0;
  }

 private:
  py::object state_;
};

namespace detail {
// `args`: the bound arguments followed by the call's own positional ones.
using Invoker = pyrt::Task (*)(py::object state, PyObject* const* args);
// The bound body: a callable taking `call_args` positional arguments and
// returning the body's coroutine; it also has a `batch_size()` method
// returning what the body recorded.
py::object bind_body(Invoker invoke, PyObject* const* args, std::size_t nargs, std::size_t call_args);
pyrt::Task run_observed(py::object self, const char* operation, SpanFacts facts, py::object bound);

template <auto Body, std::size_t... I>
pyrt::Task invoke_body(py::object state, PyObject* const* args, std::index_sequence<I...>) {
  return Body(Operation(std::move(state)), py::reinterpret_borrow<py::object>(args[I])...);
}
template <auto Body, std::size_t N>
pyrt::Task invoke_body(py::object state, PyObject* const* args) {
  return invoke_body<Body>(std::move(state), args, std::make_index_sequence<N>{});
}
}  // namespace detail

// A collectable callable: bind<Body, M>(args...)(c1..cM) returns the coroutine
// of Body(op, args..., c1..cM). For per-batch steps handed to Python code.
template <auto Body, std::size_t M, typename... Args>
py::object bind(const Args&... args) {
  PyObject* argv[] = {py::handle(args).ptr()..., nullptr};
  return detail::bind_body(&detail::invoke_body<Body, sizeof...(Args) + M>, argv, sizeof...(Args), M);
}
// Whether the class of `self` still uses `base` (a function object) as its
// attribute `name` (an interned string): then the base's native body may be
// run directly instead of through the attribute.
bool inherits(py::handle self, py::handle name, py::handle base);

// Runs Body(op, args...) as operation `operation` (a SpanOperation member name:
// "RETRIEVE", "CREATE", ...) of `self`, inside its span. The body's parameters
// after `op` are py::object (a py::kwargs of the caller arrives as a dict).
template <auto Body, typename... Args>
pyrt::Task observed(py::object self, const char* operation, SpanFacts facts, const Args&... args) {
  PyObject* argv[] = {py::handle(args).ptr()..., nullptr};
  py::object bound = detail::bind_body(&detail::invoke_body<Body, sizeof...(Args)>, argv, sizeof...(Args), 0);
  return detail::run_observed(std::move(self), operation, std::move(facts), std::move(bound));
}

// `observed` for a query: the span records the filters and options.
template <auto Body, typename... Args>
pyrt::Task observed_query(py::object self, const char* operation, py::object filters, py::object options,
                          const Args&... args) {
  SpanFacts facts;
  facts.filters = std::move(filters);
  facts.options = std::move(options);
  return observed<Body>(std::move(self), operation, std::move(facts), args...);
}

// The span machinery behind `_run_observed_operation` (Python callable body).
pyrt::Task run_observed_callable(py::object self, py::object span_operation, py::object operation_fn,
                                 SpanFacts facts, py::object batch_size_getter);
// Marks `fn` as the base `_run_observed_operation`: instances whose class
// still uses it run observed bodies natively.
void set_base_observer(py::handle fn);

// The per-batch loop of a create: `step(batch)` is awaited on consecutive
// slices of `items` (all of them at once when `batch_size` is None). When the
// class keeps the base `_run_batched` and `step_name` resolves to `base_step`,
// the base step's native body `native_step` runs directly; otherwise
// `_run_batched` gets a bound step calling the method.
using StepBody = pyrt::Task (*)(py::object self, py::object batch, py::kwargs kwargs);
pyrt::Task run_batches(py::object self, py::object items, py::object batch_size, py::object kwargs,
                       py::handle step_name, py::handle base_step, StepBody native_step);

// --- shared steps ------------------------------------------------------------------

// A new list of the request's chunks: a lone Chunk alone, any other input read
// once as an iterable (the host's TypeError when it is not one). A text, a
// mapping or an item that is not a Chunk is a TypeError naming Chunk.
py::list chunk_list(py::handle data);
// A TypeError naming Chunk for a text or mapping given as `chunks`, or for
// its first item that is not a Chunk.
void require_chunks(py::handle chunks);
// Checks filters and options against the capability's query features.
void validate_query(py::handle self, py::handle filters, py::handle options, const char* operation);
// Checks filters against the capability's query features.
void validate_filters(py::handle self, py::handle filters, const char* operation);
// The encryption capability of `self` when it is present and on, else None.
py::object active_encryption(py::handle self);
// `value` itself when encryption is absent or off, else encryption.<method>(value).
py::object through_encryption(py::handle self, py::handle method, py::object value);

// `target.<method>(chunks)` for a chunk transform such as encrypt_chunks:
// one call for a few chunks; for many, one call per slice (the placement
// rule's size) with the loop running between slices, the results joined in
// order. A cancelled run stops between slices, having written nothing.
pyrt::Task transform_in_slices(py::object target, py::handle method, py::object chunks);

}  // namespace vorn::datastore::capabilities
