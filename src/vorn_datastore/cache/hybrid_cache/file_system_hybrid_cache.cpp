// vorn_datastore.cache.hybrid_cache.file_system_hybrid_cache: the key-value
// cache on the local disk.
//
// Layout under `cache_dir`: one directory per cache version holding the
// gzip payload files "<key>.<ext>", and its "_metadata" directory holding
// the JSON records "<key>.json" ({"expire_time": seconds or null}). Each
// file is written to a new temporary file of its directory, created
// exclusively under an unpredictable name ("temp_<time>_<random>.tmp", which
// no key's file can have and no other writer takes), then renamed over its
// final name, so a reader sees the old file or the new one, never a partial
// one, and concurrent writers of one key never share a file. Files are read
// without following a link at their own name.
//
// The root may be shared with other content (a project folder, "."): the
// cache marks each version directory it makes with a small file, and only
// marked directories are ever removed, by a cache of another version or by
// `_clear`. Everything else in the root is left alone.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

#include "core/file_store/file_store.hpp"
#include "core/gzip/gzip.hpp"
#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/compat.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/_support/json_text.hpp"
#include "vorn_datastore/cache/hybrid_cache/hybrid_cache.hpp"
#include "vorn_datastore/cache/hybrid_cache/utils.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/data_store/_support/file_payload.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace cache = vorn::datastore::cache;
namespace fs = vorn::core::file_store;

namespace {

using pyrt::stdlib::json_dumps;
using pyrt::stdlib::json_loads;
using vorn::datastore::handles::core_LoggerManager;

pyrt::Lazy os_makedirs{"os", "makedirs"};
pyrt::Lazy os_listdir{"os", "listdir"};
pyrt::Lazy os_remove{"os", "remove"};
pyrt::Lazy os_path_join{"os.path", "join"};
pyrt::Lazy os_path_exists{"os.path", "exists"};
pyrt::Lazy os_path_isfile{"os.path", "isfile"};
pyrt::Lazy os_path_isdir{"os.path", "isdir"};
pyrt::Lazy os_path_islink{"os.path", "islink"};
pyrt::Lazy shutil_rmtree{"shutil", "rmtree"};
pyrt::Lazy builtins_open{"builtins", "open"};
pyrt::Lazy pickle_dumps{"pickle", "dumps"};
pyrt::Lazy pickle_loads{"pickle", "loads"};

// The file that marks a version directory as made by this cache.
constexpr const char* kMarker = ".hybrid_cache_version";

py::handle time_module;      // time.time is read at each use, so a replaced clock is seen
py::handle native_retrieve;  // this class's `_retrieve`, for `_lookup`
py::handle this_class;

py::object now() { return py::reinterpret_borrow<py::object>(time_module).attr("time")(); }

py::object attr(py::handle self, const char* name) { return py::reinterpret_borrow<py::object>(self).attr(name); }

pyrt::Lazy logging_Logger{"logging", "Logger"};

// Whether `logger` is a plain logging.Logger that drops debug messages, read
// from the logger's own answer cache as its isEnabledFor reads it (a cache
// without the answer, or any other logger, is asked).
bool drops_debug(py::handle logger) {
  if (Py_TYPE(logger.ptr()) != reinterpret_cast<PyTypeObject*>(logging_Logger().ptr())) return false;
  PyObject** dict = pyrt::compat::instance_dict_slot(logger.ptr());
  if (!dict || !*dict) return false;
  PyObject* disabled = PyDict_GetItemWithError(*dict, pyrt::name<"disabled">().ptr());
  if (!disabled || disabled != Py_False) {
    PyErr_Clear();
    return false;
  }
  PyObject* answers = PyDict_GetItemWithError(*dict, pyrt::name<"_cache">().ptr());
  if (!answers || !PyDict_CheckExact(answers)) {
    PyErr_Clear();
    return false;
  }
  static PyObject* debug_level = PyLong_FromLong(10);
  PyObject* answer = PyDict_GetItemWithError(answers, debug_level);
  if (!answer) PyErr_Clear();
  return answer == Py_False;
}

void log(py::handle self, const char* level, const std::string& text) {
  py::object logger = attr(self, "logger");
  if (level[0] == 'd' && drops_debug(logger)) return;
  logger.attr(level)(text);
}

// A debug message whose text is made only when it is logged.
template <typename Make>
void log_debug(py::handle self, Make make) {
  py::object logger = attr(self, "logger");
  if (drops_debug(logger)) return;
  logger.attr("debug")(make());
}

std::string text_of(py::handle obj) { return pyrt::shown(obj); }

bool has_char(py::handle text, Py_UCS4 c) {
  return PyUnicode_Check(text.ptr()) && PyUnicode_FindChar(text.ptr(), c, 0, PyUnicode_GET_LENGTH(text.ptr()), 1) >= 0;
}

bool has_slash(py::handle key) { return has_char(key, '/'); }

bool has_slash_first(py::handle name) { return PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '/'; }

// A NUL would end the file name early, so the key would name another key's
// file: refused.
void check_key(py::handle key) {
  if (has_char(key, 0)) throw py::value_error("Cache key cannot contain a NUL character.");
}

// The version is one directory name below the root: an empty name, "." or
// "..", a separator or a NUL would make the version directory (which
// `clear` removes) the root itself, its parent or another path.
void check_version(py::handle version) {
  if (!PyUnicode_Check(version.ptr()))
    throw py::type_error("cache_version must be a str, got " + pyrt::type_name(version) + ".");
  const std::string shown = pyrt::shown(version);
  if (shown.empty() || shown == "." || shown == ".." || has_char(version, '/') || has_char(version, 0))
    throw py::value_error("Invalid cache version: " + pyrt::shown_repr(version) +
                          " (one directory name: not empty, '.' or '..', without '/' or NUL)");
}

// The file-system bytes of a path, as os functions encode it.
std::string fs_bytes(py::handle path) {
  py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
  if (!encoded) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

py::object fs_text(const std::string& path) {
  py::object text = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  if (!text) throw py::error_already_set();
  return text;
}

// The OSError of a failed file operation, naming its path(s).
[[noreturn]] void raise_fs(const fs::FsError& failed) {
  py::object first = fs_text(failed.path);
  errno = failed.err;
  if (failed.path2.empty())
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, first.ptr());
  else
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, first.ptr(), fs_text(failed.path2).ptr());
  throw py::error_already_set();
}

