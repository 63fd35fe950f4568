/*
 * Converts values to stored bytes and back, and builds, parses and tests the metadata records that
 * describe them. On a write, new_file checks the ttl and metadata, encodes the value and puts the
 * resulting marker into the record; on a read, record_marker fetches that marker and decode_value
 * follows it. Compression happens only in serialize_to_payload, so what new_file returns is still
 * uncompressed. The rest supports listing, deleting, counting and locking. Python failures travel
 * as py::error_already_set, and the GIL is needed everywhere except around the compression.
 */
#include "vorn_datastore/data_store/_support/file_payload.hpp"

#include "core/file_store/file_store.hpp"
#include "pyrt/call.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"

namespace vorn::datastore::file_payload {

namespace {

using pyrt::stdlib::json_dumps;
using pyrt::stdlib::json_loads;
pyrt::Lazy pickle_dumps{"pickle", "dumps"};
pyrt::Lazy pickle_loads{"pickle", "loads"};
using pyrt::stdlib::pickle_UnpicklingError;
using pyrt::stdlib::gzip_BadGzipFile;
pyrt::Lazy zlib_error{"zlib", "error"};
using vorn::datastore::handles::base_CapabilityType;

// An object that is not text compares unequal instead of raising, so a marker read from a record
// may be None or a number.
bool text_equals(py::handle obj, const char* text) {
  return PyUnicode_Check(obj.ptr()) && PyUnicode_CompareWithASCIIString(obj.ptr(), text) == 0;
}

// The view borrows the bytes object's buffer and is valid only while that object lives. The
// explicit size keeps embedded zero bytes.
std::string_view bytes_view(py::handle b) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(b.ptr(), &data, &size) != 0) throw py::error_already_set();
  return {data, static_cast<size_t>(size)};
}

// Given raw bytes, json.loads would also detect UTF-16 and UTF-32; decoding first restricts the
// payload to UTF-8.
py::object json_of_bytes(std::string_view data) {
  // Strict UTF-8 first, so invalid bytes raise UnicodeDecodeError as a
  // decode of the text would.
  PyObject* text = PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "strict");
  if (!text) throw py::error_already_set();
  return json_loads()(py::reinterpret_steal<py::object>(text));
}

}  // namespace

// The comparison is exact, so "JSON" is refused.
void check_format(py::handle format) {
  if (text_equals(format, "json") || text_equals(format, "pickle")) return;
  throw py::value_error("Invalid serialization format: '" + pyrt::shown(format) + "'. Expected 'json' or 'pickle'.");
}

bool is_json_format(py::handle format) { return text_equals(format, "json"); }

bool json_format(py::handle capability) {
  return is_json_format(capability.attr(pyrt::name<"serialization_format">()));
}

// Bytes and text are tested before the format, so they get the same marker in either kind of
// store. Under "json", the dict {"a": 1} becomes the 8 bytes {"a": 1} with marker "json"; a
// bytearray is not a bytes object and goes to the JSON encoder or to pickle.
Encoded encode_value(py::handle value, bool json_format) {
  Encoded out;
  if (PyBytes_Check(value.ptr())) {
    out.raw = std::string(bytes_view(value));
    out.marker = py::str("bytes");
  } else if (PyUnicode_Check(value.ptr())) {
    Py_ssize_t size = 0;
    // The buffer belongs to the text object, hence the copy into `raw`.
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!data) throw py::error_already_set();  // UnicodeEncodeError, as str.encode("utf-8")
    out.raw.assign(data, static_cast<size_t>(size));
    out.marker = py::str("str");
  } else if (json_format) {
    py::object text = json_dumps()(value);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    out.raw.assign(data, static_cast<size_t>(size));
    out.marker = py::str("json");
  } else {
    py::object pickled = pickle_dumps()(value);
    out.raw = std::string(bytes_view(pickled));
    out.marker = py::str("pickle");
  }
  return out;
}

py::object decode_value(std::string_view data, py::handle marker, bool json_format) {
  if (text_equals(marker, "bytes")) return py::bytes(data.data(), data.size());
  if (text_equals(marker, "str")) {
    PyObject* text = PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "strict");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
  }
  if (text_equals(marker, "json")) return json_of_bytes(data);
  // An unknown or missing marker falls to the store's format: with None, a "json" store parses
  // JSON and a "pickle" store unpickles. The "json" marker was handled above, so it means JSON in
  // both.
  const bool pickled = text_equals(marker, "pickle") || !json_format;
  if (!pickled) return json_of_bytes(data);
  // Under the "json" format this point is reached only with the marker "pickle".
  if (json_format) {
    PyErr_SetString(pickle_UnpicklingError().ptr(), "Pickle payloads are not loaded by a store configured for 'json'.");
    throw py::error_already_set();
  }
  return pickle_loads()(py::bytes(data.data(), data.size()));
}

