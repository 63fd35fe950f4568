/*
 * Turns a metadata mapping into one whose values are plain scalars or strings, and back again. On
 * the way in, a value that is not a plain bool, int, float or str is written as JSON inside a
 * small envelope object, and a fixed prefix goes in front of that text. On the way out, a string
 * that starts with the prefix is parsed and replaced by the envelope's data, while one that does
 * not parse as an envelope stays as it was. Writing recurses over Python objects and appends to
 * one output string; reading walks the str's code points with a single moving position.
 */
#include "vorn_datastore/data_store/chroma/_support/metadata_json.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "core/chroma/text_forms.hpp"
#include "vorn_datastore/_support/json_text.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/text.hpp"
#include "pyrt/stdlib.hpp"

namespace vorn::datastore::chroma {
namespace {

using vorn::core::chroma::append_float_repr;

// Leaves out the terminating NUL. This needs kSerializedPrefix to be an array, because sizeof on a
// pointer would give the size of the pointer. The value also serves as the parser's start
// position, counted in code points.
constexpr Py_ssize_t kPrefixLength = sizeof(kSerializedPrefix) - 1;

using vorn::datastore::append_json_text;

// Appends the decimal digits without quotes; append_key adds its own around them.
void append_int(std::string& out, PyObject* value) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  // -1 is also a valid result, so only a pending Python error tells a failure apart. Overflow
  // raises nothing and is reported through the flag.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow == 0) {
    out += std::to_string(v);
    return;
  }
  // int.__repr__, as the JSON writer uses for integers of any size.
  py::object text = py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(value));
  if (!text) throw py::error_already_set();
  out += pyrt::utf8(text);
}

// The type's own name (__name__), as the JSON writer shows it; tp_name of a
// type made in C carries its module.
std::string type_name_of(PyObject* value) {
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(value)));
  return pyrt::shown(type.attr("__name__"));
}

[[noreturn]] void not_serializable(PyObject* value) {
  throw py::type_error("Object of type " + type_name_of(value) + " is not JSON serializable");
}

void append_json(std::string& out, py::handle value, pyrt::CycleGuard& path);

// JSON keys must be strings, so scalar keys are written as quoted text: 1 becomes "1" and None
// becomes "null". Reading back yields the str, not the original key type, and a dict holding both
// 1 and "1" writes the same key twice, of which the parser keeps the later value.
void append_key(std::string& out, PyObject* key) {
  if (PyUnicode_Check(key)) {
    append_json_text(out, key);
  } else if (PyFloat_Check(key)) {
    std::string text;
    append_float_repr(text, PyFloat_AS_DOUBLE(key));
    out.push_back('"');
    out += text;
    // The singletons are tested before the int branch because bool is a subclass of int; otherwise
    // True would be written as "1".
    out.push_back('"');
  } else if (key == Py_True || key == Py_False || key == Py_None) {
    out += key == Py_True ? "\"true\"" : key == Py_False ? "\"false\"" : "\"null\"";
  } else if (PyLong_Check(key)) {
    out.push_back('"');
    append_int(out, key);
    out.push_back('"');
  } else {
    throw py::type_error("keys must be str, int, float, bool or None, not " + type_name_of(key));
  }
}

