// vorn_datastore.cache.hybrid_cache.key_matcher.key_matcher: the contract of
// the key matchers.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/cache/hybrid_cache/key_matcher/key_matcher.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/core/capabilities/_support/not_implemented.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;

PYRT_MODULE("vorn_datastore.cache.hybrid_cache.key_matcher.key_matcher",
            "The interface of the key matchers of the key-value caches.") {
  using vorn::datastore::capabilities::not_implemented;
  using O = py::object;
  pyrt::ClassBuilder cls(m, "BaseKeyMatcher",
                         "Decides which key held by a key-value cache answers a lookup key.\n\n"
                         "The cache tells its matcher of every key it stores or deletes and of every\n"
                         "clearing. When ``requires_all_keys`` is true the cache hands every live key\n"
                         "to ``retrieve``; when false it reads the lookup key directly.");
  // The template arguments match the parameters after self in the overriding matchers: one for
  // store and delete_, two for retrieve (the key and the cached keys), none for clear. A change to
  // a hook's parameters must be made here and in the matchers together. A matcher that does not
  // set requires_all_keys, such as FuzzyKeyMatcher, inherits true, so the in-memory cache does not
  // serve its lookups at once.
  cls.abc()
      .attr("requires_all_keys", py::bool_(true), "ClassVar[bool]",
            "Whether the cache must gather all of its live keys for a lookup.")
      .abstract_hook(hooks::key_matcher::store, &not_implemented<O>)
      .abstract_hook(hooks::key_matcher::retrieve, &not_implemented<O, O>)
      .abstract_hook(hooks::key_matcher::delete_, &not_implemented<O>)
      .abstract_hook(hooks::key_matcher::clear, &not_implemented<>);
  // ExactKeyMatcher and FuzzyKeyMatcher obtain their base class through this same handle.
  cls.finish(vorn::datastore::cache::base_key_matcher_class);
}