// os.path.join of two names; two texts are joined here (a name that does
// not begin with "/" goes after one "/" unless the first ends with one or is
// empty), anything else by os.path.join.
py::object join(py::handle a, py::handle b) {
  if (!PyUnicode_CheckExact(a.ptr()) || !PyUnicode_CheckExact(b.ptr()) || has_slash_first(b))
    return os_path_join()(a, b);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(a.ptr());
  if (n == 0) return py::reinterpret_borrow<py::object>(b);
  if (PyUnicode_READ_CHAR(a.ptr(), n - 1) == '/') return pyrt::concat({a, b});
  return pyrt::concat({a, pyrt::name<"/">(), b});
}
py::object join(py::handle a, const std::string& b) { return os_path_join()(a, py::str(b)); }

// `expire_time` is live when None or later than `when`; an expiry that
// cannot be ordered against a number raises.
bool live(py::handle expire_time, py::handle when) {
  if (expire_time.is_none()) return true;
  const int later = PyObject_RichCompareBool(expire_time.ptr(), when.ptr(), Py_GT);
  if (later < 0) throw py::error_already_set();
  return later != 0;
}

// The marker of `dir` is a regular file (a link is no marker).
bool marked(py::handle dir) {
  py::object marker = join(dir, std::string(kMarker));
  return pyrt::truth(os_path_isfile()(marker)) && !pyrt::truth(os_path_islink()(marker));
}

void write_marker(py::handle self) {
  // the version as its folder's name holds it (a name the file system gave as
  // undecodable bytes keeps those bytes)
  py::object file = builtins_open()(join(attr(self, "current_version_dir"), std::string(kMarker)), "w",
                                    py::arg("encoding") = "utf-8", py::arg("errors") = "surrogateescape");
  py::object closer = file.attr("close");
  try {
    file.attr("write")(attr(self, "cache_version"));
  } catch (...) {
    closer();
    throw;
  }
  closer();
}

// Creates the version and metadata directories, marking the version
// directory when this call made it or it already holds a cache's layout.
void make_dirs(py::handle self) {
  py::object version_dir = attr(self, "current_version_dir");
  py::object metadata_dir = attr(self, "metadata_dir");
  const bool ours = !pyrt::truth(os_path_exists()(version_dir)) || pyrt::truth(os_path_isdir()(metadata_dir));
  os_makedirs()(version_dir, py::arg("exist_ok") = true);
  os_makedirs()(metadata_dir, py::arg("exist_ok") = true);
  if (ours && !marked(version_dir)) write_marker(self);
}

void clear_other_version(py::object self) {
  py::object root = attr(self, "cache_dir");
  py::object version = attr(self, "cache_version");
  for (py::handle name : os_listdir()(root)) {
    if (py::reinterpret_borrow<py::object>(name).equal(version)) continue;
    py::object path = join(root, name);
    try {
      if (pyrt::truth(os_path_islink()(path)) || !pyrt::truth(os_path_isdir()(path)) || !marked(path)) continue;
      shutil_rmtree()(path);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) throw;
      log(self, "info",
          "Failed to clear other version cache directory '" + text_of(path) + "' due to " + text_of(error.value()));
    }
  }
}

