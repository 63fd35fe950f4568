// vorn_datastore.signature.webhook_signature: HMAC-SHA-256 signatures of
// webhook payloads over "<timestamp>.<payload>", and their verification with
// a freshness window. The MAC and the comparison are native (OpenSSL).
#include <cmath>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "core/crypto/aes_gcm.hpp"
#include "core/crypto/hmac.hpp"
#include "pyrt/bytes.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/records.hpp"
#include "pyrt/text.hpp"

namespace py = pybind11;
namespace crypto = vorn::core::crypto;

namespace {

// Read through the module on every call, so the clock is the one `time.time`
// gives at that moment.
pyrt::Lazy time_module{"time"};


// A read-only view of a bytes-like object, released with the object.
using Bytes = pyrt::BytesView;

std::string_view utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) throw py::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

// The payload's bytes: a text payload UTF-8 encoded, a bytes-like one as it
// is. Anything else is refused with `refusal` (the name of its type follows).
std::string_view payload_bytes(py::handle payload, Bytes& holder, const char* refusal, const char* after) {
  if (PyUnicode_Check(payload.ptr())) return utf8_of(payload.ptr());
  if (!holder.take(payload.ptr()))
    throw py::type_error(std::string(refusal) + (after == nullptr ? "" : Py_TYPE(payload.ptr())->tp_name) +
                         (after == nullptr ? "" : after));
  return holder.view();
}

// The key: the UTF-8 encoding of the secret. A value that is not text is
// asked for its own `encode("utf-8")`, which must give bytes (a byte string
// has no such operation and fails with AttributeError).
std::string key_of(py::handle secret) {
  if (PyUnicode_Check(secret.ptr())) return std::string(utf8_of(secret.ptr()));
  py::object encoded = secret.attr("encode")("utf-8");
  Bytes holder;
  if (!holder.take(encoded.ptr()))
    throw py::type_error(std::string("encode() returned '") + Py_TYPE(encoded.ptr())->tp_name +
                         "', not a bytes-like object");
  return std::string(holder.view());
}

py::str signature_of(std::string_view key, std::string_view head, std::string_view body) {
  char hex[crypto::kHmacSha256HexLength];
  pyrt::without_gil_if_large(head.size() + body.size(),
                             [&] { crypto::to_hex(crypto::hmac_sha256(key, {head, body}), hex); });
  return py::str(hex, sizeof hex);
}

py::str generate_plain(py::object payload, py::object secret) {
  Bytes holder;
  const std::string_view message = payload_bytes(payload, holder, "object supporting the buffer API required", nullptr);
  const std::string key = key_of(secret);
  return signature_of(key, {}, message);
}

// "<timestamp>." in UTF-8: the timestamp formatted as an f-string would.
std::string timestamp_prefix(py::handle timestamp) {
  py::object text = py::reinterpret_steal<py::object>(PyObject_Format(timestamp.ptr(), nullptr));
  if (!text) throw py::error_already_set();
  std::string prefix(utf8_of(text.ptr()));
  prefix.push_back('.');
  return prefix;
}

py::str generate_with_timestamp(py::object payload, py::object secret, py::object timestamp) {
  Bytes holder;
  const std::string_view body = payload_bytes(payload, holder, "can't concat ", " to bytes");
  const std::string head = timestamp_prefix(timestamp);
  const std::string key = key_of(secret);
  return signature_of(key, head, body);
}

// Python's hmac.compare_digest for a text first operand, natively.
bool compare_digest(const py::str& expected, py::handle received) {
  if (!PyUnicode_Check(received.ptr())) {
    if (PyObject_CheckBuffer(received.ptr())) throw py::type_error("a bytes-like object is required, not 'str'");
    throw py::type_error(std::string("unsupported operand types(s) or combination of types: 'str' and '") +
                         Py_TYPE(received.ptr())->tp_name + "'");
  }
  if (PyUnicode_READY(received.ptr()) != 0) throw py::error_already_set();
  if (!PyUnicode_IS_ASCII(received.ptr()))
    throw py::type_error("comparing strings with non-ASCII characters is not supported");
  return crypto::constant_time_equal(utf8_of(expected.ptr()), utf8_of(received.ptr()));
}

// Steps of the freshness test that may fail with ValueError or TypeError;
// either means "not fresh".
bool is_fresh(py::handle timestamp, py::handle tolerance_seconds) {
  try {
    py::object webhook_time = py::reinterpret_steal<py::object>(PyNumber_Long(timestamp.ptr()));
    if (!webhook_time) throw py::error_already_set();
    py::object now = time_module().attr("time")();
    py::object current_time = py::reinterpret_steal<py::object>(PyNumber_Long(now.ptr()));
    if (!current_time) throw py::error_already_set();
    py::object difference = py::reinterpret_steal<py::object>(PyNumber_Subtract(current_time.ptr(), webhook_time.ptr()));
    if (!difference) throw py::error_already_set();
    py::object distance = py::reinterpret_steal<py::object>(PyNumber_Absolute(difference.ptr()));
    if (!distance) throw py::error_already_set();
    const int too_old = PyObject_RichCompareBool(distance.ptr(), tolerance_seconds.ptr(), Py_GT);
    if (too_old < 0) throw py::error_already_set();
    return too_old == 0;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return false;
    throw;
  }
}

