// vorn_datastore.sql_data_store.types: the relational store's row filter and read options.
#include <pybind11/pybind11.h>

#include "pyrt/module.hpp"
#include "pyrt/records.hpp"

namespace py = pybind11;

// Registers two plain record classes when the module is built: one says which rows to match, the
// other how to read them. A filter cannot be made without its conditions, while the options can be
// left out one by one.
PYRT_MODULE("vorn_datastore.sql_data_store.types", "The row filter and read options of the relational store.") {
  using pyrt::t::builtin;
  using pyrt::t::optional;
  pyrt::RecordBuilder(m, "QueryFilter", "Equality conditions on columns, all of which must hold.")
      .field("conditions", pyrt::t::dict_of(builtin("str"), pyrt::t::typing("Any")), pyrt::RecordBuilder::required(),
             "Column name to the value the column must equal.")
      .finish();
  // Every field has a default, so QueryOptions() asks for all columns of all matching rows,
  // unsorted.
  pyrt::RecordBuilder(m, "QueryOptions", "How a read shapes its result.")
      .field("columns", optional(pyrt::t::typing("Sequence")[builtin("str")]), py::none(),
             "The columns to return; None or empty returns all columns.")
      .field("order_by", optional(builtin("str")), py::none(), "The one column to sort by; None or empty sorts nothing.")
      .field("order_desc", builtin("bool"), py::bool_(false), "Sort descending instead of ascending.")
      .field("limit", optional(builtin("int")), py::none(),
             "The greatest number of rows to return; None or 0 returns all rows.")
      .finish();
}
