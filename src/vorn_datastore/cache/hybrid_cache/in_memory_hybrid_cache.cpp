// vorn_datastore.cache.hybrid_cache.in_memory_hybrid_cache: the key-value
// cache kept in one map of the process, entries (value, expire_time) with
// the value itself (no copy) and the wall-clock moment of expiry or None.
//
// Expired entries stay until a read of their key or a key listing finds
// them, which removes them through the public delete, so the key matcher
// forgets them too.
#include <optional>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/compat.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/cache/hybrid_cache/hybrid_cache.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace cache = vorn::datastore::cache;

namespace {

py::handle time_module;      // time.time is read at each use, so a replaced clock is seen
py::handle native_retrieve;  // this class's `_retrieve`, for `_lookup`
py::handle this_class;

py::object now() { return pyrt::call_method(time_module, pyrt::name<"time">()); }

py::dict entries(py::handle self) {
  py::object map = py::reinterpret_borrow<py::object>(self).attr(pyrt::name<"in_memory_cache">());
  if (!PyDict_Check(map.ptr())) throw py::type_error("in_memory_cache must be a dict, got " + pyrt::type_name(map) + ".");
  return py::reinterpret_steal<py::dict>(map.release());
}

// An entry is live when its expiry is None or later than `when`.
bool live(py::handle expire_time, py::handle when) {
  if (expire_time.is_none()) return true;
  if (PyFloat_CheckExact(expire_time.ptr()) && PyFloat_CheckExact(when.ptr()))
    return PyFloat_AS_DOUBLE(expire_time.ptr()) > PyFloat_AS_DOUBLE(when.ptr());
  const int later = PyObject_RichCompareBool(expire_time.ptr(), when.ptr(), Py_GT);
  if (later < 0) throw py::error_already_set();
  return later != 0;
}

// The (value, expire_time) pair under `key`, or null when there is none.
py::object entry_of(py::handle self, py::handle key) {
  py::dict map = entries(self);
  PyObject* found = PyDict_GetItemWithError(map.ptr(), key.ptr());
  if (!found) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
  }
  py::object entry = py::reinterpret_borrow<py::object>(found);
  if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 2)
    throw py::type_error("An in-memory cache entry must be a (value, expire_time) pair.");
  return entry;
}

void init(py::object self, py::object key_matcher) {
  self.attr("in_memory_cache") = py::dict();
  pyrt::stdlib::builtins_super()(this_class, self).attr("__init__")(key_matcher);
}

pyrt::Task store(py::object self, py::object key, py::object value, py::object ttl) {
  py::object expire_time = py::none();
  if (pyrt::truth(ttl)) {
    PyObject* sum = PyNumber_Add(now().ptr(), ttl.ptr());
    if (!sum) throw py::error_already_set();
    expire_time = py::reinterpret_steal<py::object>(sum);
  }
  entries(self)[key] = py::make_tuple(value, expire_time);
  co_return py::none();
}

// (value,) for a live entry, None for a miss; an expired entry is deleted
// through the public delete when a second reading of the clock confirms it.
pyrt::Task lookup_entry(py::object self, py::object key) {
  pyrt::Held<> entry = entry_of(self, key);
  if (!entry) co_return py::none();
  if (live(PyTuple_GET_ITEM(entry.ptr(), 1), now())) co_return cache::hit(PyTuple_GET_ITEM(entry.ptr(), 0));
  if (!live(PyTuple_GET_ITEM(entry.ptr(), 1), now())) {
    py::object call = pyrt::call_method(self, pyrt::name<"delete">(), key);
    co_await pyrt::await_(std::move(call));
  }
  co_return py::none();
}

pyrt::Task retrieve(py::object self, py::object key) {
  pyrt::Held<> found = co_await lookup_entry(self, key);
  co_return found.is_none() ? py::object(py::none()) : py::object(found[py::int_(0)]);
}

pyrt::Task lookup(py::object self, py::object key) {
  if (cache::reads_natively(self, native_retrieve)) co_return co_await lookup_entry(self, key);
  pyrt::Held<> value = co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"_retrieve">(), key));
  co_return value.is_none() ? py::object(py::none()) : cache::hit(value);
}

// The class's own lookup steps, held (so that one replaced on the class is
// seen), and their names.
PyObject* own_lookup = nullptr;
PyObject* own_retrieve = nullptr;

