// vorn_datastore.graph_data_store.utils.light_rag_lm_invoker_adapter: a
// language-model invoker presented to the LightRAG framework as its model
// function. The class has no framework base, so the module loads without the
// framework.
#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/graph_data_store/utils/constants.hpp"
#include "vorn_datastore/graph_data_store/utils/light_rag_adapters.hpp"
#include "vorn_inference/schema.hpp"

namespace py = pybind11;

namespace {
namespace light_rag_lm_invoker_adapter_unit {

// Turns one LightRAG model call into one `invoke` of a wrapped language-model invoker. A call
// passes its prompt, system prompt and history to the prompt formatter, which hands the history to
// the history formatter; the resulting list of messages goes to the invoker, and the awaited
// answer is reduced to its text. Both formatters are reached by name on the Python object, not
// called directly as C++ functions. The one piece of state is the `_lm_invoker` attribute, set by
// the constructor, read at each call and shared with deep copies. History entries belong to the
// caller and can be changed by a call.
pyrt::Exported& inference_Message = vorn::inference::message_class;
pyrt::Exported& inference_MessageRole = vorn::inference::message_role_enum;
using vorn::datastore::graph_constants::light_rag_constants_class;
using vorn::datastore::graph_constants::light_rag_keys_class;

// Python truth of a value: None, an empty string and an empty list all count as false.
// `PyObject_IsTrue` returns -1 with a Python error set when the value's own truth test fails, and
// that error has to be thrown here or it would be left pending.
bool truthy(py::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

// Keeps a reference to the invoker without checking it, so an object that lacks `invoke` is only
// noticed at the first call.
void init(py::object self, py::object lm_invoker) { self.attr("_lm_invoker") = lm_invoker; }

// Every "developer" entry becomes a system entry in place, all before any
// message is built; then one message per entry, in history order.
py::list format_history(py::object, py::object history) {
  py::list messages;
  // A history of None or an empty one gives a new empty list before any constant or class is
  // looked up.
  if (history.is_none() || !truthy(history)) return messages;
  py::object role_key = light_rag_keys_class().attr("ROLE");
  py::object content_key = light_rag_keys_class().attr("CONTENT");
  py::object developer = light_rag_constants_class().attr("DEVELOPER_ROLE");
  py::object system = inference_MessageRole().attr("SYSTEM");
  // The history is walked twice, so it must be iterable more than once, as a list is. An entry
  // without the role key raises in this first pass: if the third entry lacks it, the first two may
  // already be rewritten, yet no message has been built.
  for (py::handle entry : py::reinterpret_borrow<py::iterable>(history))
    if (py::object(entry[role_key]).equal(developer)) entry[role_key] = system;
  py::handle message_cls = inference_Message();
  for (py::handle entry : py::reinterpret_borrow<py::iterable>(history)) {
    py::object role = entry[role_key];
    py::object content = entry[content_key];
    py::object contents = content;
    // A list is passed on as it is, so its items become the message's contents. Anything else is
    // wrapped as one item: "hi" becomes ["hi"], and a tuple also becomes a single item, since only
    // lists and their subclasses pass the check.
    if (!PyList_Check(content.ptr())) {
      py::list wrapped;
      wrapped.append(content);
      contents = wrapped;
    }
    messages.append(message_cls(py::arg("role") = role, py::arg("contents") = contents));
  }
  return messages;
}

// Builds the messages in the order system, history, user. With a system prompt, two history
// entries and a prompt the result has four messages; with an empty system prompt and no history it
// has just the user message, which is added even when the prompt is empty.
py::list format_prompt(py::object self, py::object prompt, py::object system_prompt, py::object history) {
  py::list messages;
  py::handle message_cls = inference_Message();
  if (!system_prompt.is_none() && truthy(system_prompt)) messages.append(message_cls.attr("system")(system_prompt));
  if (!history.is_none() && truthy(history)) {
    // Looked up on `self`, so a subclass that overrides the history formatter changes what is
    // sent.
    py::list earlier = pyrt::call_method(self, pyrt::name<"_format_lm_invoker_history_messages">(), history);
    for (py::handle message : earlier) messages.append(message);
  }
  messages.append(message_cls.attr("user")(prompt));
  return messages;
}

// Formats the messages and starts the invoker's call, but does not wait for it: the return value
// is whatever `invoke` gave, which the caller has to await.
py::object invoke_call(py::handle self, py::handle prompt, py::handle system_prompt, py::handle history) {
  py::object messages =
      pyrt::call_method(self, pyrt::name<"_format_lm_invoker_prompt">(), prompt, system_prompt, history);
  return pyrt::call_method(self.attr("_lm_invoker"), pyrt::name<"invoke">(), messages);
}

// The parameters are held by value, so the coroutine's own references keep them alive while it is
// suspended. The unnamed keyword arguments are taken so that extra ones cause no error.
pyrt::Task call(py::object self, py::object prompt, py::object system_prompt, py::object history, py::kwargs) {
  py::object invocation = invoke_call(self, prompt, system_prompt, history);
  py::object result = co_await pyrt::await_(std::move(invocation));
  // A string answer is returned as it is; any other answer must have a `text` attribute, or the
  // lookup raises.
  if (PyUnicode_Check(result.ptr())) co_return result;
  co_return py::object(result.attr("text"));
}

// A bare instance of the adapter's own class sharing the invoker: the
// invoker may hold parts that cannot be copied.
py::object deep_copy(py::object self, py::object memo) {
  // The type is read from the instance, so copying an object of a subclass gives an object of that
  // subclass.
  py::object cls = py::type::of(self);
  // `object.__new__` makes the instance without running `__init__`. Only the invoker is carried
  // over below; other attributes set on the instance are not.
  py::object copy = py::reinterpret_steal<py::object>(
      PyObject_CallMethod(py::module_::import("builtins").attr("object").ptr(), "__new__", "O", cls.ptr()));
  if (!copy) throw py::error_already_set();
  // The key is the object's address, which is what `id()` returns in CPython and what
  // `copy.deepcopy` looks up. An adapter reached twice within one deep copy therefore yields the
  // same new object both times.
  memo[py::int_(reinterpret_cast<std::uintptr_t>(self.ptr()))] = copy;
  copy.attr("_lm_invoker") = self.attr("_lm_invoker");
  return copy;
}

PYRT_MODULE("vorn_datastore.graph_data_store.utils.light_rag_lm_invoker_adapter",
            "A language-model invoker presented to LightRAG as its model function.") {
  pyrt::ClassBuilder cls(m, "LightRAGLMInvokerAdapter",
                         "LightRAG's language-model function over a language-model invoker: the system\n"
                         "prompt, the chat history and the prompt become one list of messages, sent in\n"
                         "one ``invoke``; the answer's text comes back.");
  cls.annotate("_lm_invoker", "BaseLMInvoker", "The wrapped invoker (referred to, not owned).")
      .method("__init__", &init, pyrt::arg("lm_invoker", "BaseLMInvoker"), py::doc("Answer through ``lm_invoker``."),
              pyrt::result_type{"None"})
      .method("__call__", &call, pyrt::arg("prompt", "str"), pyrt::arg("system_prompt", "str | None") = py::none(),
              pyrt::arg("history_messages", "list[dict[str, Any]] | None") = py::none(), pyrt::arg("kwargs", "Any"),
              py::doc("The model's answer text.\n\n"
                      "History entries whose role is \"developer\" are rewritten in place to the system\n"
                      "role. Further keyword arguments are accepted and not passed on."),
              pyrt::result_type{"str"})
      .method("__deepcopy__", &deep_copy, pyrt::arg("memo", "dict[int, Any]"),
              py::doc("A new adapter that shares this adapter's invoker."), pyrt::result_type{"LightRAGLMInvokerAdapter"})
      .method("_format_lm_invoker_prompt", &format_prompt, pyrt::arg("prompt", "str"),
              pyrt::arg("system_prompt", "str | None") = py::none(),
              pyrt::arg("history_messages", "list[dict[str, Any]] | None") = py::none(),
              py::doc("The messages of one call: the system prompt, the history, then the prompt."),
              pyrt::result_type{"list[Message]"})
      .method("_format_lm_invoker_history_messages", &format_history,
              pyrt::arg("history_messages", "list[dict[str, Any]] | None") = py::none(),
              py::doc("One message per history entry; \"developer\" roles become the system role in place."),
              pyrt::result_type{"list[Message]"});
  // Finishing the class also hands it to the shared handle declared in the adapters header,
  // through which other C++ code can reach it.
  cls.finish(vorn::datastore::light_rag_adapters::lm_invoker_adapter_class);
  pyrt::set_exports(m, {"LightRAGLMInvokerAdapter"});
}

}  // namespace light_rag_lm_invoker_adapter_unit
}  // namespace
