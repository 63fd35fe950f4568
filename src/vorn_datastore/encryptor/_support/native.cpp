#include "vorn_datastore/encryptor/_support/native.hpp"

#include <array>
#include <cstring>
#include <stdexcept>

#include "core/crypto/base64.hpp"
#include "core/crypto/json_pair.hpp"
#include "pyrt/imports.hpp"

namespace vorn::datastore::crypto {

namespace b64 = core::crypto::base64;
using core::crypto::AesGcm;

namespace {

pyrt::Lazy binascii_Error{"binascii", "Error"};
pyrt::Lazy json_dumps{"json", "dumps"};
pyrt::Lazy json_loads{"json", "loads"};
pyrt::Lazy InvalidTag{"vorn_datastore.encryptor.aes_gcm_encryptor", "InvalidTag"};

// Runs `work` with the GIL released when `size` is large.
template <typename F>
void maybe_without_gil(std::size_t size, F&& work) {
  if (size >= kReleaseGilBytes) {
    py::gil_scoped_release release;
    work();
  } else {
    work();
  }
}

template <typename F>
void guarded(F&& work) {
  try {
    work();
  } catch (const core::crypto::CryptoError& e) {
    throw std::runtime_error(e.message);
  }
}

struct Buffer {
  py::buffer_info info;
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(info.ptr); }
  std::size_t size() const { return static_cast<std::size_t>(info.size * info.itemsize); }
};

}  // namespace

[[noreturn]] void raise_invalid_tag() {
  PyErr_SetNone(InvalidTag().ptr());
  throw py::error_already_set();
}

NativeAesGcm::NativeAesGcm(py::handle key)
    : cipher_([&] {
        if (!PyObject_CheckBuffer(key.ptr())) throw py::type_error("key must be bytes-like");
        Py_buffer view;
        if (PyObject_GetBuffer(key.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        std::array<std::uint8_t, core::crypto::kKeyLength> copy{};
        const bool fits = static_cast<std::size_t>(view.len) == copy.size();
        if (fits) std::memcpy(copy.data(), view.buf, copy.size());
        PyBuffer_Release(&view);
        if (!fits) throw py::value_error("AESGCM key must be 256 bits (32 bytes).");
        return AesGcm(copy.data());
      }()) {}

std::string_view utf8_strict(py::handle text) {
  if (!PyUnicode_Check(text.ptr()))
    throw py::type_error(std::string("expected a str, got ") + Py_TYPE(text.ptr())->tp_name);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw py::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

py::bytes utf8_surrogatepass(py::handle text) {
  PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
  if (!b) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(b);
}

py::str ascii_str(std::string_view text) {
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
  if (!s) throw py::error_already_set();
  std::memcpy(PyUnicode_1BYTE_DATA(s), text.data(), text.size());
  return py::reinterpret_steal<py::str>(s);
}

py::str base64_str(std::string_view data) {
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(b64::encoded_length(data.size())), 127);
  if (!s) throw py::error_already_set();
  b64::encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
              reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(s)));
  return py::reinterpret_steal<py::str>(s);
}

std::vector<std::uint8_t> base64_decode(py::handle text) {
  std::string_view chars;
  py::object keep;  // holds a buffer's bytes while decoding
  if (PyUnicode_Check(text.ptr())) {
    if (!PyUnicode_IS_ASCII(text.ptr())) throw py::value_error("string argument should contain only ASCII characters");
    chars = {reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text.ptr())),
             static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()))};
  } else if (PyObject_CheckBuffer(text.ptr())) {
    keep = py::reinterpret_steal<py::object>(PyBytes_FromObject(text.ptr()));
    if (!keep) throw py::error_already_set();
    chars = {PyBytes_AS_STRING(keep.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(keep.ptr()))};
  } else {
    throw py::type_error(std::string("argument should be a bytes-like object or ASCII string, not '") +
                         Py_TYPE(text.ptr())->tp_name + "'");
  }
  std::vector<std::uint8_t> out(b64::max_decoded_length(chars.size()));
  b64::Decoded decoded;
  maybe_without_gil(chars.size(), [&] { decoded = b64::decode(chars, out.data()); });
  if (!decoded.ok()) {
    PyErr_SetString(binascii_Error().ptr(), b64::message(decoded).c_str());
    throw py::error_already_set();
  }
  out.resize(decoded.size);
  return out;
}

py::str encrypt_text(const AesGcm& cipher, py::handle plaintext) {
  const std::string_view bytes = utf8_strict(plaintext);
  const std::size_t length = AesGcm::stored_length(bytes.size());
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
  if (!s) throw py::error_already_set();
  auto out = py::reinterpret_steal<py::str>(s);
  char* chars = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(s));
  guarded([&] {
    maybe_without_gil(bytes.size(), [&] {
      cipher.encrypt_to_base64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), chars);
    });
  });
  return out;
}

py::str decrypt_text(const AesGcm& cipher, py::handle ciphertext) {
  std::vector<std::uint8_t> decoded = base64_decode(ciphertext);
  constexpr std::size_t kOverhead = core::crypto::kNonceLength + core::crypto::kTagLength;
  if (decoded.size() < kOverhead) raise_invalid_tag();
  std::string plain(decoded.size() - kOverhead, '\0');
  bool opened = false;
  guarded([&] {
    maybe_without_gil(decoded.size(), [&] {
      opened = cipher.open_stored(decoded.data(), decoded.size(), reinterpret_cast<std::uint8_t*>(plain.data()));
    });
  });
  if (!opened) raise_invalid_tag();
  PyObject* s = PyUnicode_DecodeUTF8(plain.data(), static_cast<Py_ssize_t>(plain.size()), "strict");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

void check_key_length(py::handle key) {
  const Py_ssize_t n = PyObject_Length(key.ptr());
  if (n < 0) throw py::error_already_set();
  if (static_cast<std::size_t>(n) != core::crypto::kKeyLength)
    throw py::value_error("Key must be exactly " + std::to_string(core::crypto::kKeyLength) + " bytes, got " +
                          std::to_string(n) + " bytes");
}

py::str encode_json_pair(const char* name1, py::handle value1, const char* name2, py::handle value2) {
  std::string json;
  if (PyUnicode_Check(value1.ptr()) && PyUnicode_Check(value2.ptr())) {
    py::bytes v1 = utf8_surrogatepass(value1), v2 = utf8_surrogatepass(value2);
    json = core::crypto::json_pair(name1, std::string_view(v1), name2, std::string_view(v2));
  } else {
    py::dict object;
    object[name1] = value1;
    object[name2] = value2;
    json = py::str(json_dumps()(object)).cast<std::string>();
  }
  return base64_str(json);
}

py::object decode_json_text(py::handle ciphertext) {
  std::vector<std::uint8_t> raw = base64_decode(ciphertext);
  PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(raw.data()),
                                        static_cast<Py_ssize_t>(raw.size()), "strict");
  if (!text) throw py::error_already_set();
  return json_loads()(py::reinterpret_steal<py::str>(text));
}

}  // namespace vorn::datastore::crypto
