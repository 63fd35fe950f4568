/*
 * Runs the body of a capability operation as a coroutine inside a tracing span, and supplies the
 * input checks, encryption gate and batch loops that such operations share. bind_body packs a body
 * and its arguments into one Python object; run_observed then drives it natively through
 * run_in_span, or hands it as a callable to a subclass's `_run_observed_operation`. The body
 * writes its resolved batch size into that same object, and the span reads it back when it ends.
 * Until set_base_observer has registered the base function, operations go through the Python hook.
 * The native shortcuts compare class attributes by identity, so an override on a subclass takes
 * the Python route.
 */
#include "vorn_datastore/core/capabilities/_support/operation.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <structmember.h>

#include "pyrt/call.hpp"
#include "pyrt/exported.hpp"
#include "pyrt/compat.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/stdlib.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/core/filters/schema.hpp"
#include "vorn_datastore/core/capabilities/_support/slicing.hpp"
#include "vorn_datastore/observability/tracing.hpp"
#include "vorn_datastore/utils/batching.hpp"

namespace vorn::datastore::capabilities {

namespace tracing = vorn::datastore::tracing;

namespace {

using vorn::datastore::handles::base_DataStoreCapability;
pyrt::Lazy otel_trace{"opentelemetry.trace"};
pyrt::Lazy otel_ProxyTracer{"opentelemetry.trace", "ProxyTracer"};
pyrt::Lazy otel_NoOpTracer{"opentelemetry.trace", "NoOpTracer"};
using vorn::datastore::handles::core_Chunk;

// Owned reference, replaced by set_base_observer. While it is null, uses_base_observer answers
// false and run_observed calls the hook through the attribute.
PyObject* base_observer = nullptr;  // DataStoreCapability._run_observed_operation

// --- the bound body ------------------------------------------------------------------

struct BoundBody {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  // Unpacks the argument array into the typed C++ body; it reads as many entries as the body has
  // parameters after the Operation, so the array must hold nargs + call_args of them.
  detail::Invoker invoke;
  // An owned reference. Null means that the body has not recorded a size, and readers report that
  // as None.
  PyObject* batch_size;  // what the body recorded, or null
  Py_ssize_t nargs;      // bound arguments
  Py_ssize_t call_args;  // positional arguments each call adds
  PyObject* args[1];     // nargs owned references, then room for the call's
};

BoundBody* as_bound(PyObject* o) { return reinterpret_cast<BoundBody*>(o); }

// For bodies with call_args == 0, whose stored arguments are already complete. The body's
// Operation takes its own reference to self, which gives it a place to record the batch size.
pyrt::Task start(PyObject* self) {
  return as_bound(self)->invoke(py::reinterpret_borrow<py::object>(self), as_bound(self)->args);
}

// Entry point for calls from Python. It checks the argument count, joins bound and call arguments,
// and returns the wrapped coroutine without awaiting it.
PyObject* bound_vectorcall(PyObject* self, PyObject* const* call, size_t nargsf, PyObject* kwnames) {
  BoundBody* b = as_bound(self);
  const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
  // An empty kwnames tuple is accepted, as it carries no keywords; a single keyword is refused
  // even when the positional count is right.
  if (given != b->call_args || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
    if (b->call_args == 0)
      PyErr_SetString(PyExc_TypeError, "an operation body takes no arguments");
    else
      PyErr_Format(PyExc_TypeError, "an operation step takes %zd positional argument(s) (%zd given)", b->call_args,
                   given);
    return nullptr;
  }
  try {
    if (b->call_args == 0) return pyrt::detail::wrap_task(start(self)).ptr();
    // the body's frame copies (and owns) what it is given, so a borrowed view suffices
    PyObject* argv[8];
    // Bound and call arguments are joined in this fixed array because the object itself is
    // allocated with room for nargs entries. The step made by run_batches binds three (self, name,
    // kwargs) and is given one batch, so argv[0] to argv[2] are bound, argv[3] is the batch, and 4
    // is within the limit of 8.
    if (b->nargs + given > 8) throw py::type_error("too many arguments for an operation step");
    for (Py_ssize_t i = 0; i < b->nargs; ++i) argv[i] = b->args[i];
    for (Py_ssize_t i = 0; i < given; ++i) argv[b->nargs + i] = call[i];
    return pyrt::detail::wrap_task(b->invoke(py::reinterpret_borrow<py::object>(self), argv)).ptr();
  } catch (...) {
    // The caller is C code of the interpreter, so a C++ exception must become a Python error and a
    // null result here.
    pyrt::detail::set_error_from_current_exception();
    return nullptr;
  }
}

// Serves as the getter that run_observed hands to an overriding hook for batched operations.
// Called before the body has resolved a size, it returns None.
PyObject* bound_batch_size(PyObject* self, PyObject*) {
  PyObject* value = as_bound(self)->batch_size;
  return Py_NewRef(value ? value : Py_None);
}

// Instances of a heap type own a reference to their type, so the type is visited along with the
// batch size and the arguments. Any owned reference added to the struct has to be added here and
// in bound_clear.
int bound_traverse(PyObject* self, visitproc visit, void* arg) {
  BoundBody* b = as_bound(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(b->batch_size);
  for (Py_ssize_t i = 0; i < b->nargs; ++i) Py_VISIT(b->args[i]);
  return 0;
}

// Py_CLEAR leaves nulls behind while nargs stays as it is, so the second pass made by
// bound_dealloc after a collection finds nothing left to release.
int bound_clear(PyObject* self) {
  BoundBody* b = as_bound(self);
  Py_CLEAR(b->batch_size);
  for (Py_ssize_t i = 0; i < b->nargs; ++i) Py_CLEAR(b->args[i]);
  return 0;
}

// Untracking comes first so that the collector cannot visit a half-cleared object. The type is
// saved up front because it is released last, after the memory that pointed to it is gone.
void bound_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  bound_clear(self);
  PyObject_GC_Del(self);
  Py_DECREF(tp);
}

PyMethodDef bound_methods[] = {
    {"batch_size", bound_batch_size, METH_NOARGS, "The batch size the operation resolved, or None."},
    {nullptr, nullptr, 0, nullptr},
};

// A type built from a spec learns where its vectorcall pointer lies through this specially named
// member; Py_TPFLAGS_HAVE_VECTORCALL depends on it. PyVectorcall_Call in the tp_call slot reads
// the same pointer, so both calling styles end in bound_vectorcall.
PyMemberDef bound_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(BoundBody, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot bound_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_methods, bound_methods},
    {Py_tp_members, bound_members},
    {Py_tp_traverse, reinterpret_cast<void*>(bound_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(bound_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(bound_dealloc)},
    {Py_tp_doc, const_cast<char*>("An operation body bound to its arguments; calling it returns its coroutine.")},
    {0, nullptr},
};

// The basic size stops at args and the item size is one pointer, so an object with three bound
// arguments occupies the fixed fields plus three pointers. Instantiation from Python is disallowed
// because such an object would lack the invoke and vectorcall pointers that bind_body fills in.
PyType_Spec bound_spec = {
    "_vorn_native.operation_body",
    offsetof(BoundBody, args),
    sizeof(PyObject*),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    bound_slots,
};

// Created on first use and kept for the life of the process. If creation throws, the static stays
// uninitialised and the next call tries again.
PyTypeObject* bound_type() {
  static PyTypeObject* type = [] {
    PyObject* t = PyType_FromSpec(&bound_spec);
    if (!t) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);
  }();
  return type;
}

// --- tracing -------------------------------------------------------------------------

}  // namespace

namespace {
// obj.<name> for an attribute kept in the object's own dictionary (an
// instance attribute, a module global): read there first, else looked up.
// New reference, or nullptr with an error set.
PyObject* own_attribute(PyObject* obj, py::handle name) {
  PyObject** dict = _PyObject_GetDictPtr(obj);
  if (dict && *dict && PyDict_CheckExact(*dict))
    if (PyObject* found = PyDict_GetItemWithError(*dict, name.ptr())) return Py_NewRef(found);
  // A null from the dictionary lookup means either a missing key or a failed lookup. A failure is
  // returned as such; a missing key goes on to the ordinary attribute lookup.
  if (PyErr_Occurred()) return nullptr;
  return PyObject_GetAttr(obj, name.ptr());
}
}  // namespace

// Compares exact types, so a subclass of either tracer counts as one that may record. For the
// proxy it follows `_real_tracer` when that is set, and otherwise asks whether the API module's
// global provider is still None.
bool is_noop_tracer(py::handle tracer) {
  PyTypeObject* type = Py_TYPE(tracer.ptr());
  if (type == reinterpret_cast<PyTypeObject*>(otel_NoOpTracer().ptr())) return true;
  if (type != reinterpret_cast<PyTypeObject*>(otel_ProxyTracer().ptr())) return false;
  PyObject* real = own_attribute(tracer.ptr(), pyrt::name<"_real_tracer">());
  // If the attribute cannot be read, the answer is false: the operation then opens a span, which
  // costs time but loses no data. The same holds for the provider below.
  if (!real) {
    PyErr_Clear();
    return false;
  }
  py::object real_tracer = py::reinterpret_steal<py::object>(real);
  if (!real_tracer.is_none()) return is_noop_tracer(real_tracer);
  PyObject* provider = own_attribute(otel_trace().ptr(), pyrt::name<"_TRACER_PROVIDER">());
  if (!provider) {
    PyErr_Clear();
    return false;
  }
  const bool unset = provider == Py_None;
  Py_DECREF(provider);
  return unset;
}

namespace {

py::object span_attributes(py::handle self, py::handle capability, py::handle span_operation,
                           const SpanFacts& facts) {
  return tracing::span_attributes(self, capability, span_operation, facts.filters, facts.options, facts.input_count,
                                  facts.batch_size, facts.extra);
}

// The tests on bound and getter ask whether the handle is null, not whether the Python object is
// true. A bound body takes precedence; with neither present the result is None.
py::object read_batch_size(py::handle bound, py::handle getter) {
  if (bound) {
    PyObject* value = as_bound(bound.ptr())->batch_size;
    return py::reinterpret_borrow<py::object>(value ? value : Py_None);
  }
  if (!getter) return py::none();
  return py::reinterpret_borrow<py::object>(getter)();
}

// Where the batch size of an ending operation comes from: the bound body, or
// the getter handed to a Python-level operation.
struct BatchSizeSource {
  // Both handles are borrowed from run_in_span's parameters, which outlive the source built on its
  // frame.
  py::handle bound;
  py::handle getter;
};

// Callback for ending a span; context must point to a BatchSizeSource. An operation with no batch
// size leaves the attribute off the span instead of recording None.
void record_batch_size(py::handle span, const void* context) {
  const auto* source = static_cast<const BatchSizeSource*>(context);
  py::object value = read_batch_size(source->bound, source->getter);
  if (value.is_none()) return;
  span.attr("set_attribute")(tracing::key::BATCH_SIZE, value);
}

// The span around one operation: either `bound` (a bound body, run in this
// driver) or `operation_fn` (any callable returning an awaitable).
pyrt::Task run_in_span(py::object self, py::object span_operation, SpanFacts facts, py::object getter,
                       py::object operation_fn, py::object bound) {
  // Callers give exactly one of bound and operation_fn and leave the other null: run_observed
  // passes the bound body, run_observed_callable the Python callable.
  pyrt::Held<> capability = self.attr(pyrt::name<"_observability_capability">());
  pyrt::Held<> tracer = tracing::get_tracer();
  if (is_noop_tracer(tracer)) {
    // Nothing is recorded; the attributes are still read where reading them can
    // fail, so an operation fails the same way with or without a provider.
    if (!facts.options.is_none() || !facts.extra.is_none()) span_attributes(self, capability, span_operation, facts);
    pyrt::Held<> result;
    if (bound)
      result = co_await start(bound.ptr());
    else
      result = co_await pyrt::await_(operation_fn());
    co_return result;
  }
  // The attributes are built before the span is entered and outside the try block, so a failure
  // while reading them reaches the caller with no span left open.
  tracing::OperationSpan s =
      tracing::enter_span(tracer, capability, span_operation, span_attributes(self, capability, span_operation, facts));
  pyrt::Held<> result;
  try {
    if (bound)
      result = co_await start(bound.ptr());
    else
      result = co_await pyrt::await_(operation_fn());
    // Read after the body has finished, since the body may resolve its batch size at any point of
    // its run.
    const BatchSizeSource source{bound, getter};
    tracing::mark_success(s, result, &record_batch_size, &source);
  } catch (py::error_already_set& error) {
    // Ordinary failures are recorded (type name only); cancellation and exit
    // requests pass untouched. Either way the span ends and the very same
    // exception goes on to the caller.
    const BatchSizeSource source{bound, getter};
    tracing::leave_span_failed(s, error, &record_batch_size, &source);
    throw;
  }
  // Outside the try block, so an error raised while leaving the span does not enter the handler
  // and end the span a second time.
  tracing::leave_span(s);
  co_return result;
}

// The lookup is made on the type of self, and the result is compared by identity with the
// registered function. The looked-up pointer is used as borrowed and is not released.
bool uses_base_observer(py::handle self) {
  PyObject* found = pyrt::compat::type_lookup(Py_TYPE(self.ptr()), pyrt::name<"_run_observed_operation">().ptr());
  return found && found == base_observer;
}

}  // namespace

// The last call wins, and the previous value is released. state_ must be an object made by
// bind_body, as the cast is unchecked.
void Operation::set_batch_size(py::handle value) const {
  BoundBody* b = as_bound(state_.ptr());
  Py_XSETREF(b->batch_size, Py_NewRef(value.ptr()));
}

namespace {
// The SpanOperation member of a member name, looked up once per name.
py::object span_operation_member(const char* operation) {
  // Each entry keeps one reference for the life of the process. The search is linear, which suits
  // the small set of operation names. A name the enum lacks raises before anything is stored.
  static std::vector<std::pair<std::string, PyObject*>> found;
  for (const auto& [name, member] : found)
    if (name == operation) return py::reinterpret_borrow<py::object>(member);
  py::object member = tracing::span_operation_enum().attr(operation);
  found.emplace_back(operation, py::object(member).release().ptr());
  return member;
}
}  // namespace

namespace detail {

// Takes its own reference to each argument, so the caller's array may go away on return. The
// caller must match nargs + call_args to the parameter count compiled into invoke; nothing here
// can check it.
py::object bind_body(Invoker invoke, PyObject* const* args, std::size_t nargs, std::size_t call_args) {
  PyTypeObject* tp = bound_type();
  // (the allocation takes the reference to the heap type that dealloc drops)
  BoundBody* b = PyObject_GC_NewVar(BoundBody, tp, static_cast<Py_ssize_t>(nargs));
  if (!b) throw py::error_already_set();
  b->vectorcall = bound_vectorcall;
  b->invoke = invoke;
  b->batch_size = nullptr;
  b->nargs = static_cast<Py_ssize_t>(nargs);
  b->call_args = static_cast<Py_ssize_t>(call_args);
  for (std::size_t i = 0; i < nargs; ++i) b->args[i] = Py_NewRef(args[i]);
  // Tracking comes last: from here on the collector may call bound_traverse, which reads nargs,
  // batch_size and the argument slots.
  PyObject_GC_Track(b);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(b));
}

// The native branch gives run_in_span the bound body and no getter, because the size can be read
// from the body directly. The hook branch passes the bound object's `batch_size` method if
// facts.batched is set, and otherwise the fixed value from the facts.
pyrt::Task run_observed(py::object self, const char* operation, SpanFacts facts, py::object bound) {
  pyrt::Held<> span_operation = span_operation_member(operation);
  if (uses_base_observer(self)) {
    pyrt::Held<> result = co_await run_in_span(self, span_operation, std::move(facts), py::object(), py::object(), bound);
    co_return result;
  }
  // A subclass's own hook sees the operation as a Python callable.
  pyrt::Held<> getter = facts.batched ? bound.attr("batch_size") : facts.batch_size;
  // Names the last five values of the call below, in the same order; span_operation and bound go
  // before them as positional arguments. A change to one list needs the same change in the other.
  static py::handle names = py::make_tuple("filters", "options", "input_count", "batch_size", "extra").release();
  pyrt::Held<> hook = self.attr(pyrt::name<"_run_observed_operation">());
  pyrt::Held<> awaitable = pyrt::call_kw(hook, names, span_operation, bound, facts.filters, facts.options,
                                       facts.input_count, getter, facts.extra);
  pyrt::Held<> result = co_await pyrt::await_(std::move(awaitable));
  co_return result;
}

}  // namespace detail

