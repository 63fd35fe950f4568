// vorn_inference.schema.lm_output: what a language-model invoker answers.
#include <pybind11/pybind11.h>

#include "pyrt/module.hpp"
#include "pyrt/records.hpp"
#include "vorn_inference/schema.hpp"

namespace py = pybind11;
namespace t = pyrt::t;

PYRT_MODULE("vorn_inference.schema.lm_output", "Language-model answers.") {
  pyrt::RecordBuilder output(m, "LMOutput", "A language model's answer: its text and, when a response schema was set, "
                                            "the structured record.");
  // Every field carries a default, so LMOutput() with no arguments is valid: text is then the
  // empty string and the other three are None. Those three are typed as plain object, so this
  // declaration does not tie them to one record class.
  output.field("text", t::builtin("str"), py::str(""), "The answer text.")
      .field("structured_output", t::builtin("object"), py::none(),
             "A record of the response schema, or None when the model gave none.")
      .field("token_usage", t::builtin("object"), py::none(),
             "The tokens the answer used (a record with ``model_dump()``), or None when unknown.")
      .field("finish_details", t::builtin("object"), py::none(), "Why and how the model stopped, as it reported it.");
  // finish() yields the class object, so fields must be declared before this line.
  vorn::inference::lm_output_class.set(output.finish());
  pyrt::set_exports(m, {"LMOutput"});
}
