// Capacity-based eviction strategies (least recently used, least frequently
// used) differ only in the metadata fields they rank entries by: each is one
// description handed to define_capacity_strategy.
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"

namespace vorn::datastore::cache {

namespace py = pybind11;

struct CapacityStrategy {
  const char* class_name;
  const char* class_doc;
  // The field candidates are read in ascending order of, its value for an
  // entry that lacks it ("" for a time, 0 for a count) and their docstrings.
  const char* primary_key;
  const char* primary_key_doc;
  bool primary_is_count;
  const char* primary_default_doc;
  const char* sort_key_doc;
};

// Binds a subclass of CapacityBasedEvictionStrategy in `m` and fills `made`
// with it. Its final sort key is (the primary field, then the time of last
// use when the primary is a count, then the entry id).
void define_capacity_strategy(py::module_& m, const CapacityStrategy& strategy, pyrt::ClassRef& made);

}  // namespace vorn::datastore::cache
