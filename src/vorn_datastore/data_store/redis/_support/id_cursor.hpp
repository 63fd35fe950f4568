// Every chunk id that a search query matches, read through an aggregation
// cursor: FT.AGGREGATE <index> <query> LOAD 1 @__key WITHCURSOR COUNT 1000,
// then FT.CURSOR READ until the cursor is 0. Unlike FT.SEARCH windows, which
// the server caps (MAXSEARCHRESULTS), a cursor reaches every match, so an
// update over more matches than the cap still reaches them all.
#pragma once

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "pyrt/task.hpp"

namespace vorn::datastore::redis {

namespace py = pybind11;

// Resolves to the list of chunk ids (keys without exactly "<index>::"), in
// the server's order. Replies of either protocol version are read.
pyrt::Task matching_ids(py::object client, std::string index_name, std::string query);

// As matching_ids, with the rows also passed through the aggregation
// expression `filter` (FILTER <filter>), which reads the fields `loads`
// (names as the index has them, without "@"), loaded for it.
pyrt::Task matching_ids_filtered(py::object client, std::string index_name, std::string query,
                                 std::vector<std::string> loads, std::string filter);

}  // namespace vorn::datastore::redis
