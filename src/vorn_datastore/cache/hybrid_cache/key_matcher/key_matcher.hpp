// What other modules use of the key matcher modules in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::cache {

// BaseKeyMatcher, the base of every matcher.
inline pyrt::Exported base_key_matcher_class{"vorn_datastore.cache.hybrid_cache.key_matcher.key_matcher"};
// ExactKeyMatcher, the matcher a cache gets when it is given none.
inline pyrt::Exported exact_key_matcher_class{"vorn_datastore.cache.hybrid_cache.key_matcher.exact_key_matcher"};

}  // namespace vorn::datastore::cache