void init(py::object self, py::object cache_dir, py::object cache_version, py::object serialization_format,
          py::object key_matcher) {
  self.attr("logger") = core_LoggerManager()().attr("get_logger")(py::type::handle_of(self).attr("__name__"));
  check_version(cache_version);
  self.attr("cache_dir") = cache_dir;
  self.attr("cache_version") = cache_version;
  py::object version_dir = join(cache_dir, cache_version);
  self.attr("current_version_dir") = version_dir;
  self.attr("metadata_dir") = join(version_dir, std::string("_metadata"));
  make_dirs(self);
  pyrt::call_method(self, pyrt::name<"_clear_other_version">());
  py::dict formats;
  formats["json"] = "json.gz";
  formats["pickle"] = "pkl.gz";
  PyObject* extension = PyDict_GetItemWithError(formats.ptr(), serialization_format.ptr());
  if (!extension) {
    if (PyErr_Occurred()) PyErr_Clear();
    throw py::value_error("Invalid serialization format: " + text_of(serialization_format));
  }
  self.attr("serialization_format") = serialization_format;
  self.attr("compression_extension") = py::reinterpret_borrow<py::object>(extension);
  pyrt::stdlib::builtins_super()(this_class, self).attr("__init__")(key_matcher);
}

void silent_delete(py::object, py::object file_path) {
  try {
    os_remove()(file_path);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
  }
}

// The FileNotFoundError of a key that names no file ("/" in it).
[[noreturn]] void no_such_file(py::handle key) {
  errno = ENOENT;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_FileNotFoundError, key.ptr());
  throw py::error_already_set();
}

// Whether the file at `path` (not a link) holds exactly `data`: one open and
// one read of at most one byte more than `data`. Absent or unreadable: no.
bool holds(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char small[256];
  std::string large;
  char* buf = small;
  if (data.size() + 1 > sizeof small) {
    large.resize(data.size() + 1);
    buf = large.data();
  }
  ssize_t got;
  do got = ::pread(fd, buf, data.size() + 1, 0);
  while (got < 0 && errno == EINTR);
  ::close(fd);
  return got == static_cast<ssize_t>(data.size()) && std::memcmp(buf, data.data(), data.size()) == 0;
}

// The final file after a write: `data` in a new temporary file of `dir`
// renamed over `target`; the temporary file is gone on failure. Runs without
// the GIL.
std::optional<fs::FsError> write_and_rename(const std::string& dir, const std::string& target,
                                            const std::string& data, bool keep_same) {
  if (keep_same && holds(target, data)) {
    // A record that already holds these bytes (an overwrite without expiry)
    // is left as it is: the same result without two more file operations.
    return std::nullopt;
  }
  for (int attempt = 0;; ++attempt) {
    const std::string temp = fs::join(dir, "temp_" + fs::unique_id());
    try {
      fs::write_new_file(temp, data);  // O_CREAT | O_EXCL | O_NOFOLLOW
    } catch (const fs::FsError& failed) {
      if (failed.err == EEXIST && attempt < 8) continue;  // a name taken meanwhile: draw another
      return failed;
    }
    // An existing final file is exchanged with the new one, which then
    // leaves under the temporary name: on ext4 a rename over an existing
    // file waits for the new file's blocks to be allocated (about 1.5 ms a
    // write here), an exchange does not. Readers see the old file or the new
    // one either way. A first write, or a file system without exchange,
    // renames.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
      fs::remove_file(temp);  // the old file; a leftover ".tmp" is no entry
      return std::nullopt;
    }
    try {
      fs::rename_file(temp, target);
    } catch (const fs::FsError& failed) {
      fs::remove_file(temp);
      return failed;
    }
    return std::nullopt;
  }
}

// Writes what `make` gives for `key` to `final_path` (in `dir`) through a
// temporary file; a failure is logged at info as
// "<what> for key '<key>' due to <error>", and raised.
void write_atomically(py::handle self, py::handle key, py::handle dir, py::handle final_path,
                      std::string (*make)(py::handle self), bool keep_same, const char* what, const char* success) {
  try {
    check_key(key);
    if (has_slash(key)) no_such_file(key);
    const std::string data = make(self);
    const std::string directory = fs_bytes(dir);
    const std::string target = fs_bytes(final_path);
    std::optional<fs::FsError> failed;
    {
      py::gil_scoped_release unlocked;
      failed = write_and_rename(directory, target, data, keep_same);
    }
    if (failed) raise_fs(*failed);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    log(self, "info", std::string(what) + " for key '" + text_of(key) + "' due to " + text_of(error.value()));
    throw;
  }
  log_debug(self, [&] { return std::string(success) + " for key '" + text_of(key) + "'"; });
}

