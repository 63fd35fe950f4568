// Where an in-memory operation runs: on the event loop's thread when it is
// small, on a worker thread when it is large. The one rule every capability
// of the in-memory store follows.
//
// A hop to a worker thread and back costs about 150-250 us of loop time
// (a task, a future and two thread wake-ups); recomputing one chunk's
// record for an update costs about 3-6 us (10-20 us when its row must be
// converted again in full). So a write of a few chunks is
// done sooner inline than the hop alone, while a large one would hold the
// loop for longer than a millisecond: inline up to kInlineChunks.
// Native scans (counts, filtered reads, vector rankings) run inline while
// the store holds at most kInlineRows rows: at 20,000 rows a filtered read
// takes about 0.25 ms and an 8-dimensional top-k ranking about 0.9 ms; at
// 100,000, 1.2 ms and 4.4 ms, which a worker thread takes off the loop (the
// kernels release the interpreter while they run); a vector search over
// every row is handed to the scan pool instead, no thread waiting for it,
// and its last part wakes the loop (Engine::start_similar). Update values that are not plain data (a
// mapping or sequence of the caller's own type) can run code of any length
// while the records are rebuilt: such an update always takes the hop.
#pragma once

#include <cstddef>

#include <pybind11/pybind11.h>

#include "core/in_memory/tuning.hpp"
#include "vorn_datastore/core/capabilities/_support/slicing.hpp"

namespace vorn::datastore::in_memory {

// The thresholds and slice sizes are in core/in_memory/tuning.hpp.
using vorn::core::in_memory::kInlineChunks;
// A larger create converts its chunks in slices of kSliceChunks and writes
// them in slices of kCommitChunks, the loop running between slices; a
// create stopped between two slices (cancelled) puts back what the earlier
// ones wrote, so it writes nothing.
using vorn::core::in_memory::kSliceChunks;
using vorn::core::in_memory::kCommitChunks;
// Turns of the loop between two slices (the shared pace of sliced operations).
using capabilities::kTurnsBetweenSlices;
using vorn::core::in_memory::kInlineRows;
// A per-chunk transform that runs Python code for each chunk runs in slices
// of this many (the shared pace of sliced operations).
using capabilities::kTransformSliceChunks;

// Whether a write of `chunks` chunks runs on the loop thread.
inline bool write_runs_inline(std::size_t chunks) { return chunks <= kInlineChunks; }

// Whether `value` is plain data: None, a bool, int, float, str or bytes of
// the exact built-in type, or an exact dict, list or tuple of plain data
// (nested `depth` levels at most).
inline bool plain_data(PyObject* value, int depth = 8) {
  if (value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
      PyUnicode_CheckExact(value) || PyBytes_CheckExact(value))
    return true;
  if (depth == 0) return false;
  if (PyDict_CheckExact(value)) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(value, &pos, &k, &v))
      if (!PyUnicode_CheckExact(k) || !plain_data(v, depth - 1)) return false;
    return true;
  }
  if (PyList_CheckExact(value)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i)
      if (!plain_data(PyList_GET_ITEM(value, i), depth - 1)) return false;
    return true;
  }
  if (PyTuple_CheckExact(value)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i)
      if (!plain_data(PyTuple_GET_ITEM(value, i), depth - 1)) return false;
    return true;
  }
  return false;
}

// Whether an update of `chunks` chunks with `values` runs on the loop thread.
inline bool update_runs_inline(std::size_t chunks, pybind11::handle values) {
  return write_runs_inline(chunks) && plain_data(values.ptr());
}
// Whether a native scan of `rows` rows runs on the loop thread.
inline bool scan_runs_inline(std::size_t rows) { return rows <= kInlineRows; }
// A filter whose clauses all read columns scans typed arrays, not rows:
// about 1 ns a row and clause, split over the scan threads past 32,768
// rows (100,000 rows and two clauses: about 0.2 ms); when an entry of its top
// AND group asks a field to equal a text at most a quarter of the rows hold,
// only those rows are read (100,000 rows, a text a tenth of them hold and one
// more clause: about 0.06 ms). Such a scan runs
// inline up to kInlineColumnRows rows; a listing then stays inline when at
// most kInlineRows rows match (making a list of more would hold the loop
// for longer than the hop costs), and hops with the rest: the worker lists
// the rows that scan found (no second scan) unless a write changed the
// table in between.
// The rows found are ordered inline only up to kInlineOrderedRows (a
// stable sort by a stored value costs about 0.4-0.6 us a row: 4,000 rows
// take 1.6-2.6 ms).
using vorn::core::in_memory::kInlineColumnRows;
using vorn::core::in_memory::kInlineOrderedRows;
inline bool column_scan_runs_inline(std::size_t rows) { return rows <= kInlineColumnRows; }

// How many rows the chunk dictionary of a capability or store holds (what a
// scan would read), without reading the rows.
inline std::size_t stored_rows(pybind11::handle owner) {
  pybind11::object store = owner.attr("store");
  return PyDict_Check(store.ptr()) ? static_cast<std::size_t>(PyDict_Size(store.ptr())) : 0;
}

}  // namespace vorn::datastore::in_memory
