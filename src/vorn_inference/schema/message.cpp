// vorn_inference.schema.message: one chat message sent to a language model.
#include <pybind11/pybind11.h>

#include "pyrt/module.hpp"
#include "pyrt/records.hpp"

namespace py = pybind11;
namespace t = pyrt::t;

namespace {

template <const char* Role>
py::object of_role(py::object cls, py::object content) {
  return cls(py::arg("role") = Role, py::arg("content") = content);
}

constexpr char kSystem[] = "system";
constexpr char kUser[] = "user";
constexpr char kAssistant[] = "assistant";

}  // namespace

PYRT_MODULE("vorn_inference.schema.message", "Chat messages.") {
  pyrt::RecordBuilder message(m, "Message", "One chat message: its role and its text.");
  message.field("role", t::builtin("str"), pyrt::RecordBuilder::required(), "\"system\", \"user\" or \"assistant\".")
      .field("content", t::builtin("str"), pyrt::RecordBuilder::required(), "The text of the message.")
      .classmethod("system", &of_role<kSystem>, pyrt::arg("content", "str"), py::doc("A system message."),
                   pyrt::result_type{"Message"})
      .classmethod("user", &of_role<kUser>, pyrt::arg("content", "str"), py::doc("A user message."),
                   pyrt::result_type{"Message"})
      .classmethod("assistant", &of_role<kAssistant>, pyrt::arg("content", "str"), py::doc("An assistant message."),
                   pyrt::result_type{"Message"});
  message.finish();
  pyrt::set_exports(m, {"Message"});
}
