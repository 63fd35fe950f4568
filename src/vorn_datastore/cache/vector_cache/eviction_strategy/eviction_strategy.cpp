// vorn_datastore.cache.vector_cache.eviction_strategy.eviction_strategy: the
// strategy interface and eviction by capacity.
#include <algorithm>
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/text.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/core/filters/filter.hpp"
#include "vorn_datastore/cache/_support/entry_fields.hpp"
#include "vorn_datastore/core/capabilities/_support/not_implemented.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/cache/vector_cache/eviction_strategy/classes.hpp"

namespace py = pybind11;

namespace {

using vorn::datastore::handles::core_LoggerManager;
using vorn::datastore::handles::base_BaseDataStore;
using vorn::datastore::handles::schema_QueryOptions;
pyrt::Lazy builtins_sorted{"builtins", "sorted"};

constexpr long kFetchBuffer = 10;

std::string class_name(py::handle self) { return pyrt::shown(py::type::of(self).attr("__name__")); }

void init(py::object self, py::object max_entries) {
  if (max_entries <= py::int_(0)) throw py::value_error("max_entries must be a positive integer.");
  self.attr("max_entries") = max_entries;
  self.attr("_logger") = core_LoggerManager()().attr("get_logger")(py::type::of(self).attr("__name__"));
}

pyrt::Task empty_metadata(py::object, py::kwargs) { co_return py::dict(); }

using vorn::datastore::cache::metadata_value;

bool has_fetched_all_ties(py::object self, py::object candidates, Py_ssize_t num_to_evict, Py_ssize_t fetch_limit) {
  const Py_ssize_t count = py::len(candidates);
  if (count == 0 || count <= num_to_evict) return true;
  py::object key = self.attr("primary_metadata_key");
  py::object fallback = self.attr("primary_default");
  py::object boundary = metadata_value(candidates[py::int_(num_to_evict - 1)], key, fallback);
  py::object last = metadata_value(candidates[py::int_(count - 1)], key, fallback);
  const int differ = PyObject_RichCompareBool(boundary.ptr(), last.ptr(), Py_NE);
  if (differ < 0) throw py::error_already_set();
  return differ || count < fetch_limit;
}

// The store's read order: the primary field ascending, then (when the
// primary is not the time of last use) the time of last use ascending, as
// the final sort ranks them. A long run of equal counts (fresh entries all
// at 0) is then read least recently used first, and the cut inside it takes
// those.
py::list read_order(py::handle self, bool by_last_use = true) {
  py::list order;
  const std::string primary = pyrt::shown(py::reinterpret_borrow<py::object>(self).attr("primary_metadata_key"));
  order.append(py::make_tuple("metadata." + primary, "asc"));
  if (by_last_use && primary != "last_used_at") order.append(py::make_tuple("metadata.last_used_at", "asc"));
  return order;
}

bool differs(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// The entries to evict from a store that sorts by one field only (Redis
// search), in two reads of at most `n` entries each: the first `n` by the
// primary field give the value at the cut; every entry below it goes, and
// among the entries at exactly that value the least recently used (a second
// read filtered to that value, sorted by the time of last use). Entries the
// filter cannot reach (no primary field) fill any places left in the first
// read's order.
pyrt::Task cut_by_one_field(py::object self, py::object fulltext, py::object options_names, py::object count) {
  static py::handle filter_names = py::make_tuple("filters", "options").release();
  const Py_ssize_t n = PyLong_AsSsize_t(count.ptr());
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  pyrt::Held<> key = self.attr("primary_metadata_key");
  pyrt::Held<> fallback = self.attr("primary_default");
  pyrt::Held<> options = pyrt::call_kw(schema_QueryOptions(), options_names, read_order(self, false), count);
  py::object by_primary = fulltext.attr("retrieve")(py::arg("options") = options);
  pyrt::Held<py::list> first = py::list(co_await pyrt::await_(std::move(by_primary)));
  pyrt::Held<py::list> chosen;
  if (py::len(first) == 0) co_return chosen;
  pyrt::Held<> cut = metadata_value(first[py::int_(py::len(first) - 1)], key, fallback);
  for (py::handle entry : first)
    if (differs(metadata_value(entry, key, fallback), cut)) chosen.append(entry);
  const Py_ssize_t left = n - static_cast<Py_ssize_t>(py::len(chosen));
  if (left > 0) {
    pyrt::Held<py::list> by_last_use;
    by_last_use.append(py::make_tuple("metadata.last_used_at", "asc"));
    pyrt::Held<> tie_options = pyrt::call_kw(schema_QueryOptions(), options_names, by_last_use, py::int_(left));
    pyrt::Held<> at_cut = vorn::datastore::filters::clause(py::str("metadata." + pyrt::shown(key)), cut, "EQ");
    py::object reading = pyrt::call_kw(fulltext.attr("retrieve"), filter_names, at_cut, tie_options);
    pyrt::Held<py::list> tied = py::list(co_await pyrt::await_(std::move(reading)));
    pyrt::Held<py::set> taken;
    for (py::handle entry : tied) {
      if (static_cast<Py_ssize_t>(py::len(chosen)) >= n) break;
      chosen.append(entry);
      taken.add(entry.attr("id"));
    }
    for (py::handle entry : first) {
      if (static_cast<Py_ssize_t>(py::len(chosen)) >= n) break;
      if (!differs(metadata_value(entry, key, fallback), cut) && !pyrt::contains(taken, entry.attr("id")))
        chosen.append(entry);
    }
  }
  co_return chosen;
}

// One capacity pass. While the cut falls inside a run of equal primary
// values the read widens, by a doubling step, up to twice the surplus plus
// the buffer; past that bound the cut may split the run (by the sort key
// among what was read), so one pass never reads the whole store. A store
// that sorts by one field only takes the two reads of cut_by_one_field.
pyrt::Task evict(py::object self, py::object vector_store) {
  const bool is_store = pyrt::isinstance(vector_store, base_BaseDataStore());
  if (!is_store) {
    self.attr("_logger").attr("warning")(class_name(self) +
                                         " eviction is only supported for BaseDataStore instances.");
    co_return py::none();
  }
  py::object get_size = vector_store.attr("get_size")();
  pyrt::Held<> size = co_await pyrt::await_(std::move(get_size));
  pyrt::Held<> max_entries = self.attr("max_entries");
  if (size <= max_entries) co_return py::none();
  pyrt::Held<> surplus = size - max_entries;
  PyObject* index = PyNumber_Index(surplus.ptr());  // TypeError for a count that is no integer
  if (!index) throw py::error_already_set();
  const Py_ssize_t num_to_evict = PyLong_AsSsize_t(index);
  Py_DECREF(index);
  if (num_to_evict == -1 && PyErr_Occurred()) throw py::error_already_set();
  const Py_ssize_t max_fetch = 2 * num_to_evict + kFetchBuffer;
  Py_ssize_t step = kFetchBuffer;
  Py_ssize_t fetch_limit = num_to_evict + kFetchBuffer;
  pyrt::Held<py::list> order = read_order(self);
  pyrt::Held<> fulltext = vector_store.attr("fulltext");
  pyrt::Held<> candidates;
  static py::handle option_names = py::make_tuple("order", "limit").release();
  while (true) {
    pyrt::Held<> options = pyrt::call_kw(schema_QueryOptions(), option_names, order, py::int_(fetch_limit));
    py::object retrieve = fulltext.attr("retrieve")(py::arg("options") = options);
    pyrt::Held<pyrt::Outcome> read = co_await pyrt::try_await(std::move(retrieve));
    if (!read && py::len(order) > 1 && read.matches(PyExc_ValueError)) {
      // a store that sorts by one field only (Redis search)
      pyrt::Task cutting = cut_by_one_field(self, fulltext, py::reinterpret_borrow<py::object>(option_names),
                                             py::int_(num_to_evict));
      candidates = co_await std::move(cutting);
      break;
    }
    if (!read) read.raise();
    candidates = read.value;
    if (fetch_limit >= max_fetch ||
        pyrt::truth(pyrt::call_method(self, pyrt::name<"_has_fetched_all_ties">(), candidates,
                                      py::int_(num_to_evict), py::int_(fetch_limit))))
      break;
    step *= 2;
    fetch_limit = std::min(max_fetch, num_to_evict + step);
  }
  if (py::len(candidates) == 0) co_return py::none();
  pyrt::Held<py::list> ordered = builtins_sorted()(candidates, py::arg("key") = self.attr("_sort_key"));
  pyrt::Held<py::list> ids;
  const Py_ssize_t n = std::min<Py_ssize_t>(num_to_evict, py::len(ordered));
  for (Py_ssize_t i = 0; i < n; ++i) ids.append(ordered[i].attr("id"));
  py::object delete_call = fulltext.attr("delete")(py::arg("filters") = vorn::datastore::filters::clause(py::str("id"), ids, "IN"));
  co_await pyrt::await_(std::move(delete_call));
  self.attr("_logger").attr("info")(class_name(self) + " eviction: removed " + std::to_string(n) + " entries.");
  co_return py::none();
}

py::object abstract_property(py::object) { pyrt::raise_not_implemented(); }
py::object abstract_sort_key(py::object, py::object) { pyrt::raise_not_implemented(); }

}  // namespace

PYRT_MODULE("vorn_datastore.cache.vector_cache.eviction_strategy.eviction_strategy",
            "The eviction strategy interface and eviction by capacity.") {
  using vorn::datastore::capabilities::not_implemented;
  m.attr("EVICTION_FETCH_BUFFER") = py::int_(kFetchBuffer);
  pyrt::document(m, "EVICTION_FETCH_BUFFER", "Candidates a capacity pass reads beyond the number it evicts (10).");
  pyrt::ClassBuilder base(m, "BaseEvictionStrategy",
                          "Policy of a cache: the eviction metadata of new entries and the removal of entries.");
  base.abc()
      .abstract_method_body("prepare_metadata", &not_implemented<py::kwargs>,
                            py::doc("The eviction metadata to merge into a new entry."), pyrt::result_type{"dict[str, Any]"})
      .abstract_method_body("evict", &not_implemented<py::object>, pyrt::arg("vector_store", "Any"),
                            py::doc("Remove the entries this strategy evicts from the store."), pyrt::result_type{"None"});
  py::object base_cls = base.finish(vorn::datastore::cache::base_eviction_strategy_class);

  py::object property = py::module_::import("builtins").attr("property");
  const py::object none = py::none();
  pyrt::ClassBuilder capacity(m, "CapacityBasedEvictionStrategy",
                              "Keeps a data store at ``max_entries`` entries at most, deleting the entries\n"
                              "that rank lowest by ``_sort_key`` among those read in ascending order of\n"
                              "``primary_metadata_key``.");
  capacity.base(base_cls)
      .abc()
      .annotate("max_entries", "int")
      .annotate("_logger", "Logger")
      .method("__init__", &init, pyrt::arg("max_entries", "int"), py::doc("``max_entries`` must be above 0."), pyrt::result_type{"None"})
      .raw("primary_metadata_key",
           property(pyrt::abstract_method(pyrt::native_function("primary_metadata_key", &abstract_property, pyrt::result_type{"str"})), none,
                    none, "The metadata field candidates are read in ascending order of."))
      .raw("primary_default",
           property(pyrt::abstract_method(pyrt::native_function("primary_default", &abstract_property, pyrt::result_type{"Any"})), none, none,
                    "The value of the primary field for an entry that lacks it."))
      .abstract_method_body("_sort_key", &abstract_sort_key, pyrt::arg("chunk", "Chunk"),
                            py::doc("The key of the final sort; the smallest is evicted first."), pyrt::result_type{"tuple[Any, ...]"})
      .method("prepare_metadata", &empty_metadata,
              py::doc("Nothing to add: the cache writes the fields capacity eviction ranks by."), pyrt::result_type{"dict[str, Any]"})
      .method("_has_fetched_all_ties", &has_fetched_all_ties, pyrt::arg("candidates", "list[Chunk]"), pyrt::arg("num_to_evict", "int"),
              pyrt::arg("fetch_limit", "int"),
              py::doc("Whether the candidates hold every entry tied with the last one to evict."), pyrt::result_type{"bool"})
      .method("evict", &evict, pyrt::arg("vector_store", "Any"),
              py::doc("One pass: delete the surplus over ``max_entries`` (data stores only)."), pyrt::result_type{"None"});
  capacity.finish(vorn::datastore::cache::capacity_eviction_strategy_class);
}
