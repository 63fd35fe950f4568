// In-process ordering and paging of chunks read from Chroma, whose get has no
// ordering. Each order entry gives a chunk the key (null bucket, type bucket,
// value): nulls together at the end the entry asks for, values of different
// kinds apart (booleans, numbers, strings, others) and never compared with
// each other. One stable sort compares the entries in turn, so chunks equal
// under all of them keep their incoming order.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::datastore::chroma {

namespace py = pybind11;

enum TypePriority { kBoolean = 1, kNumber = 2, kString = 3, kOther = 4 };
enum NullBucket { kLower = -1, kHigher = 1 };

// The value an order entry's field names: "id", "content", "score" (None,
// zero or false read as 0) or "metadata.<dotted path>"; None otherwise.
py::object sort_field_value(py::handle chunk, py::handle field);
// The value at a dotted path through nested mappings, or None.
py::object nested_value(py::handle obj, py::handle key_path);
int null_bucket(py::handle spec);
int type_bucket(py::handle value);

// `chunks` ordered by options.order, then cut by offset and limit (a new list).
// Values of the OTHER kind that have no order between them raise TypeError.
py::list apply_options(py::handle chunks, py::handle options);

}  // namespace vorn::datastore::chroma