// A NaN tolerance compares false with every distance and an infinite one is
// above all of them: either would switch the freshness window off, so both
// are refused. A value that is no number is left to the freshness test.
void refuse_non_finite(py::handle tolerance_seconds) {
  if (PyLong_Check(tolerance_seconds.ptr()) || !PyNumber_Check(tolerance_seconds.ptr())) return;
  py::object as_float = py::reinterpret_steal<py::object>(PyNumber_Float(tolerance_seconds.ptr()));
  if (!as_float) {
    PyErr_Clear();
    return;
  }
  if (!std::isfinite(PyFloat_AS_DOUBLE(as_float.ptr())))
    throw py::value_error("tolerance_seconds must be a finite number of seconds, got " +
                          pyrt::shown_repr(tolerance_seconds) + ".");
}

bool verify_with_timestamp(py::object payload, py::object secret, py::object received_signature, py::object timestamp,
                           py::object tolerance_seconds) {
  refuse_non_finite(tolerance_seconds);
  if (!is_fresh(timestamp, tolerance_seconds)) return false;
  const py::str expected = generate_with_timestamp(payload, secret, timestamp);
  return compare_digest(expected, received_signature);
}

}  // namespace

PYRT_MODULE("vorn_datastore.signature.webhook_signature",
            "HMAC-SHA-256 signatures of webhook payloads, with a timestamp against replays.\n\n"
            "The signed message is the UTF-8 text of the timestamp, a full stop and the\n"
            "payload bytes; the key is the UTF-8 secret; a signature is 64 lower-case\n"
            "hexadecimal characters. The functions keep no state and log nothing.") {
  using pyrt::t::builtin;
  pyrt::type_alias(m, "_BytesLike", builtin("bytes") | builtin("bytearray") | builtin("memoryview"));
  pyrt::def(m, "_generate_webhook_signature", &generate_plain, pyrt::arg("payload", "str | _BytesLike"), pyrt::arg("secret", "str"),
            py::doc("HMAC-SHA-256 of ``payload`` itself (no timestamp), in lower-case hexadecimal.\n\n"
                    "Args:\n"
                    "    payload: Text (UTF-8 encoded) or a bytes-like value (used as it is).\n"
                    "    secret: The shared secret, as text.\n\n"
                    "Returns:\n"
                    "    The 64-character signature."), pyrt::result_type{"str"});
  pyrt::def(m, "generate_webhook_signature_with_timestamp", &generate_with_timestamp, pyrt::arg("payload", "str | bytes"),
            pyrt::arg("secret", "str"), pyrt::arg("timestamp", "str"),
            py::doc("Sign a webhook payload with a timestamp.\n\n"
                    "Args:\n"
                    "    payload: Text (UTF-8 encoded) or bytes.\n"
                    "    secret: The shared secret, as text.\n"
                    "    timestamp: The request's Unix time in seconds, as text.\n\n"
                    "Returns:\n"
                    "    The lower-case hexadecimal HMAC-SHA-256 of \"<timestamp>.<payload>\".\n\n"
                    "Raises:\n"
                    "    AttributeError: ``secret`` is not text (it has no ``encode``).\n"
                    "    TypeError: ``payload`` is neither text nor bytes-like."), pyrt::result_type{"str"});
  pyrt::def(m, "verify_webhook_signature_with_timestamp", &verify_with_timestamp, pyrt::arg("payload", "str | bytes"),
            pyrt::arg("secret", "str"), pyrt::arg("received_signature", "str"), pyrt::arg("timestamp", "str"),
            pyrt::arg("tolerance_seconds", "int") = 300,
            py::doc("Verify a received webhook signature and the freshness of its timestamp.\n\n"
                    "The timestamp must be a whole number of seconds within ``tolerance_seconds``\n"
                    "of the current whole second, in the past or in the future; only then is\n"
                    "the signature computed over the timestamp text exactly as received and\n"
                    "compared in constant time. A missing, non-integer or stale timestamp gives False.\n\n"
                    "Args:\n"
                    "    payload: Text (UTF-8 encoded) or bytes, as received.\n"
                    "    secret: The shared secret, as text.\n"
                    "    received_signature: The signature that came with the request.\n"
                    "    timestamp: The timestamp text that came with the request.\n"
                    "    tolerance_seconds: The accepted distance from the clock, in seconds.\n\n"
                    "Returns:\n"
                    "    True when the timestamp is fresh and the signature matches.\n\n"
                    "Raises:\n"
                    "    AttributeError: ``secret`` is not text.\n"
                    "    TypeError: ``payload`` is neither text nor bytes-like, or\n"
                    "        ``received_signature`` is not ASCII text.\n"
                    "    ValueError: ``tolerance_seconds`` is NaN or infinite."), pyrt::result_type{"bool"});
}
