// What other modules call of the in-memory store in C++: counting a hit on a
// stored record in place (the cache's bookkeeping), without a filtered read,
// a rebuilt record or a worker thread.
#pragma once

#include <pybind11/pybind11.h>

#include "vorn_datastore/data_store/in_memory/classes.hpp"

namespace vorn::datastore::in_memory {

namespace py = pybind11;

// Whether `capability` is the in-memory full-text capability itself: its
// class exactly, no encryption, and its own `retrieve`, `update`,
// `_retrieve` and `_update` (none replaced on the instance), so that a read
// or a write in place is what those would have done.
bool counts_in_place(py::handle capability);

// The first stored chunk (in insertion order) that satisfies `filters` (a
// FilterClause or QueryFilter), or None: what the capability's retrieve
// with limit 1 returns, read through the store's lookups without the
// public call around it.
py::object first_match(py::handle capability, py::handle filters);

// first_match of the clause `path` == `text` (a str), without a filter
// record built and read back: the cache's lookup of an entry by its key.
py::object first_equal(py::handle capability, const char* path, py::handle text);

// On the stored chunk `id`: metadata[count_key] + 1 and metadata[time_key] =
// now, written into its metadata mapping in place, its row and index entries
// brought in step. False (nothing written) when the chunk is not stored or
// its metadata is empty or no dict.
bool count_in_place(py::handle capability, py::handle id, py::handle count_key, py::handle time_key, py::handle now);

}  // namespace vorn::datastore::in_memory