// Appends the JSON form of one value to out, calling itself for the elements of containers. Lists
// and tuples share one form, so a tuple comes back as a list. A failure leaves out partly written,
// which is harmless because tagged drops its string when the exception passes.
void append_json(std::string& out, py::handle value, pyrt::CycleGuard& path) {
  PyObject* o = value.ptr();
  if (o == Py_None) {
    out += "null";
  } else if (o == Py_True) {
    out += "true";
  } else if (o == Py_False) {
    out += "false";
  } else if (PyUnicode_Check(o)) {
    append_json_text(out, o);
  } else if (PyLong_Check(o)) {
    append_int(out, o);
  } else if (PyFloat_Check(o)) {
    append_float_repr(out, PyFloat_AS_DOUBLE(o));
  } else if (PyList_Check(o) || PyTuple_Check(o)) {
    pyrt::RecursionGuard guard(" while encoding a JSON object");
    // The entry lives until this block ends, so the container is on the shared path while its
    // elements are being written.
    pyrt::CycleGuard::Entry entry(path, value);
    out.push_back('[');
    bool first = true;
    pyrt::for_each_element(value, [&](py::object item) {
      if (!first) out += ", ";
      first = false;
      append_json(out, item, path);
    });
    out.push_back(']');
  } else if (PyDict_Check(o)) {
    pyrt::RecursionGuard guard(" while encoding a JSON object");
    pyrt::CycleGuard::Entry entry(path, value);
    // The items as one list first, as the JSON writer takes them.
    PyObject* items_raw = PyDict_CheckExact(o) ? PyDict_Items(o) : PyMapping_Items(o);
    // The mapping protocol is used for dict subclasses, so an overridden items() decides what is
    // written and may itself raise.
    if (!items_raw) throw py::error_already_set();
    py::object items = py::reinterpret_steal<py::object>(items_raw);
    out.push_back('{');
    bool first = true;
    pyrt::for_each_element(items, [&](py::object pair) {
      // A subclass's items() can return anything, and PyTuple_GET_ITEM below checks neither type
      // nor size, so the shape must be verified first.
      if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2)
        throw py::value_error("items must return 2-tuples");
      py::object key = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 0));
      py::object item = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 1));
      if (!first) out += ", ";
      first = false;
      append_key(out, key.ptr());
      out += ": ";
      append_json(out, item, path);
    });
    out.push_back('}');
  } else {
    not_serializable(o);
  }
}

// Builds the envelope as prefix, marker and data in one string. For [1, "a"] the part after the
// prefix is an object whose marker key is true and whose "data" is [1, "a"]. The decoder looks up
// the same two keys, so both sides must change together.
py::object tagged(py::handle value) {
  std::string out = kSerializedPrefix;
  out += "{\"";
  out += kTaggedMarker;
  out += "\": true, \"data\": ";
  pyrt::CycleGuard path;
  append_json(out, value, path);
  out.push_back('}');
  // Pure ASCII by construction.
  PyObject* text = PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

// Expects a str, as the callers check beforehand. The length test comes first so that neither
// comparison reads past the end of a short string.
bool has_prefix(PyObject* text) {
  if (PyUnicode_GET_LENGTH(text) < kPrefixLength) return false;
  // With one-byte storage each code point is one byte, so the bytes can be compared directly.
  // Wider strings need the loop below.
  if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND)
    return std::memcmp(PyUnicode_DATA(text), kSerializedPrefix, kPrefixLength) == 0;
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  for (Py_ssize_t i = 0; i < kPrefixLength; ++i)
    if (PyUnicode_READ(kind, data, i) != static_cast<Py_UCS4>(kSerializedPrefix[i])) return false;
  return true;
}

// --- reading: a JSON parser over the str's code points -------------------------------------

struct ParseError {};

// Recursive descent parser. Each parse method starts with pos_ on the first character of its value
// and leaves it just after the last one. Malformed text raises ParseError, while failures of
// Python calls travel as error_already_set. The str is only borrowed, and data_ points into its
// buffer, so the caller must keep it alive while parsing.
class Parser {
 public:
  Parser(PyObject* text, Py_ssize_t start)
      : text_(text), kind_(PyUnicode_KIND(text)), data_(PyUnicode_DATA(text)), n_(PyUnicode_GET_LENGTH(text)),
        pos_(start) {}

  py::object document() {
    skip_ws();
    py::object value = parse_value(0);
    skip_ws();
    // Anything but whitespace after the value makes the whole text invalid. This also catches
    // number leftovers: "01" is read as 0 and the remaining 1 is refused here.
    if (pos_ != n_) throw ParseError{};
    return value;
  }

