// vorn_datastore.kms.openbao_kms: a client of OpenBao's transit engine over
// HTTP (requests). One request per operation through one session made at
// construction; the token is proved valid before the client exists.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/encryptor/_support/native.hpp"
#include "vorn_datastore/_support/openbao/session.hpp"
#include "vorn_datastore/kms/kms.hpp"

namespace py = pybind11;
namespace native = vorn::datastore::crypto;
namespace openbao = vorn::datastore::openbao;

namespace {

// Wraps, unwraps, encrypts and decrypts by sending small JSON requests to a transit engine, so the
// key-encryption key itself is never handled here. The operations go through transit, which builds
// the address from the instance's current attributes, posts the body and returns the "data" part
// of the reply. Raw bytes cross the wire as base64 text, while ciphertext stays the server's own
// text and is only converted between str and UTF-8 bytes. Construction sets the attributes, opens
// the session and then checks the token, in that order.
pyrt::Exported& BaseKeyManagementService = vorn::datastore::kms::base_kms_class;

// Seconds a request may wait for a connection or a reply, and may take in
// all, so that a server that never answers, or answers a byte at a time,
// cannot block a caller for ever.
constexpr double kTimeoutSeconds = 30.0;

// The mount point and the key name go into request paths percent-encoded
// (the mount point keeps "/" between its segments) and are checked on every
// request (the attributes are read afresh), so that no name can make a
// request carrying the token reach another path of the server.
std::string transit_url(py::handle self, const char* operation) {
  py::object mount_point = self.attr(pyrt::name<"mount_point">());
  py::object kek_name = self.attr(pyrt::name<"kek_name">());
  // The flag differs on purpose: a mount point may span several segments, while a key name has to
  // be a single one.
  openbao::check_segments(mount_point, "mount_point", true);
  openbao::check_segments(kek_name, "kek_name", false);
  // Mount point "transit", operation "/encrypt/" and key "orders" give
  // "<base_url>/v1/transit/encrypt/orders". The empty second argument for the key name keeps no
  // "/" unescaped, so a name cannot add a path level.
  return openbao::text_attr(self, pyrt::name<"base_url">()) + "/v1/" + openbao::path_piece(mount_point, "/") +
         operation + openbao::path_piece(kek_name, "");
}

// POST through the session (no redirect, 2xx only, deadline), then the
// reply's "data" member.
py::object transit(py::handle self, const char* operation, py::object body) {
  py::dict extra;
  // None means a request without a JSON body, as get_dek needs; an empty dict would still be sent
  // as "{}".
  if (!body.is_none()) extra["json"] = body;
  // The address is built while the arguments are evaluated, so a refused mount point or key name
  // raises before anything is sent.
  py::object reply = openbao::send(self.attr(pyrt::name<"session">()), "POST", transit_url(self, operation),
                                   py::float_(kTimeoutSeconds), extra);
  // Indexing rather than get makes a reply without "data" raise KeyError here, instead of handing
  // None to the callers, which index the result at once.
  return pyrt::call_method(reply, pyrt::name<"json">())[py::str("data")];
}

// Uses the same fixed time limit as the operations; unlike the key-value store, this client has no
// time-out attribute to read.
void verify_authentication(py::object self) {
  openbao::verify_token(self.attr(pyrt::name<"session">()), openbao::text_attr(self, pyrt::name<"base_url">()),
                        py::float_(kTimeoutSeconds), self.attr(pyrt::name<"token">()));
}

void init_client(py::object self, py::object base_url, py::object token, py::object kek_name, py::object mount_point,
                 py::object namespace_) {
  // Both names are checked before the session is opened, so a refused name has nothing to clean
  // up.
  openbao::check_segments(mount_point, "mount_point", true);
  openbao::check_segments(kek_name, "kek_name", false);
  self.attr("base_url") = base_url.attr("rstrip")("/");
  self.attr("token") = token;
  self.attr("mount_point") = mount_point;
  self.attr("kek_name") = kek_name;
  self.attr("namespace") = namespace_;
  py::object session = openbao::open_session(token, namespace_);
  self.attr("session") = session;
  // Comes after every assignment because the token check reads session, base_url and token back
  // from the instance. A failure must also close the session, which the caller could not reach
  // once the constructor raises.
  openbao::verify_or_close(self, session);
}

py::tuple get_dek(py::object self) {
  // The "plaintext" part of the address asks the server for the new key in the clear as well as
  // wrapped; the caller needs the first to encrypt data and stores the second.
  py::object data = transit(self, "/datakey/plaintext/", py::none());
  // The key arrives as base64 text and is returned as raw bytes, so a 32-byte key comes in as 44
  // characters. The wrapped form stays the str the server sent and must be encoded to UTF-8 before
  // decrypt_dek takes it.
  std::vector<std::uint8_t> key = native::base64_decode(data[py::str("plaintext")]);
  py::bytes plaintext(reinterpret_cast<const char*>(key.data()), key.size());
  return py::make_tuple(plaintext, data[py::str("ciphertext")]);
}

py::bytes encrypt(py::object self, py::object plaintext) {
  // Needed because PyBytes_FromObject also accepts iterables of integers: without this test the
  // list [104, 105] would be encrypted as b"hi". A str has no buffer either and is refused here
  // too.
  if (!PyObject_CheckBuffer(plaintext.ptr()))
    throw py::type_error(std::string("a bytes-like object is required, not '") + Py_TYPE(plaintext.ptr())->tp_name +
                         "'");
  py::bytes raw = py::reinterpret_steal<py::bytes>(PyBytes_FromObject(plaintext.ptr()));
  if (!raw) throw py::error_already_set();
  py::dict body;
  // JSON cannot carry arbitrary bytes, and the transit engine expects base64: b"hi" is sent as
  // "aGk=".
  body["plaintext"] = native::base64_str(std::string_view(raw));
  py::object data = transit(self, "/encrypt/", body);
  py::object ciphertext = data[py::str("ciphertext")];
  // Returns a new reference, taken over by the steal below, or null with the Python error set when
  // the server's value is not a str.
  PyObject* bytes = PyUnicode_AsUTF8String(ciphertext.ptr());
  if (!bytes) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(bytes);
}

// Serves both decrypt and decrypt_dek, since a wrapped data key is ordinary transit ciphertext. It
// reverses encrypt: UTF-8 bytes become text for the request, and the base64 in the reply becomes
// the original bytes.
py::bytes decrypt(py::object self, py::object ciphertext) {
  // Decoded before any request: bytes that are not UTF-8 send nothing.
  PyObject* text = PyUnicode_FromEncodedObject(ciphertext.ptr(), "utf-8", "strict");
  // Also reached for a str argument, which Python refuses to decode and reports as TypeError;
  // callers must pass bytes.
  if (!text) throw py::error_already_set();
  py::dict body;
  body["ciphertext"] = py::reinterpret_steal<py::str>(text);
  py::object data = transit(self, "/decrypt/", body);
  std::vector<std::uint8_t> plain = native::base64_decode(data[py::str("plaintext")]);
  return py::bytes(reinterpret_cast<const char*>(plain.data()), plain.size());
}

std::string repr(py::object self) {
  // The token never shows, whatever its length.
  return "OpenBao(base_url=" + openbao::text_attr(self, pyrt::name<"base_url">()) + ", token=****, ...)";
}

}  // namespace