// The null bound object makes run_in_span await what operation_fn returns and take the batch size
// from the getter.
pyrt::Task run_observed_callable(py::object self, py::object span_operation, py::object operation_fn,
                                 SpanFacts facts, py::object batch_size_getter) {
  return run_in_span(std::move(self), std::move(span_operation), std::move(facts), std::move(batch_size_getter),
                     std::move(operation_fn), py::object());
}

// False when a subclass overrides the name, when the class lacks it, or when base is null. base
// must be the raw object from the class dictionary, not a bound method, for the identity test to
// succeed.
bool inherits(py::handle self, py::handle name, py::handle base) {
  PyObject* found = pyrt::compat::type_lookup(Py_TYPE(self.ptr()), name.ptr());
  return found && found == base.ptr();
}

// The new reference is taken before the old one is dropped, so registering the same function again
// is harmless.
void set_base_observer(py::handle fn) {
  Py_XINCREF(fn.ptr());
  Py_XSETREF(base_observer, fn.ptr());
}

namespace {
// A bound step: calls self.<name>(batch, **kwargs).
pyrt::Task call_step(Operation, py::object self, py::object name, py::object kwargs, py::object batch) {
  // self, name and kwargs were bound in run_batches; the batch arrives with the call. The method's
  // own result is dropped, and the step yields None.
  pyrt::Held<> pending = pyrt::call_method_star(self, name, py::handle(), kwargs, {batch});
  co_await pyrt::await_(std::move(pending));
  co_return py::none();
}
}  // namespace