 private:
  // Counts nested arrays and objects, the outermost being 1. The recursion guard may stop the
  // descent earlier; decoded treats both outcomes as undecodable text.
  static constexpr int kMaxDepth = 10000;

  Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }
  bool more() const { return pos_ < n_; }
  // Gives 0 at the end of the text, which lets the digit loops stop without a bounds check. A real
  // NUL character gives 0 too, so more() is what decides whether the end was reached.
  Py_UCS4 peek() const { return pos_ < n_ ? at(pos_) : 0; }

  void skip_ws() {
    while (pos_ < n_) {
      const Py_UCS4 c = at(pos_);
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Moves pos_ only on a full match.
  bool literal(const char* word) {
    const Py_ssize_t len = static_cast<Py_ssize_t>(std::strlen(word));
    if (pos_ + len > n_) return false;
    for (Py_ssize_t i = 0; i < len; ++i)
      if (at(pos_ + i) != static_cast<Py_UCS4>(word[i])) return false;
    pos_ += len;
    return true;
  }

  static py::object steal(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
  }

  // The first character alone selects the kind of value. NaN, Infinity and -Infinity are accepted
  // although standard JSON has no such literals.
  py::object parse_value(int depth) {
    if (!more()) throw ParseError{};
    const Py_UCS4 c = peek();
    switch (c) {
      case '"': return parse_string();
      case '{': return parse_object(depth + 1);
      case '[': return parse_array(depth + 1);
      case 'n':
        if (literal("null")) return py::none();
        throw ParseError{};
      case 't':
        if (literal("true")) return py::bool_(true);
        throw ParseError{};
      case 'f':
        if (literal("false")) return py::bool_(false);
        throw ParseError{};
      case 'N':
        if (literal("NaN")) return steal(PyFloat_FromDouble(Py_NAN));
        throw ParseError{};
      case 'I':
        if (literal("Infinity")) return steal(PyFloat_FromDouble(Py_HUGE_VAL));
        throw ParseError{};
      default: break;
    }
    // Must come before the number branch, which also starts at '-' and would fail on the 'I'.
    if (c == '-' && pos_ + 1 < n_ && at(pos_ + 1) == 'I') {
      ++pos_;
      if (literal("Infinity")) return steal(PyFloat_FromDouble(-Py_HUGE_VAL));
      throw ParseError{};
    }
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
    throw ParseError{};
  }

  static bool digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

  // Collects the characters of the number first and converts them at the end, to a float if a
  // fraction or exponent was seen and to an int of any size otherwise.
  py::object parse_number() {
    std::string text;
    if (peek() == '-') {
      text.push_back('-');
      ++pos_;
    }
    if (!digit(peek())) throw ParseError{};
    if (peek() == '0') {
      text.push_back('0');
      ++pos_;
    } else {
      while (digit(peek())) text.push_back(static_cast<char>(at(pos_++)));
    }
    bool is_float = false;
    // The point is consumed only when a digit follows. For "1." the method returns 1 and leaves
    // the point for the caller, which finds no valid separator and rejects the text.
    if (peek() == '.' && pos_ + 1 < n_ && digit(at(pos_ + 1))) {
      is_float = true;
      text.push_back('.');
      ++pos_;
      while (digit(peek())) text.push_back(static_cast<char>(at(pos_++)));
    }
    if (peek() == 'e' || peek() == 'E') {
      // Looks ahead with p so that pos_ stays put unless a digit follows the optional sign; "1e+"
      // therefore leaves "e+" unread.
      Py_ssize_t p = pos_ + 1;
      if (p < n_ && (at(p) == '+' || at(p) == '-')) ++p;
      if (p < n_ && digit(at(p))) {
        is_float = true;
        while (pos_ < p) text.push_back(static_cast<char>(at(pos_++)));
        while (digit(peek())) text.push_back(static_cast<char>(at(pos_++)));
      }
    }
    if (is_float) {
      // With no overflow exception given, a number too large for a double becomes an infinity
      // instead of an error, as with 1e999.
      const double d = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
      if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      return steal(PyFloat_FromDouble(d));
    }
    return steal(PyLong_FromString(text.c_str(), nullptr, 10));
  }

  // Reads four hex digits at p without moving pos_, so the caller advances itself. Each digit
  // shifts the value by four bits: "00e9" gives 0xE9, which is 233.
  int hex4(Py_ssize_t p) const {
    if (p + 4 > n_) throw ParseError{};
    int v = 0;
    for (Py_ssize_t i = p; i < p + 4; ++i) {
      const Py_UCS4 c = at(i);
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<int>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<int>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<int>(c - 'A' + 10);
      else throw ParseError{};
    }
    return v;
  }

  py::object parse_string() {
    ++pos_;  // the opening quote
    const Py_ssize_t start = pos_;
    // Fast path: no escape before the closing quote.
    Py_ssize_t p = pos_;
    while (p < n_) {
      const Py_UCS4 c = at(p);
      if (c == '"' || c == '\\') break;
      // Raw control characters are not allowed inside a JSON string; they have to be written as
      // escapes.
      if (c < 0x20) throw ParseError{};
      ++p;
    }
    if (p >= n_) throw ParseError{};
    if (at(p) == '"') {
      pos_ = p + 1;
      return steal(PyUnicode_Substring(text_, start, p));
    }
    // An escape was found, so the result is built one code point at a time, starting with the part
    // already scanned.
    std::vector<Py_UCS4> chars;
    for (Py_ssize_t i = start; i < p; ++i) chars.push_back(at(i));
    pos_ = p;
    while (true) {
      if (!more()) throw ParseError{};
      const Py_UCS4 c = at(pos_++);
      if (c == '"') break;
      if (c < 0x20) throw ParseError{};
      if (c != '\\') {
        chars.push_back(c);
        continue;
      }
      if (!more()) throw ParseError{};
      const Py_UCS4 e = at(pos_++);
      switch (e) {
        case '"': chars.push_back('"'); break;
        case '\\': chars.push_back('\\'); break;
        case '/': chars.push_back('/'); break;
        case 'b': chars.push_back('\b'); break;
        case 'f': chars.push_back('\f'); break;
        case 'n': chars.push_back('\n'); break;
        case 'r': chars.push_back('\r'); break;
        case 't': chars.push_back('\t'); break;
        case 'u': {
          int u = hex4(pos_);
          pos_ += 4;
          if (u >= 0xD800 && u <= 0xDBFF && pos_ + 6 <= n_ && at(pos_) == '\\' && at(pos_ + 1) == 'u') {
            const int low = hex4(pos_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              u = 0x10000 + (((u - 0xD800) << 10) | (low - 0xDC00));
              pos_ += 6;
            }
          }
          chars.push_back(static_cast<Py_UCS4>(u));
          break;
        }
        default: throw ParseError{};
      }
    }
    return steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), static_cast<Py_ssize_t>(chars.size())));
  }

  py::object parse_array(int depth) {
    if (depth > kMaxDepth) throw ParseError{};
    pyrt::RecursionGuard guard(" while decoding a JSON array");
    ++pos_;
    py::list out;
    skip_ws();
    // The empty array is handled only here, so a trailing comma as in [1,] fails: the loop then
    // expects a value and finds the bracket.
    if (peek() == ']' && more()) {
      ++pos_;
      return out;
    }
    while (true) {
      skip_ws();
      out.append(parse_value(depth));
      skip_ws();
      if (!more()) throw ParseError{};
      const Py_UCS4 c = at(pos_++);
      if (c == ']') return out;
      if (c != ',') throw ParseError{};
    }
  }

  py::object parse_object(int depth) {
    if (depth > kMaxDepth) throw ParseError{};
    pyrt::RecursionGuard guard(" while decoding a JSON object");
    ++pos_;
    py::dict out;
    skip_ws();
    if (more() && peek() == '}') {
      ++pos_;
      return out;
    }
    while (true) {
      skip_ws();
      // Also refuses a trailing comma, since after each comma another quoted key is required.
      if (!more() || peek() != '"') throw ParseError{};
      py::object key = parse_string();
      skip_ws();
      if (!more() || at(pos_++) != ':') throw ParseError{};
      skip_ws();
      py::object value = parse_value(depth);
      // A repeated key overwrites the earlier value.
      if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
      skip_ws();
      if (!more()) throw ParseError{};
      const Py_UCS4 c = at(pos_++);
      if (c == '}') return out;
      if (c != ',') throw ParseError{};
    }
  }

  PyObject* text_;
  int kind_;
  const void* data_;
  Py_ssize_t n_;
  Py_ssize_t pos_;
};

