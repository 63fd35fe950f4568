#include "vorn_datastore/_support/openbao/session.hpp"

#include "pyrt/call.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"

namespace vorn::datastore::openbao {

namespace {

pyrt::Lazy OpenBaoAuthenticationError{"vorn_datastore.exceptions", "OpenBaoAuthenticationError"};
pyrt::Lazy DebugInfo{"vorn_core.exceptions", "DebugInfo"};
pyrt::Lazy requests_Session{"requests", "Session", "crypto"};
pyrt::Lazy requests_RequestException{"requests", "RequestException", "crypto"};
pyrt::Lazy urllib_quote{"urllib.parse", "quote"};

constexpr const char* kTokenHeader = "X-Vault-Token";
constexpr const char* kNamespaceHeader = "X-Vault-Namespace";

}  // namespace

py::handle request_exception() { return requests_RequestException(); }

bool requests_available() { return requests_RequestException.available(); }

py::object open_session(py::handle token, py::handle namespace_) {
  py::object session = requests_Session()();
  py::object headers = session.attr("headers");
  headers[py::str(kTokenHeader)] = token;
  if (!namespace_.is_none()) {
    const int truth = PyObject_IsTrue(namespace_.ptr());
    if (truth < 0) throw py::error_already_set();
    if (truth == 1) headers[py::str(kNamespaceHeader)] = namespace_;
  }
  return session;
}

void verify_token(py::handle session, const std::string& base_url, py::handle timeout) {
  py::handle request_error = requests_RequestException();
  try {
    py::object reply =
        session.attr(pyrt::name<"get">())(base_url + "/v1/auth/token/lookup-self", py::arg("timeout") = timeout);
    pyrt::call_method(reply, pyrt::name<"raise_for_status">());
  } catch (py::error_already_set& e) {
    if (!e.matches(request_error)) throw;
    const std::string original = pyrt::shown(e.value());
    py::object debug_info = DebugInfo()(py::arg("class_name") = "OpenBaoAuthenticationError",
                                        py::arg("error_type") = py::type::of(e.value()).attr("__name__"),
                                        py::arg("original_message") = original);
    py::object error = OpenBaoAuthenticationError()("Failed to authenticate with OpenBao: " + original,
                                                    py::arg("debug_info") = debug_info);
    pyrt::raise_from(error, e);
  }
}

void verify_or_close(py::handle self, py::handle session) {
  try {
    pyrt::call_method(self, pyrt::name<"_verify_authentication">());
  } catch (py::error_already_set&) {
    // no client results: release the session's connections at once
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* closed = PyObject_CallMethodNoArgs(session.ptr(), pyrt::name<"close">().ptr());
    Py_XDECREF(closed);
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
    throw;
  }
}

void check_segments(py::handle value, const char* what, bool nested) {
  const std::string text(pyrt::utf8(pyrt::str_of(value), what));
  std::size_t start = 0;
  while (true) {
    const std::size_t end = nested ? text.find('/', start) : std::string::npos;
    const std::string segment = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (segment == "." || segment == "..")
      throw py::value_error(std::string(what) + " must not contain the path segments '.' or '..'");
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

std::string path_piece(py::handle value, const char* safe) {
  return urllib_quote()(py::str(value), py::arg("safe") = safe).cast<std::string>();
}

std::string text_attr(py::handle self, py::handle name) {
  return std::string(pyrt::utf8(pyrt::str_of(self.attr(name)), pyrt::shown(name)));
}

}  // namespace vorn::datastore::openbao
