// Precompiled header of the native core: the standard headers most kernels
// include, parsed once per build instead of once per file. Sources still
// include what they use; nothing of the core itself belongs here (a change
// to it would recompile every kernel).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>
