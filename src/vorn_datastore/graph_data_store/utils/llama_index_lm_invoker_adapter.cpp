// vorn_datastore.graph_data_store.utils.llama_index_lm_invoker_adapter: a
// language-model invoker presented to LlamaIndex as its chat model. The class
// is a record of the framework's model base, made when the module loads, so
// the module needs the framework. Completion and streaming are refused.
#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/records.hpp"
#include "pyrt/task.hpp"
#include "vorn_core/utils/imports.hpp"
#include "vorn_datastore/graph_data_store/utils/_support/sync_bridge.hpp"
#include "vorn_datastore/graph_data_store/utils/llama_index_lm_invoker_adapter.hpp"
#include "vorn_inference/lm_invoker/lm_invoker.hpp"
#include "vorn_inference/schema.hpp"

namespace py = pybind11;
namespace bridge = vorn::datastore::llama_index_bridge;
using vorn::datastore::graph_store::llama_index_lm_adapter_class;

namespace {
namespace llama_index_lm_invoker_adapter_unit {

// Presents a wrapped language-model invoker as a LlamaIndex chat model. A chat converts the
// framework's messages to the invoker's message type, awaits one `invoke`, and shapes the answer
// as a chat response; the synchronous form runs the asynchronous one through the bridge.
// Completion and streaming calls all end in one helper that raises NotImplementedError. Loading
// the module checks for the framework, fills the role table that the conversion reads, and builds
// the class on the framework's base. The finished class is stored in a shared handle that the
// constructor needs.
pyrt::Exported& inference_BaseLMInvoker = vorn::inference::base_lm_invoker_class;
pyrt::Exported& inference_Message = vorn::inference::message_class;
pyrt::Exported& inference_MessageRole = vorn::inference::message_role_enum;
// Imported after the optional-package check of the module body.
pyrt::Lazy llama_ChatMessage{"llama_index.core.base.llms.types", "ChatMessage"};
pyrt::Lazy llama_ChatResponse{"llama_index.core.base.llms.types", "ChatResponse"};
pyrt::Lazy llama_LLMMetadata{"llama_index.core.base.llms.types", "LLMMetadata"};
pyrt::Lazy llama_MessageRole{"llama_index.core.base.llms.types", "MessageRole"};
// Naming a lazy value does not import it; calling it does. This one is first called when the class
// is built, well after the package check.
pyrt::Lazy llama_LLM{"llama_index.core.llms.llm", "LLM"};

// The module's ROLE_MAPPING, read by every conversion.
pyrt::ClassRef role_mapping;

// Python truth of a value, with a failing truth test turned into a C++ exception. It is what makes
// an empty tool list, empty content and an absent token usage all count as "none" below.
bool truthy(py::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

// The framework base's `__init__` sets the fields from one dictionary. `lm_invoker` is a named
// parameter, so it cannot also occur in `kwargs`, and the loop cannot replace it.
void init(py::object self, py::object lm_invoker, py::kwargs kwargs) {
  py::dict arguments;
  arguments["lm_invoker"] = lm_invoker;
  for (auto item : kwargs) arguments[item.first] = item.second;
  pyrt::super_(llama_index_lm_adapter_class(), self).attr("__init__")(**arguments);
}

// Gives a fixed name whatever class it is called on, so subclasses share it unless they override
// the method.
py::str class_name(py::object) { return py::str("LlamaIndexLMInvokerAdapter"); }

// Nothing is cached: the invoker's name and tools are read at each access, so tools added to the
// invoker later show up at the next read. Only three values are passed; the rest of the metadata
// keeps the framework's defaults.
py::object metadata(py::object self) {
  py::object invoker = self.attr("lm_invoker");
  py::object model_name = invoker.attr("model_name");
  // An empty tool collection or None both mean that the model does not call functions.
  const bool calls_functions = truthy(invoker.attr("tools"));
  return llama_LLMMetadata()(py::arg("model_name") = model_name, py::arg("is_chat_model") = true,
                             py::arg("is_function_calling_model") = calls_functions);
}

py::list convert_messages(py::object, py::object messages) {
  // Taken from the reference set at load time, not from the module attribute, so assigning a new
  // `ROLE_MAPPING` in Python does not change the conversion.
  py::handle mapping = role_mapping;
  py::object user = inference_MessageRole().attr("USER");
  py::handle message_class = inference_Message();
  py::list converted;
  for (py::handle message : py::reinterpret_borrow<py::iterable>(messages)) {
    // `get` with a default keeps an unlisted role from raising KeyError. TOOL becomes USER because
    // the table says so; a role the table lacks becomes USER through this default.
    py::object role = py::reinterpret_borrow<py::dict>(mapping).attr("get")(message.attr("role"), user);
    py::object content = message.attr("content");
    py::list contents;
    // The contents list has exactly one item in every case: "hi" gives ["hi"], while None or an
    // empty string gives [""]. Content that is not a string is turned into its `str()` form.
    contents.append(truthy(content) ? py::str(content) : py::str(""));
    converted.append(message_class(py::arg("role") = role, py::arg("contents") = contents));
  }
  return converted;
}

// Accepts both answer shapes of the invoker. `achat` passes only the output, so `delta` is None on
// that path; it is there for callers that have one to supply.
py::object convert_output(py::object, py::object output, py::object delta) {
  py::object text;
  // Remains None for a plain string answer, which has no further details to record.
  py::object raw = py::none();
  if (PyUnicode_Check(output.ptr())) {
    text = output;
  } else {
    text = output.attr("text");
    // A plain dictionary with three entries. Token usage is dumped to a dictionary when present
    // and is None otherwise, while the finish details are stored as the same object the answer
    // holds.
    py::dict record;
    record["response"] = output.attr("text");
    record["token_usage"] = truthy(output.attr("token_usage")) ? output.attr("token_usage").attr("model_dump")()
                                                               : py::none();
    record["finish_details"] = output.attr("finish_details");
    raw = record;
  }
  // The role is the framework's own ASSISTANT member, not the sibling role, because this message
  // goes back to LlamaIndex.
  py::object message =
      llama_ChatMessage()(py::arg("role") = llama_MessageRole().attr("ASSISTANT"), py::arg("content") = text);
  return llama_ChatResponse()(py::arg("message") = message, py::arg("delta") = delta, py::arg("raw") = raw);
}

// The invoker's call for one chat: the converted messages, and the call's
// hyperparameters (None when it has none); other keywords are dropped.
py::object invoke_call(py::handle self, py::handle messages, py::dict kwargs) {
  // Called by name on `self`, so an overridden conversion is respected.
  py::object converted =
      pyrt::call_method(self, pyrt::name<"_convert_llama_index_messages_to_vorn_messages">(), messages);
  // A call such as `achat(messages, temperature=0.2)` reaches the invoker with
  // `hyperparameters=None`: settings must be given inside `hyperparameters` to have an effect.
  py::object hyperparameters = kwargs.attr("pop")("hyperparameters", py::none());
  return self.attr("lm_invoker").attr("invoke")(converted, py::arg("hyperparameters") = hyperparameters);
}

// The steps run in order: convert and invoke, await the answer, convert it back. Errors from the
// invoker are not caught and reach whoever awaits the task.
pyrt::Task achat(py::object self, py::object messages, py::kwargs kwargs) {
  py::object call = invoke_call(self, messages, py::dict(kwargs));
  pyrt::Held<py::object> output = co_await pyrt::await_(std::move(call));
  co_return pyrt::call_method(self, pyrt::name<"_convert_vorn_output_to_chat_response">(), output);
}

// The keywords go along unchanged, and `achat` decides which of them are used. Looking `achat` up
// on `self` means that overriding it changes both forms of chat.
py::object chat(py::object self, py::object messages, py::kwargs kwargs) {
  return bridge::run_to_completion(self.attr("achat"), py::make_tuple(messages), kwargs);
}

// `error_already_set` picks up the Python error that is current when it is constructed, so the
// error must be set before the throw. `[[noreturn]]` is what lets the callers declare a result
// type and have no return statement.
[[noreturn]] void refuse(const char* message) {
  PyErr_SetString(PyExc_NotImplementedError, message);
  throw py::error_already_set();
}

py::object complete(py::object, py::object, py::object, py::kwargs) { refuse("Completion is not supported"); }
// Also registered as `astream_chat`. It is an ordinary function, so that method raises as soon as
// it is called, with this same message, and returns nothing to await.
py::object stream_chat(py::object, py::object, py::kwargs) { refuse("Streaming chat is not supported"); }
// Also registered as `astream_complete`, with the same immediate refusal.
py::object stream_complete(py::object, py::object, py::object, py::kwargs) {
  refuse("Streaming completion is not supported");
}

pyrt::Task acomplete(py::object, py::object, py::object, py::kwargs) {
  refuse("Asynchronous completion is not supported");
  // Never reached, but needed: `co_return` is what makes this function a coroutine. Without it the
  // refusal would be raised by the call itself instead of from the task.
  co_return py::none();
}

PYRT_MODULE("vorn_datastore.graph_data_store.utils.llama_index_lm_invoker_adapter",
            "A language-model invoker presented to LlamaIndex as its chat model.") {
  py::module_::import("asyncio");
  py::module_::import("nest_asyncio");
  // Looked up ahead of the package check, so a failure to load the message class is reported
  // before a missing framework is.
  inference_Message();
  // The lookups of framework names start right below and depend on the package being there.
  vorn::core_lib::check_optional_packages(py::str("llama_index"), py::str("kg"));
  py::handle framework_roles = llama_MessageRole();
  py::handle roles = inference_MessageRole();
  py::dict mapping;
  // Each pair is a framework role name and the sibling role name. Eight framework roles fold into
  // three: DEVELOPER joins SYSTEM, TOOL and FUNCTION join USER, and CHATBOT and MODEL join
  // ASSISTANT.
  const char* pairs[][2] = {{"SYSTEM", "SYSTEM"}, {"DEVELOPER", "SYSTEM"},    {"USER", "USER"},
                            {"ASSISTANT", "ASSISTANT"}, {"TOOL", "USER"}, {"FUNCTION", "USER"},
                            {"CHATBOT", "ASSISTANT"},   {"MODEL", "ASSISTANT"}};
  // Names are resolved to enum members here, so a name that either enum lacks raises
  // AttributeError and stops the module from loading, instead of failing during a chat.
  for (const auto& [framework, ours] : pairs) mapping[framework_roles.attr(framework)] = roles.attr(ours);
  pyrt::module_attr(m, "ROLE_MAPPING", mapping, "dict[LlamaIndexMessageRole, MessageRole]",
                    "The sibling role of each framework message role; an unknown role is the user's.");
  // Must be set before the first conversion, which reads the table through this reference.
  role_mapping.set(mapping);
  // Makes the framework's enum available under the name that the annotation of `ROLE_MAPPING`
  // uses. It is a module attribute but is not in the export list below.
  m.attr("LlamaIndexMessageRole") = framework_roles;
  pyrt::RecordBuilder cls(m, "LlamaIndexLMInvokerAdapter",
                          "The framework's chat model over a language-model invoker: every chat is one\n"
                          "``invoke`` of the invoker, its answer shaped as the framework's chat response.\n"
                          "``chat`` runs ``achat`` to completion, on the running loop (made re-entrant) or,\n"
                          "with none in the thread, through ``asyncio.run``. Completion and streaming are\n"
                          "refused.");
  // The invoker field is excluded from pydantic dumps, as it is a live object. `metadata` is added
  // as a ready-made property with a getter and no setter or deleter, so it is read-only. The two
  // conversion methods are registered under the names that `invoke_call` and `achat` look up;
  // renaming one here means changing it there too.
  cls.base(llama_LLM())
      .field("lm_invoker", py::reinterpret_borrow<py::object>(inference_BaseLMInvoker()),
             pyrt::RecordBuilder::required(), "The underlying LM invoker instance", {{"exclude", py::bool_(true)}})
      .method("__init__", &init, pyrt::arg("lm_invoker", "BaseLMInvoker"), pyrt::arg("kwargs", "Any"),
              py::doc("Chat through ``lm_invoker``; further keyword arguments reach the framework's base."),
              pyrt::result_type{"None"})
      .raw("metadata", py::module_::import("builtins")
                           .attr("property")(pyrt::detail::make_function("metadata", "self", &metadata,
                                                                         pyrt::result_type{"LLMMetadata"}),
                                             py::none(), py::none(),
                                             "A chat model named as the invoker's model, calling functions "
                                             "when the invoker has\ntools; built anew at each read."))
      .method("_convert_llama_index_messages_to_vorn_messages", &convert_messages,
              pyrt::arg("messages", "Sequence[ChatMessage]"),
              py::doc("One sibling message per framework message, in order: the role through\n"
                      "``ROLE_MAPPING`` (the user's when unknown), the content as the one text item\n"
                      "(empty when it has none)."),
              pyrt::result_type{"list[Message]"})
      .method("_convert_vorn_output_to_chat_response", &convert_output, pyrt::arg("output", "str | LMOutput"),
              pyrt::arg("delta", "str | None") = py::none(),
              py::doc("The assistant's chat response of an invoker answer; ``raw`` holds an answer\n"
                      "record's text, token usage and finish details (None for a plain text)."),
              pyrt::result_type{"ChatResponse"})
      .method("chat", &chat, pyrt::arg("messages", "Sequence[ChatMessage]"), pyrt::arg("kwargs", "Any"),
              py::doc("``achat`` run to completion."), pyrt::result_type{"ChatResponse"})
      .method("complete", &complete, pyrt::arg("prompt", "str"), pyrt::arg("formatted", "bool") = false,
              pyrt::arg("kwargs", "Any"), py::doc("Refused.\n\nRaises:\n    NotImplementedError: always."),
              pyrt::result_type{"CompletionResponse"})
      .method("stream_chat", &stream_chat, pyrt::arg("messages", "Sequence[ChatMessage]"), pyrt::arg("kwargs", "Any"),
              py::doc("Refused.\n\nRaises:\n    NotImplementedError: always."), pyrt::result_type{"NoReturn"})
      .method("stream_complete", &stream_complete, pyrt::arg("prompt", "str"), pyrt::arg("formatted", "bool") = false,
              pyrt::arg("kwargs", "Any"), py::doc("Refused.\n\nRaises:\n    NotImplementedError: always."),
              pyrt::result_type{"NoReturn"})
      .method("achat", &achat, pyrt::arg("messages", "Sequence[ChatMessage]"), pyrt::arg("kwargs", "Any"),
              py::doc("The invoker's answer to ``messages`` as a chat response. Only the keyword\n"
                      "``hyperparameters`` reaches the invoker (None when absent)."),
              pyrt::result_type{"ChatResponse"})
      .method("acomplete", &acomplete, pyrt::arg("prompt", "str"), pyrt::arg("formatted", "bool") = false,
              pyrt::arg("kwargs", "Any"), py::doc("Refused when awaited.\n\nRaises:\n    NotImplementedError: always."),
              pyrt::result_type{"CompletionResponse"})
      .method("astream_chat", &stream_chat, pyrt::arg("messages", "Sequence[ChatMessage]"), pyrt::arg("kwargs", "Any"),
              py::doc("Refused at the call.\n\nRaises:\n    NotImplementedError: always."), pyrt::result_type{"NoReturn"})
      .method("astream_complete", &stream_complete, pyrt::arg("prompt", "str"), pyrt::arg("formatted", "bool") = false,
              pyrt::arg("kwargs", "Any"), py::doc("Refused at the call.\n\nRaises:\n    NotImplementedError: always."),
              pyrt::result_type{"NoReturn"})
      .classmethod("class_name", &class_name, py::doc("The name the framework knows this model by."),
                   pyrt::result_type{"str"});
  // `init` reaches the framework base through this handle, so no adapter can be constructed until
  // it is set.
  llama_index_lm_adapter_class.set(cls.finish());
  pyrt::set_exports(m, {"LlamaIndexLMInvokerAdapter", "ROLE_MAPPING"});
}

}  // namespace llama_index_lm_invoker_adapter_unit
}  // namespace
