// vorn_datastore.cache.vector_cache.vector_cache: the cache over a
// stand-alone vector store; every lookup, write and deletion goes to the
// store's cache operations.
//
// The decorator stores every function result as JSON text (strings too) and
// decodes it on a hit, so a result comes back as it was returned, and a
// stored 0, False, [], {} or None is a hit, not a miss. A value stored as
// plain text (not JSON) comes back unchanged.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/cache/base.hpp"
#include "vorn_datastore/cache/utils.hpp"
#include "vorn_datastore/cache/vector_cache/vector_cache.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace differ = pyrt::differ;

namespace {

using pyrt::stdlib::functools_partial;
using pyrt::stdlib::json_dumps;
using pyrt::stdlib::json_JSONDecodeError;
using pyrt::stdlib::json_loads;
pyrt::Lazy inspect_iscoroutinefunction{"inspect", "iscoroutinefunction"};
pyrt::Lazy functools_wraps{"functools", "wraps"};

// Made when the module is built.
py::handle cache_logic_fn;     // the native body of a cached function
// A bare handle, like its neighbours: the module body releases a reference into it, so the object
// stays alive and no static destructor touches Python at exit.
py::handle decorator_fn;       // the native decorator, bound by functools.partial
py::handle make_coroutine_fn;  // wraps a callable in a Python coroutine function

// Serves both as the miss test and as the "no config given" test. A cached 0 or "" still counts as
// a hit because it is tested in its JSON form, "0" or a pair of quotes, which is not empty text.
bool empty(py::handle value) { return value.is_none() || !pyrt::truth(value); }

void init(py::object self, py::object vector_store, py::object eviction_manager, py::object matching_strategy,
          py::object matching_config, py::object saving_config) {
  self.attr("vector_store") = vector_store;
  self.attr("eviction_manager") = eviction_manager;
  // Taken from the manager once, at construction. store reads this attribute and not the manager,
  // so without a manager new entries get no strategy metadata.
  self.attr("eviction_strategy") =
      pyrt::truth(eviction_manager) ? py::object(eviction_manager.attr("eviction_strategy")) : py::none();
  self.attr("matching_strategy") = matching_strategy;
  // None and {} both become a new dict, while a filled one is kept by reference, so later changes
  // the caller makes to it are seen here.
  self.attr("matching_config") = empty(matching_config) ? py::dict() : matching_config;
  self.attr("saving_config") = empty(saving_config) ? py::dict() : saving_config;
}

// A stored text decoded from JSON; text that is no JSON, and a value that is
// no text (written through `store` as it was), come back as they are.
py::object decode(py::object stored) {
  // json.loads takes only str, bytes and bytearray and raises TypeError for the rest, so other
  // values are returned before it is called.
  if (!PyUnicode_Check(stored.ptr()) && !PyBytes_Check(stored.ptr()) && !PyByteArray_Check(stored.ptr()))
    return stored;
  try {
    return json_loads()(stored);
  } catch (py::error_already_set& error) {
    // Only a JSON syntax error means plain text; other errors, such as bytes that cannot be
    // decoded, go on to the caller. Plain text that happens to be valid JSON is converted: "123"
    // comes back as the number 123.
    if (error.matches(json_JSONDecodeError())) return stored;
    throw;
  }
}

py::object matching_strategy_to_func(py::object self, py::object strategy) {
  py::object store = self.attr("vector_store");
  py::handle strategies = vorn::datastore::cache::matching_strategy_enum();
  static const std::pair<const char*, const char*> table[] = {
      {"EXACT", "exact_match"}, {"FUZZY", "fuzzy_match"}, {"SEMANTIC", "semantic_match"}};
  // Members are compared with Python equality, so a plain string matches only where the enum
  // member equals it. The store's operation is looked up only for the match, so a store without
  // fuzzy_match can still serve exact lookups.
  for (const auto& [member, operation] : table) {
    py::object candidate = strategies.attr(member);
    if (candidate.equal(strategy)) return store.attr(operation);
  }
  throw py::value_error("Unknown matching strategy: " + pyrt::shown(strategy));
}

// The call of the store's lookup for the strategy (an awaitable).
py::object lookup_call(py::object self, py::object key, py::object matching_strategy, py::object matching_config) {
  py::dict config = empty(matching_config) ? py::dict() : py::dict(matching_config);
  // Goes through the Python attribute and not the C++ function, so a subclass that overrides the
  // method is respected.
  py::object operation = self.attr("_matching_strategy_to_func")(matching_strategy);
  // The config's keys become keyword arguments of the store's operation, so they must be names
  // that operation accepts.
  return operation(key, **config);
}

// The matched entry's stored value as the store returns it (None: a miss).
pyrt::Task retrieve_stored(py::object self, py::object key, py::object matching_strategy, py::object matching_config) {
  py::object lookup = lookup_call(self, key, matching_strategy, matching_config);
  co_return co_await pyrt::await_(std::move(lookup));
}

pyrt::Task retrieve(py::object self, py::object key, py::object matching_strategy, py::object matching_config) {
  py::object lookup = self.attr("_retrieve_stored")(key, matching_strategy, matching_config);
  pyrt::Held<> found = co_await pyrt::await_(std::move(lookup));
  // An empty text counts as a miss here. A stored "null" is a hit but decodes to None, so a caller
  // of retrieve cannot tell the two apart.
  if (empty(found)) co_return py::none();
  co_return decode(found);
}

pyrt::Task store(py::object self, py::object key, py::object value, py::object metadata, py::kwargs kwargs) {
  pyrt::Held<> strategy = self.attr("eviction_strategy");
  if (pyrt::truth(strategy)) {
    // Extra keywords go to the strategy unchanged: the TTL strategy accepts only ttl and raises
    // TypeError for another name, while the capacity base accepts them all. Without a strategy
    // they are not used.
    py::object prepare = strategy.attr("prepare_metadata")(**kwargs);
    pyrt::Held<> eviction_metadata = co_await pyrt::await_(std::move(prepare));
    if (pyrt::truth(metadata)) {
      py::dict merged(eviction_metadata);
      // The caller's keys are laid over the strategy's, and the caller's own dict is not changed.
      // With {"ttl": 60, "expire_at": T} from the strategy and {"ttl": 5} from the caller, the
      // entry gets ttl 5 and still expires at T.
      merged.attr("update")(metadata);
      metadata = merged;
    } else {
      metadata = eviction_metadata;
    }
  }
  // The value is passed on without JSON encoding; cache_logic encodes its results before it calls
  // store. With no strategy, metadata may still be None here.
  py::object write = self.attr("vector_store").attr("store_cache")(key, value, py::arg("metadata") = metadata);
  co_await pyrt::await_(std::move(write));
  co_return py::none();
}

pyrt::Task delete_(py::object self, py::object key, py::object metadata) {
  py::object remove = self.attr("vector_store").attr("delete_entries_by_key")(key, py::arg("metadata") = metadata);
  co_await pyrt::await_(std::move(remove));
  co_return py::none();
}

pyrt::Task clear(py::object self) {
  py::object remove = self.attr("vector_store").attr("clear")();
  co_await pyrt::await_(std::move(remove));
  co_return py::none();
}

// --- the function-result decorator ------------------------------------------------------------------

py::object store_call(py::handle self, py::handle key, py::handle stored, py::handle saving) {
  py::dict saving_kwargs(py::reinterpret_borrow<py::object>(saving));
  // The saving config is unpacked into store's keywords, so {"ttl": 60} travels through store's
  // extra keywords to the strategy's prepare_metadata.
  return py::reinterpret_borrow<py::object>(self).attr("store")(key, stored, **saving_kwargs);
}

// The body of one decorated call: make the key, look it up, and on a miss run the function, write
// its result and return it. Two calls that miss at the same time both run the function and both
// write.
pyrt::Task cache_logic(py::object self, py::object func, py::object key_func, py::object strategy, py::object config,
                       py::object saving, py::object is_async, py::args args, py::kwargs kwargs) {
  // The key function gets the same arguments as the cached function and is not awaited, so it must
  // be synchronous.
  pyrt::Held<> key = key_func(*args, **kwargs);
  // Uses the raw lookup and not retrieve, which would already have decoded a stored "null" to None
  // and made a cached None look like a miss.
  py::object lookup = self.attr("_retrieve_stored")(key, strategy, config);
  pyrt::Held<> found = co_await pyrt::await_(std::move(lookup));
  if (!empty(found)) co_return decode(found);
  // An exception from the function leaves before the write, so failures are not cached.
  pyrt::Held<> result = func(*args, **kwargs);
  if (pyrt::truth(is_async)) result = co_await pyrt::await_(result);
  // The default hook handles objects json cannot encode by itself. Only the stored copy is
  // converted: the call that missed returns the original object, while later hits return the
  // decoded JSON.
  pyrt::Held<> stored = json_dumps()(result, py::arg("default") = vorn::datastore::cache::serialize_pydantic_function());
  py::object write = store_call(self, key, stored, saving);
  // The write is awaited before the result is returned, so a failing store raises to the caller
  // even though the function succeeded.
  co_await pyrt::await_(std::move(write));
  co_return result;
}

// func comes last because cache binds the six arguments before it with functools.partial, leaving
// the decorated function as the one still to be supplied.
py::object decorate(py::object self, py::object key_func, py::object name, py::object strategy, py::object config,
                    py::object saving, py::object func) {
  py::object key_fn = key_func;
  if (key_fn.is_none()) {
    py::object func_name = name;
    // A name that is empty or not a string gives way to the function's own name; "unknown" covers
    // callables without __name__, such as a functools.partial.
    if (!PyUnicode_Check(name.ptr()) || !pyrt::truth(name)) func_name = py::getattr(func, "__name__", py::str("unknown"));
    key_fn = functools_partial()(vorn::datastore::cache::generate_key_from_func_function(), func_name);
  }
  // Decided once, at decoration. A plain function that returns an awaitable counts as synchronous,
  // and its result is not awaited.
  py::object is_async = inspect_iscoroutinefunction()(func);
  // Fills the first seven parameters of cache_logic by position, so the two orders must change
  // together. The arguments of each call then land in args and kwargs.
  py::object body = functools_partial()(cache_logic_fn, self, func, key_fn, strategy, config, saving, is_async);
  py::object wrapper = py::reinterpret_borrow<py::object>(make_coroutine_fn)(body);
  // Copies the function's name and docstring onto the wrapper and keeps the original reachable as
  // __wrapped__.
  return functools_wraps()(func)(wrapper);
}

py::object cache(py::object self, py::object key_func, py::object name, py::object matching_strategy,
                 py::object matching_config, py::object saving_config) {
  // The defaults are chosen by truth, so passing {} selects the instance's config and does not
  // clear it. They are read when the decorator is made: assigning a new matching_config to the
  // cache later does not affect functions already decorated.
  py::object strategy = pyrt::truth(matching_strategy) ? matching_strategy : py::object(self.attr("matching_strategy"));
  py::object config = pyrt::truth(matching_config) ? matching_config : py::object(self.attr("matching_config"));
  py::object saving = pyrt::truth(saving_config) ? saving_config : py::object(self.attr("saving_config"));
  return functools_partial()(decorator_fn, self, key_func, name, strategy, config, saving);
}

}  // namespace

