// What both file stores share about a stored file: the payload encoding
// (value -> bytes and encoding marker, and back), gzip failures as the
// interpreter's own errors, and the metadata record (its JSON text, its
// parsing, its expiry and its reserved fields).
//
// Encoding markers: "bytes" (a bytes value, subclasses included), "str" (a
// text value, UTF-8), "json" (anything else under the "json" format),
// "pickle" (anything else under the "pickle" format). Decoding follows the
// marker, except that a pickle is loaded only by a store configured "pickle":
// elsewhere it is refused as a corrupt payload (whoever can write the
// storage would otherwise run code in the host).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "core/gzip/gzip.hpp"
#include "pyrt/task.hpp"

namespace vorn::datastore::file_payload {

namespace py = pybind11;

inline constexpr const char* kExpireTime = "expire_time";
inline constexpr const char* kSerializationFormat = "serialization_format";
inline constexpr const char* kContentType = "content_type";

// The formats a store accepts; raises the store's ValueError for any other.
void check_format(py::handle format);
// Whether `format` is the text "json" (else the store is "pickle").
bool is_json_format(py::handle format);
// Whether a capability's `serialization_format` is "json".
bool json_format(py::handle capability);

struct Encoded {
  Encoded() = default;
  std::string raw;  // the bytes before compression
  py::str marker;
};
// The value's bytes before compression and its marker. Errors of the JSON
// encoder, of pickle or of UTF-8 encoding propagate unchanged.
Encoded encode_value(py::handle value, bool json_format);
// The value of decompressed payload bytes under `marker` (any object read
// from a record; not a known marker: the store's format decides). A pickle
// under a "json" store raises pickle.UnpicklingError.
py::object decode_value(std::string_view data, py::handle marker, bool json_format);

// A failed decompression as the gzip module raises it: gzip.BadGzipFile,
// EOFError or zlib.error (an exception instance).
py::object gzip_error(const vorn::core::gzip::Decompressed& failed);

// The JSON text of a metadata record, exactly as json.dumps writes it with
// its default options (", " and ": ", insertion order, ASCII with \u escapes,
// NaN and Infinity as bare tokens). Values without a JSON form raise the
// encoder's TypeError, circular ones its ValueError.
std::string record_text(py::handle record);
// The record parsed from stored text: a dict, or None when the text is not
// JSON or not a JSON object.
py::object parse_record(std::string_view text);

// float(ttl): a number, or text holding one ("60", " 1.5 ", "1e3", "inf").
double ttl_seconds(py::handle ttl);
// Refuses an "expire_time" entry that is neither None nor a number (bool is
// no number) with ValueError.
void check_expire_time(py::handle metadata);
// Whether the record has expired at `now`: its "expire_time" is present, not
// None, and <= now. An expiry that does not compare with a number raises the
// comparison's TypeError.
bool is_expired(py::handle record, double now);

// A new file of `create`, checked before anything is written: its payload
// (the value encoded under the capability's format) and its metadata record
// (the caller's metadata, then "expire_time" from `ttl` seconds after now or
// None, the encoding marker and `content_type`). A bad `ttl`, metadata that
// is no mapping or holds a bad "expire_time", and a value without an
// encoding raise here.
// A coroutine keeps it across its awaits as pyrt::Held<NewFile>.
struct NewFile {
  Encoded encoded;
  py::dict record;

  int visit_refs(visitproc visit, void* arg) const {
    Py_VISIT(encoded.marker.ptr());
    Py_VISIT(record.ptr());
    return 0;
  }
};
NewFile new_file(py::handle capability, py::handle value, py::handle metadata, py::handle ttl,
                 py::handle content_type);

// The keys of a `delete`: one key (None or a text) as a one-tuple, else a
// new list of the iterable's items.
py::object delete_keys(py::handle key);

// Whether a listed record has expired at `now`; nullopt when its
// "expire_time" is not a number, after the warning that the listing skips
// `key` (on the capability's `logger`).
std::optional<bool> listed_expiry(py::handle capability, py::handle key, py::handle record, double now);

// The `_serialize_value` helper of both capabilities: (gzip payload bytes,
// marker); the compression runs without the GIL.
py::object serialize_to_payload(py::handle value, bool json_format);
// The `_deserialize_value` helper of both capabilities: `data` must be bytes.
py::object deserialize_payload(py::handle data, py::handle encoding, bool json_format);
// The record's encoding marker, or `fallback` (the store's format) when it has none.
py::object record_marker(py::handle record, py::handle fallback);

// What both file stores share: the capability list (a new list holding
// CapabilityType.FILE) and get_size (the number of entries of the file
// capability's listing; filters refused with "<store_name>.get_size does not
// support filters.", failures through the base's _handle_get_size_error).
py::object file_capabilities();
pyrt::Task count_files(py::object self, py::object filters, std::string store_name);

// Refuses a `metadata` argument that is neither None nor a mapping (TypeError).
void check_mapping(py::handle metadata);
// record.update(metadata), in place.
void merge_into(py::handle record, py::handle metadata);

// Acquires an asyncio lock (awaited).
pyrt::Task acquire(py::object lock);
// Releases a held asyncio lock when the operation ends, however it ends.
// Declared in a coroutine's body: the lock is a pyrt::Held, seen by the
// garbage collector while the coroutine is suspended.
class HeldLock {
 public:
  explicit HeldLock(py::object lock) : lock_(std::move(lock)) {}
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock();

 private:
  pyrt::Held<> lock_;
};

}  // namespace vorn::datastore::file_payload
