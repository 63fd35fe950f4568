#include "vorn_datastore/encryptor/_support/native.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <cstring>
#include <stdexcept>

#include "core/crypto/base64.hpp"
#include "core/crypto/json_pair.hpp"
#include "core/crypto/utf8.hpp"
#include "pyrt/bytes.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/stdlib.hpp"
#include "vorn_datastore/encryptor/aes_gcm_encryptor.hpp"

namespace vorn::datastore::crypto {

namespace b64 = core::crypto::base64;
using core::crypto::AesGcm;

namespace {

pyrt::Lazy binascii_Error{"binascii", "Error"};
using pyrt::stdlib::json_dumps;
using pyrt::stdlib::json_loads;
pyrt::Exported& InvalidTag = vorn::datastore::encryptor::invalid_tag_class;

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

namespace u8 = core::crypto::utf8;

// The characters of a str, read in place.
struct Characters {
  const void* data = nullptr;
  std::size_t length = 0;
  int kind = PyUnicode_1BYTE_KIND;
};

// A str's UTF-8 form when it can be read in place without asking CPython
// for it (which would keep a copy inside the str for its lifetime): an
// ASCII str is its own UTF-8, a cached form is used as it is.
bool utf8_in_place(PyObject* s, std::string_view& bytes, Characters& chars) {
  if (PyUnicode_READY(s) < 0) throw py::error_already_set();
  chars.length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
  chars.data = PyUnicode_DATA(s);
  chars.kind = PyUnicode_KIND(s);
  if (PyUnicode_IS_ASCII(s)) {
    bytes = {static_cast<const char*>(chars.data), chars.length};
    return true;
  }
  const auto* compact = reinterpret_cast<PyCompactUnicodeObject*>(s);
  if (PyUnicode_IS_COMPACT(s) && compact->utf8) {
    bytes = {compact->utf8, static_cast<std::size_t>(compact->utf8_length)};
    return true;
  }
  return false;
}

// Length of the UTF-8 form of a str's characters (a surrogate counts as
// three bytes; transcoding refuses it).
std::size_t utf8_length(const Characters& c) {
  switch (c.kind) {
    case PyUnicode_1BYTE_KIND:
      return u8::length_of_ucs1(static_cast<const std::uint8_t*>(c.data), c.length);
    case PyUnicode_2BYTE_KIND:
      return u8::length_of_ucs2(static_cast<const std::uint16_t*>(c.data), c.length);
    default:
      return u8::length_of_ucs4(static_cast<const std::uint32_t*>(c.data), c.length);
  }
}

// Transcodes characters [from, from + count) into `out` (room for 4 bytes
// each); kInvalid at a surrogate.
std::size_t transcode(const Characters& c, std::size_t from, std::size_t count, std::uint8_t* out) {
  switch (c.kind) {
    case PyUnicode_1BYTE_KIND:
      return u8::from_ucs1(static_cast<const std::uint8_t*>(c.data) + from, count, out);
    case PyUnicode_2BYTE_KIND:
      return u8::from_ucs2(static_cast<const std::uint16_t*>(c.data) + from, count, out);
    default:
      return u8::from_ucs4(static_cast<const std::uint32_t*>(c.data) + from, count, out);
  }
}

// A small per-thread buffer for pieces of text on their way in or out.
constexpr std::size_t kPiece = 16 * 1024;
std::uint8_t* piece_buffer() {
  thread_local const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kPiece]);
  return buffer.get();
}

// Adds the shape of the text's next bytes (cut at a boundary of pieces,
// where a sequence may be split: shape() counts the bytes that do not
// continue one, and looks only at the largest byte).
void add_shape(u8::Shape& whole, const u8::Shape& part) {
  whole.characters += part.characters;
  whole.latin1 = (whole.latin1 || part.latin1) && std::max(whole.width, part.width) == 1;
  whole.width = std::max(whole.width, part.width);
}

// Decodes `n` bytes of UTF-8 (read as shape() saw it) into the new str `s`
// of shape.characters characters; false when they are not valid.
bool decode_into_str(const std::uint8_t* data, std::size_t n, const u8::Shape& shape, PyObject* s) {
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
      return u8::decode_ucs1(data, n, PyUnicode_1BYTE_DATA(s), shape.characters);
    case PyUnicode_2BYTE_KIND:
      return u8::decode_ucs2(data, n, PyUnicode_2BYTE_DATA(s), shape.characters);
    default:
      return u8::decode_ucs4(data, n, PyUnicode_4BYTE_DATA(s), shape.characters);
  }
}

// The codec's own result for `n` bytes of UTF-8: its UnicodeDecodeError for
// invalid text.
py::str codec_str(const std::uint8_t* data, std::size_t n) {
  PyObject* s = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(n), "strict");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// A str of the valid-or-not UTF-8 `data` of the given shape: its characters
// are validated and decoded straight into a str of their width; invalid
// text gets the codec's own error.
py::str str_of_shape(const std::uint8_t* data, std::size_t n, const u8::Shape& shape) {
  const Py_UCS4 max = shape.width == 4 ? 0x10FFFF : shape.width == 2 ? 0xFFFF : shape.latin1 ? 0xFF : 0x7F;
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(shape.characters), max);
  if (!s) throw py::error_already_set();
  auto out = py::reinterpret_steal<py::str>(s);
  bool ok = false;
  without_gil_if_large(n, [&] { ok = decode_into_str(data, n, shape, s); });
  if (!ok) return codec_str(data, n);
  return out;
}