thread_local py::handle pending_value;  // the value being written (for the serialisers below)

std::string_view bytes_of(py::handle data) {
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) != 0) throw py::error_already_set();
  return {bytes, static_cast<std::size_t>(size)};
}

// The JSON text of `value` as UTF-8 bytes, as json.dumps writes it.
std::string json_bytes(py::handle value) {
  std::string out;
  if (PyUnicode_CheckExact(value.ptr())) out.reserve(static_cast<std::size_t>(PyUnicode_GET_LENGTH(value.ptr())) + 16);
  if (vorn::datastore::append_plain_json(out, value.ptr())) return out;
  py::object text = json_dumps()(value);
  return std::string(pyrt::utf8(text, "JSON text"));
}

// Whether the cache's format is "json" (its text form; else "pickle").
bool json_format_of(py::handle self) {
  py::object format = attr(self, "serialization_format");
  if (PyUnicode_CheckExact(format.ptr())) return PyUnicode_CompareWithASCIIString(format.ptr(), "json") == 0;
  return py::str(format).equal(py::str("json"));
}

// The payload: the value's JSON text (UTF-8) or pickle, as one gzip member
// at level 9.
std::string payload_bytes(py::handle self) {
  if (json_format_of(self)) {
    const std::string plain = json_bytes(pending_value);
    py::gil_scoped_release unlocked;
    return vorn::core::gzip::compress(plain);
  }
  py::object raw = pickle_dumps()(pending_value);
  const std::string_view plain = bytes_of(raw);
  py::gil_scoped_release unlocked;
  return vorn::core::gzip::compress(plain);
}

std::string record_text(py::handle) {
  std::string out;
  if (vorn::datastore::append_plain_json(out, pending_value.ptr())) return out;
  return vorn::datastore::file_payload::record_text(pending_value);
}

struct Pending {
  explicit Pending(py::handle value) : previous(pending_value) { pending_value = value; }
  ~Pending() { pending_value = previous; }
  py::handle previous;
};

py::object payload_path(py::handle self, py::handle key) {
  return join(attr(self, "current_version_dir"),
              pyrt::concat({key, pyrt::name<".">(), pyrt::str_of(attr(self, "compression_extension"))}));
}

py::object metadata_path(py::handle self, py::handle key) {
  return join(attr(self, "metadata_dir"), pyrt::concat({key, pyrt::name<".json">()}));
}

py::object save_cache_data(py::object self, py::str key, py::object value) {
  Pending pending(value);
  py::object final_path = has_slash(key) ? py::none() : payload_path(self, key);
  write_atomically(self, key, attr(self, "current_version_dir"), final_path, &payload_bytes, false,
                   "Failed to save cache data", "Successfully saved cache data");
  return final_path;
}

py::object save_cache_metadata(py::object self, py::str key, py::object value) {
  Pending pending(value);
  py::object final_path = has_slash(key) ? py::none() : metadata_path(self, key);
  write_atomically(self, key, attr(self, "metadata_dir"), final_path, &record_text, true,
                   "Failed to save cache metadata", "Successfully saved cache metadata");
  return final_path;
}

pyrt::Task store(py::object self, py::object key, py::object value, py::object ttl) {
  py::object written = pyrt::call_method(self, pyrt::name<"_save_cache_data">(), key, value);
  py::object expire_time = py::none();
  if (pyrt::truth(ttl)) {
    PyObject* sum = PyNumber_Add(now().ptr(), ttl.ptr());
    if (!sum) throw py::error_already_set();
    expire_time = py::reinterpret_steal<py::object>(sum);
  }
  py::dict record;
  record["expire_time"] = expire_time;
  try {
    pyrt::call_method(self, pyrt::name<"_save_cache_metadata">(), key, record);
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_Exception)) pyrt::call_method(self, pyrt::name<"_silent_delete">(), written);
    throw;
  }
  log_debug(self, [&] { return "Successfully stored cache data for key '" + text_of(key) + "'"; });
  co_return py::none();
}

pyrt::Task clear(py::object self) {
  py::object root = attr(self, "cache_dir");
  py::object version = attr(self, "cache_version");
  // The cache's own tree: its version directory (which must exist) and the
  // other marked versions; nothing else of the root.
  shutil_rmtree()(attr(self, "current_version_dir"));
  for (py::handle name : os_listdir()(root)) {
    if (py::reinterpret_borrow<py::object>(name).equal(version)) continue;
    py::object path = join(root, name);
    if (pyrt::truth(os_path_islink()(path)) || !pyrt::truth(os_path_isdir()(path)) || !marked(path)) continue;
    shutil_rmtree()(path);
  }
  log(self, "debug", "Successfully cleared cache directory '" + text_of(root) + "'");
  make_dirs(self);
  log(self, "debug", "Successfully created new cache directory '" + text_of(attr(self, "current_version_dir")) + "'");
  co_return py::none();
}

