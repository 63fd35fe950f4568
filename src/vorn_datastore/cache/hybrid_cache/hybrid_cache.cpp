// vorn_datastore.cache.hybrid_cache.hybrid_cache: the base of the key-value
// caches. The public operations consult the key matcher and then the five
// storage hooks a back end implements.
//
// A stored None is a value, not a miss, for the `cache` decorator: it reads
// through `_lookup`, which answers (value,) for a hit and None for a miss, so
// a function returning None is served from the cache like any other.
#include <optional>
#include <vector>

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/compat.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/cache/base.hpp"
#include "vorn_datastore/cache/utils.hpp"
#include "vorn_datastore/cache/hybrid_cache/hybrid_cache.hpp"
#include "vorn_datastore/cache/hybrid_cache/key_matcher/key_matcher.hpp"
#include "vorn_datastore/cache/hybrid_cache/utils.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/core/capabilities/_support/not_implemented.hpp"
#include "vorn_datastore/utils/ttl.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace cache = vorn::datastore::cache;

namespace {

using pyrt::stdlib::functools_partial;
pyrt::Lazy functools_wraps{"functools", "wraps"};
pyrt::Lazy asyncio_iscoroutinefunction{"asyncio", "iscoroutinefunction"};

py::handle cache_logic_fn;     // the native body of a cached call
py::handle decorator_fn;       // the native decorator, bound by functools.partial
py::handle make_coroutine_fn;  // wraps a callable in a Python coroutine function

py::object matcher_of(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr("key_matcher"); }

void init(py::object self, py::object key_matcher) {
  self.attr("key_matcher") = pyrt::truth(key_matcher) ? key_matcher : cache::exact_key_matcher_class()();
}

pyrt::Task store(py::object self, py::object key, py::object value, py::object ttl) {
  pyrt::Held<> seconds = ttl.is_none() ? ttl : vorn::datastore::utils::convert_ttl_to_seconds(ttl);
  py::object told = pyrt::call_method(matcher_of(self), pyrt::name<"store">(), key);
  co_await pyrt::await_(std::move(told));
  co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"_store">(), key, value, seconds));
  co_return py::none();
}

// The key whose entry answers `key`: `key` itself when the matcher needs no
// key list, else the matcher's pick among the live keys (None: a miss).
pyrt::Task matched_key(py::object self, py::object key) {
  pyrt::Held<> matcher = matcher_of(self);
  if (!pyrt::truth(matcher.attr("requires_all_keys"))) co_return key;
  pyrt::Held<> all_keys = co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"retrieve_all_keys">()));
  co_return co_await pyrt::await_(pyrt::call_method(matcher, pyrt::name<"retrieve">(), key, all_keys));
}

pyrt::Task retrieve(py::object self, py::object key) {
  pyrt::Held<> matched = co_await matched_key(self, key);
  if (matched.is_none()) co_return py::none();
  co_return co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"_retrieve">(), matched));
}

pyrt::Task lookup_default(py::object self, py::object key) {
  pyrt::Held<> value = co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"_retrieve">(), key));
  co_return value.is_none() ? py::object(py::none()) : cache::hit(value);
}

pyrt::Task delete_(py::object self, py::object key) {
  py::object told = pyrt::call_method(matcher_of(self), pyrt::name<"delete">(), key);
  co_await pyrt::await_(std::move(told));
  co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"_delete">(), key));
  co_return py::none();
}

pyrt::Task clear(py::object self) {
  py::object told = pyrt::call_method(matcher_of(self), pyrt::name<"clear">());
  co_await pyrt::await_(std::move(told));
  co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"_clear">()));
  co_return py::none();
}

struct AtOnce {
  PyTypeObject* cls;
  cache::LookupAtOnce serve;
};
std::vector<AtOnce>& at_once_servers() {
  static auto* servers = new std::vector<AtOnce>();
  return *servers;
}

std::optional<py::object> lookup_at_once(py::handle self, py::handle key) {
  for (const AtOnce& server : at_once_servers())
    if (Py_TYPE(self.ptr()) == server.cls) return server.serve(self, key);
  return std::nullopt;
}

