// The stored form of chunk metadata in Chroma collections: strings, integers,
// floats and booleans as they are, every other value (and every string that
// begins with the tag prefix) as "__chroma_json:" followed by the JSON text of
// {"__tag__": true, "data": <value>}, written as the host's json.dumps writes
// it (ensure_ascii, ", " and ": ", NaN/Infinity tokens). Reading restores
// tagged values and leaves every other value, and every string that is not a
// well-formed envelope, as stored.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::datastore::chroma {

namespace py = pybind11;

inline constexpr const char kSerializedPrefix[] = "__chroma_json:";
inline constexpr const char kTaggedMarker[] = "__tag__";

// A new dict in stored form ({} for None). A value without a JSON form raises
// TypeError as json.dumps does (nested lists and dicts, "Circular reference
// detected" ValueError for a container holding itself).
py::dict serialize_metadata(py::handle metadata);

// A new dict with tagged values decoded ({} for None). Never fails because
// of what a stored string holds.
py::dict deserialize_metadata(py::handle metadata);

}  // namespace vorn::datastore::chroma