// Entries whose two files together are at most this long are read on the
// loop thread: a read of a few kilobytes from the page cache costs less than
// the trip to a worker thread. Larger ones are read on a worker.
constexpr std::size_t kInlineRead = 64 * 1024;

// The record's bytes and the payload's bytes (or the error reading them,
// raised only for a live entry); None when there is no payload file (a
// miss); False when the pair is longer than `limit`, which is left for a
// worker thread. One open and read per file, links at their names refused.
py::object read_pair_general(py::handle record_path, py::handle payload, std::size_t limit);

// One file read with one open and one read (no stat), into `buf`: kRead
// when it holds fewer than `cap` bytes, at least one (its length in `n`);
// kAbsent when nothing is at the path; kGeneral for everything else (a
// longer or empty file, a link, anything but a regular file, any failure),
// which the general read then tells apart and reports. A positional read
// fails on a pipe, and anything that is not a regular file and gives data
// fills the buffer, so a short read is a regular file's whole content.
enum class Quick { kRead, kAbsent, kGeneral };
Quick quick_read(const char* path, char* buf, std::size_t cap, std::size_t& n) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? Quick::kAbsent : Quick::kGeneral;
  ssize_t got;
  do got = ::pread(fd, buf, cap, 0);
  while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0 || static_cast<std::size_t>(got) >= cap) return Quick::kGeneral;
  n = static_cast<std::size_t>(got);
  return Quick::kRead;
}

// The pair read the quick way when both files together hold at most
// `limit` bytes (two opens, two reads, two closes); else the general read.
py::object read_pair_within(py::handle record_path, py::handle payload, std::size_t limit) {
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer.reset(new char[kInlineRead + 1]);
  if (limit > kInlineRead) return read_pair_general(record_path, payload, limit);
  py::object payload_name = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(payload.ptr()));
  if (!payload_name) throw py::error_already_set();
  py::object record_name = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(record_path.ptr()));
  if (!record_name) throw py::error_already_set();
  char* buf = buffer.get();
  std::size_t payload_size = 0, record_size = 0;
  Quick got_payload, got_record = Quick::kGeneral;
  {
    py::gil_scoped_release unlocked;
    got_payload = quick_read(PyBytes_AS_STRING(payload_name.ptr()), buf, limit + 1, payload_size);
    if (got_payload == Quick::kRead)
      got_record = quick_read(PyBytes_AS_STRING(record_name.ptr()), buf + payload_size, limit + 1 - payload_size,
                              record_size);
  }
  if (got_payload == Quick::kAbsent) return py::none();
  if (got_payload != Quick::kRead || got_record != Quick::kRead)
    return read_pair_general(record_path, payload, limit);
  return py::make_tuple(py::bytes(buf + payload_size, record_size), py::bytes(buf, payload_size));
}

py::object read_pair_general(py::handle record_path, py::handle payload, std::size_t limit) {
  std::optional<cache::RegularFile> data;
  py::object raw;
  try {
    data.emplace(payload, false);
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_FileNotFoundError)) return py::none();
    if (!error.matches(PyExc_Exception)) throw;
    raw = error.value();
  }
  cache::RegularFile record(record_path, false);
  if (record.size() + (data ? data->size() : 0) > limit) return py::bool_(false);
  py::object text = record.read_all();
  if (data) {
    try {
      raw = data->read_all();
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) throw;
      raw = error.value();
    }
  }
  return py::make_tuple(text, raw);
}

// The bytes of one file, or None when it is longer than `limit`.
py::object read_within(py::handle path, std::size_t limit) {
  cache::RegularFile file(path, false);
  if (file.size() > limit) return py::none();
  return file.read_all();
}

py::handle read_whole_fn() {
  static py::handle fn =
      py::cpp_function([](py::object path) { return cache::RegularFile(path, false).read_all(); }).release();
  return fn;
}

// One trip to a worker thread for a pair of any length.
py::object read_pair(py::object record_path, py::object payload) {
  return read_pair_general(record_path, payload, static_cast<std::size_t>(-1));
}

py::handle read_pair_fn() {
  static py::handle fn = py::cpp_function(&read_pair).release();
  return fn;
}

pyrt::Lazy json_default_decoder{"json", "_default_decoder"};

