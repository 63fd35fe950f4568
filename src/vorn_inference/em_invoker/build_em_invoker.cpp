// vorn_inference.em_invoker.build_em_invoker: an embedding invoker from plain
// data (a model id, credentials, settings), as a saved configuration names
// it. This stand-in builds the one local model it has, the hashing embedder;
// any other model id is refused with a clear error.
#include <string>

#include <pybind11/pybind11.h>

#include "vorn_inference/em_invoker/_support/hashing.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/text.hpp"
#include "vorn_inference/em_invoker/em_invoker.hpp"
#include "vorn_inference/schema.hpp"

namespace py = pybind11;

namespace {

// Turns a model id given as plain data into an embedding invoker. The id is first reduced to text,
// then the bucket count is parsed out of that text, with 0 standing for an id that is not
// accepted. Credentials and config are looked at only after the id has passed, so a wrong id is
// reported before a wrong setting. The count that remains is passed to the Python class
// HashingEMInvoker.
pyrt::Exported& schema_ModelId = vorn::inference::model_id_class;
pyrt::Exported& hashing_HashingEMInvoker = vorn::inference::hashing_em_invoker_class;

// The hashing embedder's constructor writes the same provider and name prefix into its ModelId, so
// both places must change together for an invoker's id to be accepted here again.
constexpr const char* kProvider = "local";
constexpr const char* kNamePrefix = "hashing-";
using vorn::inference::hashing::kMaxDimension;

// The message stays a Python object, so an id that cannot be written as UTF-8 can still be quoted
// in it.
[[noreturn]] void raise_value(py::handle message) {
  PyErr_SetObject(PyExc_ValueError, message.ptr());
  throw py::error_already_set();
}

// "<provider>/<name>" of a ModelId or of a text id.
py::str text_of(py::handle model_id) {
  // A value of the wrong type ends in TypeError here, while a well-typed id that names another
  // model ends in ValueError later.
  if (pyrt::isinstance(model_id, schema_ModelId())) return py::reinterpret_borrow<py::object>(model_id).attr("to_string")();
  if (PyUnicode_Check(model_id.ptr())) return py::reinterpret_borrow<py::str>(model_id);
  throw py::type_error("model_id must be a ModelId or a string \"<provider>/<name>\", not " + pyrt::type_name(model_id) + ".");
}

[[noreturn]] void unsupported(py::handle text) {
  raise_value(pyrt::concat({py::str("Unsupported embedding model id: '"), text,
                            py::str("'. This inference layer builds only the local hashing embedder "
                                    "'local/hashing-<dimension>'.")}));
}

// The dimension named by "local/hashing-<dimension>", or 0 when the id names another model.
std::size_t hashing_dimension(py::str text) {
  // A Python string may hold lone surrogates, which have no UTF-8 form; such an id counts as
  // unsupported and is not converted.
  if (!pyrt::is_utf8(text)) return 0;
  const std::string id(pyrt::utf8(text));
  const std::string prefix = std::string(kProvider) + "/" + kNamePrefix;
  // Searching backwards from position 0 can match only at the start, so this is a starts-with
  // test.
  if (id.rfind(prefix, 0) != 0) return 0;
  const std::string digits = id.substr(prefix.size());
  // The length limit keeps stoul far from overflow, and the digit test refuses forms it would
  // accept, such as "+5" or " 5". Leading zeros pass within six digits: "000384" gives 384,
  // "0000384" gives 0.
  if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  const std::size_t dimension = std::stoul(digits);
  // The condition covers both comparisons: 65536 is returned as it is, 65537 becomes 0.
  return dimension == 0 || dimension > kMaxDimension ? 0 : dimension;
}

py::object build_em_invoker(py::object model_id, py::object credentials, py::object config) {
  py::str text = text_of(model_id);
  const std::size_t dimension = hashing_dimension(text);
  if (dimension == 0) unsupported(text);
  // Anything but None is refused here, even an empty string, whereas an empty config dict passes
  // the next check because it is false.
  if (!credentials.is_none()) throw py::value_error("The local hashing embedder takes no credentials.");
  if (!config.is_none() && pyrt::truth(config)) throw py::value_error("The local hashing embedder takes no config.");
  return hashing_HashingEMInvoker()(dimension);
}

}  // namespace

PYRT_MODULE("vorn_inference.em_invoker.build_em_invoker", "Embedding invokers built from plain data.") {
  pyrt::def(m, "build_em_invoker", &build_em_invoker, pyrt::arg("model_id", "str | ModelId"),
            pyrt::arg("credentials", "str | dict[str, Any] | None") = py::none(),
            pyrt::arg("config", "dict[str, Any] | None") = py::none(),
            "The embedding invoker that ``model_id`` names. This inference layer has one local\n"
            "model: \"local/hashing-<dimension>\" (or ``ModelId(provider=\"local\",\n"
            "name=\"hashing-<dimension>\")``, dimension 1 to 65536) gives a ``HashingEMInvoker``\n"
            "of that dimension, and takes no credentials and no settings. Any other model id\n"
            "raises ValueError.",
            pyrt::result_type{"BaseEMInvoker"});
  pyrt::set_exports(m, {"build_em_invoker"});
}
