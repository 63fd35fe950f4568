// What other modules use of vorn_core.utils.imports in C++.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::core_lib {

// The module's `check_optional_packages`: one import or distribution name, or
// an iterable of them, and the installation extra the error names. Every
// failure is raised as the Python error it stands for (py::error_already_set).
void check_optional_packages(pybind11::object packages, pybind11::object extras);

}  // namespace vorn::core_lib
