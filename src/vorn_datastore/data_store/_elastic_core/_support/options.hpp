// Query options in request-body form, written once for every path that
// sorts: the search objects' `sort` and the raw bodies of hybrid searches.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::datastore::elastic {

namespace py = pybind11;

// One entry per OrderSpec, in order: {field: {"order": direction}}, with
// "missing" "_first" when nulls is "first" and "_last" for any other set value.
py::list sort_entries(py::handle order);

}  // namespace vorn::datastore::elastic