// A lookup of a cached function's key served at once: this class's own
// steps (none replaced on the class or the instance) and a matcher that needs
// no key list, so that the general lookup would read the key's own entry. An
// expired entry is left to the general lookup, which deletes it.
std::optional<py::object> lookup_at_once(py::handle self, py::handle key) {
  PyTypeObject* type = Py_TYPE(self.ptr());
  if (pyrt::compat::type_lookup(type, pyrt::name<"_lookup">().ptr()) != own_lookup ||
      pyrt::compat::type_lookup(type, pyrt::name<"_retrieve">().ptr()) != own_retrieve)
    return std::nullopt;
  PyObject** fields = pyrt::compat::instance_dict_slot(self.ptr());
  if (!fields || !*fields || !PyDict_CheckExact(*fields)) return std::nullopt;
  for (py::handle step : {pyrt::name<"_lookup">(), pyrt::name<"_retrieve">()}) {
    if (PyDict_GetItemWithError(*fields, step.ptr())) return std::nullopt;
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  py::object matcher = py::reinterpret_borrow<py::object>(self).attr(pyrt::name<"key_matcher">());
  if (pyrt::truth(matcher.attr(pyrt::name<"requires_all_keys">()))) return std::nullopt;
  py::object entry = entry_of(self, key);
  if (!entry) return py::object(py::none());
  if (!live(PyTuple_GET_ITEM(entry.ptr(), 1), now())) return std::nullopt;
  return cache::hit(PyTuple_GET_ITEM(entry.ptr(), 0));
}

pyrt::Task retrieve_all_keys(py::object self) {
  pyrt::Held<py::set> valid;
  pyrt::Held<py::list> expired;
  {
    py::object current_time = now();
    py::dict map = entries(self);
    for (auto item : map) {
      py::handle entry = item.second;
      if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 2)
        throw py::type_error("An in-memory cache entry must be a (value, expire_time) pair.");
      if (live(PyTuple_GET_ITEM(entry.ptr(), 1), current_time))
        valid.add(item.first);
      else
        expired.append(item.first);
    }
  }
  for (std::size_t i = 0; i < expired.size(); ++i) {
    py::object call = pyrt::call_method(self, pyrt::name<"delete">(), expired[i]);
    co_await pyrt::await_(std::move(call));
  }
  co_return std::move(valid);
}

pyrt::Task delete_(py::object self, py::object key) {
  py::dict map = entries(self);
  auto remove = [&](py::handle one) {
    const int present = PyDict_Contains(map.ptr(), one.ptr());
    if (present < 0 || (present && PyDict_DelItem(map.ptr(), one.ptr()) < 0)) throw py::error_already_set();
  };
  if (PyUnicode_Check(key.ptr())) {
    remove(key);
  } else {
    for (py::handle one : key) remove(one);
  }
  co_return py::none();
}

pyrt::Task clear(py::object self) {
  PyDict_Clear(entries(self).ptr());
  co_return py::none();
}

}  // namespace

PYRT_MODULE("vorn_datastore.cache.hybrid_cache.in_memory_hybrid_cache", "The key-value cache kept in process.") {
  time_module = pyrt::import("time").release();
  pyrt::ClassBuilder cls(m, "InMemoryHybridCache",
                         "A key-value cache in one map of the process. Values are kept as they are (a\n"
                         "retrieve returns the stored object itself); expired entries are removed when\n"
                         "their key is read or the keys are listed, through the public delete.");
  cls.base(cache::base_hybrid_cache_class())
      .annotate("in_memory_cache", "dict[str, tuple[Any, float | None]]",
                "Key to (value, expire_time): the value itself and the wall-clock expiry in\n"
                "seconds since the epoch, or None for an entry that never expires.")
      .method("__init__", &init, pyrt::arg("key_matcher", "BaseKeyMatcher | None") = py::none(),
              pyrt::result_type{"None"}, py::doc("An empty cache; ``key_matcher`` None gives an ``ExactKeyMatcher``."))
      .override(hooks::hybrid_cache::retrieve_all_keys, &retrieve_all_keys,
                "The live keys (a new set); expired entries are deleted through the public delete.")
      .override(hooks::hybrid_cache::clear, &clear, "Remove every entry.")
      .override(hooks::hybrid_cache::store, &store,
                "Keep ``value`` itself under ``key``, expiring ``ttl`` seconds from now (None or 0: never).")
      .override(hooks::hybrid_cache::retrieve, &retrieve,
                "The value under ``key`` while live, else None (an expired entry is deleted).")
      .override(hooks::hybrid_cache::lookup, &lookup, "``(value,)`` for a live entry under ``key``, else None.")
      .override(hooks::hybrid_cache::delete_, &delete_, "Remove the entry of a key, or of each key of a list.");
  py::object made = cls.finish();
  this_class = made;
  native_retrieve = py::object(made.attr("__dict__")["_retrieve"]).release();
  own_retrieve = native_retrieve.ptr();
  own_lookup = py::object(made.attr("__dict__")["_lookup"]).release().ptr();
  cache::serve_lookup_at_once(made, &lookup_at_once);
}