// The exception is returned, not raised; raising it is left to the caller. A failure other than
// kBadGzip and kEof maps to zlib.error.
py::object gzip_error(const vorn::core::gzip::Decompressed& failed) {
  using vorn::core::gzip::Failure;
  py::handle type = failed.failure == Failure::kBadGzip ? gzip_BadGzipFile()
                    : failed.failure == Failure::kEof   ? py::handle(PyExc_EOFError)
                                                        : zlib_error();
  return type(py::str(failed.message));
}

std::string record_text(py::handle record) {
  py::object text = json_dumps()(record);
  return std::string(pyrt::utf8(text, "Metadata record"));
}

// Invalid JSON, undecodable bytes and a non-object such as [1] all give None. Errors outside
// Exception, such as KeyboardInterrupt, still propagate.
py::object parse_record(std::string_view text) {
  try {
    py::object parsed = json_loads()(py::bytes(text.data(), text.size()));
    if (PyDict_Check(parsed.ptr())) return parsed;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return py::none();
}

// Text that is no number raises ValueError, and an object with no float conversion raises
// TypeError.
double ttl_seconds(py::handle ttl) {
  PyObject* f = PyNumber_Float(ttl.ptr());
  if (!f) throw py::error_already_set();
  const double seconds = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return seconds;
}

void check_expire_time(py::handle metadata) {
  if (metadata.is_none()) return;
  py::str key(kExpireTime);
  const int has = PySequence_Contains(metadata.ptr(), key.ptr());
  if (has < 0) throw py::error_already_set();
  if (!has) return;
  py::object value = py::reinterpret_borrow<py::object>(metadata)[key];
  if (value.is_none()) return;
  // bool is a subclass of int in Python, so it has to be excluded explicitly.
  if ((PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) && !PyBool_Check(value.ptr())) return;
  throw py::value_error("Metadata entry 'expire_time' must be a number or None, got " +
                        std::string(Py_TYPE(value.ptr())->tp_name) + ".");
}

// `record` must be a dict. The bound is inclusive: an expiry of 100.0 has expired at now 100.0,
// one of 100.5 has not.
bool is_expired(py::handle record, double now) {
  PyObject* value = PyDict_GetItemWithError(record.ptr(), py::str(kExpireTime).ptr());
  if (!value) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  // The lookup returns a borrowed reference; owning one keeps the value alive while the comparison
  // runs, which may execute Python code.
  py::object held = py::reinterpret_borrow<py::object>(value);
  if (held.is_none()) return false;
  py::float_ current(now);
  const int r = PyObject_RichCompareBool(held.ptr(), current.ptr(), Py_LE);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object serialize_to_payload(py::handle value, bool json_format) {
  Encoded encoded = encode_value(value, json_format);
  std::string compressed;
  {
    // Without the GIL no Python object may be touched; the compression works on std::string data
    // alone, and the bytes object is built after the GIL is back.
    py::gil_scoped_release nogil;
    compressed = vorn::core::gzip::compress(encoded.raw);
  }
  return py::make_tuple(py::bytes(compressed), encoded.marker);
}

py::object deserialize_payload(py::handle data, py::handle encoding, bool json_format) {
  if (!PyBytes_Check(data.ptr())) throw py::type_error("data must be bytes.");
  return decode_value(bytes_view(data), encoding, json_format);
}

// Only an absent entry yields the fallback. A stored None is returned as None, which decode_value
// then treats as an unknown marker.
py::object record_marker(py::handle record, py::handle fallback) {
  PyObject* marker = PyDict_GetItemWithError(record.ptr(), py::str(kSerializationFormat).ptr());
  if (marker) return py::reinterpret_borrow<py::object>(marker);
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(fallback);
}

py::object file_capabilities() {
  py::list out;
  out.append(base_CapabilityType().attr("FILE"));
  return out;
}

pyrt::Task count_files(py::object self, py::object filters, std::string store_name) {
  // Checked outside the try block, so this ValueError does not pass through
  // _handle_get_size_error.
  if (!filters.is_none()) throw py::value_error(store_name + ".get_size does not support filters.");
  try {
    pyrt::Held<> file = self.attr(pyrt::name<"file">());
    py::object listing = co_await pyrt::await_(pyrt::call_method(file, pyrt::name<"list">()));
    co_return py::int_(py::len(listing));
  } catch (py::error_already_set& e) {
    // Errors outside Exception, such as asyncio's CancelledError, bypass the handler so that
    // cancellation is not turned into a size error.
    if (!e.matches(PyExc_Exception)) throw;
    pyrt::call_method(self, pyrt::name<"_handle_get_size_error">(), e.value());
    throw;  // the handler always raises
  }
}

// Having `keys` is the same test dict.update uses to tell a mapping from a sequence of pairs.
void check_mapping(py::handle metadata) {
  if (metadata.is_none() || PyDict_Check(metadata.ptr()) || py::hasattr(metadata, "keys")) return;
  throw py::type_error(std::string("metadata must be a mapping or None, got ") + Py_TYPE(metadata.ptr())->tp_name + ".");
}

void merge_into(py::handle record, py::handle metadata) {
  if (PyDict_Check(record.ptr())) {
    // The last argument makes the metadata win over entries already in the record.
    if (PyDict_Merge(record.ptr(), metadata.ptr(), 1) != 0) throw py::error_already_set();
  } else {
    pyrt::call_method(record, pyrt::name<"update">(), metadata);
  }
}

NewFile new_file(py::handle capability, py::handle value, py::handle metadata, py::handle ttl,
                 py::handle content_type) {
  py::object expire_time = py::none();
  if (!ttl.is_none()) {
    const double seconds = ttl_seconds(ttl);
    // With a ttl of "60" at time 1000.0 the expiry is 1060.0. A ttl of 0 gives the current time,
    // which is_expired already counts as passed, and "inf" gives an expiry that is never reached.
    expire_time = py::float_(vorn::core::file_store::now_seconds() + seconds);
  }
  check_mapping(metadata);
  check_expire_time(metadata);
  NewFile file;
  file.encoded = encode_value(value, json_format(capability));
  // The merge goes into a fresh dict, leaving the caller's mapping unchanged, and must precede the
  // three assignments below so that the reserved fields win. A caller's own "expire_time" is
  // therefore replaced, by None when there is no ttl.
  if (!metadata.is_none()) merge_into(file.record, metadata);
  file.record[py::str(kExpireTime)] = expire_time;
  file.record[py::str(kSerializationFormat)] = file.encoded.marker;
  file.record[py::str(kContentType)] = content_type;
  return file;
}

py::object delete_keys(py::handle key) {
  // Text is iterable too: without this test "ab" would become the two keys "a" and "b".
  if (key.is_none() || PyUnicode_Check(key.ptr())) return py::make_tuple(key);
  PyObject* keys = PySequence_List(key.ptr());
  if (!keys) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(keys);
}

// The comparison error is absorbed here so that one bad record does not end the whole listing. An
// error from the logger itself still propagates.
std::optional<bool> listed_expiry(py::handle capability, py::handle key, py::handle record, double now) {
  try {
    return is_expired(record, now);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    pyrt::call_method(capability.attr(pyrt::name<"logger">()), pyrt::name<"warning">(),
                      py::str("Skipping file key '" + pyrt::shown(key) +
                              "': its metadata record has an 'expire_time' that is not a number."));
    return std::nullopt;
  }
}

// Await this to completion before constructing a HeldLock, whose constructor does not acquire but
// whose destructor releases.
pyrt::Task acquire(py::object lock) {
  co_await pyrt::await_(pyrt::call_method(lock, pyrt::name<"acquire">()));
  co_return py::none();
}

HeldLock::~HeldLock() {
  if (!lock_) return;
  PyObject *type, *value, *tb;
  // The destructor may run while a Python error is pending. That error is set aside during the
  // release call and restored afterwards, so the release neither sees it nor overwrites it.
  PyErr_Fetch(&type, &value, &tb);
  PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), pyrt::name<"release">().ptr());
  if (r)
    Py_DECREF(r);
  else
    PyErr_WriteUnraisable(lock_.ptr());
  PyErr_Restore(type, value, tb);
}

}  // namespace vorn::datastore::file_payload
