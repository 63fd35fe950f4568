// vorn_inference.schema.lm_output: what a language-model invoker answers.
#include <pybind11/pybind11.h>

#include "pyrt/module.hpp"
#include "pyrt/records.hpp"

namespace py = pybind11;
namespace t = pyrt::t;

PYRT_MODULE("vorn_inference.schema.lm_output", "Language-model answers.") {
  pyrt::RecordBuilder usage(m, "TokenUsage", "The tokens one model call used.");
  usage.field("input_tokens", t::builtin("int"), py::int_(0), "Tokens of the prompt.")
      .field("output_tokens", t::builtin("int"), py::int_(0), "Tokens of the answer.");
  py::object token_usage = usage.finish();
  pyrt::RecordBuilder output(m, "LMOutput", "A language model's answer: its text and, when a response schema was set, "
                                            "the structured record.");
  output.field("text", t::builtin("str"), py::str(""), "The answer text.")
      .field("structured_output", t::builtin("object"), py::none(),
             "A record of the response schema, or None when the model gave none.")
      .field("token_usage", t::optional(token_usage), py::none(), "The tokens the call used, when the model told.")
      .field("finish_details", t::typing("Any"), py::none(), "Why and how the model stopped, as it told.");
  output.finish();
  pyrt::set_exports(m, {"LMOutput", "TokenUsage"});
}
