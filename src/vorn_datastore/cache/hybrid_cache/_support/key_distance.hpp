// The edit-distance rule the fuzzy and semantic key matchers share: a cached
// key answers a lookup key when their Levenshtein distance is at most the
// matcher's ratio times the lookup key's length.
#pragma once

#include <cstddef>
#include <string>

#include <pybind11/pybind11.h>

namespace vorn::datastore::cache {

namespace py = pybind11;

inline constexpr const char* kRatioMessage = "Fuzzy distance ratio must be between 0 and 1.";

// ValueError unless 0 <= ratio <= 1, compared as Python compares (so a value
// that cannot be ordered against a number raises the comparison's TypeError).
void check_ratio(py::handle ratio);

// The code points of a key; TypeError for anything but a str.
void code_points(py::handle text, std::u32string& out);

// Whether `distance` <= ratio * len(key), with the bound computed by Python
// from the ratio as it stands (an int stays exact, a float is not rounded).
bool within_bound(py::handle ratio, std::size_t distance, py::handle key);

}  // namespace vorn::datastore::cache