pyrt::Task run_batches(py::object self, py::object items, py::object batch_size, py::object kwargs,
                       py::handle step_name, py::handle base_step, StepBody native_step) {
  // Read from the class `__dict__` to get the stored object itself, which is what inherits
  // compares with. The reference is kept for the life of the process.
  static PyObject* base_run_batched =
      py::object(base_DataStoreCapability().attr("__dict__")["_run_batched"]).release().ptr();
  // Both methods must be the base ones. With only the step overridden, native_step would bypass
  // the override; with only `_run_batched` overridden, the native loop would.
  if (!inherits(self, pyrt::name<"_run_batched">(), base_run_batched) || !inherits(self, step_name, base_step)) {
    pyrt::Held<> step = bind<&call_step, 1>(self, step_name, kwargs);
    py::object pending_326 = pyrt::call_method(self, pyrt::name<"_run_batched">(), items, batch_size, step);
    co_await pyrt::await_(std::move(pending_326));
    co_return py::none();
  }
  // Reached on the native route only; on the other one batch_size goes to `_run_batched` as it was
  // given.
  vorn::datastore::batching::validate_batch_size(batch_size);
  const pyrt::Held<py::kwargs> extra = py::reinterpret_borrow<py::kwargs>(kwargs);
  if (batch_size.is_none()) {
    co_await native_step(self, items, extra);  // the caller's list itself
    co_return py::none();
  }
  const Py_ssize_t size = PyNumber_AsSsize_t(batch_size.ptr(), nullptr);  // huge sizes clip
  // -1 is also a possible converted value, so the error state decides whether the conversion
  // failed.
  if (size == -1 && PyErr_Occurred()) throw py::error_already_set();
  const Py_ssize_t total = py::len(items);
  for (Py_ssize_t start = 0; start < total;) {
    // Compares with what remains instead of computing start + size first, which could overflow for
    // a clipped size. Ten items with size 4 give 0-4, 4-8 and then 8-10, because 4 >= 10 - 8. The
    // size must be at least 1 for start to move. Empty items run no step here, whereas a batch
    // size of None runs the step once even on an empty list.
    const Py_ssize_t end = size >= total - start ? total : start + size;
    pyrt::Held<> batch = py::reinterpret_steal<py::object>(PySequence_GetSlice(items.ptr(), start, end));
    if (!batch) throw py::error_already_set();
    co_await native_step(self, batch, extra);
    start = end;
  }
  co_return py::none();
}

