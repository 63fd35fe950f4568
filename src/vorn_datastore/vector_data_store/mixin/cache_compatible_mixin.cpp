// vorn_datastore.vector_data_store.mixin.cache_compatible_mixin: the cache
// operations a stand-alone vector store offers to VectorCache. The mixin
// writes the reserved metadata of every entry (`original_key`,
// `cache_value`, `cache_created`, the time stamp in UTC with its offset, as
// every cache entry of the package) and leaves the storage to the store's
// hooks.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/timestamp.hpp"
#include "vorn_datastore/core/capabilities/_support/not_implemented.hpp"
#include "vorn_datastore/vector_data_store/_support/hooks.hpp"
#include "vorn_datastore/vector_data_store/mixin/cache_compatible_mixin.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::vector_hooks;

namespace {

// Cache entries are written by merging three reserved fields with the caller's metadata and
// handing the result to the store's own `_store_cache`. Lookups and evictions are only declared
// here, as abstract hooks for a concrete store to supply. as_cache works in the other direction
// and passes the store itself to a new VectorCache. No state is kept here: both functions work
// through `self` and their arguments. The order of this array matters, because store_cache uses
// positions 0, 1 and 2 for the key, the value and the time stamp.
constexpr const char* kReserved[] = {"original_key", "cache_value", "cache_created"};

pyrt::Task store_cache(py::object self, py::object key, py::object value, py::object metadata) {
  pyrt::Held<py::dict> merged;
  merged[kReserved[0]] = key;
  merged[kReserved[1]] = value;
  merged[kReserved[2]] = vorn::datastore::cache::utc_timestamp();
  // None and empty metadata skip the merge, and the entry is then written with the three reserved
  // fields alone.
  if (!metadata.is_none() && pyrt::truth(metadata)) {
    py::dict caller(metadata);  // a mapping is read once, as a dict
    py::list clashing;
    // All clashes are gathered before raising, so one error names every offending key, in the
    // order of kReserved and not of the caller. Metadata {"cache_value": 1, "original_key": 2}
    // reports original_key first, then cache_value.
    for (const char* name : kReserved)
      if (caller.contains(name)) clashing.append(py::str(name));
    // This must come before the merge: the loop below assigns without looking, so a reserved name
    // in the caller's metadata would replace the value set above.
    if (py::len(clashing))
      throw py::value_error("Metadata keys " + pyrt::shown(py::repr(clashing)) +
                            " are reserved for default metadata.");
    for (auto item : caller) merged[item.first] = item.second;
  }
  // The write is looked up on `self`, so the concrete store's implementation runs. It receives the
  // key and value as separate arguments as well as inside `merged`, and `value` is passed on here
  // without any conversion.
  py::object write = self.attr("_store_cache")(key, value, merged);
  co_await pyrt::await_(std::move(write));
  // Whatever the hook returns is discarded. An exception from it propagates to whoever awaits
  // store_cache.
  co_return py::none();
}

// VectorCache is looked up in its module on every call, so a class put in its
// place there is the one constructed.
py::object as_cache(py::object self, py::object eviction_manager, py::object matching_strategy,
                    py::object matching_config, py::object saving_config) {
  py::object vector_cache = py::module_::import("vorn_datastore.cache.vector_cache.vector_cache").attr("VectorCache");
  // The arguments go by keyword, so they depend on VectorCache's parameter names and not on their
  // order. The strategy is forwarded as received, either a string such as the default "exact" or a
  // MatchingStrategy, and interpreting it is left to VectorCache. This is a plain call, not a
  // coroutine, so the cache is returned directly.
  return vector_cache(
      py::arg("vector_store") = self, py::arg("eviction_manager") = eviction_manager,
      py::arg("matching_strategy") = matching_strategy, py::arg("matching_config") = matching_config,
      py::arg("saving_config") = saving_config);
}

}  // namespace

PYRT_MODULE("vorn_datastore.vector_data_store.mixin.cache_compatible_mixin",
            "The cache operations of the stand-alone vector stores.") {
  using vorn::datastore::capabilities::not_implemented;
  using O = py::object;
  const py::object none = py::none();
  pyrt::ClassBuilder cls(m, "CacheCompatibleMixin",
                         "The cache operations of a stand-alone vector store, used by VectorCache: one\n"
                         "write that adds the reserved metadata, exact, fuzzy and semantic lookups, and\n"
                         "the eviction hooks.");
  // store_cache and as_cache are registered as ordinary methods, so a concrete store inherits them
  // and supplies the abstract hooks. Overriding store_cache itself would bypass the reserved-key
  // check and the time stamp.
  cls.abc()
      .abstract_hook(hooks::vector_cache::store_cache_entry, &not_implemented<O, O, O>)
      .method("store_cache", &store_cache, pyrt::arg("key", "str"), pyrt::arg("value", "Any"),
              pyrt::arg("metadata", "dict[str, Any] | None") = none, pyrt::result_type{"None"},
              py::doc("Write one entry: ``original_key`` (the key), ``cache_value`` (the value as given)\n"
                      "and ``cache_created`` (now, UTC), then the caller's metadata. ValueError when\n"
                      "the metadata holds one of the three reserved keys; nothing is written then."))
      .abstract_hook(hooks::vector_cache::exact_match, &not_implemented<O, py::kwargs>)
      .abstract_hook(hooks::vector_cache::fuzzy_match, &not_implemented<O, O, py::kwargs>)
      .abstract_hook(hooks::vector_cache::semantic_match, &not_implemented<O, O, O, py::kwargs>)
      .abstract_hook(hooks::vector_cache::delete_expired_entries, &not_implemented<O, O>)
      .abstract_hook(hooks::vector_cache::delete_least_frequently_used_entries, &not_implemented<O>)
      .abstract_hook(hooks::vector_cache::delete_least_recently_used_entries, &not_implemented<O>)
      .abstract_hook(hooks::vector_cache::delete_entries_by_key, &not_implemented<O, O>)
      .method("as_cache", &as_cache, pyrt::arg("eviction_manager", "BaseEvictionManager | None") = none,
              pyrt::arg("matching_strategy", "MatchingStrategy | str") = py::str("exact"),
              pyrt::arg("matching_config", "dict[str, Any] | None") = none,
              pyrt::arg("saving_config", "dict[str, Any] | None") = none, pyrt::result_type{"VectorCache"},
              py::doc("A new VectorCache over this store (no eviction without a manager)."));
  cls.finish(vorn::datastore::vector_store::cache_compatible_mixin_class);
}