// The decoded "data" of a well-formed envelope, or nothing.
PyObject* decoded(PyObject* text) {
  py::object parsed;
  try {
    // The caller must have checked the prefix, so that the start position lies within the text.
    parsed = Parser(text, kPrefixLength).document();
  } catch (ParseError&) {
    return nullptr;
  } catch (py::error_already_set& e) {
    // Integers past the host's digit limit and nesting past the recursion
    // limit fail the host's JSON reader too: the text stays as stored.
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_RecursionError) || e.matches(PyExc_OverflowError))
      return nullptr;
    throw;
  }
  if (!PyDict_CheckExact(parsed.ptr())) return nullptr;
  PyObject* marker = PyDict_GetItemString(parsed.ptr(), kTaggedMarker);  // borrowed
  if (!marker) return nullptr;
  const int truth = PyObject_IsTrue(marker);
  if (truth < 0) throw py::error_already_set();
  if (!truth) return nullptr;
  PyObject* data = PyDict_GetItemString(parsed.ptr(), "data");
  // A stored null arrives here as the None object, not as a null pointer, so nullptr keeps its
  // single meaning of "no envelope".
  if (!data) return nullptr;
  // The lookup returned a borrowed reference owned by parsed, which is released on return. The
  // extra count keeps data alive and passes ownership to the caller.
  Py_INCREF(data);
  return data;
}

