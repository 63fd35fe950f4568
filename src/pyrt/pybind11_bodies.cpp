// The one unit that compiles the pybind11 functions the build's copy of its
// headers declares without their bodies (scripts/pybind11_copy.py: the
// function dispatcher and record setup, the internals, the fetching and
// formatting of a Python error, error_already_set's what() and deleter).
// Built with VORN_PYBIND11_BODIES defined, outside the precompiled header and
// the unity groups.
#include <pybind11/pybind11.h>
