/*
 * Turns one CapacityStrategy description into a Python eviction strategy class, whose `_sort_key`
 * reads the ranking fields from a chunk's metadata and puts the same default in for a missing one
 * that `primary_default` reports.
 */
#include "vorn_datastore/cache/_support/capacity_strategy.hpp"

#include "pyrt/classes.hpp"
#include "pyrt/imports.hpp"
#include "vorn_datastore/cache/_support/entry_fields.hpp"
#include "vorn_datastore/cache/vector_cache/eviction_strategy/classes.hpp"

namespace vorn::datastore::cache {
namespace {


// The fallback has the type of the field's real values, because Python raises TypeError when it
// orders an int against a str.
py::object zero_or_empty(bool count) { return count ? py::object(py::int_(0)) : py::object(py::str("")); }

}  // namespace

void define_capacity_strategy(py::module_& m, const CapacityStrategy& s, pyrt::ClassRef& made) {
  // Copied out because the lambdas outlive this call; the text behind `key` must live as long as
  // the class.
  const char* key = s.primary_key;
  const bool count = s.primary_is_count;
  pyrt::ClassBuilder(m, s.class_name, s.class_doc)
      .base(capacity_eviction_strategy_class())
      .property("primary_metadata_key", [key](py::object) { return py::str(key); }, s.primary_key_doc,
                pyrt::result_type{"str"})
      .property("primary_default", [count](py::object) { return zero_or_empty(count); }, s.primary_default_doc,
                pyrt::result_type{count ? "int" : "str"})
      .method(
          "_sort_key",
          [key, count](py::object, py::object chunk) -> py::tuple {
            py::object primary = metadata_value(chunk, py::str(key), zero_or_empty(count));
            // The id settles ties. With a count, a chunk without metadata gives (0, "", id), ahead
            // of one used once.
            if (!count) return py::make_tuple(primary, chunk.attr("id"));
            return py::make_tuple(primary, metadata_value(chunk, py::str("last_used_at"), py::str("")),
                                  chunk.attr("id"));
          },
          pyrt::arg("chunk", "Chunk"), pyrt::result_type{"tuple[Any, ...]"}, py::doc(s.sort_key_doc))
      .finish(made);
}

}  // namespace vorn::datastore::cache