// json.loads of a text: the default decoder's scanner called directly for a
// text that starts with a value and ends with it (what the cache writes);
// json.loads itself for any other text or any failure, so that its errors
// are the ones raised.
py::object loads(py::handle text) {
  static py::handle scan = [] {
    py::handle decoder = json_default_decoder();
    return py::getattr(decoder, "scan_once", py::none()).release();
  }();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  if (!scan.is_none() && n > 0) {
    const Py_UCS4 first = PyUnicode_READ_CHAR(text.ptr(), 0);
    if (first != ' ' && first != '\t' && first != '\n' && first != '\r' && first != 0xFEFF) {
      static py::handle zero = py::int_(0).release();
      PyObject* args[] = {text.ptr(), zero.ptr()};
      py::object found = py::reinterpret_steal<py::object>(PyObject_Vectorcall(scan.ptr(), args, 2, nullptr));
      if (found && PyTuple_CheckExact(found.ptr()) && PyTuple_GET_SIZE(found.ptr()) == 2) {
        PyObject* end = PyTuple_GET_ITEM(found.ptr(), 1);
        if (PyLong_CheckExact(end) && PyLong_AsSsize_t(end) == n)
          return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(found.ptr(), 0));
      }
      PyErr_Clear();
    }
  }
  return json_loads()(text);
}

// The value of a payload file's bytes: gzip (failures as the gzip module
// raises them), then JSON as UTF-8 text or a pickle.
py::object decode_payload(py::handle self, py::handle raw) {
  const vorn::core::gzip::Decompressed data = vorn::core::gzip::decompress(bytes_of(raw));
  if (data.failure != vorn::core::gzip::Failure::kNone) {
    py::object failure = vorn::datastore::file_payload::gzip_error(data);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(failure.ptr())), failure.ptr());
    throw py::error_already_set();
  }
  if (json_format_of(self)) {
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(data.data.data(), static_cast<Py_ssize_t>(data.data.size()), nullptr));
    if (!text) throw py::error_already_set();
    return loads(text);
  }
  return pickle_loads()(py::bytes(data.data));
}

// A JSON number token: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?;
// `fraction` tells whether it has a fraction or an exponent (a float).
bool json_number(std::string_view t, bool& fraction) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0')
    ++i;
  else if (!digits())
    return false;
  fraction = false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
    fraction = true;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
    fraction = true;
  }
  return i == t.size();
}

// The expiry of a record in the form the cache writes it,
// {"expire_time": null} or {"expire_time": <number>}, read here as
// json.loads reads it (int or float); no value otherwise.
std::optional<py::object> written_expiry(std::string_view text) {
  constexpr std::string_view head = "{\"expire_time\": ";
  if (text.size() <= head.size() + 1 || text.substr(0, head.size()) != head || text.back() != '}') return std::nullopt;
  const std::string_view token = text.substr(head.size(), text.size() - head.size() - 1);
  if (token == "null") return py::object(py::none());
  bool fraction = false;
  if (token.size() > 40 || !json_number(token, fraction)) return std::nullopt;
  const std::string digits(token);
  PyObject* value;
  if (fraction) {
    py::object shown = py::reinterpret_steal<py::object>(
        PyUnicode_FromStringAndSize(digits.data(), static_cast<Py_ssize_t>(digits.size())));
    if (!shown) throw py::error_already_set();
    value = PyFloat_FromString(shown.ptr());
  } else {
    value = PyLong_FromString(digits.c_str(), nullptr, 10);
  }
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

py::object expire_time_of(py::handle text) {
  if (PyBytes_CheckExact(text.ptr())) {
    if (std::optional<py::object> expiry = written_expiry(bytes_of(text))) return std::move(*expiry);
  }
  py::object record = json_loads()(text);
  if (!PyDict_Check(record.ptr())) {
    PyErr_SetString(PyExc_TypeError, "The metadata record is not a JSON object.");
    throw py::error_already_set();
  }
  return record.attr("get")("expire_time");
}

// (value,) for a live entry, None for a miss.
pyrt::Task lookup_entry(py::object self, py::object key) {
  check_key(key);
  pyrt::Held<> value;
  pyrt::Held<> pair;
  if (!has_slash(key)) {
    try {
      pyrt::Held<> record_path = metadata_path(self, key);
      pyrt::Held<> payload = payload_path(self, key);
      pair = read_pair_within(record_path, payload, kInlineRead);
      if (PyBool_Check(pair.ptr())) pair = co_await pyrt::to_thread(read_pair_fn(), record_path, payload);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) throw;
      log(self, "info", "Failed to load cache data for key '" + text_of(key) + "' due to " + text_of(error.value()));
      co_return py::none();
    }
  }
  if (pair.is_none()) {
    log(self, "debug", "Cache data for key '" + text_of(key) + "' does not exist, returning None");
    co_return py::none();
  }
  try {
    if (!live(expire_time_of(pair[py::int_(0)]), now())) {
      py::object call = pyrt::call_method(self, pyrt::name<"_delete">(), key);
      co_await pyrt::await_(std::move(call));
      co_return py::none();
    }
    py::object raw = pair[py::int_(1)];
    if (PyExceptionInstance_Check(raw.ptr())) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raw.ptr())), raw.ptr());
      throw py::error_already_set();
    }
    value = decode_payload(self, raw);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    log(self, "info", "Failed to load cache data for key '" + text_of(key) + "' due to " + text_of(error.value()));
    co_return py::none();
  }
  co_return cache::hit(value);
}

