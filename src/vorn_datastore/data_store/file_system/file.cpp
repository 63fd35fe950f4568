// vorn_datastore.data_store.file_system.file: the file capability over a
// directory tree.
//
// Each key owns a gzip payload "<namespace>/<key>.gz" and a flat JSON record
// "<namespace>_metadata/<key>.json"; the record is the commit point. Every
// operation does its disk work in one native job off the event loop (path
// checks, directory creation, reads, temporary files, renames), and its
// Python work (key rules, encoding, JSON, expiry) on the loop.
//
// Writers of one key (create, update, delete, prefix clear, and the removal
// of an expired entry) run one at a time under the key's lock; the lock
// table is keyed by the key's normal form, so spellings that name the same
// files share one lock. A create or update writes both new files under
// temporary names before it touches the stored ones; the renames that follow
// are the commit, undone when one of them fails. A cancelled create or
// update leaves the stored files as they were: its job removes its temporary
// files unless the commit had already begun.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/file_store/file_store.hpp"
#include "core/gzip/gzip.hpp"
#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/data_store/_support/file_methods.hpp"
#include "vorn_datastore/data_store/_support/file_payload.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/file_system/file.hpp"

namespace py = pybind11;
namespace fs = vorn::core::file_store;
namespace fm = vorn::datastore::file_methods;
namespace fp = vorn::datastore::file_payload;
using pyrt::arg;

