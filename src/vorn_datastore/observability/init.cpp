/*
 * Makes the nine names of the tracing module importable from the package as well, then declares
 * the same names as its exports. The two lists are written out separately, so a new name must go
 * into both.
 */
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.observability", "Observability helpers: tracing of data-store operations.") {
  constexpr const char* kTracing = "vorn_datastore.observability.tracing";
  for (const char* name : {"SpanAttributes", "SpanCapability", "SpanEvents", "SpanOperation",
                           "datastore_span_attributes", "datastore_span_name", "get_tracer", "set_span_error",
                           "set_span_success"})
    pyrt::reexport(m, kTracing, name);
  pyrt::set_exports(m, {"SpanAttributes", "SpanCapability", "SpanEvents", "SpanOperation",
                        "datastore_span_attributes", "datastore_span_name", "get_tracer", "set_span_error",
                        "set_span_success"});
}