pyrt::Task retrieve(py::object self, py::object key) {
  pyrt::Held<> found = co_await lookup_entry(self, key);
  co_return found.is_none() ? py::object(py::none()) : py::object(found[py::int_(0)]);
}

pyrt::Task lookup(py::object self, py::object key) {
  if (cache::reads_natively(self, native_retrieve)) co_return co_await lookup_entry(self, key);
  pyrt::Held<> value = co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"_retrieve">(), key));
  co_return value.is_none() ? py::object(py::none()) : cache::hit(value);
}

// Removes one file of `key`, recording a failure in `failed`.
void remove_one(py::handle self, py::handle key, py::object path, py::list& failed, const char* missing,
                const char* done, const char* failure) {
  if (has_slash(key) || !pyrt::truth(os_path_exists()(path))) {
    log(self, "warning", std::string(missing) + " for key '" + text_of(key) + "' does not exist, skipping deletion");
    return;
  }
  try {
    os_remove()(path);
    log(self, "debug", std::string(done) + " for key '" + text_of(key) + "'");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    log(self, "info", std::string(failure) + " for key '" + text_of(key) + "' due to " + text_of(error.value()));
    py::dict record;
    record["key"] = key;
    record["file_path"] = path;
    record["error"] = error.value();
    failed.append(record);
  }
}

pyrt::Task delete_(py::object self, py::object key) {
  py::list keys;
  if (PyUnicode_Check(key.ptr()))
    keys.append(key);
  else
    keys = py::list(key);
  py::list failed;
  for (py::handle one : keys) {
    if (!PyUnicode_Check(one.ptr())) throw py::type_error("A cache key must be a str, got " + pyrt::type_name(one) + ".");
    check_key(one);
    const bool slash = has_slash(one);
    remove_one(self, one, slash ? py::object(py::none()) : payload_path(self, one), failed, "Cache data",
               "Successfully deleted cache data", "Failed to delete cache data");
    remove_one(self, one, slash ? py::object(py::none()) : metadata_path(self, one), failed, "cache data",
               "Successfully deleted metadata", "Failed to delete metadata");
  }
  if (!failed.empty()) {
    PyErr_SetString(PyExc_Exception, ("Failed to delete cache data for: " + pyrt::shown_repr(failed)).c_str());
    throw py::error_already_set();
  }
  co_return py::none();
}

pyrt::Task retrieve_all_keys(py::object self) {
  pyrt::Held<py::set> keys;
  pyrt::Held<py::list> names = py::list(os_listdir()(attr(self, "metadata_dir")));
  for (std::size_t i = 0; i < names.size(); ++i) {
    pyrt::Held<> name = names[i];
    pyrt::Held<> path = join(attr(self, "metadata_dir"), name);
    if (!pyrt::truth(os_path_isfile()(path))) {
      log(self, "debug", "Skipping non-file entry '" + text_of(name) + "'");
      continue;
    }
    if (!pyrt::truth(name.attr("endswith")(".json"))) {
      log(self, "debug", "Skipping non-json file entry '" + text_of(name) + "'");
      continue;
    }
    pyrt::Held<> key = py::str(name)[py::slice(0, py::len(name) - 5, 1)];
    // A record that cannot be read, parsed or ordered is broken: logged,
    // then the entry is removed like an expired one.
    std::string broken;
    bool keep = false;
    try {
      pyrt::Held<> text = read_within(path, kInlineRead);
      if (text.is_none()) text = co_await pyrt::to_thread(read_whole_fn(), path);
      keep = live(expire_time_of(text), now());
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) throw;
      broken = text_of(error.value());
      if (broken.empty()) broken = " ";
    }
    if (keep) {
      keys.add(key);
      continue;
    }
    if (broken.empty()) {
      // expired: a failed removal counts as a broken record
      try {
        py::object call = pyrt::call_method(self, pyrt::name<"_delete">(), key);
        co_await pyrt::await_(std::move(call));
        continue;
      } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        broken = text_of(error.value());
      }
    }
    log(self, "info", "Failed to load metadata for key '" + text_of(key) + "' due to " + broken);
    py::object call = pyrt::call_method(self, pyrt::name<"_delete">(), key);
    co_await pyrt::await_(std::move(call));
  }
  co_return std::move(keys);
}

}  // namespace

