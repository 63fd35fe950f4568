#include "vorn_datastore/encryptor/_support/native.hpp"

#include <array>
#include <cstring>
#include <stdexcept>

#include "core/crypto/base64.hpp"
#include "core/crypto/json_pair.hpp"
#include "core/crypto/utf8.hpp"
#include "pyrt/bytes.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/stdlib.hpp"

namespace vorn::datastore::crypto {

namespace b64 = core::crypto::base64;
using core::crypto::AesGcm;

namespace {

pyrt::Lazy binascii_Error{"binascii", "Error"};
using pyrt::stdlib::json_dumps;
using pyrt::stdlib::json_loads;
pyrt::Lazy InvalidTag{"vorn_datastore.encryptor.aes_gcm_encryptor", "InvalidTag"};

using pyrt::without_gil_if_large;

// A per-thread buffer reused from call to call, so that large values do
// not page-fault a fresh allocation each time; one far above the usual
// sizes is given back after use.
class Scratch {
 public:
  std::uint8_t* get(std::size_t n) {
    if (n > size_) {
      data_.reset(new std::uint8_t[n]);
      size_ = n;
    }
    return data_.get();
  }
  void trim() {
    if (size_ > kKeep) {
      data_.reset();
      size_ = 0;
    }
  }

 private:
  static constexpr std::size_t kKeep = std::size_t{16} << 20;
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// Trims the thread's scratch buffer when the scope ends.
struct ScratchUse {
  Scratch& scratch;
  ~ScratchUse() { scratch.trim(); }
};

Scratch& text_scratch() {
  thread_local Scratch s;
  return s;
}
Scratch& decode_scratch() {
  thread_local Scratch s;
  return s;
}

// The characters of a str (ASCII only) or the bytes of a buffer, for the
// base64 decoder; the caller keeps `text` alive.
struct Chars {
  std::string_view chars;
  py::object keep;  // a buffer's bytes while decoding
};

Chars base64_chars(py::handle text) {
  Chars c;
  if (PyUnicode_Check(text.ptr())) {
    if (!PyUnicode_IS_ASCII(text.ptr())) throw py::value_error("string argument should contain only ASCII characters");
    c.chars = {reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text.ptr())),
               static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()))};
  } else if (PyObject_CheckBuffer(text.ptr())) {
    c.keep = py::reinterpret_steal<py::object>(PyBytes_FromObject(text.ptr()));
    if (!c.keep) throw py::error_already_set();
    c.chars = {PyBytes_AS_STRING(c.keep.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(c.keep.ptr()))};
  } else {
    throw py::type_error(std::string("argument should be a bytes-like object or ASCII string, not '") +
                         Py_TYPE(text.ptr())->tp_name + "'");
  }
  return c;
}

// Decodes into `out` (max_decoded_length bytes); raises binascii.Error.
std::size_t decode_into(std::string_view chars, std::uint8_t* out) {
  b64::Decoded decoded;
  without_gil_if_large(chars.size(), [&] { decoded = b64::decode(chars, out); });
  if (!decoded.ok()) {
    PyErr_SetString(binascii_Error().ptr(), b64::message(decoded).c_str());
    throw py::error_already_set();
  }
  return decoded.size;
}

// The UTF-8 form of a str without asking CPython for it (which would keep a
// copy inside the str for its lifetime): an ASCII str is its own UTF-8, a
// cached form is used as it is, anything else is transcoded once into the
// thread's scratch buffer. Lone surrogates raise UnicodeEncodeError.
std::string_view utf8_of(py::handle text) {
  PyObject* s = text.ptr();
  if (!PyUnicode_Check(s)) throw py::type_error(std::string("expected a str, got ") + Py_TYPE(s)->tp_name);
  if (PyUnicode_READY(s) < 0) throw py::error_already_set();
  const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
  if (PyUnicode_IS_ASCII(s)) return {reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(s)), n};
  const auto* compact = reinterpret_cast<PyCompactUnicodeObject*>(s);
  if (PyUnicode_IS_COMPACT(s) && compact->utf8)
    return {compact->utf8, static_cast<std::size_t>(compact->utf8_length)};
  const int kind = PyUnicode_KIND(s);
  const std::size_t most = kind == PyUnicode_1BYTE_KIND ? 2 : kind == PyUnicode_2BYTE_KIND ? 3 : 4;
  std::uint8_t* out = text_scratch().get(n * most);
  std::size_t written = 0;
  without_gil_if_large(n, [&] {
    const void* data = PyUnicode_DATA(s);
    if (kind == PyUnicode_1BYTE_KIND) {
      written = core::crypto::utf8::from_ucs1(static_cast<const std::uint8_t*>(data), n, out);
    } else if (kind == PyUnicode_2BYTE_KIND) {
      written = core::crypto::utf8::from_ucs2(static_cast<const std::uint16_t*>(data), n, out);
    } else {
      written = core::crypto::utf8::from_ucs4(static_cast<const std::uint32_t*>(data), n, out);
    }
  });
  if (written == core::crypto::utf8::kInvalid) {
    (void)utf8_strict(text);  // raises the codec's own error
    throw std::logic_error("a str with a surrogate encoded to UTF-8");
  }
  return {reinterpret_cast<const char*>(out), written};
}

