// vorn_inference.schema.message: one chat message sent to a language model.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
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

// Built from `contents` (a list of content items) alone, the message's text is
// the concatenation of its text items; built from its text alone, the text is
// its one item.
py::object text_from_contents(py::object, py::object data) {
  if (!PyDict_Check(data.ptr())) return data;
  py::dict values = py::reinterpret_borrow<py::dict>(data);
  if (values.contains("content") == values.contains("contents")) return data;
  py::dict copy = values.attr("copy")();
  if (values.contains("content")) {
    py::list items;
    items.append(values["content"]);
    copy["contents"] = items;
    return copy;
  }
  std::string text;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(values["contents"]))
    if (PyUnicode_Check(item.ptr())) text += item.cast<std::string>();
  copy["content"] = py::str(text);
  return copy;
}

}  // namespace

PYRT_MODULE("vorn_inference.schema.message", "Chat messages.") {
  pyrt::make_str_enum(m, "MessageRole", {{"SYSTEM", kSystem}, {"USER", kUser}, {"ASSISTANT", kAssistant}},
                      "The role of a chat message.");
  pyrt::RecordBuilder message(m, "Message", "One chat message: its role and its text.");
  message.field("role", t::builtin("str"), pyrt::RecordBuilder::required(), "\"system\", \"user\" or \"assistant\".")
      .field("content", t::builtin("str"), pyrt::RecordBuilder::required(), "The text of the message.")
      .field_factory("contents", t::list_of(t::typing("Any")), py::module_::import("builtins").attr("list"),
                     "The content items (a plain text is one item); the text is their text items joined.")
      .model_validator_before("_text_from_contents", &text_from_contents,
                              "Fill ``content`` from ``contents``, or ``contents`` from ``content``, when one is given alone.")
      .classmethod("system", &of_role<kSystem>, pyrt::arg("content", "str"), py::doc("A system message."),
                   pyrt::result_type{"Message"})
      .classmethod("user", &of_role<kUser>, pyrt::arg("content", "str"), py::doc("A user message."),
                   pyrt::result_type{"Message"})
      .classmethod("assistant", &of_role<kAssistant>, pyrt::arg("content", "str"), py::doc("An assistant message."),
                   pyrt::result_type{"Message"});
  message.finish();
  pyrt::set_exports(m, {"Message", "MessageRole"});
}
