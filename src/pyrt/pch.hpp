// Precompiled header of the extension: pybind11, the standard headers and the
// kit's headers that nearly every translation unit pulls in, parsed once per
// build instead of once per file. Sources still include what they use. Only
// the kit (src/pyrt/) belongs here: a package's header here would make every
// unit recompile when it changes.
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