namespace {

using vorn::datastore::handles::base_BaseFileCapability;
using vorn::datastore::handles::core_LoggerManager;
using pyrt::stdlib::asyncio_Lock;
// The join of `posixpath` rather than `os.path` puts "/" between the parts on any platform, the
// separator that the key splitting and path code here works with.
pyrt::Lazy posixpath_join{"posixpath", "join"};
using pyrt::stdlib::json_JSONDecodeError;
using pyrt::stdlib::json_loads;
using pyrt::stdlib::pickle_UnpicklingError;
using pyrt::stdlib::gzip_BadGzipFile;

constexpr const char* kJsonExt = ".json";
constexpr const char* kPayloadExt = ".gz";
constexpr const char* kEmptyKey = "File key cannot be empty.";
constexpr const char* kEscapes = "File key cannot escape the configured namespace.";
constexpr int kDebug = 10;

// --- text and paths --------------------------------------------------------------------

[[noreturn]] void wrong_type(const char* what, py::handle value) {
  throw py::type_error(std::string(what) + " must be a string, got " + Py_TYPE(value.ptr())->tp_name + ".");
}

// The file-system form of a text (as os functions encode it); NUL is refused
// as they refuse it.
std::string fs_bytes(py::handle text, const char* what) {
  // Bytes in the file-system encoding are what the native jobs work on, since they may not touch
  // Python objects. The type is tested first because the encoder expects a str. `fs_text` is the
  // way back for names found on disk.
  if (!PyUnicode_Check(text.ptr())) wrong_type(what, text);
  PyObject* b = PyUnicode_EncodeFSDefault(text.ptr());
  if (!b) throw py::error_already_set();
  std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
  Py_DECREF(b);
  if (out.find('\0') != std::string::npos) throw py::value_error(std::string(what) + " cannot contain a NUL character.");
  return out;
}

py::str fs_text(std::string_view b) {
  PyObject* s = PyUnicode_DecodeFSDefaultAndSize(b.data(), static_cast<Py_ssize_t>(b.size()));
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// Any text as bytes, one to one (lone surrogates included): the space in
// which keys and prefixes are compared.
std::string key_space(py::handle text) {
  // "surrogatepass" keeps the encoding from failing on lone surrogates, which a name read from
  // disk can hold when its bytes are not valid text.
  PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
  if (!b) throw py::error_already_set();
  std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
  Py_DECREF(b);
  // Backslashes become "/" so that a prefix written "a\b" compares like "a/b". Replacing single
  // bytes is sound in UTF-8, where the byte of a backslash never occurs inside a longer character.
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// Whether one segment of `text` split on `sep` is exactly "..".
bool has_parent_segment(py::handle text, Py_UCS4 sep) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  const int kind = PyUnicode_KIND(text.ptr());
  const void* data = PyUnicode_DATA(text.ptr());
  Py_ssize_t start = 0;
  // The loop runs one step past the last character, so the end of the text closes the final
  // segment just as a separator does. For "a/../b" split on "/", the separator at index 4 closes a
  // segment that began at 2: its length is 2 and both characters are dots. "a..b" has no such
  // segment.
  for (Py_ssize_t i = 0; i <= n; ++i) {
    if (i == n || PyUnicode_READ(kind, data, i) == sep) {
      if (i - start == 2 && PyUnicode_READ(kind, data, start) == '.' && PyUnicode_READ(kind, data, start + 1) == '.')
        return true;
      start = i + 1;
    }
  }
  return false;
}

// The prefix test of listing and clearing, on keys with "/" separators.
bool matches_prefix(std::string_view key, std::string_view prefix) {
  // Empty segments are kept, so the result has one more element than the text has slashes, and
  // even an empty text gives one segment. That is why `p[n - 1]` below always exists.
  auto split = [](std::string_view s) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    for (;;) {
      const size_t end = s.find('/', pos);
      out.push_back(s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
      if (end == std::string_view::npos) break;
      pos = end + 1;
    }
    return out;
  };
  const auto k = split(key), p = split(prefix);
  if (k.size() < p.size()) return false;
  const size_t n = p.size();
  for (size_t i = 0; i + 1 < n; ++i)
    if (k[i] != p[i]) return false;
  // With prefix "a/b", key "a/b/d" is deeper than the prefix and matches because its second
  // segment is exactly "b", while "a/bc/d" does not. Key "a/bc" has the same depth, so the last
  // segment need only begin with "b", and it matches.
  if (k.size() > n) return k[n - 1] == p[n - 1];
  return k[n - 1].substr(0, p[n - 1].size()) == p[n - 1];
}

bool truth_attr(py::handle self, py::handle name) { return pyrt::truth(self.attr(name)); }

// None is tested before the type so that it reports an empty key, not a wrong type. These first
// three checks hold in either mode; only the ".." and leading "/" rules depend on
// `strict_key_validation`. Reading character 0 relies on the empty key having been refused
// already.
void validate_key(py::handle self, py::handle key) {
  if (key.is_none()) throw py::value_error(kEmptyKey);
  if (!PyUnicode_Check(key.ptr())) wrong_type("File key", key);
  if (PyUnicode_GET_LENGTH(key.ptr()) == 0) throw py::value_error(kEmptyKey);
  if (!truth_attr(self, pyrt::name<"strict_key_validation">())) return;
  if (has_parent_segment(key, '/') || has_parent_segment(key, '\\') || PyUnicode_READ_CHAR(key.ptr(), 0) == '/')
    throw py::value_error(kEscapes);
}

// The two files of one key.
struct Target {
  // `rel` carries no suffix, and both paths are derived from it: with rel "a/b" the payload is
  // "a/b.gz" under the payload directory and the record "a/b.json" under the metadata directory.
  // Deriving both from one value keeps the pair in step.
  Target() = default;
  Target(std::string payload_dir_, std::string metadata_dir_, std::string rel_)
      : payload_dir(std::move(payload_dir_)), metadata_dir(std::move(metadata_dir_)), rel(std::move(rel_)) {}
  std::string payload() const { return fs::join(payload_dir, rel + kPayloadExt); }
  std::string metadata() const { return fs::join(metadata_dir, rel + kJsonExt); }
  std::string payload_dir, metadata_dir, rel;
};

// The directories are read from the attributes at each call, so an operation uses their current
// values throughout and later changes affect only later operations. `rel` stays empty for the
// operations that work on whole directories.
Target dirs_of(py::handle self) {
  return Target(fs_bytes(self.attr(pyrt::name<"current_version_dir">()), "current_version_dir"),
                fs_bytes(self.attr(pyrt::name<"metadata_dir">()), "metadata_dir"), std::string());
}

// The files of a key (its normal form; one that leaves the namespace is
// refused whatever the key rules).
Target resolve(py::handle self, py::handle key) {
  // Normalising comes before the escape test, and the normal form is what is kept. The paths, the
  // lock table and the name-length check therefore all work from the same text that was tested.
  Target t = dirs_of(self);
  t.rel = fs::normalize(fs_bytes(key, "File key"));
  if (fs::escapes(t.rel)) throw py::value_error(kEscapes);
  return t;
}

// --- errors ----------------------------------------------------------------------------

struct Outcome {
  // Plain data, so that a native job can record a failure without Python and the coroutine can
  // turn it into an exception later. `err` is 0 for success, otherwise an errno or `fs::kEscapes`,
  // which is not an errno. `path2` is used by failures that involve two paths.
  int err = 0;
  std::string path, path2;
  bool failed() const { return err != 0; }
  void set(const fs::FsError& e) {
    err = e.err;
    path = e.path;
    path2 = e.path2;
  }
};

// OSError called with an errno builds the matching subclass, such as FileNotFoundError for ENOENT,
// and `payload_failure` relies on that to sort failures. In the five-argument form the fourth
// place belongs to the Windows error code, hence the None before the second path.
py::object os_error(const Outcome& o) {
  py::tuple args;
  if (o.path2.empty())
    args = py::make_tuple(o.err, std::string(strerror(o.err)), fs_text(o.path));
  else
    args = py::make_tuple(o.err, std::string(strerror(o.err)), fs_text(o.path), py::none(), fs_text(o.path2));
  PyObject* exc = PyObject_Call(PyExc_OSError, args.ptr(), nullptr);
  if (!exc) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(exc);
}

// `kEscapes` must be singled out first: it has no system error text, and callers get the same
// ValueError as for a key that `resolve` refuses.
[[noreturn]] void raise_outcome(const Outcome& o) {
  if (o.err == fs::kEscapes) throw py::value_error(kEscapes);
  pyrt::raise_(os_error(o));
}

// Runs on the event loop after the job has ended, since it calls Python. The level is asked for
// before any text is built, so the messages cost nothing when debug logging is off.
void log_removals(py::handle self, const std::vector<Outcome>& failures) {
  if (failures.empty()) return;
  py::object logger = self.attr(pyrt::name<"logger">());
  if (!pyrt::truth(pyrt::call_method(logger, pyrt::name<"isEnabledFor">(), py::int_(kDebug)))) return;
  for (const Outcome& f : failures) {
    const std::string text = "Failed to remove file '" + pyrt::shown(fs_text(f.path)) + "': " + pyrt::shown(os_error(f));
    pyrt::call_method(logger, pyrt::name<"debug">(), py::str(text));
  }
}

// A non-zero result is the error number. It is collected, not thrown, so one failed removal does
// not stop the remaining cleanup or hide the error that led to it.
void quiet_remove(const std::string& path, std::vector<Outcome>& failures) {
  if (const int e = fs::remove_file(path)) {
    Outcome o;
    o.err = e;
    o.path = path;
    failures.push_back(std::move(o));
  }
}

// --- native jobs (no Python objects) ---------------------------------------------------

// A key's record (and payload) as they lie on disk.
struct ReadPlan {
  // The coroutine fills in the target and `with_payload`, the job fills in the rest, and the
  // coroutine reads it after the await. `error` means the operation itself failed; `payload_error`
  // and `payload.failure` concern the payload alone and leave the record usable.
  ReadPlan() = default;
  Target t;
  bool with_payload = false;
  Outcome error;  // the directories could not be made or checked
  bool record_exists = false, record_read = false;
  std::string record;
  bool payload_exists = false;
  Outcome payload_error;
  vorn::core::gzip::Decompressed payload;
};

void read_files(void* state) {
  ReadPlan* p = static_cast<ReadPlan*>(state);
  // The result fields are cleared first so that each call starts afresh: if `read_unbroken` runs
  // this more than once, nothing from an earlier pass is mixed into the last one.
  p->record_exists = p->record_read = p->payload_exists = false;
  p->record.clear();
  p->payload_error = Outcome();
  p->payload = vorn::core::gzip::Decompressed();
  const std::string meta = p->t.metadata();
  // The record decides whether the key exists, so without one the payload is not even looked for.
  // A payload lying there alone is invisible to readers.
  if (!fs::exists(meta)) return;
  p->record_exists = true;
  try {
    p->record = fs::read_file(meta);
    p->record_read = true;
  } catch (const fs::FsError&) {
    return;  // unreadable: counts as absent
  }
  if (!p->with_payload) return;
  const std::string payload = p->t.payload();
  if (!fs::exists(payload)) return;
  p->payload_exists = true;
  std::string raw;
  try {
    raw = fs::read_file(payload);
  } catch (const fs::FsError& e) {
    // Kept apart from `error` because the record was read: `retrieve` must still apply the expiry
    // rule before it reports a payload problem.
    p->payload_error.set(e);
    return;
  }
  p->payload = vorn::core::gzip::decompress(raw);
}

void read_job(std::shared_ptr<ReadPlan> p) {
  try {
    fs::make_parent_inside(p->t.metadata_dir, p->t.rel);
    if (p->with_payload) fs::make_parent_inside(p->t.payload_dir, p->t.rel);
  } catch (const fs::FsError& e) {
    p->error.set(e);
    return;
  }
  // A payload has to belong to the record read beside it, so the two reads go through
  // `read_unbroken` with the same `rel` that `write_job` gives its `CommitWindow`. A record alone
  // is one file, put in place by a single rename, and needs no such pairing.
  if (p->with_payload)
    fs::read_unbroken(p->t.rel, &read_files, p.get());
  else
    read_files(p.get());
}

// The job moves from kRunning to kCommitting and `settle` from kRunning to kCancelled, both by
// compare-and-exchange, so exactly one of them wins. `finish` then sets kDone from whichever state
// the job ended in.
enum CommitState : int { kRunning = 0, kCancelled = 1, kCommitting = 2, kDone = 3 };

// A create or update: both new files under temporary names, then the renames.
struct WritePlan {
  // Owned jointly by the coroutine and the job, so the job can finish its cleanup after the
  // coroutine is gone. Only `state` is touched by both while the job runs; that is why it alone is
  // atomic. The other fields are set before the start or read after the end.
  WritePlan() = default;
  Target t;
  std::string uid;
  bool has_value = false;
  std::string raw;     // the payload before compression
  std::string record;  // the record's JSON text
  bool keep_old_payload = false;  // update: the old payload is moved aside and put back on failure
  bool probe = false;             // create: stop, without writing, when a record exists
  std::atomic<int> state{kRunning};
  Outcome error;
  bool found = false;
  // Filled when the probe meets a record. `found` with `found_read` false means a record that
  // exists but could not be read, which `create` treats as replaceable.
  std::string found_record;
  bool found_read = false;
  std::vector<Outcome> failures;  // housekeeping removals that failed
};

// Each return of `write_job` goes through here. `settle` may be blocked on `state`, so a return
// that skipped this after the commit began would leave the event loop waiting. The store must come
// before the notification, or the waiter would see the old state and sleep again.
void finish(WritePlan& p) {
  p.state.store(kDone);
  p.state.notify_all();
}

void write_job(std::shared_ptr<WritePlan> p) {
  const std::string payload = p->t.payload(), meta = p->t.metadata();
  // The temporary files lie beside their targets, so each rename stays within one directory and
  // can replace its target in one step. With uid U, part "b" gives "b.gz.U", "b.json.U" and
  // "b.gz.bak.U". Because the id comes last, "b.json.U" does not end in ".json" and `list_job`
  // never takes it for a record.
  const std::string tmp_payload = payload + "." + p->uid, tmp_meta = meta + "." + p->uid,
                    backup = payload + ".bak." + p->uid;
  try {
    fs::make_parent_inside(p->t.payload_dir, p->t.rel);
    fs::make_parent_inside(p->t.metadata_dir, p->t.rel);
  } catch (const fs::FsError& e) {
    p->error.set(e);
    return finish(*p);
  }
  // The probe runs in the same job as the write, under the key's lock held by `create`, so no
  // other writer using that lock can add a record between the test and the commit.
  if (p->probe && fs::exists(meta)) {
    p->found = true;
    try {
      p->found_record = fs::read_file(meta);
      p->found_read = true;
    } catch (const fs::FsError&) {
    }
    return finish(*p);
  }
  try {
    if (p->has_value) fs::write_new_file_in(p->t.payload_dir, tmp_payload, vorn::core::gzip::compress(p->raw));
  } catch (const fs::FsError& e) {
    p->error.set(e);
    return finish(*p);
  }
  try {
    fs::write_new_file_in(p->t.metadata_dir, tmp_meta, p->record);
  } catch (const fs::FsError& e) {
    // The payload's temporary file is already complete at this point and must go too, or it would
    // stay behind under a name that no later operation looks for.
    p->error.set(e);
    if (p->has_value) quiet_remove(tmp_payload, p->failures);
    return finish(*p);
  }
  // Both new files are complete on disk and nothing stored has changed yet. Winning this exchange
  // is the point of no return: from here on a cancelled caller waits for the outcome instead of
  // undoing it.
  int expected = kRunning;
  if (!p->state.compare_exchange_strong(expected, kCommitting)) {  // cancelled: undo, touch nothing stored
    if (p->has_value) quiet_remove(tmp_payload, p->failures);
    quiet_remove(tmp_meta, p->failures);
    return finish(*p);
  }
  // These two flags record how far the renames got, and the rollback below is chosen from them.
  // Each is set only after its rename succeeded.
  bool backed_up = false, placed = false;
  // The window lasts until the function returns, so it spans the renames, the rollback and the
  // removal of the backup.
  fs::CommitWindow window(p->t.rel);
  try {
    // The payload goes first and the record last, because the record is what makes the new version
    // count. Without a new value only the record is renamed, and the stored payload is never
    // touched.
    if (p->has_value) {
      if (p->keep_old_payload && fs::exists(payload)) {
        fs::rename_file(payload, backup);
        backed_up = true;
      }
      fs::rename_file(tmp_payload, payload);
      placed = true;
    }
    fs::rename_file(tmp_meta, meta);
  } catch (const fs::FsError& e) {
    // Suppose an update moved the old payload aside and placed the new one, and then the record's
    // rename fails. `placed` is true, so no temporary payload is left to remove; the backup is
    // renamed over the new payload, and the old record, never replaced, again matches it. Had the
    // second rename failed, `placed` would be false and the temporary payload would be removed as
    // well.
    p->error.set(e);
    quiet_remove(tmp_meta, p->failures);
    if (p->has_value && !placed) quiet_remove(tmp_payload, p->failures);
    if (backed_up) {
      try {
        fs::rename_file(backup, payload);  // the old payload back in place of the new one
      } catch (const fs::FsError&) {
        // The backup keeps the only copy of the old payload; it is left for recovery.
      }
    } else if (placed) {
      quiet_remove(payload, p->failures);  // no payload was there before
    }
    return finish(*p);
  }
  // Only now, with the new record in place, is the old payload no longer needed. A failure to
  // remove it goes into `failures` and is logged; the update still counts as done.
  if (backed_up) quiet_remove(backup, p->failures);
  finish(*p);
}

// Removal of a key's two files.
struct RemovePlan {
  // `remove_key` leaves both flags false: payload first, without conditions. `remove_expired` sets
  // both. With the record removed first, an interruption leaves at most a payload without a
  // record, which readers treat as absent.
  RemovePlan() = default;
  Target t;
  bool metadata_first = false;
  bool only_if_unchanged = false;  // only while the record still holds `expected`
  std::string expected;
  Outcome error;
  std::vector<Outcome> failures;
};

void remove_job(std::shared_ptr<RemovePlan> p) {
  try {
    fs::make_parent_inside(p->t.payload_dir, p->t.rel);
    fs::make_parent_inside(p->t.metadata_dir, p->t.rel);
  } catch (const fs::FsError& e) {
    p->error.set(e);
    return;
  }
  const std::string payload = p->t.payload(), meta = p->t.metadata();
  // The caller judged the entry expired before it may have held the lock, and a writer could have
  // stored a fresh one since. Comparing the whole text detects that. A record that is gone or
  // unreadable also ends the job with nothing removed.
  if (p->only_if_unchanged) {
    try {
      if (fs::read_file(meta) != p->expected) return;
    } catch (const fs::FsError&) {
      return;
    }
  }
  quiet_remove(p->metadata_first ? meta : payload, p->failures);
  quiet_remove(p->metadata_first ? payload : meta, p->failures);
}

// The record files below the metadata directory, with their text.
struct ListPlan {
  // `rels`, `texts` and `readable` run in parallel: one index stands for one record file. With
  // `read` false only `rels` is filled, and the other two must not be indexed.
  ListPlan() = default;
  std::string metadata_dir;
  bool read = true;
  std::vector<std::string> rels;  // relative paths without the ".json" suffix
  std::vector<std::string> texts;
  std::vector<char> readable;
};

void list_job(std::shared_ptr<ListPlan> p) {
  std::vector<std::string> files = fs::walk_files(p->metadata_dir, kJsonExt);
  const size_t ext = std::string_view(kJsonExt).size();
  p->rels.reserve(files.size());
  // The suffix has 5 characters, so "a/b.json", 8 long, is cut to "a/b". The result has the form
  // of `Target::rel` and can be used as one directly.
  for (const std::string& f : files) p->rels.push_back(f.substr(0, f.size() - ext));
  if (!p->read) return;
  p->texts.resize(files.size());
  p->readable.resize(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    // A file may vanish or become unreadable between the walk and this read. Its `readable` entry
    // then keeps the 0 it got from `resize`, `list` skips it, and the other records are still
    // returned.
    try {
      p->texts[i] = fs::read_file(fs::join(p->metadata_dir, files[i]));
      p->readable[i] = 1;
    } catch (const fs::FsError&) {
    }
  }
}

// Borrows `ReadPlan` just for its two directories and its error. A directory that is itself a
// symbolic link is not passed to `remove_tree`. Both directories are made again afterwards, so the
// capability stays usable after a full clear.
void clear_job(std::shared_ptr<ReadPlan> p) {
  for (const std::string* dir : {&p->t.payload_dir, &p->t.metadata_dir}) {
    if (!fs::is_link(*dir)) fs::remove_tree(*dir);
  }
  try {
    fs::make_dirs(p->t.payload_dir);
    fs::make_dirs(p->t.metadata_dir);
  } catch (const fs::FsError& e) {
    p->error.set(e);
  }
}

// --- locks -----------------------------------------------------------------------------

py::object key_lock(py::handle self, const std::string& rel) {
  // There is no await between the lookup and the insertion, so two coroutines on one event loop
  // cannot each create a lock for the same key. The table is an ordinary attribute; if it has been
  // replaced by something other than a dict, it is used through `get` and item assignment.
  py::object locks = self.attr(pyrt::name<"_key_locks">());
  py::str k = fs_text(rel);
  if (PyDict_Check(locks.ptr())) {
    // The result is a borrowed reference, and a null one means either "missing" or "failed". Only
    // the pending-error test below tells the two apart.
    PyObject* got = PyDict_GetItemWithError(locks.ptr(), k.ptr());
    if (got) return py::reinterpret_borrow<py::object>(got);
    if (PyErr_Occurred()) throw py::error_already_set();
  } else {
    py::object got = pyrt::call_method(locks, pyrt::name<"get">(), k);
    if (!got.is_none()) return got;
  }
  py::object lock = asyncio_Lock()();
  locks[k] = lock;
  return lock;
}

// --- shared steps of the operations ----------------------------------------------------

// After a Python error at the await of a write job: a job that has not begun
// its commit undoes its temporary files; one that has is waited for (a few
// renames), so the lock is never given up in the middle of a commit.
void settle(WritePlan& p) {
  // If the exchange fails, the job has either begun its commit or already ended. In the second
  // case the loop below ends at once, because the state is kDone.
  int expected = kRunning;
  if (p.state.compare_exchange_strong(expected, kCancelled)) return;
  // The wait blocks this thread, so the GIL is given up for it and other Python threads can go on
  // meanwhile.
  py::gil_scoped_release nogil;
  while (p.state.load() == kCommitting) p.state.wait(kCommitting);
}

// A cancellation reaches the coroutine as a Python exception raised at the await. `settle` runs
// before the rethrow, and it must, because unwinding the caller releases the key's lock.
pyrt::Task run_write(std::shared_ptr<WritePlan> plan) {
  try {
    co_await pyrt::run_native(&write_job, plan);
  } catch (py::error_already_set&) {
    settle(*plan);
    throw;
  }
  co_return py::none();
}

// Removes an expired entry: under the key's lock (taken here unless the
// caller holds it), and only while its record is still the one read.
pyrt::Task remove_expired(py::object self, Target t, std::string record_text, bool lock_held) {
  // An asyncio lock cannot be taken twice by the same task, so a caller that already holds it has
  // to say so with `lock_held`; acquiring it again would wait forever. When taken here, `held`
  // keeps it to the end of the coroutine, past the removal.
  std::optional<fp::HeldLock> held;
  if (!lock_held) {
    pyrt::Held<> lock = key_lock(self, t.rel);
    co_await fp::acquire(lock);
    held.emplace(lock);
  }
  auto plan = std::make_shared<RemovePlan>();
  plan->t = std::move(t);
  plan->metadata_first = true;
  plan->only_if_unchanged = true;
  plan->expected = std::move(record_text);
  co_await pyrt::run_native(&remove_job, plan);
  log_removals(self, plan->failures);
  if (plan->error.failed()) raise_outcome(plan->error);
  co_return py::none();
}

// The record readers see: None when absent, unreadable, not an object or
// expired (an expired entry is removed on the way).
pyrt::Task settle_record(py::object self, Target t, bool exists, bool read, std::string text, bool lock_held) {
  // The order matters: the text means something only if it was read, and expiry can be judged only
  // on a parsed record. For an expired entry the text is passed on as the content that must still
  // be on disk. The answer is None even if a writer has replaced the record since, because it
  // speaks for the record that was read.
  if (!exists || !read) co_return py::none();
  pyrt::Held<> record = fp::parse_record(text);
  if (record.is_none()) co_return py::none();
  if (!fp::is_expired(record, fs::now_seconds())) co_return record;
  co_await remove_expired(self, std::move(t), std::move(text), lock_held);
  co_return py::none();
}

// Reads the record without its payload. `lock_held` is passed through to the possible removal of
// an expired entry: `update` passes true, while `exists` and `retrieve_metadata` hold no lock and
// pass false.
pyrt::Task read_record(py::object self, Target t, bool lock_held) {
  auto plan = std::make_shared<ReadPlan>();
  plan->t = t;
  co_await pyrt::run_native(&read_job, plan);
  if (plan->error.failed()) raise_outcome(plan->error);
  py::object record =
      co_await settle_record(self, std::move(t), plan->record_exists, plan->record_read, std::move(plan->record), lock_held);
  co_return record;
}

// The record after an update, changed in place: the caller's entries, then
// the expiry, the content type and the marker (a caller entry never sets the
// marker).
void merge_fields(py::handle record, py::handle encoding, py::handle metadata, py::handle ttl, py::handle content_type) {
  // The old marker is saved before the merge, since a caller's entry of the same name would
  // overwrite it. Afterwards a new encoding wins, otherwise the old marker is restored, and if
  // there was none, an entry the caller slipped in is deleted. The marker thus keeps describing
  // the stored payload.
  py::str marker_key(fp::kSerializationFormat);
  py::object old_marker;
  {
    py::object rec = py::reinterpret_borrow<py::object>(record);
    const int has = PySequence_Contains(rec.ptr(), marker_key.ptr());
    if (has < 0) throw py::error_already_set();
    if (has) old_marker = rec[marker_key];
  }
  if (!metadata.is_none()) fp::merge_into(record, metadata);
  // Set after the merge, so a `ttl` overrides an expiry time among the caller's entries. What is
  // stored is an absolute time: at 1000.0 seconds, a ttl of 60 gives 1060.0.
  if (!ttl.is_none()) {
    const double seconds = fp::ttl_seconds(ttl);
    record[py::str(fp::kExpireTime)] = py::float_(fs::now_seconds() + seconds);
  }
  if (!content_type.is_none()) record[py::str(fp::kContentType)] = content_type;
  if (!encoding.is_none()) {
    record[marker_key] = encoding;
  } else if (old_marker) {
    record[marker_key] = old_marker;
  } else if (pyrt::contains(record, marker_key)) {
    if (PyObject_DelItem(record.ptr(), marker_key.ptr()) != 0) throw py::error_already_set();
  }
}

// --- public operations -----------------------------------------------------------------

// The files of a checked key and the lock that serialises its writers (the
// writer awaits it, then holds it for the rest of the operation).
struct KeyTarget {  // a coroutine's local: the lock is seen by the garbage collector
  Target t;
  pyrt::Held<> lock;
};
// The longest name a writer makes of a key's last part: the payload's backup
// "<part>.gz.bak.<unique id>" (the unique id is 32 characters).
constexpr std::size_t kLongestSuffix = 3 + 5 + 32;
constexpr std::size_t kNameMax = 255;  // bytes of one directory entry's name

// A key whose parts the file system cannot name is refused before any write.
void check_name_lengths(const std::string& rel) {
  // 255 - 40 leaves 215 bytes for the last part: with the 40-byte backup suffix it fills a name of
  // exactly 255, and 216 is refused. The record's temporary suffix, ".json." and the id, takes 38
  // and so fits as well. Lengths are in encoded bytes, so a part with non-ASCII letters reaches
  // the limit with fewer characters. Earlier parts get no suffix and may use all 255.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = rel.find('/', start);
    const bool last = end == std::string::npos;
    const std::size_t length = (last ? rel.size() : end) - start;
    if (length > (last ? kNameMax - kLongestSuffix : kNameMax))
      throw py::value_error("File key is too long: each part between \"/\" can take at most " +
                            std::to_string(kNameMax) + " bytes, and the last part at most " +
                            std::to_string(kNameMax - kLongestSuffix) + " bytes.");
    if (last) return;
    start = end + 1;
  }
}

// The files and the lock of a key a writer is about to change.
KeyTarget locked_target(py::handle self, py::handle key) {
  // The lock is looked up last, so a key refused by any of the checks adds nothing to the lock
  // table. The lock comes back not yet acquired, since only a coroutine can await it.
  validate_key(self, key);
  Target t = resolve(self, key);
  check_name_lengths(t.rel);
  py::object lock = key_lock(self, t.rel);
  return {std::move(t), std::move(lock)};
}

// The new file is encoded and its record built under the lock but before any disk work, so bad
// input fails with nothing written. The existence test is left to the job's probe, which saves a
// separate trip to disk in the usual case of a free key.
pyrt::Task create(py::object self, py::object key, py::object value, py::object metadata, py::object ttl,
                  py::object content_type, py::kwargs) {
  auto [t, lock] = locked_target(self, key);
  co_await fp::acquire(lock);
  fp::HeldLock held(lock);

  // Everything the caller's input can fail, before any file is written.
  pyrt::Held<fp::NewFile> file = fp::new_file(self, value, metadata, ttl, content_type);

  auto plan = std::make_shared<WritePlan>();
  plan->t = t;
  plan->uid = fs::unique_id();
  plan->has_value = true;
  plan->raw = std::move(file.encoded.raw);
  plan->record = fp::record_text(file.record);
  plan->probe = true;
  // Runs at most twice. On an expired entry, the first pass finds the record, `settle_record`
  // removes it, and the second pass writes. `lock_held` is true there because this coroutine
  // already has the key's lock.
  for (;;) {
    co_await run_write(plan);
    log_removals(self, plan->failures);
    if (plan->error.failed()) raise_outcome(plan->error);
    if (!plan->found) break;
    // A record is there: a live entry refuses the create; an expired one is
    // removed; an unreadable one is overwritten.
    py::object found = co_await settle_record(self, t, true, plan->found_read, plan->found_record, true);
    if (!found.is_none())
      throw py::value_error("File key '" + pyrt::shown(key) +
                            "' already exists in datastore. Use update() to modify existing files.");
    // A new plan is needed because the old one's state is already kDone. `probe` keeps its default
    // of false, so this pass writes without looking; otherwise an unreadable record, which is not
    // removed, would be found again each time round. The payload and record text can be moved
    // because the first job has ended.
    auto again = std::make_shared<WritePlan>();
    again->t = t;
    again->uid = plan->uid;
    again->has_value = true;
    again->raw = std::move(plan->raw);
    again->record = std::move(plan->record);
    plan = std::move(again);
  }
  co_return py::none();
}

// The original exception is attached as the cause of the RuntimeError, so callers can still see
// what the read or the decoder reported.
[[noreturn]] void unexpected_failure(py::handle self, py::handle key, py::handle error) {
  const std::string shown_key = pyrt::shown(key), shown_error = pyrt::shown(error);
  pyrt::call_method(self.attr(pyrt::name<"logger">()), pyrt::name<"error">(),
                    py::str("Unexpected I/O error reading payload file for key '" + shown_key + "': " + shown_error));
  pyrt::raise_from(PyExc_RuntimeError, "Failed to retrieve file content for key '" + shown_key + "': " + shown_error,
                   error);
}

// Reports a payload failure: a warning and None for a corrupt or missing
// payload, an error and RuntimeError for anything else.
py::object payload_failure(py::handle self, py::handle key, py::handle error) {
  // FileNotFoundError can come from `os_error` when the payload disappears between the existence
  // test and the read. A permission error, by contrast, says nothing about the content, so it is
  // raised and not reported as an absent value.
  const bool is_corrupt = PyErr_GivenExceptionMatches(error.ptr(), PyExc_FileNotFoundError) ||
                          PyErr_GivenExceptionMatches(error.ptr(), gzip_BadGzipFile().ptr()) ||
                          PyErr_GivenExceptionMatches(error.ptr(), json_JSONDecodeError().ptr()) ||
                          PyErr_GivenExceptionMatches(error.ptr(), pickle_UnpicklingError().ptr());
  if (is_corrupt) {
    py::object logger = self.attr(pyrt::name<"logger">());
    pyrt::call_method(logger, pyrt::name<"warning">(),
                      py::str("Corrupt or missing payload file for key '" + pyrt::shown(key) + "': " + pyrt::shown(error)));
    return py::none();
  }
  unexpected_failure(self, key, error);
}

// Takes no lock for the read itself. Record and payload come from one job, and the record is
// settled first, so an expired entry gives None whatever state its payload is in.
pyrt::Task retrieve(py::object self, py::object key, py::kwargs) {
  validate_key(self, key);
  Target t = resolve(self, key);
  auto plan = std::make_shared<ReadPlan>();
  plan->t = t;
  plan->with_payload = true;
  co_await pyrt::run_native(&read_job, plan);
  if (plan->error.failed()) raise_outcome(plan->error);
  py::object record =
      co_await settle_record(self, t, plan->record_exists, plan->record_read, std::move(plan->record), false);
  if (record.is_none() || !plan->payload_exists) co_return py::none();
  if (plan->payload_error.failed()) co_return payload_failure(self, key, os_error(plan->payload_error));
  if (plan->payload.failure != vorn::core::gzip::Failure::kNone)
    co_return payload_failure(self, key, fp::gzip_error(plan->payload));
  py::object marker = fp::record_marker(record, self.attr(pyrt::name<"serialization_format">()));
  py::object failure;
  // The failure is carried out of the handler as a plain object and reported after it, once the
  // handler has let go of the exception. Exceptions outside `Exception`, such as
  // KeyboardInterrupt, are not payload failures and pass through.
  try {
    py::object value = fp::decode_value(plan->payload.data, marker, fp::json_format(self));
    co_return value;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    failure = e.value();
  }
  co_return payload_failure(self, key, failure);
}

pyrt::Task retrieve_metadata(py::object self, py::object key, py::kwargs) {
  validate_key(self, key);
  py::object record = co_await read_record(self, resolve(self, key), false);
  co_return record;
}

// Decided by the record alone: the payload is not examined, so True does not promise that
// `retrieve` can decode a value.
pyrt::Task exists(py::object self, py::object key, py::kwargs) {
  validate_key(self, key);
  py::object record = co_await read_record(self, resolve(self, key), false);
  co_return py::bool_(!record.is_none());
}

// The lock is held from reading the record to the commit. Without that, two updates could start
// from the same record and the later one would drop the entries merged by the earlier.
pyrt::Task update(py::object self, py::object key, py::object value, py::object metadata, py::object ttl,
                  py::object content_type, py::kwargs) {
  auto [t, lock] = locked_target(self, key);
  co_await fp::acquire(lock);
  fp::HeldLock held(lock);

  pyrt::Held<> record = co_await read_record(self, t, true);
  if (record.is_none())
    throw py::value_error("Cannot update non-existent file key '" + pyrt::shown(key) +
                          "'. Use create() to store new files.");
  // Everything the caller's input can fail, before any file is written.
  fp::check_mapping(metadata);
  fp::check_expire_time(metadata);
  // Called only for its check; the result is dropped and `merge_fields` computes the expiry again.
  // A bad `ttl` thus fails before the value is encoded.
  if (!ttl.is_none()) fp::ttl_seconds(ttl);
  auto plan = std::make_shared<WritePlan>();
  pyrt::Held<> marker = py::none();
  // None means "leave the value alone", so None itself cannot be stored through an update.
  // `has_value` then stays false, the job replaces only the record, and the marker passed on is
  // None, which keeps the old one.
  if (!value.is_none()) {
    fp::Encoded encoded = fp::encode_value(value, fp::json_format(self));
    plan->has_value = true;
    plan->raw = std::move(encoded.raw);
    marker = encoded.marker;
  }
  // Changes only the parsed copy in memory. The stored record stays as it was until the job's last
  // rename, so an error before that loses nothing.
  merge_fields(record, marker, metadata, ttl, content_type);
  plan->t = std::move(t);
  plan->uid = fs::unique_id();
  plan->record = fp::record_text(record);
  plan->keep_old_payload = true;
  co_await run_write(plan);
  log_removals(self, plan->failures);
  if (plan->error.failed()) raise_outcome(plan->error);
  co_return py::none();
}

// Shared by `delete_` and `clear` with a prefix. Each key gets its own lock for just its own
// removal, so a long run does not hold up writers of other keys. Neither file has to exist.
pyrt::Task remove_key(py::object self, Target t) {
  pyrt::Held<> lock = key_lock(self, t.rel);
  co_await fp::acquire(lock);
  fp::HeldLock held(lock);
  auto plan = std::make_shared<RemovePlan>();
  plan->t = std::move(t);
  co_await pyrt::run_native(&remove_job, plan);
  log_removals(self, plan->failures);
  if (plan->error.failed()) raise_outcome(plan->error);
  co_return py::none();
}

pyrt::Task delete_(py::object self, py::object key, py::kwargs) {
  pyrt::Held<> keys = fp::delete_keys(key);
  const Py_ssize_t n = PySequence_Size(keys.ptr());
  // Keys are validated and removed one at a time, so a refused key in third place raises after the
  // first two are already gone.
  for (Py_ssize_t i = 0; i < n; ++i) {
    pyrt::Held<> k = py::reinterpret_steal<py::object>(PySequence_GetItem(keys.ptr(), i));
    if (!k) throw py::error_already_set();
    validate_key(self, k);
    co_await remove_key(self, resolve(self, k));
  }
  co_return py::none();
}

// A prefix as listing and clearing compare it; nullopt for no prefix.
std::optional<std::string> prefix_of(py::handle prefix) {
  if (prefix.is_none()) return std::nullopt;
  if (!PyUnicode_Check(prefix.ptr())) wrong_type("prefix", prefix);
  // An empty prefix counts as no prefix. For `clear` this matters: an empty string empties the
  // whole namespace, just as None does.
  if (PyUnicode_GET_LENGTH(prefix.ptr()) == 0) return std::nullopt;
  return key_space(prefix);
}

pyrt::Task clear(py::object self, py::object prefix, py::kwargs) {
  std::optional<std::string> wanted = prefix_of(prefix);
  if (!wanted) {
    auto plan = std::make_shared<ReadPlan>();
    plan->t = dirs_of(self);
    co_await pyrt::run_native(&clear_job, plan);
    if (plan->error.failed()) raise_outcome(plan->error);
    co_return py::none();
  }
  // With a prefix, the names are collected first and each match is then removed under its own
  // lock. Entries are found through their records, so a key created after the walk is not
  // included. The record texts are not needed, hence `read` is false.
  Target dirs = dirs_of(self);
  auto listing = std::make_shared<ListPlan>();
  listing->metadata_dir = dirs.metadata_dir;
  listing->read = false;
  co_await pyrt::run_native(&list_job, listing);
  for (const std::string& rel : listing->rels) {
    if (!matches_prefix(key_space(fs_text(rel)), *wanted)) continue;
    co_await remove_key(self, Target(dirs.payload_dir, dirs.metadata_dir, rel));
  }
  co_return py::none();
}

pyrt::Task list(py::object self, py::object prefix, py::object include_expired, py::kwargs) {
  std::optional<std::string> wanted = prefix_of(prefix);
  const bool with_expired = pyrt::truth(include_expired);
  Target dirs = dirs_of(self);
  auto listing = std::make_shared<ListPlan>();
  listing->metadata_dir = dirs.metadata_dir;
  co_await pyrt::run_native(&list_job, listing);
  pyrt::Held<py::dict> result;
  std::vector<std::pair<std::string, std::string>> expired;  // relative path, record text
  // One time serves for the whole listing, so all records are judged against the same moment
  // however long the loop takes.
  const double now = fs::now_seconds();
  for (size_t i = 0; i < listing->rels.size(); ++i) {
    const std::string& rel = listing->rels[i];
    if (rel.empty()) continue;  // a file named ".json": no key names it
    py::str key = fs_text(rel);
    if (wanted && !matches_prefix(key_space(key), *wanted)) continue;
    if (!listing->readable[i]) continue;
    py::object record = fp::parse_record(listing->texts[i]);
    if (record.is_none()) continue;
    if (!with_expired) {
      // Three answers: no value for an expiry that cannot be judged, which skips the record; true
      // for an expired one; false for a live one. With `include_expired` the test is left out, so
      // both of the first two kinds are listed too.
      const std::optional<bool> is_expired = fp::listed_expiry(self, key, record, now);
      if (!is_expired) continue;
      if (*is_expired) {
        // Removal waits until the loop is over. The loop itself has no await, so the result is
        // built without other coroutines running in between. The text is kept because
        // `remove_expired` deletes only a record that still reads the same.
        expired.emplace_back(rel, std::move(listing->texts[i]));
        continue;
      }
    }
    result[key] = record;
  }
  for (auto& [rel, text] : expired)
    co_await remove_expired(self, Target(dirs.payload_dir, dirs.metadata_dir, rel), std::move(text), false);
  co_return result;
}

// --- the helpers, for subclasses and tests ---------------------------------------------

std::string path_of(py::handle self, py::handle key, bool payload) {
  // Applies the escape test of `resolve` but not the key rules of `validate_key`. The directories
  // are made directly on the calling thread, not in a job.
  Target t = resolve(self, key);
  try {
    fs::make_dirs(payload ? t.payload_dir : t.metadata_dir);
    fs::make_parent_inside(payload ? t.payload_dir : t.metadata_dir, t.rel);
  } catch (const fs::FsError& e) {
    Outcome o;
    o.set(e);
    raise_outcome(o);
  }
  return payload ? t.payload() : t.metadata();
}

py::object get_payload_path(py::object self, py::object key) { return fs_text(path_of(self, key, true)); }
py::object get_metadata_path(py::object self, py::object key) { return fs_text(path_of(self, key, false)); }

// The path is used as given, with no key rules or namespace test. Only the removal is silent: a
// path that is not text, or that holds a NUL, still raises.
void silent_delete(py::object self, py::object file_path) {
  std::vector<Outcome> failures;
  quiet_remove(fs_bytes(file_path, "file_path"), failures);
  log_removals(self, failures);
}


void merge_metadata_fields(py::object, py::object meta_dict, py::object encoding, py::object metadata, py::object ttl,
                           py::object content_type) {
  // `merge_fields` trusts its input to be a mapping or None, so this entry point has to check it;
  // `update` does the same check before it calls in.
  fp::check_mapping(metadata);
  merge_fields(meta_dict, encoding, metadata, ttl, content_type);
}

// One file written or read by path, for the I/O helpers.
struct FilePlan {
  // `data` serves both directions: it holds the bytes to write, or receives those read when `read`
  // is set.
  FilePlan() = default;
  std::string path, data;
  bool read = false;
  Outcome error;
};

void file_job(std::shared_ptr<FilePlan> p) {
  try {
    if (p->read)
      p->data = fs::read_file(p->path);
    else
      fs::write_file(p->path, p->data);
  } catch (const fs::FsError& e) {
    p->error.set(e);
  }
}

pyrt::Task write_path(std::string path, std::string data) {
  auto plan = std::make_shared<FilePlan>();
  plan->path = std::move(path);
  plan->data = std::move(data);
  co_await pyrt::run_native(&file_job, plan);
  if (plan->error.failed()) raise_outcome(plan->error);
  co_return py::none();
}

// The bytes are copied into a native string before the job starts, because the job runs without
// Python objects and the caller's may be released meanwhile.
pyrt::Task async_write_bytes(py::object, py::object file_path, py::object data) {
  if (!PyBytes_Check(data.ptr())) throw py::type_error("data must be bytes.");
  co_await write_path(fs_bytes(file_path, "file_path"),
                      std::string(PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()))));
  co_return py::none();
}

