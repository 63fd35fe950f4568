/*
 * Turns order specs into the list of single-key sort dictionaries that an Elasticsearch-style
 * request body takes.
 */
#include "vorn_datastore/data_store/_elastic_core/_support/options.hpp"

#include "pyrt/text.hpp"

namespace vorn::datastore::elastic {

py::list sort_entries(py::handle order) {
  py::list specs;
  for (py::handle spec : order) {
    py::dict inner;
    inner["order"] = spec.attr("direction");
    py::object nulls = spec.attr("nulls");
    // With nulls None the key is left out, leaving placement to the engine.
    if (!nulls.is_none()) inner["missing"] = pyrt::shown(nulls) == "first" ? "_first" : "_last";
    py::dict one;
    one[spec.attr("field")] = inner;
    specs.append(one);
  }
  return specs;
}

}  // namespace vorn::datastore::elastic