PYRT_MODULE("vorn_datastore.cache.hybrid_cache.file_system_hybrid_cache", "The key-value cache on the local disk.") {
  time_module = pyrt::import("time").release();
  pyrt::ClassBuilder cls(m, "FileSystemHybridCache",
                         "A key-value cache on the local disk: per entry a gzip payload file in the\n"
                         "version directory ``cache_dir/cache_version`` and a JSON record\n"
                         "``{\"expire_time\": ...}`` in its ``_metadata`` directory, each written to a new\n"
                         "temporary file of a random name and renamed into place; links at an entry's\n"
                         "file names are never followed. Keys holding NUL are refused (ValueError). Version directories the cache makes are\n"
                         "marked; only marked ones are removed (other versions at construction, and by\n"
                         "``clear``), so other content of ``cache_dir`` is kept.");
  cls.base(cache::base_hybrid_cache_class())
      .annotate("logger", "Logger", "The logger named after the instance's class.")
      .annotate("cache_dir", "str", "The root directory, as given.")
      .annotate("cache_version", "str", "The version name.")
      .annotate("current_version_dir", "str", "``cache_dir`` joined with ``cache_version``: the payload files.")
      .annotate("metadata_dir", "str", "The ``_metadata`` directory of the version: the records.")
      .annotate("serialization_format", "str", "\"json\" or \"pickle\".")
      .annotate("compression_extension", "str", "\"json.gz\" or \"pkl.gz\": the payload file extension.")
      .method("__init__", &init, pyrt::arg("cache_dir", "str"), pyrt::arg("cache_version", "str") = py::str("1.0.0"),
              pyrt::arg("serialization_format", "str") = py::str("json"),
              pyrt::arg("key_matcher", "BaseKeyMatcher | None") = py::none(), pyrt::result_type{"None"},
              py::doc("Checks ``cache_version`` (one directory name: not empty, \".\" or \"..\", without\n"
                      "\"/\" or NUL; ValueError \"Invalid cache version: ...\"), creates the version and\n"
                      "metadata directories (with missing parents), removes the marked directories of\n"
                      "other versions, then checks the format (ValueError \"Invalid serialization\n"
                      "format: ...\" unless \"json\" or \"pickle\")."))
      .method("_clear_other_version", &clear_other_version, pyrt::result_type{"None"},
              py::doc("Removes the marked version directories of ``cache_dir`` other than this version's\n"
                      "(a failure is logged at info and skipped); unmarked entries are kept."))
      .method("_silent_delete", &silent_delete, pyrt::arg("file_path", "str"), pyrt::result_type{"None"},
              py::doc("Removes a file, ignoring every error."))
      .method("_save_cache_data", &save_cache_data, pyrt::arg("key", "str"), pyrt::arg("value", "Any"),
              pyrt::result_type{"str"},
              py::doc("Writes the gzip payload of ``value`` (level 9) through a new temporary file;\n"
                      "returns its path. A key with \"/\" raises FileNotFoundError and one with NUL\n"
                      "ValueError before any file is made."))
      .method("_save_cache_metadata", &save_cache_metadata, pyrt::arg("key", "str"),
              pyrt::arg("value", "dict[str, Any]"), pyrt::result_type{"str"},
              py::doc("Writes the JSON record ``value`` of ``key`` through a new temporary file; returns\n"
                      "its path."))
      .override(hooks::hybrid_cache::retrieve_all_keys, &retrieve_all_keys,
                "The keys of the live records; expired and broken entries are removed through\n"
                "``_delete`` (a broken record is logged at info first).")
      .override(hooks::hybrid_cache::clear, &clear,
                "Removes this version's directory and the other marked versions, then makes the\n"
                "empty version and metadata directories again.")
      .override(hooks::hybrid_cache::store, &store,
                "Writes the payload, then the record (expiry ``ttl`` seconds from now; None or 0:\n"
                "never); a failed record write removes the new payload.")
      .override(hooks::hybrid_cache::retrieve, &retrieve,
                "The value under ``key``, or None (missing, expired: removed, or unreadable: logged).")
      .override(hooks::hybrid_cache::lookup, &lookup, "``(value,)`` for a live entry under ``key``, else None.")
      .override(hooks::hybrid_cache::delete_, &delete_,
                "Removes both files of a key, or of each key of a list; failed removals are\n"
                "collected and raised together as Exception once every other removal ran.");
  py::object made = cls.finish();
  this_class = made;
  native_retrieve = py::object(made.attr("__dict__")["_retrieve"]).release();
}