pyrt::Task async_write_json(py::object, py::object file_path, py::object data) {
  std::string path = fs_bytes(file_path, "file_path");
  std::string text = fp::record_text(data);  // a value without a JSON form fails before the file is touched
  co_await write_path(std::move(path), std::move(text));
  co_return py::none();
}

// A file that cannot be read, is empty or is not JSON gives None; these cases cannot be told apart
// by the caller. The raw bytes go to `json.loads`, which works out the Unicode encoding itself.
pyrt::Task async_read_json(py::object, py::object file_path) {
  auto plan = std::make_shared<FilePlan>();
  plan->path = fs_bytes(file_path, "file_path");
  plan->read = true;
  co_await pyrt::run_native(&file_job, plan);
  if (plan->error.failed()) co_return py::none();
  try {
    co_return json_loads()(py::bytes(plan->data));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  co_return py::none();
}

// Unlike `read_record` this skips the expiry test, so an expired record is returned and stays on
// disk.
pyrt::Task read_metadata_raw(py::object self, py::object key) {
  Target t = resolve(self, key);
  auto plan = std::make_shared<ReadPlan>();
  plan->t = std::move(t);
  co_await pyrt::run_native(&read_job, plan);
  if (plan->error.failed()) raise_outcome(plan->error);
  if (!plan->record_exists || !plan->record_read) co_return py::none();
  co_return fp::parse_record(plan->record);
}

// --- construction ----------------------------------------------------------------------

// A namespace names one directory under the root, and its metadata lives in
// "<namespace>_metadata" beside it: one plain directory name, and none that
// is another namespace's metadata directory.
void check_namespace(py::handle ns) {
  if (!PyUnicode_Check(ns.ptr())) return;  // the path join below reports other types
  PyObject* text = ns.ptr();
  // The search gives -1 for "not found" and -2 for an error, so the error has to be ruled out
  // before the sign is used as the answer.
  const Py_ssize_t slash = PyUnicode_FindChar(text, '/', 0, PY_SSIZE_T_MAX, 1);
  if (slash == -2) throw py::error_already_set();
  if (PyUnicode_GET_LENGTH(text) == 0 || PyUnicode_CompareWithASCIIString(text, ".") == 0 ||
      PyUnicode_CompareWithASCIIString(text, "..") == 0 || slash >= 0)
    throw py::value_error("Invalid namespace " + pyrt::shown_repr(ns) +
                          ": a namespace is one directory name (not empty, \".\" or \"..\", and without \"/\").");
  // The last argument, 1, asks for a match at the end of the text. Namespace "v1" keeps its
  // records in "v1_metadata"; were that name accepted as a namespace, its payloads would land
  // among those records.
  const Py_ssize_t metadata = PyUnicode_Tailmatch(text, pyrt::name<"_metadata">().ptr(), 0, PY_SSIZE_T_MAX, 1);
  if (metadata < 0) throw py::error_already_set();
  if (metadata)
    throw py::value_error("Invalid namespace " + pyrt::shown_repr(ns) +
                          ": a namespace cannot end with \"_metadata\", which names the metadata directory of "
                          "another namespace.");
}

// Format and namespace are checked before anything else, so a refused argument leaves neither
// attributes nor directories behind. The directories are created here synchronously, and a failure
// is raised from the constructor.
void init(py::object self, py::object root_dir, py::object ns, py::object serialization_format,
          py::object strict_key_validation) {
  fp::check_format(serialization_format);
  check_namespace(ns);
  self.attr("root_dir") = root_dir;
  self.attr("namespace") = ns;
  self.attr("serialization_format") = serialization_format;
  self.attr("strict_key_validation") = strict_key_validation;
  // A root or namespace that is not text is reported here by the join itself, with its TypeError.
  py::object version_dir = posixpath_join()(root_dir, ns);
  py::object metadata_dir = posixpath_join()(root_dir, pyrt::concat({pyrt::str_of(ns), py::str("_metadata")}));
  self.attr("current_version_dir") = version_dir;
  self.attr("metadata_dir") = metadata_dir;
  for (py::handle dir : {version_dir, metadata_dir}) {
    try {
      fs::make_dirs(fs_bytes(dir, "directory"));
    } catch (const fs::FsError& e) {
      Outcome o;
      o.set(e);
      raise_outcome(o);
    }
  }
  self.attr("_key_locks") = py::dict();
  py::object logger =
      pyrt::call_method(core_LoggerManager()(), pyrt::name<"get_logger">(), py::type::of(self).attr("__name__"));
  self.attr("logger") = logger;
  if (!fp::json_format(self))
    pyrt::call_method(logger, pyrt::name<"warning">(),
                      py::str("Pickle serialization format enabled. Ensure root_dir is trusted and securely isolated, "
                              "as untrusted pickle data can lead to arbitrary code execution."));
  self.attr("compression_extension") = py::str("gz");
}

// Both arguments go through `key_space`, so backslashes are accepted as separators here too,
// exactly as when listing and clearing.
bool matches_prefix_fn(py::object key_norm, py::object prefix_norm) {
  if (!PyUnicode_Check(key_norm.ptr())) wrong_type("key_norm", key_norm);
  if (!PyUnicode_Check(prefix_norm.ptr())) wrong_type("prefix_norm", prefix_norm);
  return matches_prefix(key_space(key_norm), key_space(prefix_norm));
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.file_system.file", "The file capability of the file-system data store.") {
  m.attr("JSON_EXT") = py::str(kJsonExt);
  pyrt::def(m, "_matches_prefix", &matches_prefix_fn, arg("key_norm", "str"), arg("prefix_norm", "str"),
            pyrt::result_type{"bool"},
            "Whether a key lies under a prefix (both with \"/\" separators): every prefix segment\n"
            "but the last names a whole key segment; the last one is a text prefix of the\n"
            "key's last segment, or names a whole segment when the key goes deeper.");

  pyrt::ClassBuilder cls(m, "FileSystemFileCapability",
                         "File capability over a directory tree: each key's value as a gzip payload under\n"
                         "``<root_dir>/<namespace>`` and its flat JSON metadata record under\n"
                         "``<root_dir>/<namespace>_metadata``. The record (expiry, encoding marker, content\n"
                         "type and the caller's entries) is written last and is what makes a key exist.\n"
                         "Writers of one key run one at a time; a failed or cancelled create or update\n"
                         "leaves the stored file as it was.");
  cls.base(base_BaseFileCapability())
      .annotate("root_dir", "str")
      .annotate("namespace", "str")
      .annotate("serialization_format", "str")
      .annotate("strict_key_validation", "bool")
      .annotate("current_version_dir", "str")
      .annotate("metadata_dir", "str")
      .annotate("_key_locks", "dict[str, Lock]")
      .annotate("logger", "Logger")
      .annotate("compression_extension", "str")
      .method("__init__", &init, arg("root_dir", "str"), arg("namespace", "str") = py::str("v1"),
              arg("serialization_format", "str") = py::str("json"), arg("strict_key_validation", "bool") = true,
              pyrt::result_type{"None"},
              "Check the format (\"json\" or \"pickle\") and the namespace (one directory name,\n"
              "not ending in \"_metadata\") and create the payload and metadata directories. With ``strict_key_validation`` keys holding a \"..\" segment or\n"
              "starting with \"/\" are refused; any key whose path would leave the namespace is\n"
              "refused either way.");
  fm::declare_operations(
      cls,
      {.create = {&create,
                  "Store a new file. ValueError when the key is refused or holds a live file, when\n"
                  "``ttl`` is no number or when the metadata's ``expire_time`` is neither None nor a\n"
                  "number; encoding errors propagate. Nothing is written unless all of it is."},
       .retrieve = {&retrieve,
                    "The stored value, or None when the file is absent, expired, or its payload is\n"
                    "missing or corrupt (logged as a warning). Other read failures raise RuntimeError."},
       .update = {&update,
                  "Replace the value and/or merge metadata, expiry and content type into an existing\n"
                  "file (None leaves a part alone). ValueError for a missing or expired file; a\n"
                  "failure leaves the stored payload and record as they were."},
       .delete_ = {&delete_,
                   "Remove the files of one key or of each key of a list, in order; a missing file is\n"
                   "no error."},
       .clear = {&clear,
                 "Remove every file under ``prefix`` (see ``_matches_prefix``), or the whole namespace\n"
                 "when there is none."},
       .list = {&list,
                "Key -> metadata record of the files under ``prefix``; expired files are left out\n"
                "(and removed) unless ``include_expired``. A record whose ``expire_time`` is no\n"
                "number is skipped with a warning."},
       .exists = {&exists, "Whether the file exists and has not expired."},
       .retrieve_metadata = {&retrieve_metadata,
                             "The file's metadata record, or None when it is absent, unreadable or expired."},
       .validate_key = {&validate_key,
                        "Refuse an empty key and, with strict validation, one that could leave the namespace."}});
  cls.method("_get_payload_path", &get_payload_path, arg("key", "str"), pyrt::result_type{"str"},
             "The path of the key's payload file, after creating its directory.")
      .method("_get_metadata_path", &get_metadata_path, arg("key", "str"), pyrt::result_type{"str"},
              "The path of the key's metadata record, after creating its directory.")
      .method("_silent_delete", &silent_delete, arg("file_path", "str"), pyrt::result_type{"None"},
              "Remove one file; a failure is logged at debug level.");
  fm::declare_payload_codec(cls);
  cls.method("_merge_metadata_fields", &merge_metadata_fields, arg("meta_dict", "dict[str, Any]"),
             arg("encoding", "str | None"), arg("metadata", fm::kMetadataType), arg("ttl", fm::kTtlType),
             arg("content_type", "str | None"), pyrt::result_type{"None"},
             "Merge an update into a record in place: the caller's entries, then the expiry,\n"
             "the content type and the encoding marker (which caller entries never set).")
      .method("_async_write_bytes", &async_write_bytes, arg("file_path", "str"), arg("data", "bytes"),
              pyrt::result_type{"None"}, "Create or truncate a file and write the bytes, off the event loop.")
      .method("_async_write_json", &async_write_json, arg("file_path", "str"), arg("data", "dict[str, Any]"),
              pyrt::result_type{"None"},
              "Write the mapping's JSON text (as ``json.dumps`` writes it) to a file, off the event\n"
              "loop; a value without a JSON form fails before the file is touched.")
      .method("_async_read_json", &async_read_json, arg("file_path", "str"), pyrt::result_type{"Any | None"},
              "The parsed JSON value of a file, or None when it cannot be read or parsed.");
  fm::declare_read_metadata_raw(cls, &read_metadata_raw);
  // Publishes the finished class through the handle declared in the header, which is how the data
  // store reaches it. It comes last, after the methods have been added.
  cls.finish(vorn::datastore::file_system::file_capability_class);
}