// --- shared steps ------------------------------------------------------------------

namespace {

std::string type_name_of(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// A text or a mapping iterates, but into characters or keys, never chunks.
void refuse_chunk_container(py::handle data) {
  // Lists pass PyMapping_Check too, since they support subscripting, so the sequence test is what
  // lets them through; a dict fails that test and is refused.
  if (PyUnicode_Check(data.ptr()) || PyBytes_Check(data.ptr()) ||
      (PyMapping_Check(data.ptr()) && !PySequence_Check(data.ptr())))
    throw py::type_error("Expected a Chunk or an iterable of Chunk to create, got " + type_name_of(data) + ".");
}

// Stops at the first item that is not a Chunk and reports its zero-based place: a Chunk followed
// by 5 gives int at position 1. Iterating uses up a one-shot iterator, so chunk_list copies its
// input into a list before calling this.
void require_chunk_items(py::handle chunks) {
  size_t index = 0;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(chunks)) {
    // The instance check can run Python code and fail; -1 is that failure, not a negative answer.
    const int is_chunk = PyObject_IsInstance(item.ptr(), core_Chunk().ptr());
    if (is_chunk < 0) throw py::error_already_set();
    if (!is_chunk)
      throw py::type_error("Expected Chunk items to create, got " + type_name_of(item) + " at position " +
                           std::to_string(index) + ".");
    ++index;
  }
}

}  // namespace

