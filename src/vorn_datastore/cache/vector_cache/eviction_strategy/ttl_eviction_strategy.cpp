// vorn_datastore.cache.vector_cache.eviction_strategy.ttl_eviction_strategy:
// expiry of entries by age.
#include <cstdint>

#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/core/filters/filter.hpp"
#include "vorn_datastore/_support/timestamp.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/cache/vector_cache/eviction_strategy/classes.hpp"
#include "vorn_datastore/utils/ttl.hpp"

namespace py = pybind11;

namespace {

using vorn::datastore::handles::base_BaseDataStore;
using pyrt::stdlib::datetime_datetime;
using pyrt::stdlib::datetime_timezone;

// Converts the default once, so self.ttl holds the converted value and not a text such as "30m".
// prepare_metadata converts it again, so the conversion must accept its own result.
void init(py::object self, py::object ttl) { self.attr("ttl") = vorn::datastore::utils::convert_ttl_to_seconds(ttl); }

// True only for the Python integer -1. Booleans are ruled out first because bool is a subclass of
// int, and a text "-1" does not count.
bool is_minus_one(py::handle value) {
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // A return of -1 can mean the value itself, an error or an overflow, so the error state and the
  // overflow flag are both consulted before -1 is believed.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return !overflow && v == -1;
}

pyrt::Task prepare_metadata(py::object self, py::object ttl) {
  // Tested before the default is filled in, so this looks only at what the caller passed. The
  // empty result leaves the entry without expire_at, the field evict filters on.
  if (is_minus_one(ttl)) co_return py::dict();
  if (ttl.is_none()) ttl = self.attr("ttl");
  pyrt::Held<> seconds = vorn::datastore::utils::convert_ttl_to_seconds(ttl);
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(seconds.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  // On overflow the C call sets only its flag and no Python exception, so one must be set here
  // before error_already_set can carry it.
  if (overflow) {
    PyErr_SetString(PyExc_OverflowError, "date value out of range");
    throw py::error_already_set();
  }
  pyrt::Held<py::dict> metadata;
  metadata["ttl"] = seconds;
  // The expiry is fixed when the entry is written: "30m" stored at 12:00 UTC gives ttl 1800 and an
  // expiry of 12:30. Changing self.ttl later does not move it.
  metadata["expire_at"] = vorn::datastore::cache::utc_timestamp(static_cast<std::int64_t>(value));
  co_return metadata;
}

// Data stores: one delete of the entries whose expiry is before now (UTC
// text, compared as text). Other stores delete their expired entries
// themselves, given now as an aware UTC time.
pyrt::Task evict(py::object, py::object vector_store) {
  const bool is_store = pyrt::isinstance(vector_store, base_BaseDataStore());
  if (is_store) {
    pyrt::Held<> fulltext = vector_store.attr("fulltext");
    // Comparing as text works only while this and prepare_metadata take their times from the same
    // utc_timestamp format. LT is strict, so an entry expiring at exactly this time stays until a
    // later pass.
    pyrt::Held<> expired = vorn::datastore::filters::clause(py::str("metadata.expire_at"), py::str(vorn::datastore::cache::utc_timestamp()), "LT");
    py::object delete_call = fulltext.attr("delete")(py::arg("filters") = expired);
    co_await pyrt::await_(std::move(delete_call));
  } else {
    pyrt::Held<> now = datetime_datetime().attr("now")(datetime_timezone().attr("utc"));
    py::object delete_expired_entries = vector_store.attr("delete_expired_entries")(py::arg("now") = now);
    co_await pyrt::await_(std::move(delete_expired_entries));
  }
  co_return py::none();
}

}  // namespace

PYRT_MODULE("vorn_datastore.cache.vector_cache.eviction_strategy.ttl_eviction_strategy",
            "Time-to-live eviction.") {
  namespace cache = vorn::datastore::cache;
  pyrt::ClassBuilder(m, "TTLEvictionStrategy",
                     "Stamps each new entry with its time to live and expiry (UTC), and deletes the\n"
                     "entries whose expiry has passed.")
      .base(cache::base_eviction_strategy_class())
      .annotate("ttl", "int")
      .method("__init__", &init, pyrt::arg("ttl", "int | str"), pyrt::result_type{"None"},
              py::doc("The default time to live: seconds, or a text such as \"30m\" or \"1h\"."))
      .method("prepare_metadata", &prepare_metadata, pyrt::arg("ttl", "int | str | None") = py::none(),
              pyrt::result_type{"dict[str, Any]"},
              py::doc("{\"ttl\": seconds, \"expire_at\": now + ttl} for the given or default time to live;\n"
                      "{} for -1 (this entry never expires)."))
      .method("evict", &evict, pyrt::arg("vector_store", "Any"), pyrt::result_type{"None"},
              py::doc("Delete the entries whose expiry has passed."))
      .states_difference("prepare_metadata", "the time to live in place of the base's keyword arguments")
      .finish(cache::ttl_eviction_strategy_class);
}