// A str of the valid-or-not UTF-8 `data`; decodes with the codec's own error
// when it is not valid. Text up to U+FFFF is validated and decoded in one
// pass into the thread's scratch buffer, then copied or narrowed into the
// str; other text is scanned first and decoded into the str.
py::str str_of_utf8(const std::uint8_t* data, std::size_t n) {
  namespace u8 = core::crypto::utf8;
  auto* wide = reinterpret_cast<std::uint16_t*>(text_scratch().get(2 * n + 2));
  ScratchUse use{text_scratch()};
  std::uint32_t bits = 0;
  std::size_t count = 0;
  without_gil_if_large(n, [&] { count = u8::decode_ucs2(data, n, wide, bits); });
  if (count == u8::kInvalid) {
    PyObject* s = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(n), "strict");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);  // not reached for invalid text
  }
  if (count != u8::kWide) {
    const Py_UCS4 max = bits < 0x80 ? 0x7F : bits < 0x100 ? 0xFF : 0xFFFF;
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(count), max);
    if (!s) throw py::error_already_set();
    without_gil_if_large(n, [&] {
      if (max == 0xFFFF) {
        std::memcpy(PyUnicode_2BYTE_DATA(s), wide, count * 2);
      } else {
        u8::narrow(wide, count, PyUnicode_1BYTE_DATA(s));
      }
    });
    return py::reinterpret_steal<py::str>(s);
  }
  u8::Scan scan;
  without_gil_if_large(n, [&] { scan = u8::scan(data, n); });
  if (!scan.valid) {
    // Invalid after a character above U+FFFF: the codec reports where.
    PyObject* e = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(n), "strict");
    if (!e) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(e);  // not reached for invalid text
  }
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(scan.characters), static_cast<Py_UCS4>(scan.max));
  if (!s) throw py::error_already_set();
  without_gil_if_large(n, [&] { u8::to_ucs4(data, n, PyUnicode_4BYTE_DATA(s)); });
  return py::reinterpret_steal<py::str>(s);
}

}  // namespace

[[noreturn]] void raise_invalid_tag() {
  PyErr_SetNone(InvalidTag().ptr());
  throw py::error_already_set();
}

NativeAesGcm::NativeAesGcm(py::handle key)
    : cipher_([&] {
        pyrt::BytesView view;
        view.require(key, "key");
        std::array<std::uint8_t, core::crypto::kKeyLength> copy{};
        const bool fits = view.size() == copy.size();
        if (fits) std::memcpy(copy.data(), view.data(), copy.size());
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
  const Chars c = base64_chars(text);
  std::vector<std::uint8_t> out(b64::max_decoded_length(c.chars.size()));
  out.resize(decode_into(c.chars, out.data()));
  return out;
}

py::str encrypt_text(const AesGcm& cipher, py::handle plaintext) {
  ScratchUse use{text_scratch()};
  const std::string_view bytes = utf8_of(plaintext);
  const std::size_t length = AesGcm::stored_length(bytes.size());
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
  if (!s) throw py::error_already_set();
  auto out = py::reinterpret_steal<py::str>(s);
  char* chars = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(s));
  without_gil_if_large(bytes.size(), [&] {
    cipher.encrypt_to_base64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), chars);
  });
  return out;
}

py::str decrypt_text(const AesGcm& cipher, py::handle ciphertext) {
  ScratchUse use{decode_scratch()};
  const Chars c = base64_chars(ciphertext);
  std::uint8_t* raw = decode_scratch().get(b64::max_decoded_length(c.chars.size()));
  const std::size_t size = decode_into(c.chars, raw);
  constexpr std::size_t kOverhead = core::crypto::kNonceLength + core::crypto::kTagLength;
  if (size < kOverhead) raise_invalid_tag();
  const std::size_t n = size - kOverhead;
  // Opened straight into an ASCII str, which most texts are; another text
  // is decoded from there into a str of its own width.
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
  if (!s) throw py::error_already_set();
  auto out = py::reinterpret_steal<py::str>(s);
  auto* plain = PyUnicode_1BYTE_DATA(s);
  bool opened = false, ascii = false;
  without_gil_if_large(size, [&] {
    opened = cipher.open_stored(raw, size, plain);
    ascii = opened && core::crypto::utf8::is_ascii(plain, n);
  });
  if (!opened) raise_invalid_tag();
  if (ascii) return out;
  return str_of_utf8(plain, n);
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
  ScratchUse use{decode_scratch()};
  const Chars c = base64_chars(ciphertext);
  std::uint8_t* raw = decode_scratch().get(b64::max_decoded_length(c.chars.size()));
  const std::size_t size = decode_into(c.chars, raw);
  return json_loads()(str_of_utf8(raw, size));
}

}  // namespace vorn::datastore::crypto