PYRT_MODULE("vorn_datastore.cache.vector_cache.vector_cache", "The cache over stand-alone vector stores.") {
  py::module_ base = py::module_::import("vorn_datastore.cache.base");
  // The base module must be imported before the class is built, since it supplies both this
  // default argument and the BaseCache parent.
  py::object exact = base.attr("MatchingStrategy").attr("EXACT");
  const py::object none = py::none();

  cache_logic_fn = pyrt::native_function("_cache_logic", &cache_logic, py::arg("self"), py::arg("func"),
                                         py::arg("key_func"), py::arg("matching_strategy"),
                                         py::arg("matching_config"), py::arg("saving_config"), py::arg("is_async"),
                                         py::arg("args"), py::arg("kwargs"))
                       .release();
  decorator_fn = pyrt::native_function("decorator", &decorate, py::arg("self"), py::arg("key_func"), py::arg("name"),
                                       py::arg("matching_strategy"), py::arg("matching_config"),
                                       py::arg("saving_config"), py::arg("func"))
                     .release();
  // Both wrappers must be coroutine functions for inspect.iscoroutinefunction,
  // which on Python 3.11 accepts only functions with a coroutine code object:
  // a two-line trampoline made once, awaiting the native body.
  py::dict scope;
  // The dict serves as the globals of the compiled code, which keeps the helper's name out of the
  // module.
  py::exec(
      "def make_coroutine(body):\n"
      "    async def _cached(*args, **kwargs):\n"
      "        return await body(*args, **kwargs)\n"
      "    return _cached\n",
      scope);
  // Releasing the reference keeps the factory alive after scope goes away; decorate calls it once
  // for each decorated function.
  make_coroutine_fn = py::object(scope["make_coroutine"]).release();

  using pyrt::arg;
  using pyrt::result_type;
  constexpr const char* kConfig = "dict[str, Any] | None";
  pyrt::ClassBuilder cls(m, "VectorCache",
                         "A cache whose entries live in a stand-alone vector store with the cache\n"
                         "operations (``CacheCompatibleMixin``), found by exact, fuzzy or semantic key\n"
                         "matching. With an eviction manager, new entries carry its strategy's metadata.");
  // Each override lists how its signature departs from the base hook, so a parameter added to or
  // removed from one of the functions above needs its list changed too.
  cls.base(base.attr("BaseCache"))
      .annotate("vector_store", "Any")
      .annotate("eviction_manager", "BaseEvictionManager | None")
      .annotate("eviction_strategy", "BaseEvictionStrategy | None")
      .annotate("matching_strategy", "MatchingStrategy | str")
      .annotate("matching_config", "dict[str, Any]")
      .annotate("saving_config", "dict[str, Any]")
      .method("__init__", &init, arg("vector_store", "Any"), arg("eviction_manager", "BaseEvictionManager | None") = none,
              arg("matching_strategy", "MatchingStrategy | str") = exact, arg("matching_config", kConfig) = none,
              arg("saving_config", kConfig) = none, result_type{"None"},
              py::doc("A cache over ``vector_store``; ``matching_config`` and ``saving_config`` are the\n"
                      "decorator's defaults for the lookup and for ``store``. Nothing is started."))
      .override(hooks::cache::cache, &cache,
                ("A decorator that turns a function (sync or async) into a coroutine function\n"
                 "serving its results from the cache under a key made from each call's arguments\n"
                 "(or by ``key_func``). Results are stored as JSON and come back as they were\n"
                 "returned (records as their dictionaries), falsy ones included."),
                {differ::type("matching_strategy", "MatchingStrategy | None"),
                 differ::default_value("matching_strategy", py::none()), differ::remove("kwargs"),
                 differ::insert(pyrt::param("saving_config", kConfig, nullptr))})
      .override(hooks::cache::retrieve, &retrieve,
                ("The value of the entry the strategy matches, decoded from JSON (text that is no\n"
                 "JSON as it is), or None on a miss. ``matching_config`` goes to the store's lookup."),
                {differ::remove("kwargs"), differ::insert(pyrt::param("matching_strategy", "MatchingStrategy | str")),
                 differ::insert(pyrt::param("matching_config", kConfig, nullptr))})
      .override(hooks::cache::store, &store,
                ("Store ``value`` as it is under ``key``; further keyword arguments (such as ``ttl``)\n"
                 "go to the eviction strategy, whose metadata the caller's ``metadata`` overrides."),
                {differ::insert(pyrt::param("metadata", kConfig, nullptr), "kwargs")})
      .override(hooks::cache::delete_, &delete_, "Delete the entries stored under a key, or under each key of a list.",
                {differ::insert(pyrt::param("metadata", kConfig, nullptr))})
      .override(hooks::cache::clear, &clear, "Clear the store.")
      .method("_retrieve_stored", &retrieve_stored, arg("key", "str"), arg("matching_strategy", "MatchingStrategy | str"),
              arg("matching_config", kConfig) = none, result_type{"Any"},
              py::doc("The matched entry's stored value as the store returns it (None on a miss)."))
      .method("_matching_strategy_to_func", &matching_strategy_to_func, arg("strategy", "MatchingStrategy | str"),
              result_type{"Callable[..., Awaitable[Any]]"},
              py::doc("The store's lookup of the strategy; ValueError for any other strategy."));
  cls.finish(vorn::datastore::cache::vector_cache_class);
}