void require_chunks(py::handle chunks) {
  refuse_chunk_container(chunks);
  require_chunk_items(chunks);
}

// The lone Chunk is tested first, so it is wrapped without being iterated or judged as a
// container. The result is a new list in either case, and changing it does not alter the caller's
// container; an empty iterable gives an empty list.
py::list chunk_list(py::handle data) {
  const int single = PyObject_IsInstance(data.ptr(), core_Chunk().ptr());
  if (single < 0) throw py::error_already_set();
  if (single) {
    py::list one;
    one.append(data);
    return one;
  }
  refuse_chunk_container(data);
  py::object items = py::reinterpret_steal<py::object>(PySequence_List(data.ptr()));
  if (!items) throw py::error_already_set();
  py::list chunks = py::reinterpret_borrow<py::list>(items);
  require_chunk_items(chunks);
  return chunks;
}

namespace {
// The operation's name as text, made once per name.
py::handle operation_text(const char* operation) {
  // The returned handle is borrowed from this table, which keeps its references for the life of
  // the process, so callers need not hold the text.
  static std::vector<std::pair<std::string, PyObject*>> made;
  for (const auto& [name, text] : made)
    if (name == operation) return text;
  made.emplace_back(operation, py::str(operation).release().ptr());
  return made.back().second;
}

// self.query_features: with the base's property (a data descriptor, which
// no instance attribute hides) its value, the class's `_query_features`,
// read directly.
py::object query_features_of(py::handle self) {
  static PyObject* base_property =
      py::object(base_DataStoreCapability().attr("__dict__")["query_features"]).release().ptr();
  if (inherits(self, pyrt::name<"query_features">(), base_property))
    return self.attr(pyrt::name<"_query_features">());
  return self.attr(pyrt::name<"query_features">());
}
}  // namespace

