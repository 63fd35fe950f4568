// Precompiled header of the extension: pybind11 and the standard headers
// nearly every translation unit pulls in, parsed once per build instead of
// once per file. Sources still include what they use.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
