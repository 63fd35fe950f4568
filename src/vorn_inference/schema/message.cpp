// vorn_inference.schema.message: one chat message sent to a language model,
// and the roles a message can have.
#include <pybind11/pybind11.h>

#include "pyrt/module.hpp"
#include "pyrt/records.hpp"
#include "vorn_inference/schema.hpp"

namespace py = pybind11;
namespace t = pyrt::t;

namespace {

// The role is a template parameter, so each instantiation is a plain function taking only (cls,
// content), the shape the classmethod registrations below need. Only role and content are passed
// to cls; contents is left out so that fill_text_and_items derives it.
template <const char* Role>
py::object of_role(py::object cls, py::object content) {
  return cls(py::arg("role") = Role, py::arg("content") = content);
}

// Named arrays are needed because a string literal cannot be a template argument. The same arrays
// supply the enumeration's values below, so the two cannot drift apart.
constexpr char kSystem[] = "system";
constexpr char kUser[] = "user";
constexpr char kAssistant[] = "assistant";

// A role given as a member of the role enumeration becomes its text.
py::object role_text(py::object, py::object value) {
  py::object role_enum = py::module_::import("enum").attr("Enum");
  // The test is against Enum itself, so a member of any enumeration is replaced by its value. A
  // MessageRole member is also a str, so a string check could not tell it from plain text.
  if (PyObject_IsInstance(value.ptr(), role_enum.ptr()) == 1) return value.attr("value");
  return value;
}

// The text of a message is its text items, one after another on lines of
// their own; a message given only a text has that text as its one item.
py::object fill_text_and_items(py::object, py::object data) {
  if (!PyDict_Check(data.ptr())) return data;
  py::dict fields = py::reinterpret_borrow<py::dict>(data);
  // Presence of the key decides, not its value: an explicit empty text counts as given. With both
  // keys or neither, the data goes on unchanged.
  const bool has_text = fields.contains("content");
  const bool has_items = fields.contains("contents");
  if (has_items && !has_text) {
    py::object items = fields["contents"];
    if (PyList_Check(items.ptr()) || PyTuple_Check(items.ptr())) {
      py::list texts;
      // Items that are not text are passed over, so "a", a record and "b" give "a\nb", and a list
      // without texts gives the empty string.
      for (py::handle item : items)
        if (PyUnicode_Check(item.ptr())) texts.append(item);
      fields = py::dict(fields);
      fields["content"] = py::str("\n").attr("join")(texts);
    }
  } else if (has_text && !has_items) {
    fields = py::dict(fields);
    // An explicit content of "" becomes one empty item, whereas a message given neither key keeps
    // the empty default list.
    py::list items;
    items.append(fields["content"]);
    fields["contents"] = items;
  }
  return fields;
}

}  // namespace

PYRT_MODULE("vorn_inference.schema.message", "Chat messages.") {
  // (str, Enum): members are strings equal to their values.
  py::list roles;
  roles.append(py::make_tuple("SYSTEM", kSystem));
  roles.append(py::make_tuple("USER", kUser));
  roles.append(py::make_tuple("ASSISTANT", kAssistant));
  // Enum's functional form would otherwise have to infer the module from the calling frame, so
  // module and qualname are passed; pickling members relies on both.
  py::object role_type = py::module_::import("enum").attr("Enum")(
      "MessageRole", roles, py::arg("module") = m.attr("__name__"), py::arg("qualname") = "MessageRole",
      py::arg("type") = py::module_::import("builtins").attr("str"));
  role_type.attr("__doc__") = "The role of a chat message.";
  m.attr("MessageRole") = role_type;
  vorn::inference::message_role_enum.set(role_type);

  pyrt::RecordBuilder message(m, "Message",
                              "One chat message: its role, its content items and their text.\n\n"
                              "Built with ``content`` (one text) or ``contents`` (a list of items, texts\n"
                              "among them); either fills the other.");
  // The role has no default and must be given. contents uses a factory so that each message gets a
  // list of its own. The item filler is registered as a "before" validator, so it sees the raw
  // input and can still tell which keys the caller passed.
  message.field("role", t::builtin("str"), pyrt::RecordBuilder::required(), "\"system\", \"user\" or \"assistant\".")
      .accepts("role", "MessageRole | str")
      .field("content", t::builtin("str"), py::str(""), "The text of the message: its text items, one per line.")
      .field_factory("contents", t::list_of(t::builtin("object")), py::module_::import("builtins").attr("list"),
                     "The content items of the message; a text is one item.")
      .field_validator("_role_text", {"role"}, "before", &role_text, "A role member becomes its text.")
      .model_validator_before("_fill_text_and_items", &fill_text_and_items,
                              "Fill the text from the items, or the items from the text.")
      .classmethod("system", &of_role<kSystem>, pyrt::arg("content", "str"), py::doc("A system message."),
                   pyrt::result_type{"Message"})
      .classmethod("user", &of_role<kUser>, pyrt::arg("content", "str"), py::doc("A user message."),
                   pyrt::result_type{"Message"})
      .classmethod("assistant", &of_role<kAssistant>, pyrt::arg("content", "str"), py::doc("An assistant message."),
                   pyrt::result_type{"Message"});
  // The class is stored only once finish() has built it with its validators and class methods.
  vorn::inference::message_class.set(message.finish());
  pyrt::set_exports(m, {"Message", "MessageRole"});
}
