// vorn_datastore.graph_data_store.utils.graphiti_lm_invoker_adapter: a
// language-model invoker presented to the knowledge-graph engine as its
// language-model client, with one configured copy per response model. The
// class derives from the engine's base, so the module needs the engine.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_core/utils/imports.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_inference/schema.hpp"

namespace py = pybind11;

namespace {
namespace graphiti_lm_invoker_adapter_unit {

// Imported after the optional-package check of the module body.
pyrt::Lazy graphiti_LLMClient{"graphiti_core.llm_client", "LLMClient"};
pyrt::Lazy graphiti_ModelSize{"graphiti_core.llm_client.config", "ModelSize"};
// References to the handles of the inference library, not copies, so both sides see the same class
// once it is resolved.
pyrt::Exported& inference_Message = vorn::inference::message_class;
pyrt::Exported& inference_LMOutput = vorn::inference::lm_output_class;
pyrt::Lazy copy_deepcopy{"copy", "deepcopy"};
using vorn::datastore::handles::core_LoggerManager;

pyrt::ClassRef adapter_class;
// A raw pointer has no destructor, so nothing touches a Python reference count when static objects
// are destroyed at exit, possibly after the interpreter is gone.
PyObject* module_logger = nullptr;  // made once by the module body, kept for the process

// Serves only as the default in the signature of _generate_response, which ignores the argument.
constexpr long kDefaultMaxTokens = 16384;

std::string class_name(py::handle model) { return py::str(model.attr("__name__")).cast<std::string>(); }

void warn(const std::string& text) { py::handle(module_logger).attr("warning")(text); }

// The base constructor gets no configuration, since requests are answered by the invoker. The pool
// starts empty and belongs to this instance, so two adapters over one invoker do not share
// configured copies.
void init(py::object self, py::object lm_invoker) {
  pyrt::call_super(adapter_class, self, pyrt::name<"__init__">(), py::arg("config") = py::none());
  self.attr("_base_lm_invoker") = lm_invoker;
  self.attr("_invoker_pool") = py::dict();
}

py::object set_tracer(py::object, py::object) { return py::none(); }

// The pool is keyed by the class object and not by its name, so two response models that share a
// name get separate copies. Entries are not removed here, so the pool grows by one invoker for
// each new response model.
py::object get_or_create_invoker(py::object self, py::object response_model) {
  if (response_model.is_none()) return self.attr("_base_lm_invoker");
  py::dict pool = self.attr("_invoker_pool");
  if (!pool.contains(response_model)) {
    // Setting the schema on the base invoker itself would also change requests made without a
    // response model. The copy is taken at the first request for a model, so later changes to the
    // base invoker do not reach it.
    py::object configured = copy_deepcopy()(self.attr("_base_lm_invoker"));
    pyrt::call_method(configured, pyrt::name<"set_response_schema">(), response_model);
    // Stored only after the schema is set. If copying or configuring raises, the pool stays as it
    // was and the next request tries again.
    pool[response_model] = configured;
  }
  return pool[response_model];
}

// The sibling message of one engine message; an unknown role is a KeyError naming it.
py::object convert_message(py::handle message) {
  py::object role = message.attr("role");
  py::object content = message.attr("content");
  py::handle cls = inference_Message();
  // Members of a str-based enumeration pass this check too and are compared by their text. A role
  // of another type falls through to the KeyError.
  if (PyUnicode_Check(role.ptr())) {
    const std::string text = role.cast<std::string>();
    // The comparison is exact: "system" matches, "System" does not.
    if (text == "system") return cls.attr("system")(content);
    if (text == "user") return cls.attr("user")(content);
    if (text == "assistant") return cls.attr("assistant")(content);
  }
  // The role object itself is the argument of the KeyError, so a role "tool" shows up as KeyError:
  // 'tool'.
  PyErr_SetObject(PyExc_KeyError, role.ptr());
  throw py::error_already_set();
}

// The structured record of an answer, or None when there is none.
py::object structured(py::handle result) {
  // The attribute is read only from an LMOutput. Other results, such as a plain text, count as
  // having no record.
  if (!pyrt::isinstance(result, inference_LMOutput())) return py::none();
  py::object record = result.attr("structured_output");
  return PyObject_IsTrue(record.ptr()) == 1 ? record : py::none();
}

// Here model_construct fills in the defaults without validating. Required fields without a default
// are left out: a model with name: str and count: int = 0 gives {"count": 0}.
py::object get_empty_model_dict(py::object, py::object response_model) {
  try {
    py::object record = response_model.attr("model_construct")();
    return record.attr("model_dump")();
  } catch (py::error_already_set& error) {
    // Ordinary errors end in a warning and an empty mapping. KeyboardInterrupt, SystemExit and
    // task cancellation are not subclasses of Exception and travel on.
    if (!error.matches(PyExc_Exception)) throw;
    warn("Failed to construct empty dict for " + class_name(response_model));
    return py::dict();
  }
}

// The invoke call of the invoker for `response_model` (the pool filled first).
py::object invoke_call(py::object self, py::object messages, py::object response_model) {
  py::object invoker = get_or_create_invoker(self, response_model);
  return pyrt::call_method(invoker, pyrt::name<"invoke">(), messages);
}

// Keeps the order of the conversation. The first unknown role raises, which happens before the
// invoker is called.
py::object convert_messages(py::handle messages) {
  py::list converted;
  for (py::handle message : py::reinterpret_borrow<py::iterable>(messages)) converted.append(convert_message(message));
  return converted;
}

// Three outcomes are possible. With a response model, the record's fields are returned, or the
// model's defaults if the answer holds no record. Without one, the text is returned under
// "content". The last two parameters are unnamed because nothing reads them.
pyrt::Task generate_response(py::object self, py::object messages, py::object response_model, py::object,
                             py::object) {
  py::object call = invoke_call(self, convert_messages(messages), response_model);
  py::object result = co_await pyrt::await_(std::move(call));
  if (!response_model.is_none()) {
    py::object record = structured(result);
    // The engine's hook returns a mapping, so the record is dumped here, while generate below
    // returns the record itself.
    if (!record.is_none()) co_return record.attr("model_dump")();
    warn("No structured output for " + class_name(response_model));
    // A missing record is logged and not raised, so the engine may receive a mapping that lacks
    // required fields or is empty.
    co_return get_empty_model_dict(self, response_model);
  }
  py::dict answer;
  // A result that is not an LMOutput is turned into text: a plain "hi" gives {"content": "hi"}.
  answer["content"] = pyrt::isinstance(result, inference_LMOutput()) ? result.attr("text") : py::str(result);
  co_return answer;
}

// Builds the inference library's own message directly, so the prompt needs no pass through
// convert_message.
py::object one_user_message(py::handle prompt) {
  py::list messages;
  messages.append(inference_Message().attr("user")(prompt));
  return messages;
}

// Shares the invoker pool with generate_response, so a response model used by both is configured
// only once. The response model has to be a class: the fallback reads its name and calls its
// methods.
pyrt::Task generate(py::object self, py::object prompt, py::object response_model) {
  py::object call = invoke_call(self, one_user_message(prompt), response_model);
  py::object result = co_await pyrt::await_(std::move(call));
  py::object record = structured(result);
  if (!record.is_none()) co_return record;
  warn("No structured output received for " + class_name(response_model));
  // Unlike the mapping returned by generate_response, the defaults are validated here. A model
  // whose fields all have defaults gives an instance; one with a required field lacking a default
  // raises pydantic's validation error.
  co_return response_model.attr("model_validate")(get_empty_model_dict(self, response_model));
}

PYRT_MODULE("vorn_datastore.graph_data_store.utils.graphiti_lm_invoker_adapter",
            "A language-model invoker presented to the Graphiti engine as its language-model client.") {
  // Has to precede the uses of graphiti_LLMClient and graphiti_ModelSize below, which import the
  // engine when called.
  vorn::core_lib::check_optional_packages(py::str("graphiti_core"), py::str("kg"));
  // Here release gives up ownership without lowering the reference count, so the logger stays
  // alive while module_logger points to it. It is set before the class exists, so no method can
  // warn without it.
  module_logger = core_LoggerManager()().attr("get_logger")(m.attr("__name__")).release().ptr();
  pyrt::ClassBuilder cls(m, "GraphitiLMInvokerAdapter",
                         "The engine's language-model client over a language-model invoker. Requests\n"
                         "with a response model go through a copy of the invoker configured for that\n"
                         "model (made once per model class); the answer is the record's fields as a\n"
                         "mapping, or the text under \"content\".");
  cls.base(graphiti_LLMClient())
      .annotate("_base_lm_invoker", "BaseLMInvoker", "The wrapped invoker; the template of every configured copy.")
      .annotate("_invoker_pool", "dict[type[BaseModel], BaseLMInvoker]", "The configured copy of each response model.")
      .method("__init__", &init, pyrt::arg("lm_invoker", "BaseLMInvoker"), py::doc("Answer through ``lm_invoker``."),
              pyrt::result_type{"None"})
      .method("set_tracer", &set_tracer, pyrt::arg("tracer", "Any"), py::doc("Accepted and ignored: no spans are opened."),
              pyrt::result_type{"None"})
      .method("_get_or_create_invoker", &get_or_create_invoker,
              pyrt::arg("response_model", "type[BaseModel] | None") = py::none(),
              py::doc("The base invoker without a response model, else the copy configured for it."),
              pyrt::result_type{"BaseLMInvoker"})
      .method("_generate_response", &generate_response, pyrt::arg("messages", "list[Any]"),
              pyrt::arg("response_model", "type[BaseModel] | None") = py::none(),
              pyrt::arg("max_tokens", "int") = py::int_(kDefaultMaxTokens),
              pyrt::arg("model_size", "ModelSize") = graphiti_ModelSize().attr("medium"),
              py::doc("The answer to the engine's messages: the structured record's fields, or\n"
                      "``{\"content\": text}``. ``max_tokens`` and ``model_size`` are not used.\n\n"
                      "Raises:\n    KeyError: a message role other than system, user or assistant."),
              pyrt::result_type{"dict[str, Any]"})
      .states_difference("_generate_response",
                         "takes the engine hook's four positional parameters without its keyword-only `model`, "
                         "which the engine passes only when a caller names a model")
      .method("_get_empty_model_dict", &get_empty_model_dict, pyrt::arg("response_model", "type[BaseModel]"),
              py::doc("The defaults of ``response_model`` as a mapping (empty when they cannot be made)."),
              pyrt::result_type{"dict[str, Any]"})
      .method("generate", &generate, pyrt::arg("prompt", "str"), pyrt::arg("response_model", "type[BaseModel]"),
              py::doc("A record of ``response_model`` answering ``prompt``."), pyrt::result_type{"BaseModel"});
  // Fills adapter_class, which init needs to reach the base constructor.
  cls.finish(adapter_class);
  pyrt::set_exports(m, {"GraphitiLMInvokerAdapter"});
}

}  // namespace graphiti_lm_invoker_adapter_unit
}  // namespace