void validate_query(py::handle self, py::handle filters, py::handle options, const char* operation) {
  py::object features = query_features_of(self);
  // The exact type is required for the direct call, because a subclass may override
  // `validate_query_inputs`; such objects go through the method below.
  if (Py_TYPE(features.ptr()) == reinterpret_cast<PyTypeObject*>(vorn::datastore::filters::query_feature_support_class().ptr())) {
    pyrt::python_errors<&vorn::datastore::filters::validate_query_inputs>(features, filters, options,
                                                                           operation_text(operation));
    return;
  }
  static py::handle operation_kw = py::make_tuple("operation").release();
  pyrt::call_kw(features.attr(pyrt::name<"validate_query_inputs">()), operation_kw, filters, options,
                operation_text(operation));
}

void validate_filters(py::handle self, py::handle filters, const char* operation) {
  py::object features = query_features_of(self);
  static py::handle operation_kw = py::make_tuple("operation").release();
  pyrt::call_kw(features.attr(pyrt::name<"validate_filters">()), operation_kw, filters, py::str(operation));
}

// Reduces absent and switched off to a single None, so callers have one case to test. `is_enabled`
// is read as an attribute and judged by its truth value.
py::object active_encryption(py::handle self) {
  py::object encryption = self.attr(pyrt::name<"_encryption">());
  if (encryption.is_none() || !pyrt::truth(encryption.attr(pyrt::name<"is_enabled">()))) return py::none();
  return encryption;
}