// The key of a call: kept from an earlier call (`kept` a dict, or None when
// the caller's own key function makes the keys), else made by `key_func`
// (and kept when its arguments allow it).
py::object call_key(py::handle kept, py::handle key_func, py::args& args, py::kwargs& kwargs) {
  vorn::datastore::cache::KeptKeys keys(kept, args, kwargs);
  if (py::object found = keys.found()) return found;
  py::object key = py::reinterpret_borrow<py::object>(key_func)(*args, **kwargs);
  keys.keep(key);
  return key;
}

// One call of a cached function: served from the cache when the key holds a
// live entry (None, 0 and "" included), else run and stored.
pyrt::Task cache_logic(py::object self, py::object func, py::object key_func, py::object ttl, py::object is_async,
                       py::object kept_keys, py::args args, py::kwargs kwargs) {
  pyrt::Held<> key = call_key(kept_keys, key_func, args, kwargs);
  bool answered = false;  // the exact-class lookup answered (a miss is None)
  {
    std::optional<py::object> found = lookup_at_once(self, key);  // gone before any await
    if (found) {
      if (!found->is_none()) co_return py::object((*found)[py::int_(0)]);
      answered = true;
    }
  }
  if (!answered) {
    pyrt::Held<> matched = co_await matched_key(self, key);
    if (!matched.is_none()) {
      pyrt::Held<> looked_up = co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"_lookup">(), matched));
      if (!looked_up.is_none()) co_return py::object(looked_up[py::int_(0)]);
    }
  }
  pyrt::Held<> result = func(*args, **kwargs);
  if (pyrt::truth(is_async)) result = co_await pyrt::await_(result);
  co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"store">(), key, result, ttl));
  co_return result;
}

py::object decorate(py::object self, py::object key_func, py::object name, py::object ttl, py::object func) {
  py::object key_fn = key_func;
  py::object kept_keys = py::none();  // the default keys made so far (see call_key)
  if (key_fn.is_none()) {
    py::object func_name = pyrt::truth(name) ? name : py::object(func.attr("__name__"));
    key_fn = functools_partial()(cache::hybrid_key_from_func_function(), func_name);
    kept_keys = py::dict();
  }
  py::object is_async = asyncio_iscoroutinefunction()(func);
  py::object body = functools_partial()(cache_logic_fn, self, func, key_fn, ttl, is_async, kept_keys);
  py::object wrapper = py::reinterpret_borrow<py::object>(make_coroutine_fn)(body, pyrt::truth(is_async));
  return functools_wraps()(func)(wrapper);
}

py::object cache_decorator(py::object self, py::object key_func, py::object name, py::object ttl) {
  return functools_partial()(decorator_fn, self, key_func, name, ttl);
}

}  // namespace

py::object cache::hit(py::handle value) { return py::make_tuple(value); }

void cache::serve_lookup_at_once(py::handle cls, LookupAtOnce serve) {
  Py_INCREF(cls.ptr());  // kept for the life of the process, as the class itself is
  at_once_servers().push_back({reinterpret_cast<PyTypeObject*>(cls.ptr()), serve});
}

bool cache::reads_natively(py::handle self, py::handle native) {
  PyObject* found = pyrt::compat::type_lookup(Py_TYPE(self.ptr()), pyrt::name<"_retrieve">().ptr());
  return found == native.ptr();
}

