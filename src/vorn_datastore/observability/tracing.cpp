// vorn_datastore.observability.tracing: what every data-store span shares:
// the process-wide tracer, span names, attribute keys, the attribute map of
// an operation and the two endings of a span. Spans go through the
// OpenTelemetry API only; providers and exporters are the application's.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pyrt/call.hpp"
#include "pyrt/compat.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/observability/tracing.hpp"

namespace py = pybind11;

namespace vorn::datastore::tracing {

namespace {

using pyrt::truth;

// Calling one of these gives the Python object; a second pair of parentheses calls that object, as
// in `otel_Status()(code)`.
pyrt::Lazy otel_trace{"opentelemetry.trace"};
pyrt::Lazy otel_Status{"opentelemetry.trace", "Status"};
pyrt::Lazy otel_StatusCode{"opentelemetry.trace", "StatusCode"};
pyrt::Lazy importlib_metadata{"importlib.metadata"};
pyrt::Lazy threading_Lock{"threading", "Lock"};

constexpr const char* kPackageName = "vorn-datastore";  // installed name and instrumentation name
constexpr const char* kFallbackVersion = "0.0.0";


// Shared by set_span_error and SpanEvents.ERROR, which keeps the event that is sent and the
// published constant equal.
constexpr const char* kErrorEvent = "vorn.datastore.error";
// A key inside the error event's own attributes, not on the span, hence its absence from the table
// below.
constexpr const char* kErrorTypeAttribute = "error_type";

// Python name and key of each SpanAttributes member. The module body loops over this table, so a
// key added to the header reaches Python only through a new row here.
const std::pair<const char*, const char*> kAttributeKeys[] = {
    {"BACKEND", key::BACKEND},
    {"CAPABILITY", key::CAPABILITY},
    {"OPERATION", key::OPERATION},
    {"INPUT_COUNT", key::INPUT_COUNT},
    {"RESULT_COUNT", key::RESULT_COUNT},
    {"BATCH_SIZE", key::BATCH_SIZE},
    {"FILTER_PRESENT", key::FILTER_PRESENT},
    {"OPTIONS_LIMIT", key::OPTIONS_LIMIT},
    {"OPTIONS_OFFSET", key::OPTIONS_OFFSET},
    {"OPTIONS_INCLUDE_FIELDS_COUNT", key::OPTIONS_INCLUDE_FIELDS_COUNT},
    {"OPTIONS_ORDER_BY_PRESENT", key::OPTIONS_ORDER_BY_PRESENT},
    {"OPTIONS_ORDER_COUNT", key::OPTIONS_ORDER_COUNT},
    {"OPTIONS_ORDER_DESC", key::OPTIONS_ORDER_DESC},
    {"CACHE_MATCHING_STRATEGY", key::CACHE_MATCHING_STRATEGY},
    {"CACHE_HIT", key::CACHE_HIT},
};

py::str type_name(py::handle obj) { return py::type::handle_of(obj).attr("__name__"); }

// The release version recorded by the installed package, or the fallback
// when the package is not installed; any other failure reaches the caller.
py::object instrumentation_version() {
  // Fetched before the try: a failed import of importlib.metadata itself reaches the caller and is
  // not tested against PackageNotFoundError.
  py::handle metadata = importlib_metadata();
  try {
    return metadata.attr("version")(kPackageName);
  } catch (py::error_already_set& e) {
    if (!e.matches(metadata.attr("PackageNotFoundError"))) throw;
    return py::str(kFallbackVersion);
  }
}

// Module state lives in the module's namespace (`_tracer`, `_tracer_lock`):
// the first call creates the tracer under the lock, later calls read it
// without locking. The tracer is stored only once fully made.
PyObject* module_state = nullptr;  // the module's __dict__, kept

// Checks twice, once without the lock and once under it. An absent `_tracer` and a None one both
// count as not made, so setting it back to None makes the next call build a new tracer.
py::object tracer_of(const py::dict& state) {
  PyObject* cached = PyDict_GetItemWithError(state.ptr(), pyrt::name<"_tracer">().ptr());
  if (cached && cached != Py_None) return py::reinterpret_borrow<py::object>(cached);
  // A null result means either a missing key or a failed look-up; only the pending error tells
  // them apart.
  if (!cached && PyErr_Occurred()) throw py::error_already_set();

  py::object lock = state["_tracer_lock"];
  // A threading.Lock cannot be taken twice by one thread, so nothing that runs before the release
  // may call get_tracer again.
  lock.attr("acquire")();  // waits with the GIL released
  try {
    // Another thread may have stored the tracer while this one waited; without this second look it
    // would be replaced.
    cached = PyDict_GetItemString(state.ptr(), "_tracer");
    if (!cached || cached == Py_None) {
      py::object version = instrumentation_version();
      state["_tracer"] = otel_trace().attr("get_tracer")(kPackageName, version);
    }
  } catch (...) {
    // Without this release a failed version look-up would leave the lock held and block the next
    // caller for good. `_tracer` is still unset then, so a later call tries again.
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
  return state["_tracer"];
}

}  // namespace

py::object get_tracer() {
  // Native callers can arrive before Python has imported the module; the import runs the module
  // body at the end, which sets module_state.
  if (!module_state) pyrt::import("vorn_datastore.observability.tracing");
  return tracer_of(py::reinterpret_borrow<py::dict>(module_state));
}

// The texts "vector" and "retrieve" give "vorn.datastore.vector.retrieve". Plain strings are
// accepted as well as enum members, and neither part is checked against the enumerations.
py::object span_name(py::handle capability, py::handle operation) {
  return py::str("vorn.datastore.") + py::str(capability) + py::str(".") + py::str(operation);
}

namespace {
pyrt::Lazy filters_QueryOptions{"vorn_datastore.core.filters.schema", "QueryOptions"};

// getattr(obj, name) where only a missing attribute counts as absent (the
// fields of an exact QueryOptions read by the standard look-up, see
// pyrt::record_attr).
py::object optional_field(py::handle obj, py::handle name) {
  // The exact type is compared, not isinstance: a subclass may define its own attribute access,
  // which the short cut would bypass.
  const bool exact = Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(filters_QueryOptions().ptr());
  if (exact) {
    // a field of an exact record sits in its field dict
    PyObject** values = pyrt::compat::instance_dict_slot(obj.ptr());
    if (values && *values && PyDict_CheckExact(*values))
      if (PyObject* found = PyDict_GetItemWithError(*values, name.ptr())) return py::reinterpret_borrow<py::object>(found);
    // The dict look-up also returns null on failure; that error has to surface before another
    // Python call is made.
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  // Still needed for an exact record when the name is not in its field dict, for example a value
  // held on the class.
  PyObject* value = exact ? PyObject_GenericGetAttr(obj.ptr(), name.ptr()) : PyObject_GetAttr(obj.ptr(), name.ptr());
  if (value) return py::reinterpret_steal<py::object>(value);
  // A property that raises ValueError, say, is not taken for an absent field; its error goes to
  // the caller.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

}  // namespace

namespace {
// An attribute key as an interned text, made once.
template <pyrt::Literal Key>
py::handle key_text() {
  return pyrt::name<Key>();
}
// span_attributes spells its keys as literals because they are template arguments, while Python
// sees the header's constants. Changing a constant alone stops the build here. When a key changes,
// the literal at its use must change too, as this compares the constants only with the copies in
// this list. RESULT_COUNT is not listed because set_span_success uses the constant directly.
static_assert(std::string_view(key::BACKEND) == "vorn.datastore.backend" &&
              std::string_view(key::CAPABILITY) == "vorn.datastore.capability" &&
              std::string_view(key::OPERATION) == "vorn.datastore.operation" &&
              std::string_view(key::INPUT_COUNT) == "vorn.datastore.input_count" &&
              std::string_view(key::BATCH_SIZE) == "vorn.datastore.batch_size" &&
              std::string_view(key::FILTER_PRESENT) == "vorn.datastore.filter_present" &&
              std::string_view(key::OPTIONS_LIMIT) == "vorn.datastore.options_limit" &&
              std::string_view(key::OPTIONS_OFFSET) == "vorn.datastore.options_offset" &&
              std::string_view(key::OPTIONS_INCLUDE_FIELDS_COUNT) == "vorn.datastore.options_include_fields_count" &&
              std::string_view(key::OPTIONS_ORDER_BY_PRESENT) == "vorn.datastore.options_order_by_present" &&
              std::string_view(key::OPTIONS_ORDER_COUNT) == "vorn.datastore.options_order_count" &&
              std::string_view(key::OPTIONS_ORDER_DESC) == "vorn.datastore.options_order_desc");

// The dict takes its own references to key and value, so callers may pass temporaries. A key
// already present is overwritten.
void put(py::dict& attributes, py::handle key, py::handle value) {
  if (PyDict_SetItem(attributes.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}
}  // namespace

namespace {
// The text of a member of one of the two enumerations, made once per
// member (a member's text never changes); any other value, made each time.
py::object member_text(py::handle value) {
  // Searched by object identity from front to back, which stays short: the enumerations have 6 and
  // 9 members, so about 15 entries.
  static std::vector<std::pair<PyObject*, PyObject*>> known;  // member, text
  const bool member = Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(span_capability_enum().ptr()) ||
                      Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(span_operation_enum().ptr());
  if (!member) return py::str(value);
  for (const auto& [m, text] : known)
    if (m == value.ptr()) return py::reinterpret_borrow<py::object>(text);
  py::str text(value);
  // Both references are released into the table and never given back. A member's address therefore
  // cannot be reused by another object and match a stale entry.
  known.emplace_back(py::object(py::reinterpret_borrow<py::object>(value)).release().ptr(),
                     py::object(text).release().ptr());
  return text;
}

// type(obj).__name__: a class's own name slot read directly (what the
// attribute gives for every class made in Python or natively).
py::object class_name(py::handle obj) {
  PyTypeObject* type = Py_TYPE(obj.ptr());
  // Only heap types, such as classes written in Python, have the ht_name slot. Static types lack
  // it, and reading it there would go past their structure, so they use the attribute.
  if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
    PyObject* name = reinterpret_cast<PyHeapTypeObject*>(type)->ht_name;
    if (name && PyUnicode_CheckExact(name)) return py::reinterpret_borrow<py::object>(name);
  }
  return type_name(obj);
}
}  // namespace

// None values are left out, since None is not a valid OpenTelemetry attribute value. With no
// filters, options, counts or extra the result has four entries: backend, capability, operation
// and filter_present = False.
py::dict span_attributes(py::handle backend, py::handle capability, py::handle operation, py::handle filters,
                         py::handle options, py::handle input_count, py::handle batch_size, py::handle extra) {
  py::dict attributes;
  put(attributes, key_text<"vorn.datastore.backend">(), class_name(backend));
  put(attributes, key_text<"vorn.datastore.capability">(), member_text(capability));
  put(attributes, key_text<"vorn.datastore.operation">(), member_text(operation));
  if (!input_count.is_none()) put(attributes, key_text<"vorn.datastore.input_count">(), input_count);
  if (!batch_size.is_none()) put(attributes, key_text<"vorn.datastore.batch_size">(), batch_size);
  // Only None counts as no filter: an empty dict is recorded as True.
  put(attributes, key_text<"vorn.datastore.filter_present">(), filters.is_none() ? Py_False : Py_True);

  if (!options.is_none()) {
    // `options` may be an object of another type; a field it lacks reads as None and is skipped
    // like one left unset.
    py::object limit = optional_field(options, pyrt::name<"limit">());
    py::object offset = optional_field(options, pyrt::name<"offset">());
    py::object include_fields = optional_field(options, pyrt::name<"include_fields">());
    py::object order_by = optional_field(options, pyrt::name<"order_by">());
    py::object order = optional_field(options, pyrt::name<"order">());
    py::object order_desc = optional_field(options, pyrt::name<"order_desc">());
    if (!limit.is_none()) put(attributes, key_text<"vorn.datastore.options_limit">(), limit);
    if (!offset.is_none()) put(attributes, key_text<"vorn.datastore.options_offset">(), offset);
    // Only the number of fields is recorded: ["id", "title"] gives 2, and an empty list gives 0
    // where None gives no key. A value without a length raises to the caller.
    if (!include_fields.is_none())
      put(attributes, key_text<"vorn.datastore.options_include_fields_count">(), py::int_(py::len(include_fields)));
    // Recorded only as True; the missing key stands for no `order_by`.
    if (!order_by.is_none()) put(attributes, key_text<"vorn.datastore.options_order_by_present">(), Py_True);
    if (!order.is_none()) put(attributes, key_text<"vorn.datastore.options_order_count">(), py::int_(py::len(order)));
    // A direction means nothing without an ordering, so order_desc = True alone adds no key. An
    // empty `order` list still counts as an ordering, as the test is for None.
    if (!order_desc.is_none() && (!order_by.is_none() || !order.is_none()))
      put(attributes, key_text<"vorn.datastore.options_order_desc">(), truth(order_desc) ? Py_True : Py_False);
  }

  // Comes last so that an entry with a standard key replaces the value put above.
  if (!extra.is_none() && truth(extra)) {
    for (py::handle item : extra.attr("items")()) {
      // The cast is unchecked: items() must yield tuples of at least two elements, as a dict's
      // does.
      auto pair = py::reinterpret_borrow<py::tuple>(item);
      attributes[pair[0]] = pair[1];
    }
  }
  return attributes;
}

namespace {
// span.<method>(args...), through the vector call.
void call_on(py::handle span, py::handle method, std::initializer_list<py::handle> args) {
  // Room for the span and three arguments; a call with more needs a larger array.
  PyObject* argv[4] = {span.ptr()};
  std::size_t n = 1;
  for (py::handle arg : args) argv[n++] = arg.ptr();
  // The count includes the span: end() passes 1, set_attribute(key, count) passes 3. The offset
  // flag lets the callee overwrite argv[0] for the duration of the call.
  PyObject* got = PyObject_VectorcallMethod(method.ptr(), argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!got) throw py::error_already_set();
  Py_DECREF(got);
}

// Status(StatusCode.OK): one value for every span (a status is never
// changed once made; a span keeps the one it is given).
py::handle status_ok() {
  // Made at the first success and kept for the life of the process; callers get a borrowed handle
  // and must not release it.
  static PyObject* ok = nullptr;
  if (!ok) ok = py::object(otel_Status()(otel_StatusCode().attr("OK"))).release().ptr();
  return ok;
}
}  // namespace

void set_span_success(py::handle span, py::handle result) {
  // List subclasses count too, while tuples, None and other results leave the key out. Three
  // results give result_count = 3, an empty list gives 0.
  if (PyList_Check(result.ptr())) {
    static py::handle count_key = py::str(key::RESULT_COUNT).release();
    py::int_ count(PyList_GET_SIZE(result.ptr()));
    call_on(span, pyrt::name<"set_attribute">(), {count_key, count});
  }
  call_on(span, pyrt::name<"set_status">(), {status_ok()});
}

// For a ValueError, "ValueError" becomes both the event's error_type and the description of the
// status; the exception's text is not read.
void set_span_error(py::handle span, py::handle exception) {
  py::str name = type_name(exception);
  py::dict attributes;
  attributes[kErrorTypeAttribute] = name;
  span.attr("add_event")(kErrorEvent, attributes);
  span.attr("set_status")(otel_Status()(otel_StatusCode().attr("ERROR"), name));
}

namespace {
pyrt::Lazy otel_set_span_in_context{"opentelemetry.trace", "set_span_in_context"};
pyrt::Lazy otel_attach{"opentelemetry.context", "attach"};
pyrt::Lazy otel_detach{"opentelemetry.context", "detach"};
pyrt::Lazy otel_ProxyTracer{"opentelemetry.trace", "ProxyTracer"};

// Recognises the type by its module and name, so the SDK need not be imported or installed. A
// subclass defined in another module fails the test and keeps its own start_as_current_span.
bool is_sdk_tracer(py::handle tracer) {
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(tracer.ptr()));
  py::object module = py::getattr(type, "__module__", py::none());
  return PyUnicode_Check(module.ptr()) && PyUnicode_CompareWithASCIIString(module.ptr(), "opentelemetry.sdk.trace") == 0 &&
         std::string_view(reinterpret_cast<PyTypeObject*>(type.ptr())->tp_name) == "Tracer";
}

// The SDK's own tracer behind `tracer` (itself, or the real tracer of the
// API's proxy once it has one), else None. Its start_as_current_span is
// start_span plus use_span; with exceptions neither recorded nor made a
// status that is: the span made current, and at the end the context
// restored and the span ended. Done here directly, without the two
// generator-based context managers around it.
py::object sdk_tracer(py::handle tracer) {
  static PyTypeObject* known = nullptr;  // the SDK tracer type, once seen
  PyTypeObject* type = Py_TYPE(tracer.ptr());
  if (type == known) return py::reinterpret_borrow<py::object>(tracer);
  // While the proxy has no real tracer the answer is None, and enter_span goes through the proxy's
  // own method. Otherwise the real tracer is judged by the same rules, so one that is not the
  // SDK's also gives None.
  if (type == reinterpret_cast<PyTypeObject*>(otel_ProxyTracer().ptr())) {
    py::object real = py::getattr(tracer, "_real_tracer", py::none());
    if (real.is_none()) return py::none();
    return sdk_tracer(real);
  }
  if (!known && is_sdk_tracer(tracer)) {
    known = type;
    // The reference keeps the type alive, so its address cannot later belong to another type and
    // pass the comparison above.
    Py_INCREF(reinterpret_cast<PyObject*>(type));
    return py::reinterpret_borrow<py::object>(tracer);
  }
  return py::none();
}
}  // namespace

namespace {
// The span name of a capability and operation that are members of the two
// enumerations, made once per pair; any other pair, made each time.
py::object operation_span_name(py::handle capability, py::handle operation) {
  struct Known {
    PyObject* capability;
    PyObject* operation;
    PyObject* name;
  };
  // At most one entry per pair of members in ordinary use, 6 × 9 = 54 names. Entries hold
  // references for good, which keeps the identity comparison below valid.
  static std::vector<Known> known;
  const bool members = Py_TYPE(capability.ptr()) == reinterpret_cast<PyTypeObject*>(span_capability_enum().ptr()) &&
                       Py_TYPE(operation.ptr()) == reinterpret_cast<PyTypeObject*>(span_operation_enum().ptr());
  if (!members) return span_name(capability, operation);
  for (const Known& k : known)
    if (k.capability == capability.ptr() && k.operation == operation.ptr()) return py::reinterpret_borrow<py::object>(k.name);
  py::object name = span_name(capability, operation);
  known.push_back({py::object(py::reinterpret_borrow<py::object>(capability)).release().ptr(),
                   py::object(py::reinterpret_borrow<py::object>(operation)).release().ptr(),
                   py::object(name).release().ptr()});
  return name;
}
}  // namespace

// Two ways in: an SDK tracer is driven directly and leaves a token; another tracer goes through
// its context manager and leaves the token empty. The endings choose their path by that token
// alone, so it must be set on the first path and on no other.
OperationSpan enter_span(py::handle tracer, py::handle capability, py::handle operation, py::handle attributes) {
  // Names the last three values of both calls below, in this order: the attributes, then the two
  // flags, both False.
  static py::handle span_kw = py::make_tuple("attributes", "record_exception", "set_status_on_exception").release();
  py::object direct = sdk_tracer(tracer);
  if (!direct.is_none()) {
    py::object name = operation_span_name(capability, operation);
    // The first two are positional, the tracer itself and the span name, hence the 2 in the call.
    // The remaining three are matched to span_kw by position and are not counted.
    PyObject* argv[] = {direct.ptr(), name.ptr(), attributes.ptr(), Py_False, Py_False};
    PyObject* started = PyObject_VectorcallMethod(pyrt::name<"start_span">().ptr(), argv,
                                               2 | PY_VECTORCALL_ARGUMENTS_OFFSET, span_kw.ptr());
    if (!started) throw py::error_already_set();
    py::object span = py::reinterpret_steal<py::object>(started);
    py::object token;
    // The span has already started here. If it cannot be made current the caller receives no
    // OperationSpan to close, so it is ended before the error goes on.
    try {
      PyObject* context = PyObject_CallOneArg(otel_set_span_in_context().ptr(), span.ptr());
      if (!context) throw py::error_already_set();
      PyObject* attached = PyObject_CallOneArg(otel_attach().ptr(), context);
      // Dropped before the result is tested, so the reference is given back whether or not attach
      // succeeded.
      Py_DECREF(context);
      if (!attached) throw py::error_already_set();
      token = py::reinterpret_steal<py::object>(attached);
    } catch (py::error_already_set&) {
      span.attr(pyrt::name<"end">())();
      throw;
    }
    OperationSpan made;
    // Set although there is no context manager, because the endings read an empty scope as "no
    // span was opened" and return at once.
    made.scope = span;
    made.span = span;
    made.token = token;
    return made;
  }
  py::object scope = pyrt::call_kw(tracer.attr("start_as_current_span"), span_kw, span_name(capability, operation),
                                   attributes, py::bool_(false), py::bool_(false));
  // The span is what `__enter__` returns; the scope is kept as well, since it is the scope that
  // must be exited.
  py::object span = scope.attr("__enter__")();
  OperationSpan made;
  made.scope = scope;
  made.span = span;
  return made;
}

void mark_success(const OperationSpan& s, py::handle result, SpanNote note, const void* context) {
  if (!s.scope) return;
  // A note that raises leaves the span without a count or an Ok status. In the header's usage
  // pattern that error then reaches leave_span_failed.
  if (note) note(s.span, context);
  set_span_success(s.span, result);
}

namespace {
// The end of a span made current directly: the context restored, then the
// span ended (also when restoring fails).
void end_direct(const OperationSpan& s) {
  // Detached before the span ends, so whatever end() runs, such as span processors, already sees
  // the outer context.
  PyObject* detached = PyObject_CallOneArg(otel_detach().ptr(), s.token.ptr());
  if (!detached) {
    // Takes the pending error out of the interpreter first, because end() is a Python call and
    // must not run with an error set. It is thrown again afterwards.
    py::error_already_set failed;
    s.span.attr(pyrt::name<"end">())();
    throw failed;
  }
  Py_DECREF(detached);
  call_on(s.span, pyrt::name<"end">(), {});
}
}  // namespace

void leave_span(const OperationSpan& s) {
  if (!s.scope) return;
  if (s.token) return end_direct(s);
  // Three None values tell the context manager that its body finished without an exception.
  s.scope.attr("__exit__")(py::none(), py::none(), py::none());
}

namespace {
// Leaves the span's scope with `error` (its traceback may be absent).
void exit_with(const OperationSpan& s, const py::error_already_set& error) {
  // The error is not needed on this path: the span was started with both exception flags off, and
  // set_span_error has done any recording.
  if (s.token) return end_direct(s);
  py::handle trace = error.trace() ? error.trace() : py::none();
  // The return value is ignored, so a scope that asks to suppress the exception has no effect; the
  // caller rethrows.
  s.scope.attr("__exit__")(error.type(), error.value(), trace);
}
}  // namespace

void leave_span_failed(const OperationSpan& s, const py::error_already_set& error, SpanNote note,
                       const void* context) {
  if (!s.scope) return;
  // asyncio.CancelledError, KeyboardInterrupt and SystemExit derive from BaseException directly,
  // so they skip the recording and only close the span.
  if (error.matches(PyExc_Exception)) {
    try {
      if (note) note(s.span, context);
      set_span_error(s.span, error.value());
    } catch (py::error_already_set& inner) {
      // The span is closed here with the new error, and the throw then skips the exit_with below;
      // otherwise the span would be ended twice.
      exit_with(s, inner);
      throw;
    }
  }
  exit_with(s, error);
}

}  // namespace vorn::datastore::tracing

namespace tracing = vorn::datastore::tracing;

PYRT_MODULE("vorn_datastore.observability.tracing",
            "Tracing helpers: span names, attribute keys and span endings for data-store operations.") {
  // tracer_of reads these two entries by name, so the names here and there must agree.
  pyrt::module_attr(m, "_tracer", py::none(), "Tracer | None");
  pyrt::module_attr(m, "_tracer_lock", tracing::threading_Lock()(), "threading.Lock");

  pyrt::ClassBuilder attributes(m, "SpanAttributes",
                                "Attribute keys of data-store spans. Values are low-cardinality: names, counts and "
                                "flags, never filter values, content or credentials.");
  for (const auto& [name, value] : tracing::kAttributeKeys) attributes.attr(name, py::str(value));
  attributes.finish();

  pyrt::ClassBuilder events(m, "SpanEvents", "Event names of data-store spans.");
  events.attr("ERROR", py::str(tracing::kErrorEvent));
  events.finish();

  // Stored for native code as well: member_text and operation_span_name compare types with these
  // two objects, so both must be set before a span is opened. The lower-case values end up in span
  // names and attributes, so changing one changes what is reported.
  tracing::span_capability_enum.set(pyrt::make_str_enum(m, "SpanCapability",
                      {{"UNKNOWN", "unknown"},
                       {"DATASTORE", "datastore"},
                       {"FULLTEXT", "fulltext"},
                       {"VECTOR", "vector"},
                       {"HYBRID", "hybrid"},
                       {"CACHE", "cache"}},
                      "Capability names used in span names and attributes."));
  tracing::span_operation_enum.set(pyrt::make_str_enum(m, "SpanOperation",
                      {{"CREATE", "create"},
                       {"CREATE_FROM_VECTOR", "create_from_vector"},
                       {"STORE", "store"},
                       {"RETRIEVE", "retrieve"},
                       {"RETRIEVE_FUZZY", "retrieve_fuzzy"},
                       {"RETRIEVE_BY_VECTOR", "retrieve_by_vector"},
                       {"UPDATE", "update"},
                       {"DELETE", "delete"},
                       {"CLEAR", "clear"}},
                      "Operation names used in span names and attributes."));

  // Set once `_tracer` and its lock are in the namespace, as tracer_of needs both. This is the
  // module's own dict, not a copy, so a `_tracer` assigned from Python is seen by the next call.
  tracing::module_state = py::object(m.attr("__dict__")).release().ptr();
  pyrt::def(
      m, "get_tracer", &tracing::get_tracer,
      "Return the library's process-wide tracer, created on first use.\n\n"
      "The tracer comes from the OpenTelemetry API's global tracer provider, with\n"
      "the instrumentation name \"vorn-datastore\" and the installed package's\n"
      "version (\"0.0.0\" when the package metadata is not found). No provider is\n"
      "ever configured here; without one, the API's no-op tracer is returned.", pyrt::result_type{"Tracer"});
  pyrt::def(m, "datastore_span_name", &tracing::span_name, pyrt::arg("capability", "SpanCapability | str"), pyrt::arg("operation", "SpanOperation | str"),
            "Return the span name \"vorn.datastore.<capability>.<operation>\".", pyrt::result_type{"str"});
  // The arguments must stand in the same order as the parameters of span_attributes: these are all
  // plain handles, so the compiler would not notice two swapped names.
  pyrt::def(m, "datastore_span_attributes", &tracing::span_attributes, pyrt::arg("backend", "object"), pyrt::arg("capability", "SpanCapability | str"),
            pyrt::arg("operation", "SpanOperation | str"), py::kw_only(), pyrt::arg("filters", "Any | None") = py::none(), pyrt::arg("options", "Any | None") = py::none(),
            pyrt::arg("input_count", "int | None") = py::none(), pyrt::arg("batch_size", "int | None") = py::none(), pyrt::arg("extra", "Mapping[str, bool | int | str] | None") = py::none(),
            "Build the attributes of a data-store span.\n\n"
            "Always sets the back end's class name, the capability, the operation and\n"
            "whether filters were given; the input count and batch size when given;\n"
            "from `options`, the limit and offset, the number of include fields and of\n"
            "order entries, whether a legacy `order_by` is present, and the\n"
            "descending flag when some ordering is present; then the entries of\n"
            "`extra`, which may replace standard keys. Values are recorded unchanged.", pyrt::result_type{"dict[str, bool | int | str]"});
  pyrt::def(m, "set_span_success", &tracing::set_span_success, pyrt::arg("span", "Span"), pyrt::arg("result", "Any | None") = py::none(),
            "Mark a span successful: record the result count when the result is a list, then set status Ok.", pyrt::result_type{"None"});
  pyrt::def(m, "set_span_error", &tracing::set_span_error, pyrt::arg("span", "Span"), pyrt::arg("exception", "BaseException"),
            "Mark a span failed.\n\n"
            "Adds a \"vorn.datastore.error\" event whose only attribute, \"error_type\", is\n"
            "the exception's class name, and sets status Error with that name. The\n"
            "message is recorded nowhere. Does not raise.", pyrt::result_type{"None"});
}