// The encryption state is looked up anew on each call, and the method's result is returned as it
// comes.
py::object through_encryption(py::handle self, py::handle method, py::object value) {
  py::object encryption = active_encryption(self);
  if (encryption.is_none()) return value;
  return pyrt::call_method(encryption, method, value);
}

// method is a borrowed handle that is used again after suspensions, so the caller must keep the
// name alive until the task ends.
pyrt::Task transform_in_slices(py::object target, py::handle method, py::object chunks) {
  const Py_ssize_t total = py::len(chunks);
  const auto first = static_cast<Py_ssize_t>(kTransformSliceChunks);
  // A small input is handled in one call without yielding to the loop, and the result is whatever
  // the method returned; the sliced route below returns a new list.
  if (total <= first) co_return pyrt::call_method(target, method, chunks);
  // The loop also runs before the first slice and after the last one, so
  // that no slice shares a step with the work of the caller before or after.
  pyrt::Held<py::list> done;
  Py_ssize_t slice = first;
  double spent = 0;  // seconds the slices so far took
  for (Py_ssize_t start = 0;;) {
    for (int turn = 0; turn < kTurnsBetweenSlices; ++turn) {
      // Sleeping for 0 gives other tasks of the event loop one turn without a real delay.
      py::object pause = pyrt::stdlib::asyncio_sleep()(0);
      co_await pyrt::await_(std::move(pause));
    }
    if (start == total) break;
    const Py_ssize_t end = std::min(total, start + slice);
    const auto began = std::chrono::steady_clock::now();
    pyrt::Held<> part = py::reinterpret_steal<py::object>(PySequence_GetSlice(chunks.ptr(), start, end));
    if (!part) throw py::error_already_set();
    pyrt::Held<> sealed = pyrt::call_method(target, method, part);
    for (py::handle chunk : sealed) done.append(chunk);
    // Times the slicing, the transform and the joining, but not the pauses, so time taken by other
    // tasks does not shrink the next slice.
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    start = end;
    // the next slice: as many chunks as the time per chunk so far fits in
    // the slice's time, at most twice the last one
    const double per_chunk = spent / static_cast<double>(start);
    // The average covers the slices done so far, not just the last one. If the clock measured no
    // time at all, the maximum stands in and the doubling limit below decides.
    const double fits = per_chunk > 0 ? kTransformSliceSeconds / per_chunk : double(kTransformSliceMaxChunks);
    // Within the bounds, a last slice of 8 with time for 50 chunks gives min(50, 16) = 16, and
    // with time for 10.7 gives 10, as the cast drops the fraction. The lower bound wins over the
    // time target, so very slow chunks still go kTransformSliceChunks at a time.
    slice = static_cast<Py_ssize_t>(std::clamp(std::min(fits, 2.0 * static_cast<double>(slice)),
                                               static_cast<double>(first),
                                               static_cast<double>(kTransformSliceMaxChunks)));
  }
  co_return done;
}

// Sets the class attribute that run_in_span later reads from self to label the span. An unknown
// span_capability raises here, while the class is being built.
pyrt::ClassBuilder& capability_base(pyrt::ClassBuilder& cls, const char* span_capability) {
  py::object kind = tracing::span_capability_enum().attr(span_capability);
  return cls.base(base_DataStoreCapability()).abc().attr("_observability_capability", kind, "ClassVar[SpanCapability]");
}

}  // namespace vorn::datastore::capabilities
