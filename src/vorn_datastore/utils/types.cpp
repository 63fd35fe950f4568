// vorn_datastore.utils.types: the older query records, a flat map of column
// conditions and the projection, ordering and paging of a tabular result.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/module.hpp"
#include "pyrt/records.hpp"
#include "pyrt/text.hpp"

namespace py = pybind11;
namespace t = pyrt::t;
using pyrt::RecordBuilder;

namespace {

// The text stops inside an open call on purpose: the validator appends the offset and the closing
// part. An offset of 20 ends the message with "QueryOptions(offset=20, limit=10))".
constexpr const char* kOffsetWithoutLimit =
    "Offset requires limit to be specified. Using offset without limit can cause memory issues with large "
    "datasets. Please provide a limit (e.g., QueryOptions(offset=";

// Checks the two fields together, which no single field constraint can do. The test is for None
// and not for truth: offset=0 without a limit is refused, while offset=20 with limit=0 passes.
py::object validate_offset_limit(py::object self) {
  py::object offset = self.attr("offset");
  if (!offset.is_none() && self.attr("limit").is_none())
    throw py::value_error(kOffsetWithoutLimit + pyrt::shown(offset) + ", limit=10))");
  // The record is handed back unchanged; the check only accepts or raises.
  return self;
}

}  // namespace

PYRT_MODULE("vorn_datastore.utils.types", "Type definitions for data store query filters and options.") {
  py::object str = t::builtin("str");
  py::object integer = t::optional(t::builtin("int"));
  py::object texts = t::optional(t::typing("Sequence")[str]);
  // One shared bound for limit and offset, declared as "ge": 0 is the smallest value and None
  // stays possible through the optional type.
  py::object ge0 = py::int_(0);

  // Sample conditions for the field's "examples" entry, which is a list of whole maps and
  // therefore holds this dict as its single item.
  py::dict example;
  example["column1"] = "value1";
  example["column2"] = "value2";
  py::list examples;
  examples.append(example);
  RecordBuilder(m, "QueryFilter",
                "A filter given as a flat map from column names to the values they match.\n\n"
                "The record only carries the map: it has no operators, nesting or logical conditions.")
      .field("conditions", t::dict_of(str, t::typing("Any")), RecordBuilder::required(),
             "The conditions for filtering the query.", {{"examples", examples}})
      .finish();

  // Each field has a default, so an empty record is valid. The offset rule spans two fields and is
  // therefore attached to the record as a validator. order_desc is not tied to order_by: setting
  // it alone raises nothing here.
  RecordBuilder(m, "QueryOptions",
                "Projection, ordering and paging of a tabular query result.\n\n"
                "An offset needs a limit.")
      .field("columns", texts, py::none(), "The columns to include in the query result.")
      .field("fields", texts, py::none(), "The fields to include in the query result.")
      .field("order_by", t::optional(str), py::none(), "The column to order the query result by.")
      .field("order_desc", t::builtin("bool"), py::bool_(false), "Whether to order the query result in descending order.")
      .field("limit", integer, py::none(), "The maximum number of rows to return.", {{"ge", ge0}})
      .field("offset", integer, py::none(), "The number of rows to skip before returning results.", {{"ge", ge0}})
      .model_validator_after("validate_offset_limit", &validate_offset_limit,
                             "Reject an offset given without a limit; runs at the end of construction.")
      .finish();
}