PYRT_MODULE("vorn_datastore.kms.openbao_kms", "A key-management service on OpenBao's transit engine.") {
  // Lets Python code reach the contract through this module; the export list below still names the
  // client only.
  m.attr("BaseKeyManagementService") = BaseKeyManagementService();
  // The name decrypt_dek is bound to the same function as decrypt, so a change to that function
  // alters both. The constructor takes kek_name before mount_point, an order that positional
  // callers depend on.
  pyrt::ClassBuilder(m, "OpenBaoKeyManagementService",
                     "Key management by an OpenBao server's transit engine: the key-encryption\n"
                     "key is the named transit key, which stays on the server.\n\n"
                     "The mount point and key name are percent-encoded into request paths and\n"
                     "checked on every request ('.' and '..' segments are refused). Every\n"
                     "operation is one HTTP request through one session (the token header and,\n"
                     "when a namespace is set, the namespace header go with each) that waits at\n"
                     "most 30 seconds in all; redirects are never followed (a 3xx is an error)\n"
                     "and only 2xx replies are accepted; nothing is cached or retried.\n"
                     "Construction proves the token valid. Safe to use from several threads at\n"
                     "once. Needs the ``requests`` package (extra ``crypto``).")
      .base(BaseKeyManagementService())
      .annotate("base_url", "str")
      .annotate("token", "str")
      .annotate("mount_point", "str")
      .annotate("kek_name", "str")
      .annotate("namespace", "str | None")
      .annotate("session", "requests.Session")
      .method("__init__", &init_client, pyrt::arg("base_url", "str"), pyrt::arg("token", "str"), pyrt::arg("kek_name", "str"),
              pyrt::arg("mount_point", "str"), pyrt::arg("namespace", "str | None") = py::none(),
              py::doc("Open a session to the server and check the token.\n\n"
                      "Args:\n"
                      "    base_url: The server's address; trailing \"/\" are removed.\n"
                      "    token: The access token (sent as X-Vault-Token, never shown).\n"
                      "    kek_name: The transit key that wraps data keys.\n"
                      "    mount_point: The mount path of the transit engine.\n"
                      "    namespace: The OpenBao namespace (X-Vault-Namespace), or None.\n\n"
                      "Raises:\n"
                      "    ValueError: ``mount_point`` or ``kek_name`` holds a '.' or '..' path segment.\n"
                      "    OpenBaoAuthenticationError: The token check failed (refused, redirected, or no\n"
                      "        reply in time); the token never appears in its message."), pyrt::result_type{"None"})
      .method("get_dek", &get_dek,
              py::doc("Have the server issue a new data key.\n\nReturns:\n"
                      "    (plaintext key bytes, encrypted key text as the server gave it)."), pyrt::result_type{"tuple[bytes, str]"})
      .method("decrypt_dek", &decrypt, pyrt::arg("encrypted_dek", "bytes"),
              py::doc("Unwrap a data key: the UTF-8 bytes of an encrypted key from ``get_dek``."), pyrt::result_type{"bytes"})
      .method("encrypt", &encrypt, pyrt::arg("plaintext", "bytes"),
              py::doc("Encrypt bytes under the transit key; the server's ciphertext as UTF-8 bytes."), pyrt::result_type{"bytes"})
      .method("decrypt", &decrypt, pyrt::arg("ciphertext", "bytes"),
              py::doc("Decrypt the UTF-8 bytes of a ciphertext of ``encrypt`` or of an encrypted data key."), pyrt::result_type{"bytes"})
      .method("_verify_authentication", &verify_authentication,
              py::doc("Check the token with a self-lookup; OpenBaoAuthenticationError when refused."), pyrt::result_type{"None"})
      .method("__repr__", &repr, pyrt::result_type{"str"})
      .finish();
  pyrt::set_exports(m, {"OpenBaoKeyManagementService"});
}
