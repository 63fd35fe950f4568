// What other modules call of vorn_datastore.observability.tracing, in C++:
// the process-wide tracer, the span name and attributes of an operation, the
// two endings of a span, and one span's entry and exit around an operation.
//
//   tracing::OperationSpan s = tracing::enter_span(tracer, capability, operation, attributes);
//   try {
//     ... co_await the work ...
//     tracing::mark_success(s, result);
//   } catch (py::error_already_set& error) {
//     tracing::leave_span_failed(s, error);
//     throw;
//   }
//   tracing::leave_span(s);
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/exported.hpp"
#include "pyrt/task.hpp"

namespace vorn::datastore::tracing {

namespace py = pybind11;

// Attribute keys of data-store spans (the values of SpanAttributes).
namespace key {
inline constexpr const char* BACKEND = "vorn.datastore.backend";
inline constexpr const char* CAPABILITY = "vorn.datastore.capability";
inline constexpr const char* OPERATION = "vorn.datastore.operation";
inline constexpr const char* INPUT_COUNT = "vorn.datastore.input_count";
inline constexpr const char* RESULT_COUNT = "vorn.datastore.result_count";
inline constexpr const char* BATCH_SIZE = "vorn.datastore.batch_size";
inline constexpr const char* FILTER_PRESENT = "vorn.datastore.filter_present";
inline constexpr const char* OPTIONS_LIMIT = "vorn.datastore.options_limit";
inline constexpr const char* OPTIONS_OFFSET = "vorn.datastore.options_offset";
inline constexpr const char* OPTIONS_INCLUDE_FIELDS_COUNT = "vorn.datastore.options_include_fields_count";
inline constexpr const char* OPTIONS_ORDER_BY_PRESENT = "vorn.datastore.options_order_by_present";
inline constexpr const char* OPTIONS_ORDER_COUNT = "vorn.datastore.options_order_count";
inline constexpr const char* OPTIONS_ORDER_DESC = "vorn.datastore.options_order_desc";
inline constexpr const char* CACHE_MATCHING_STRATEGY = "vorn.datastore.cache_matching_strategy";
inline constexpr const char* CACHE_HIT = "vorn.datastore.cache_hit";
}  // namespace key

// The SpanCapability and SpanOperation enums.
inline pyrt::Exported span_capability_enum{"vorn_datastore.observability.tracing"};
inline pyrt::Exported span_operation_enum{"vorn_datastore.observability.tracing"};

// get_tracer(): the tracer kept in the module's `_tracer`, made on first use.
py::object get_tracer();
// datastore_span_name(capability, operation)
py::object span_name(py::handle capability, py::handle operation);
// datastore_span_attributes(backend, capability, operation, filters=..., ...)
py::dict span_attributes(py::handle backend, py::handle capability, py::handle operation, py::handle filters,
                         py::handle options, py::handle input_count, py::handle batch_size, py::handle extra);
// set_span_success(span, result) and set_span_error(span, exception)
void set_span_success(py::handle span, py::handle result);
void set_span_error(py::handle span, py::handle exception);

// One span around an operation, kept in the operation's frame across its
// awaits (where the garbage collector sees it). Empty when no span was opened:
// the endings below then do nothing.
struct OperationSpan {
  pyrt::Held<> scope;  // what start_as_current_span returned, entered (the span itself when `token` is set)
  pyrt::Held<> span;
  pyrt::Held<> token;  // the context token of a span made current without a context manager
};

// Writes further attributes on a span as it ends (the batch size an operation
// resolved); `context` is the caller's.
using SpanNote = void (*)(py::handle span, const void* context);

// Opens the span "vorn.datastore.<capability>.<operation>" with `attributes`
// as the current span (exceptions neither recorded nor turned into a status
// by the tracer: the endings below do that).
OperationSpan enter_span(py::handle tracer, py::handle capability, py::handle operation, py::handle attributes);
// The note, then the success of the span (the result count when `result` is a
// list, status Ok). The span stays open: leave_span ends it.
void mark_success(const OperationSpan& s, py::handle result, SpanNote note = nullptr, const void* context = nullptr);
// Leaves the span's scope after a success.
void leave_span(const OperationSpan& s);
// Ends the span with `error`: an ordinary failure is recorded (the note, then
// the error's type name); cancellation and exit requests pass unrecorded. The
// caller rethrows `error`; a failure while recording ends the span and
// propagates instead.
void leave_span_failed(const OperationSpan& s, const py::error_already_set& error, SpanNote note = nullptr,
                       const void* context = nullptr);

}  // namespace vorn::datastore::tracing
