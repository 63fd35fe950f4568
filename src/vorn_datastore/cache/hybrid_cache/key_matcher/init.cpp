// vorn_datastore.cache.hybrid_cache.key_matcher: the key matchers of the key-value caches.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.cache.hybrid_cache.key_matcher", "Key matchers of the key-value caches.") {
  // BaseKeyMatcher is not exported here; C++ code reaches it through base_key_matcher_class, which
  // names its own module. Each pair must follow its class when that is moved or renamed.
  pyrt::export_from(m, {{"vorn_datastore.cache.hybrid_cache.key_matcher.exact_key_matcher", "ExactKeyMatcher"},
                        {"vorn_datastore.cache.hybrid_cache.key_matcher.fuzzy_key_matcher", "FuzzyKeyMatcher"},
                        {"vorn_datastore.cache.hybrid_cache.key_matcher.semantic_key_matcher", "SemanticKeyMatcher"}});
}
