// vorn_inference.schema: the types invokers take and give.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "pyrt/records.hpp"
#include "vorn_inference/schema.hpp"

namespace py = pybind11;

PYRT_MODULE("vorn_inference.schema", "Types of the inference library: vectors, model identifiers, messages and answers.") {
  // An embedding is a plain list of floats; calling the alias converts any
  // sequence of numbers into one.
  m.attr("Vector") = pyrt::t::list_of(pyrt::t::builtin("float"));
  vorn::inference::vector_type.set(m.attr("Vector"));
  pyrt::document(m, "Vector", "An embedding; calling ``Vector(seq)`` makes a list of the sequence's numbers.");
  pyrt::export_from(m, {{"vorn_inference.schema.model_id", "ModelId"}, {"vorn_inference.schema", "Vector"},
                        {"vorn_inference.schema.message", "Message"},
                        {"vorn_inference.schema.lm_output", "LMOutput"},
                        {"vorn_inference.schema.message", "MessageRole"}});
}