py::str str_of_utf8(const std::uint8_t* data, std::size_t n) {
  u8::Shape shape;
  without_gil_if_large(n, [&] { shape = u8::shape(data, n); });
  return str_of_shape(data, n, shape);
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
  PyObject* text = plaintext.ptr();
  if (!PyUnicode_Check(text)) throw py::type_error(std::string("expected a str, got ") + Py_TYPE(text)->tp_name);
  std::string_view bytes;
  Characters chars;
  const bool in_place = utf8_in_place(text, bytes, chars);
  std::size_t size = bytes.size();
  if (!in_place) without_gil_if_large(chars.length, [&] { size = utf8_length(chars); });
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(AesGcm::stored_length(size)), 127);
  if (!s) throw py::error_already_set();
  auto out = py::reinterpret_steal<py::str>(s);
  char* stored = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(s));
  bool valid = true, sized = true;
  without_gil_if_large(size, [&] {
    core::crypto::StoredSealer sealer(cipher, stored);
    if (in_place) {
      sealer.add(reinterpret_cast<const std::uint8_t*>(bytes.data()), size);
    } else {
      // Transcoded a piece at a time into a small buffer and sealed from
      // there while it is in cache.
      std::uint8_t* piece = piece_buffer();
      constexpr std::size_t kCharacters = kPiece / 4;
      std::size_t added = 0;
      for (std::size_t i = 0; i < chars.length && valid; i += kCharacters) {
        const std::size_t count = std::min(kCharacters, chars.length - i);
        const std::size_t written = transcode(chars, i, count, piece);
        valid = written != u8::kInvalid;
        if (!valid) break;
        // never more than the result was made for
        sized = sized && added + written <= size;
        if (!sized) break;
        sealer.add(piece, written);
        added += written;
      }
      sized = sized && (!valid || added == size);
    }
    if (valid && sized) sealer.finish();
  });
  if (!sized) throw std::logic_error("the UTF-8 length of a str did not match its transcoding");
  if (!valid) {
    (void)utf8_strict(plaintext);  // raises the codec's own error
    throw std::logic_error("a str with a surrogate encoded to UTF-8");
  }
  return out;
}

py::str decrypt_text(const AesGcm& cipher, py::handle ciphertext) {
  ScratchUse use{decode_scratch()};
  const Chars c = base64_chars(ciphertext);
  std::uint8_t* raw = decode_scratch().get(b64::max_decoded_length(c.chars.size()));
  const std::size_t size = decode_into(c.chars, raw);
  constexpr std::size_t kNonce = core::crypto::kNonceLength, kTag = core::crypto::kTagLength;
  if (size < kNonce + kTag) raise_invalid_tag();
  const std::size_t n = size - kNonce - kTag;
  // Opened a piece at a time into the thread's scratch buffer. While the
  // pieces are ASCII, which most texts are, they go on straight into an
  // ASCII str made at the first piece; from the first piece that is not
  // ASCII on, into the scratch buffer, where each piece's shape is read
  // while it is in cache, and from where the whole text is then decoded
  // into a str of its width.
  ScratchUse use_text{text_scratch()};
  std::uint8_t* const scratch = text_scratch().get(std::max<std::size_t>(n, 1));
  std::uint8_t* direct = nullptr;  // the ASCII str's characters
  py::str ascii;
  std::size_t switched = 0;  // where the text leaves ASCII (a piece boundary)
  bool opened = false, leaves_ascii = false;
  u8::Shape shape;
  core::crypto::GcmStream stream(cipher, false, raw, kNonce);
  const std::uint8_t* const sealed = raw + kNonce;
  const std::size_t first = std::min(kPiece, n);
  without_gil_if_large(size, [&] {
    stream.update(sealed, first, scratch);
    leaves_ascii = !u8::is_ascii(scratch, first);
    if (leaves_ascii) shape = u8::shape(scratch, first);
  });
  if (!leaves_ascii) {
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (!s) {
      core::crypto::wipe(scratch, first);  // never leave unauthenticated text behind
      throw py::error_already_set();
    }
    ascii = py::reinterpret_steal<py::str>(s);
    direct = PyUnicode_1BYTE_DATA(s);
    std::memcpy(direct, scratch, first);
    switched = first;
  }
  without_gil_if_large(size, [&] {
    for (std::size_t at = first; at < n; at += kPiece) {
      const std::size_t piece = std::min(kPiece, n - at);
      if (!leaves_ascii) {
        stream.update(sealed + at, piece, direct + at);
        if (u8::is_ascii(direct + at, piece)) {
          switched = at + piece;
          continue;
        }
        leaves_ascii = true;
        std::memcpy(scratch, direct, at + piece);
      } else {
        stream.update(sealed + at, piece, scratch + at);
      }
      add_shape(shape, u8::shape(scratch + at, piece));
    }
    opened = stream.open_end(sealed + n);
    if (!opened) {
      // never leave unauthenticated text behind
      if (direct) core::crypto::wipe(direct, std::min(n, switched + kPiece));
      core::crypto::wipe(scratch, n);
    }
  });
  if (!opened) raise_invalid_tag();
  if (!leaves_ascii) return ascii;
  ascii = py::str();
  shape.characters += switched;
  return str_of_shape(scratch, n, shape);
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

pyrt::ClassBuilder& add_encrypt_decrypt(pyrt::ClassBuilder& cls, TextMethod encrypt, const char* encrypt_doc,
                                        TextMethod decrypt, const char* decrypt_doc) {
  return cls.method("encrypt", encrypt, pyrt::arg("plaintext", "str"), py::doc(encrypt_doc), pyrt::result_type{"str"})
      .method("decrypt", decrypt, pyrt::arg("ciphertext", "str"), py::doc(decrypt_doc), pyrt::result_type{"str"});
}

}  // namespace vorn::datastore::crypto