void require_mapping(py::handle metadata) {
  using pyrt::stdlib::abc_Mapping;
  if (!PyDict_Check(metadata.ptr()) && !pyrt::isinstance(metadata, abc_Mapping()))
    throw py::type_error("metadata must be a mapping, got " + pyrt::type_name(metadata) + ".");
}

}  // namespace

// Builds a new dict and leaves the input untouched; None gives an empty dict. Keys are carried
// over unchanged, as only values are encoded.
py::dict serialize_metadata(py::handle metadata) {
  py::dict out;
  if (metadata.is_none()) return out;
  require_mapping(metadata);
  pyrt::for_each_item(metadata, [&](py::object key, py::object value) {
    PyObject* v = value.ptr();
    // A string that already begins with the prefix is wrapped as well. Left plain, it could be
    // taken for an envelope on reading; wrapped, it comes back as exactly the same text. None is
    // not plain either and is stored as an envelope around null.
    const bool plain = PyBool_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || (PyUnicode_Check(v) && !has_prefix(v));
    py::object stored = plain ? value : tagged(value);
    if (PyDict_SetItem(out.ptr(), key.ptr(), stored.ptr()) < 0) throw py::error_already_set();
  });
  return out;
}

// The reverse of serialize_metadata. Only one layer is unwrapped, so a wrapped string that itself
// starts with the prefix is returned as text and not decoded again.
py::dict deserialize_metadata(py::handle metadata) {
  py::dict out;
  if (metadata.is_none()) return out;
  require_mapping(metadata);
  pyrt::for_each_item(metadata, [&](py::object key, py::object value) {
    PyObject* v = value.ptr();
    py::object stored = value;
    if (PyUnicode_Check(v) && has_prefix(v)) {
      // stored takes over the reference that decoded returns. On nullptr it keeps the original
      // string.
      if (PyObject* data = decoded(v)) stored = py::reinterpret_steal<py::object>(data);
    }
    if (PyDict_SetItem(out.ptr(), key.ptr(), stored.ptr()) < 0) throw py::error_already_set();
  });
  return out;
}

}  // namespace vorn::datastore::chroma
