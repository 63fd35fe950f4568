// Bulk index bodies of chunks, written natively: what the vector and hybrid
// capabilities of both engines send. Python values cross once per request:
// chunk ids, contents and metadata into native form, each vector field's
// vectors into one contiguous block.
#pragma once

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/elastic/bulk_body.hpp"

namespace vorn::datastore::elastic {

namespace py = pybind11;

// One field of the document layout; for a vector field, `vectors` holds one
// vector (or None, written as null) per chunk, as a list or a 2-D array.
struct LayoutField {
  std::string name;
  vorn::core::elastic::FieldKind kind;
  py::object vectors;

  // A coroutine keeps a layout across an await as pyrt::Held<std::vector<LayoutField>>.
  int visit_refs(visitproc visit, void* arg) const {
    Py_VISIT(vectors.ptr());
    return 0;
  }
};

// The newline-delimited body (bytes) indexing `chunks` into `index`, or None
// when a metadata value has no native JSON form (the caller then hands the
// client documents to serialise itself). Raises ValueError for a vector
// list whose length is not the number of chunks, vectors of unequal length
// within a field, and vector values that are not finite.
py::object bulk_index_body(py::handle index, py::handle chunks, const std::vector<LayoutField>& layout);

// The number of documents that failed in a bulk response and the first
// failure's reason (its "reason", or the error itself when it is text).
struct BulkFailures {
  std::size_t count = 0;
  py::object items;       // the failed items, as the bulk helpers report them
  py::object first_reason;  // None when there is none
};
BulkFailures bulk_failures(py::handle response);

}  // namespace vorn::datastore::elastic

namespace vorn::datastore::elastic {

// The same bulk as a list of action and document mappings (the client
// serialises it): for values without a native JSON form, and for hooks that
// hand the body to Python code.
py::list bulk_index_operations(py::handle index, py::handle chunks, const std::vector<LayoutField>& layout);

// Raises `error_cls("<n> document(s) failed to index.", items)`, the error the
// client's bulk helpers raise; with `reason_of` (a callable given that error)
// answering a non-empty text, raises instead `error_cls("<that text> First
// error reason: <reason>", items)` chained to it.
[[noreturn]] void raise_bulk_failure(py::handle error_cls, const BulkFailures& failures, py::handle reason_of);

}  // namespace vorn::datastore::elastic
