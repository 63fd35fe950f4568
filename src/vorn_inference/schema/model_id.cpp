// vorn_inference.schema.model_id: the identifier of a model.
#include <pybind11/pybind11.h>

#include "pyrt/module.hpp"
#include "pyrt/records.hpp"
#include "vorn_inference/schema.hpp"

namespace py = pybind11;
namespace t = pyrt::t;

PYRT_MODULE("vorn_inference.schema.model_id", "Model identifiers.") {
  pyrt::RecordBuilder model_id(m, "ModelId", "Identifies a model: the provider that serves it and its name there.");
  // Neither part has a default, so both must be given. to_string reads them on each call and joins
  // them with one slash without checking either for slashes: provider "p" and name "a/b" give
  // "p/a/b", which cannot be split back without a rule on which slash counts.
  model_id.field("provider", t::builtin("str"), pyrt::RecordBuilder::required(), "Provider serving the model.")
      .field("name", t::builtin("str"), pyrt::RecordBuilder::required(), "Name of the model at the provider.")
      .config("frozen", py::bool_(true))
      .method(
          "to_string",
          [](py::object self) { return py::str("{}/{}").format(self.attr("provider"), self.attr("name")); },
          py::doc("The text form \"<provider>/<name>\"."), pyrt::result_type{"str"});
  vorn::inference::model_id_class.set(model_id.finish());
  pyrt::set_exports(m, {"ModelId"});
}