PYRT_MODULE("vorn_datastore.cache.hybrid_cache.hybrid_cache", "The base of the key-value caches.") {
  pyrt::param_spec(m, "P");
  pyrt::type_var(m, "T");
  cache_logic_fn = pyrt::native_function("_cache_logic", &cache_logic, py::arg("self"), py::arg("func"),
                                         py::arg("key_func"), py::arg("ttl"), py::arg("is_async"), py::arg("kept_keys"), py::arg("args"),
                                         py::arg("kwargs"))
                       .release();
  decorator_fn = pyrt::native_function("decorator", &decorate, py::arg("self"), py::arg("key_func"), py::arg("name"),
                                       py::arg("ttl"), py::arg("func"))
                     .release();
  // The wrapper must be a coroutine function for asyncio and inspect, which on
  // Python 3.11 accept only functions with a coroutine code object: a
  // trampoline made once, awaiting the native body.
  py::dict scope;
  py::exec(
      "def make_coroutine(body, is_async):\n"
      "    if is_async:\n"
      "        async def async_wrapper(*args, **kwargs):\n"
      "            return await body(*args, **kwargs)\n"
      "        return async_wrapper\n"
      "    async def sync_wrapper(*args, **kwargs):\n"
      "        return await body(*args, **kwargs)\n"
      "    return sync_wrapper\n",
      scope);
  make_coroutine_fn = py::object(scope["make_coroutine"]).release();

  using pyrt::arg;
  using pyrt::result_type;
  using vorn::datastore::capabilities::not_implemented;
  using O = py::object;
  const py::object none = py::none();
  pyrt::ClassBuilder cls(m, "BaseHybridCache",
                         "Base of the key-value caches: any value under a text key, with an optional\n"
                         "time to live, found by the key matcher's rule (exact by default), and a\n"
                         "decorator caching function results.\n\n"
                         "Back ends implement ``retrieve_all_keys``, ``_store``, ``_retrieve``,\n"
                         "``_delete`` and ``_clear``; the matcher is told of every store, delete and\n"
                         "clear before the back end is.");
  cls.base(cache::base_cache_class())
      .base(pyrt::import("abc").attr("ABC"))
      .abc()
      .annotate("key_matcher", "BaseKeyMatcher", "The matcher consulted by every operation.")
      .method("__init__", &init, arg("key_matcher", "BaseKeyMatcher | None") = none, result_type{"None"},
              py::doc("``key_matcher``, or a new ``ExactKeyMatcher`` when it is None (or tests false)."))
      .override(hooks::cache::cache, &cache_decorator,
                ("A decorator caching a function's results under the key ``key_func`` makes of\n"
                 "each call's arguments (by default the SHA-256 key of ``name``, else the\n"
                 "function's name, and the arguments). Sync and async functions alike become\n"
                 "coroutine functions; a cached None, 0, \"\" or [] is a hit. ``ttl`` (seconds,\n"
                 "or a text such as \"2h\") is converted at each store."),
                {pyrt::differ::result("Callable[[Callable[P, T]], Callable[P, Awaitable[T]]]"),
                 pyrt::differ::remove("matching_strategy"), pyrt::differ::remove("matching_config"),
                 pyrt::differ::remove("kwargs"), pyrt::differ::insert(pyrt::param("ttl", "int | str | None", nullptr))})
      .override(hooks::cache::store, &store,
                "Store ``value`` under ``key`` with ``ttl`` (seconds, a text such as \"1h\", or None).",
                {pyrt::differ::remove("kwargs"), pyrt::differ::insert(pyrt::param("ttl", "int | str | None", nullptr))})
      .override(hooks::cache::retrieve, &retrieve, "The value of the entry that answers ``key``, or None.",
                {pyrt::differ::remove("kwargs")})
      .override(hooks::cache::delete_, &delete_, "Remove the entry of a key, or of each key of a list.")
      .override(hooks::cache::clear, &clear, "Remove every entry.")
      .abstract_hook(hooks::hybrid_cache::retrieve_all_keys, &not_implemented<>)
      .abstract_hook(hooks::hybrid_cache::clear, &not_implemented<>)
      .abstract_hook(hooks::hybrid_cache::store, &not_implemented<O, O, O>)
      .abstract_hook(hooks::hybrid_cache::retrieve, &not_implemented<O>)
      .abstract_hook(hooks::hybrid_cache::delete_, &not_implemented<O>)
      .hook_default(hooks::hybrid_cache::lookup, &lookup_default);
  cls.finish(cache::base_hybrid_cache_class);
}
