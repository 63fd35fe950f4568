// The one unit that compiles pybind11's error_already_set::what() and its
// deleter of the fetched error, defined out of line in the build's copy of
// pybind11.h (src/CMakeLists.txt says why). Built with VORN_PYBIND11_BODIES
// defined, outside the precompiled header and the unity groups.
#include <pybind11/pybind11.h>
