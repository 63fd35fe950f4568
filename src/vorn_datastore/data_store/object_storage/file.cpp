// vorn_datastore.data_store.object_storage.file: the file capability over one
// bucket of S3-compatible storage, through the minio client.
//
// Each key owns a payload object "<prefix>/<namespace>/<key>_<generation>.<ext>"
// (a fresh generation per written value, so no payload object is ever
// overwritten) and a metadata object "<prefix>/<namespace>/_metadata/<key>.json"
// whose JSON record names the current payload; the record is the commit
// point. Blocking client calls run on worker threads; the capability's blocking
// primitives (_put_raw_object, _get_raw_object, _remove_raw_object,
// _list_objects, _initialize_bucket) are called through the instance, so a
// subclass can replace the I/O.
//
// A create or update converts and encodes everything (ttl, metadata mapping,
// value, record text) before its first request, then runs its writes as one
// worker job: payload put, record put (the commit), then the removal of the
// replaced payload. A failed record put removes the new payload. A cancelled
// create or update tells its job, which writes nothing more (and removes a
// payload it already put) unless the record put has begun; the cancellation
// reaches the caller once the job has ended, so no new object is left behind.
//
// Missing objects are told from failures by the S3 error code: "NoSuchKey"
// is an absent object; anything else (a missing bucket, a refused or failed
// request) is a failure.
#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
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
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/data_store/_support/file_methods.hpp"
#include "vorn_datastore/data_store/_support/file_payload.hpp"
#include "pyrt/stdlib.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_core/utils/imports.hpp"
#include "vorn_datastore/data_store/object_storage/file.hpp"

namespace py = pybind11;
namespace fm = vorn::datastore::file_methods;
namespace fp = vorn::datastore::file_payload;
using pyrt::arg;

namespace {

using vorn::datastore::handles::base_BaseFileCapability;
using vorn::datastore::handles::core_LoggerManager;
using pyrt::stdlib::asyncio_Lock;
// Keeps a cancelled await from cancelling the executor future behind it, which run_write needs in
// order to wait for the job's real end.
pyrt::Lazy asyncio_shield{"asyncio", "shield"};
pyrt::Lazy asyncio_get_running_loop{"asyncio", "get_running_loop"};
using pyrt::stdlib::asyncio_to_thread;
pyrt::Lazy io_BytesIO{"io", "BytesIO"};
pyrt::Lazy urllib_urlparse{"urllib.parse", "urlparse"};
using pyrt::stdlib::json_loads;
using pyrt::stdlib::json_JSONDecodeError;
using pyrt::stdlib::pickle_UnpicklingError;
using pyrt::stdlib::gzip_BadGzipFile;
// The client package is optional, so its names are only described here. create_minio_client checks
// for the package before using the class, and is_missing_object asks whether the error class is
// available before matching against it.
pyrt::Lazy minio_Minio{pyrt::optional::minio, "Minio"};
pyrt::Lazy minio_S3Error{pyrt::optional::minio, "error.S3Error"};

constexpr const char* kDefaultExtension = "json.gz";
// The directory sits inside the payload prefix: with the payload prefix "1.0.0", records live
// under "1.0.0/_metadata/". Listings look only below it, so payload objects are not taken for
// records.
constexpr const char* kMetadataDir = "_metadata";
constexpr const char* kJsonExt = ".json";
// This name is stored in each record that create and update write. Changing it would make existing
// records appear to name no payload, and retrieve would then look for the object name without a
// generation.
constexpr const char* kPayloadObjectName = "payload_object_name";
constexpr const char* kGzipType = "application/gzip";
constexpr const char* kJsonType = "application/json";
constexpr const char* kEmptyKey = "File key cannot be empty.";
// Matches the standard logging level DEBUG, and is passed to isEnabledFor as a plain number.
constexpr int kDebug = 10;

// --- settings and names ----------------------------------------------------------------

const char* extension_of(py::handle format) {
  // The extension follows the capability's current setting, not the encoding marker in a record.
  // It is only part of a name: reading goes by the full payload name and the marker in the record,
  // so a later change of setting does not lose older payloads.
  if (pyrt::equals_ascii(format, "pickle")) return "pkl.gz";
  return kDefaultExtension;  // "json", and any format without an entry
}

py::object logger_of(py::handle self) { return self.attr(pyrt::name<"logger">()); }

// The level is the name of the logger method, such as "warning". The text goes in as the whole
// message with no arguments after it, so a percent sign in a key or error is not treated as a
// format by standard logging.
void log(py::handle self, py::handle level, const std::string& text) {
  pyrt::call_method(logger_of(self), level, py::str(text));
}

void validate_key(py::handle self, py::handle key) {
  (void)self;
  // Emptiness is judged by truth and comes first, so "", None and 0 raise ValueError, while a
  // non-empty value of another type, such as 5, gets past it and raises TypeError below.
  if (!pyrt::truth(key)) throw py::value_error(kEmptyKey);
  if (!PyUnicode_Check(key.ptr()))
    throw py::type_error(std::string("File key must be a string, got ") + Py_TYPE(key.ptr())->tp_name + ".");
}

// Guards the name builders, which can also be reached without validate_key. Subclasses of str
// pass, and the same object comes back without conversion; anything else is a TypeError that names
// the argument.
py::str text_arg(py::handle value, const char* what) {
  if (!PyUnicode_Check(value.ptr()))
    throw py::type_error(std::string(what) + " must be a string, got " + Py_TYPE(value.ptr())->tp_name + ".");
  return py::reinterpret_borrow<py::str>(value);
}

// With the prefix "team/1.0.0", key "a/b", generation "1000_0a1b2c3d" and the pickle format the
// name is "team/1.0.0/a/b_1000_0a1b2c3d.pkl.gz". An empty generation drops the underscore too,
// giving "team/1.0.0/a/b.pkl.gz". Slashes in the key stay as they are and become levels of the
// object name.
py::str payload_name(py::handle self, py::handle key, py::handle generation) {
  py::str prefix = pyrt::str_of(self.attr(pyrt::name<"_payload_prefix">()));
  py::str k = text_arg(key, "File key");
  py::str ext(std::string(".") + extension_of(self.attr(pyrt::name<"serialization_format">())));
  if (pyrt::truth(generation))
    return pyrt::concat({prefix, py::str("/"), k, py::str("_"), text_arg(generation, "generation"), ext});
  return pyrt::concat({prefix, py::str("/"), k, ext});
}

// There is no generation in this name, so a key has one fixed record object and a new put replaces
// the record in place. That replacement is what switches readers from the old payload to the new
// one.
py::str metadata_name(py::handle self, py::handle key) {
  py::str prefix = pyrt::str_of(self.attr(pyrt::name<"_metadata_prefix">()));
  return pyrt::concat({prefix, py::str("/"), text_arg(key, "File key"), py::str(kJsonExt)});
}

// "<ms since the epoch>_<8 random hex digits>".
py::str new_generation() {
  // The time alone could repeat for two writes in the same millisecond; the four random bytes
  // after it tell such writes apart. The wall clock may step back, so generations must not be
  // relied on for ordering.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  unsigned char rnd[4] = {0, 0, 0, 0};
  // An error (-1) and a short read both fail the comparison and raise, so the zeros in the buffer
  // never pass for random digits.
  if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd))
    throw std::runtime_error("Could not read random bytes for a generation.");
  char buf[48];
  // Each byte takes exactly two digits, so 10 becomes "0a" and the suffix is eight characters
  // long. The longest result is 20 characters of number, one underscore and eight digits, which
  // fits the buffer with its terminator.
  std::snprintf(buf, sizeof buf, "%lld_%02x%02x%02x%02x", static_cast<long long>(ms), rnd[0], rnd[1], rnd[2], rnd[3]);
  return py::str(buf);
}

using vorn::core::file_store::now_seconds;  // the wall clock, as the records store it

// record[name] when present and not empty, else None.
py::object named_payload(py::handle record) {
  // The lookup returns a borrowed reference, and null means either an absent entry or a raised
  // error, which is why the error state is checked before None is returned.
  PyObject* v = PyDict_GetItemWithError(record.ptr(), py::str(kPayloadObjectName).ptr());
  if (!v) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
  }
  py::object held = py::reinterpret_borrow<py::object>(v);
  return pyrt::truth(held) ? held : py::none();
}

// Whether a client error says the object does not exist (S3 code "NoSuchKey").
bool is_missing_object(py::handle error) {
  // Without the client library no error can be its S3Error, so the answer is false before the
  // class is resolved. This test decides between "absent" and "failed" for records and payloads
  // alike.
  if (!minio_S3Error.available() || !PyErr_GivenExceptionMatches(error.ptr(), minio_S3Error().ptr())) return false;
  // An error without a code yields None and counts as a failure. A code such as "NoSuchBucket"
  // also compares unequal, so a missing bucket is reported rather than read as a missing file.
  py::object code = py::getattr(error, "code", py::none());
  return pyrt::equals_ascii(code, "NoSuchKey");
}

// --- the client and the blocking primitives --------------------------------------------

py::object create_minio_client(py::object self) {
  // Runs before the client class is resolved, so a missing package is reported through the shared
  // check for the "object-storage" extra.
  vorn::core_lib::check_optional_packages(py::str("minio"), py::str("object-storage"));
  py::object url = urllib_urlparse()(self.attr(pyrt::name<"endpoint_url">()));
  py::object host = url.attr("hostname");
  // A URL without "//" has no host part: "http:store" parses to the path "store", which is then
  // used as the host.
  if (host.is_none()) host = url.attr("path");
  py::object port = url.attr("port");  // ValueError for a port that is no number or out of range
  // The client takes a host with an optional port and no scheme, so a URL with host "store" and
  // port 9000 becomes "store:9000"; its path is dropped. Whether TLS is used travels separately in
  // the secure flag below.
  py::object endpoint = port.is_none() ? pyrt::str_of(host) : pyrt::concat({pyrt::str_of(host), py::str(":"), pyrt::str_of(port)});
  const bool secure = pyrt::equals_ascii(pyrt::call_method(url.attr("scheme"), pyrt::name<"lower">()), "https");
  static py::handle names = py::make_tuple("access_key", "secret_key", "secure", "region").release();
  return pyrt::call_kw(minio_Minio(), names, endpoint, self.attr(pyrt::name<"_access_key">()),
                       self.attr(pyrt::name<"_secret_key">()), py::bool_(secure), self.attr(pyrt::name<"region">()));
}

// The first call builds the client through the instance's _create_minio_client and stores it, and
// later calls return the stored one. If building raises, _client stays None and the next call
// tries again. Changing the endpoint or credentials after that first call has no effect on the
// stored client.
py::object get_client(py::object self) {
  py::object client = self.attr(pyrt::name<"_client">());
  if (!client.is_none()) return client;
  client = pyrt::call_method(self, pyrt::name<"_create_minio_client">());
  self.attr(pyrt::name<"_client">()) = client;
  return client;
}

// Goes through the Python attribute, so a subclass that overrides _get_client is respected by the
// primitives in this file.
py::object client_of(py::handle self) { return pyrt::call_method(self, pyrt::name<"_get_client">()); }
py::object bucket_of(py::handle self) { return self.attr(pyrt::name<"bucket_name">()); }

// An existing bucket ends the check at once, whatever create_bucket says. A missing one is either
// an error or is made in the configured region, where None is passed on as it is. Errors from the
// client are not caught, so ensure_initialized sees them and leaves the check open.
void initialize_bucket(py::object self) {
  py::object client = client_of(self);
  py::object bucket = bucket_of(self);
  if (pyrt::truth(pyrt::call_method(client, pyrt::name<"bucket_exists">(), bucket))) return;
  if (!pyrt::truth(self.attr(pyrt::name<"create_bucket">())))
    throw std::runtime_error("Failed to initialize object storage file bucket '" + pyrt::shown(bucket) + "'");
  pyrt::call_method(client, pyrt::name<"make_bucket">(), bucket, self.attr(pyrt::name<"region">()));
}

void put_raw_object(py::object self, py::object object_name, py::object data, py::object content_type) {
  py::object client = client_of(self);
  if (!PyBytes_Check(data.ptr())) throw py::type_error("data must be bytes.");
  // The client reads from a stream and has to be told the length, which is taken from the same
  // bytes object so that the two agree. The bytes check above also makes the size macro below
  // valid.
  py::object stream = io_BytesIO()(data);
  static py::handle names = py::make_tuple("length", "content_type").release();
  py::object put = client.attr(pyrt::name<"put_object">());
  pyrt::call_kw(put, names, bucket_of(self), object_name, stream, py::int_(PyBytes_GET_SIZE(data.ptr())), content_type);
}

py::object get_raw_object(py::object self, py::object object_name) {
  py::object client = client_of(self);
  py::object response = pyrt::call_method(client, pyrt::name<"get_object">(), bucket_of(self), object_name);
  py::object body;
  // The response holds a pooled connection until it is closed and released. Both steps are
  // therefore repeated on the failing path, before the read error goes on to the caller; leaving
  // them out would tie up a connection for each failed read.
  try {
    body = pyrt::call_method(response, pyrt::name<"read">());
  } catch (py::error_already_set&) {
    pyrt::call_method(response, pyrt::name<"close">());
    pyrt::call_method(response, pyrt::name<"release_conn">());
    throw;
  }
  pyrt::call_method(response, pyrt::name<"close">());
  pyrt::call_method(response, pyrt::name<"release_conn">());
  return body;
}

void remove_raw_object(py::object self, py::object object_name) {
  try {
    // Getting the client is inside the try as well, so a client that cannot be built is also only
    // logged. Callers rely on this: a removal runs after a commit or during cleanup, where an
    // error would hide the real result.
    py::object client = client_of(self);
    pyrt::call_method(client, pyrt::name<"remove_object">(), bucket_of(self), object_name);
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt, SystemExit and other exceptions outside Exception still go through; only
    // ordinary errors are swallowed.
    if (!e.matches(PyExc_Exception)) throw;
    py::object error = e.value();
    py::object logger = logger_of(self);
    // The level is tested first so that the message, with its several text conversions, is built
    // only when it will be shown.
    if (!pyrt::truth(pyrt::call_method(logger, pyrt::name<"isEnabledFor">(), py::int_(kDebug)))) return;
    pyrt::call_method(logger, pyrt::name<"debug">(),
                      py::str("Failed to remove raw object '" + pyrt::shown(object_name) + "' from bucket '" +
                              pyrt::shown(bucket_of(self)) + "': " + pyrt::shown(error)));
  }
}

py::object list_objects(py::object self, py::object prefix) {
  py::object client = client_of(self);
  static py::handle names = py::make_tuple("prefix", "recursive").release();
  // Recursive listing is needed because keys may contain slashes: without it "a/b.json" would be
  // folded into a common prefix "a/".
  py::object listing = pyrt::call_kw(client.attr(pyrt::name<"list_objects">()), names, bucket_of(self), prefix, py::bool_(true));
  // The client's listing is lazy and sends requests while it is iterated. Turning it into a list
  // here makes those requests, and their errors, happen in this blocking call on the worker thread
  // instead of later on the event loop.
  PyObject* l = PySequence_List(listing.ptr());
  if (!l) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(l);
}

// --- worker jobs (run on a worker thread; they take the GIL as Python code does) -------

// The decompressed payload object, or the decompression's error instance
// (gzip.BadGzipFile, EOFError, zlib.error). Client errors are raised.
py::object fetch_payload_job(py::object self, py::object object_name) {
  // The primitive may be replaced by a subclass, so its result is checked before the bytes macros
  // read it.
  py::object raw = pyrt::call_method(self, pyrt::name<"_get_raw_object">(), object_name);
  if (!PyBytes_Check(raw.ptr())) throw py::type_error("_get_raw_object must return bytes.");
  const std::string_view view(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
  vorn::core::gzip::Decompressed out;
  {
    py::gil_scoped_release nogil;  // `raw` is held and immutable
    out = vorn::core::gzip::decompress(view);
  }
  // The decompression error is returned as a value, not raised, so that retrieve can tell a
  // damaged payload from a failed request: a raised error came from getting the object, a returned
  // one from its content.
  if (out.failure != vorn::core::gzip::Failure::kNone) return fp::gzip_error(out);
  return py::bytes(out.data);
}

// Removes in the order given, one request after another. Since the primitive swallows ordinary
// failures, one object that cannot be removed does not keep the later ones from being tried.
void remove_objects_job(py::object self, py::object names) {
  for (py::handle name : names) pyrt::call_method(self, pyrt::name<"_remove_raw_object">(), name);
}

// The names of the objects under `prefix`, each with its content when `read`
// (bytes, or the client's error instance). (name, content) pairs in listing order.
py::object list_job(py::object self, py::object prefix, bool read) {
  py::object entries = pyrt::call_method(self, pyrt::name<"_list_objects">(), prefix);
  py::list out;
  // With reading on, this makes one request per object, in sequence, on the same worker thread.
  // Without it the content stays None and only the listing itself is requested.
  for (py::handle entry : entries) {
    py::object name = entry.attr("object_name");
    py::object content = py::none();
    if (read) {
      try {
        content = pyrt::call_method(self, pyrt::name<"_get_raw_object">(), name);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A failed read is kept beside its name so that one object removed in the meantime does
        // not end the whole listing; the caller decides which errors to skip.
        content = e.value();
      }
    }
    out.append(py::make_tuple(name, content));
  }
  return out;
}

// A job leaves kRunning once at most, by an atomic exchange from either side: run_write sets
// kCancelled, the worker sets kCommitting. Whichever comes first wins, so a cancellation before
// the commit stops it and one after it has no effect on the writes.
enum JobState : int { kRunning = 0, kCancelled = 1, kCommitting = 2 };

// The writes of one create or update.
struct WriteJob {
  // Filled on the event loop before the job starts; from then on the worker changes only state and
  // failed_step. failed_step is a plain int, which holds because its readers look at it after
  // run_write has waited for the job's end. The Python members need the GIL when the last owner
  // lets go.
  WriteJob() = default;
  std::atomic<int> state{kRunning};
  bool has_value = false;
  std::string raw;          // the payload before compression
  py::object payload_name;  // the new payload object (has_value)
  py::object metadata_name;
  py::object record;         // the record's bytes
  py::object old_payload;    // removed after the commit (None: nothing to remove)
  int failed_step = 0;       // 1: payload put, 2: record put
};

void write_job(py::object self, py::object capsule) {
  // The capsule holds a pointer to a shared_ptr, and this is a reference into it. It stays valid
  // because the capsule is an argument of the running call.
  auto& job = *static_cast<std::shared_ptr<WriteJob>*>(py::reinterpret_borrow<py::capsule>(capsule).get_pointer());
  if (job->has_value) {
    std::string compressed;
    {
      // Compression touches only C++ strings, so the GIL is released and other threads, the event
      // loop among them, can run meanwhile. That is also when a cancellation can arrive, hence the
      // check that follows.
      py::gil_scoped_release nogil;
      compressed = vorn::core::gzip::compress(job->raw);
    }
    // Saves a put that would be undone at once. It is not the deciding check: a cancellation that
    // arrives during the payload put is caught by the exchange below.
    if (job->state.load() == kCancelled) return;
    try {
      pyrt::call_method(self, pyrt::name<"_put_raw_object">(), job->payload_name, py::bytes(compressed), py::str(kGzipType));
    } catch (py::error_already_set&) {
      // Tells create which put failed so it can log the right object. Nothing is removed here,
      // since the record still names the old payload or does not exist.
      job->failed_step = 1;
      throw;
    }
  }
  // The exchange succeeds only from kRunning. From kCancelled it fails, the payload put a moment
  // ago is removed, and the job returns normally; run_write raises the cancellation itself. A job
  // without a new value has put nothing and simply returns.
  int expected = kRunning;
  if (!job->state.compare_exchange_strong(expected, kCommitting)) {  // cancelled: the new payload goes
    if (job->has_value) pyrt::call_method(self, pyrt::name<"_remove_raw_object">(), job->payload_name);
    return;
  }
  try {
    pyrt::call_method(self, pyrt::name<"_put_raw_object">(), job->metadata_name, job->record, py::str(kJsonType));
  } catch (py::error_already_set& e) {
    job->failed_step = 2;
    // Without a new value the payload name belongs to the stored file and must stay, so removal is
    // tied to has_value.
    if (job->has_value && e.matches(PyExc_Exception)) {
      try {
        pyrt::call_method(self, pyrt::name<"_remove_raw_object">(), job->payload_name);
      } catch (py::error_already_set&) {
        // the primitive logs its own failures; the put's error is the one reported
      }
    }
    throw;
  }
  // Runs only after the record names the new payload. In the opposite order a failed record put
  // would leave a record pointing at an object already gone. An ordinary removal failure is
  // swallowed by the primitive, so the write still counts as done.
  if (!job->old_payload.is_none()) pyrt::call_method(self, pyrt::name<"_remove_raw_object">(), job->old_payload);
}

// The jobs as Python callables, made once.
py::handle write_job_fn() {
  // Made on first use and released from its owner, so the callable lives as long as the process
  // and no destructor runs after the interpreter has shut down. The other job getters do the same.
  static py::handle fn = py::cpp_function(&write_job).release();
  return fn;
}
py::handle fetch_payload_fn() {
  static py::handle fn = py::cpp_function(&fetch_payload_job).release();
  return fn;
}
py::handle remove_objects_fn() {
  static py::handle fn = py::cpp_function(&remove_objects_job).release();
  return fn;
}
py::handle list_job_fn() {
  static py::handle fn = py::cpp_function(&list_job).release();
  return fn;
}

// Runs a write job on the default executor and awaits its end. A
// cancellation (or any other interruption thrown in) is passed to the job,
// which then stops before its commit, and is raised once the job has ended.
pyrt::Task run_write(py::object self, std::shared_ptr<WriteJob> job) {
  // Gives the worker its own share of the job, freed by the capsule's destructor, so the job
  // outlives whichever side finishes first.
  auto* holder = new std::shared_ptr<WriteJob>(job);
  pyrt::Held<py::capsule> capsule =
      py::capsule(holder, [](void* p) { delete static_cast<std::shared_ptr<WriteJob>*>(p); });
  pyrt::Held<> loop = asyncio_get_running_loop()();
  pyrt::Held<> future =
      pyrt::call_method(loop, pyrt::name<"run_in_executor">(), py::none(), write_job_fn(), self, capsule);
  pyrt::Held<> interrupted;
  for (;;) {
    // Each round needs a new shield, because a cancellation ends the outer future of the old one
    // while the executor's future runs on. Awaiting the executor's future directly would let the
    // cancellation reach it, and the caller could return while the worker was still writing.
    py::object shielded = asyncio_shield()(future);
    pyrt::Outcome out = co_await pyrt::try_await(std::move(shielded));
    if (out) break;
    // An error with the future done is the job's own and is raised, unless an interruption came
    // first. With the future still running, the error was thrown into this coroutine from outside,
    // so the loop marks the job and waits again.
    if (pyrt::truth(pyrt::call_method(future, pyrt::name<"done">()))) {
      if (!interrupted) out.raise();  // the job's own error
      break;
    }
    int expected = kRunning;
    // Cancelled during compression, the state goes from 0 to 1 and the worker stops without a put.
    // Cancelled during the record put, the state is already 2, the exchange fails and the write
    // finishes. In both cases the cancellation is raised afterwards, so a cancelled caller cannot
    // conclude that nothing was stored.
    job->state.compare_exchange_strong(expected, kCancelled);
    // The first interruption is kept and repeated ones only lead to another wait.
    if (!interrupted) interrupted = out.error;
  }
  if (interrupted) pyrt::Outcome{py::none(), interrupted}.raise();
  co_return py::none();
}

// --- records ---------------------------------------------------------------------------

// The record of a metadata object's bytes; None with `error` set to the
// failure's text when the bytes are no UTF-8 JSON object.
py::object parse_metadata(py::handle data, std::string& error) {
  try {
    // Raised and caught within this function: a replaced primitive that returns another type is
    // reported through `error` like any other unreadable record.
    if (!PyBytes_Check(data.ptr())) throw py::type_error("metadata object content must be bytes");
    PyObject* text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()), "strict");
    if (!text) throw py::error_already_set();
    py::object parsed = json_loads()(py::reinterpret_steal<py::object>(text));
    // Valid JSON that is no object, such as "[1]", is refused too, since the callers look up
    // entries in the result as a dict.
    if (PyDict_Check(parsed.ptr())) return parsed;
    error = "the record is a JSON " + pyrt::type_name(parsed) + ", not an object";
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    error = pyrt::shown(e.value());
  }
  return py::none();
}

// Used for read errors other than an absent object. It must not return, because callers go on as
// if the record had been read; the RuntimeError keeps the client's error as its cause.
[[noreturn]] void metadata_read_failed(py::handle self, py::handle key, py::handle name, py::handle error) {
  const std::string shown_key = pyrt::shown(key), shown_error = pyrt::shown(error);
  log(self, pyrt::name<"error">(),
      "Failed to retrieve metadata object '" + pyrt::shown(name) + "' for key '" + shown_key + "': " + shown_error);
  pyrt::raise_from(PyExc_RuntimeError, "Failed to retrieve metadata for key '" + shown_key + "': " + shown_error, error);
}

// Returns None so that callers can pass the result straight on. A corrupt record thus counts as
// absent: retrieve gives None, update refuses the key, and create may write a new record over it.
py::object corrupt_metadata(py::handle self, py::handle key, py::handle name, const std::string& error) {
  log(self, pyrt::name<"warning">(),
      "Corrupt metadata object '" + pyrt::shown(name) + "' for key '" + pyrt::shown(key) + "': " + error);
  return py::none();
}

// The objects of an expired record: its payload (when it names one), then its metadata object.
py::tuple expired_objects(py::handle record, py::handle meta_name) {
  // The payload comes before the record. If removal stops between the two, the record is still
  // there to name what remains, and a later read can repeat the removal.
  py::object payload = named_payload(record);
  if (payload.is_none()) return py::make_tuple(meta_name);
  return py::make_tuple(payload, meta_name);
}

// --- bucket check ----------------------------------------------------------------------

pyrt::Task ensure_initialized(py::object self) {
  // The quick way out once the bucket has been checked; it takes no lock.
  if (pyrt::truth(self.attr(pyrt::name<"_initialized">()))) co_return py::none();
  pyrt::Held<> lock = self.attr(pyrt::name<"_init_lock">());
  co_await fp::acquire(lock);
  fp::HeldLock held(lock);
  // Tested again under the lock, because another task may have finished the check while this one
  // waited. Without it each waiting task would repeat the request.
  if (pyrt::truth(self.attr(pyrt::name<"_initialized">()))) co_return py::none();
  pyrt::Held<> check = self.attr(pyrt::name<"_initialize_bucket">());
  co_await pyrt::to_thread(check);
  // Set only after the check has returned. A failed check raises past this line, so the next
  // operation tries again instead of working on a bucket that was not confirmed.
  self.attr(pyrt::name<"_initialized">()) = py::bool_(true);
  co_return py::none();
}

// --- store and fetch -------------------------------------------------------------------

// The live record of a key (validated, bucket checked), or None; an expired
// entry is removed on the way.
pyrt::Task read_live_record(py::object self, py::object key) {
  // Shared by the public operations, which call it after ensure_initialized. It returns None for
  // an absent, corrupt or expired record alike, so its callers cannot tell these apart and treat
  // each as "no file".
  pyrt::Held<py::str> meta = metadata_name(self, key);
  pyrt::Held<> get = self.attr(pyrt::name<"_get_raw_object">());
  pyrt::Held<pyrt::Outcome> got = co_await pyrt::try_await(asyncio_to_thread()(get, meta));
  if (!got) {
    // A cancellation is no subclass of Exception and is raised unchanged, before the error is
    // examined as a client failure.
    if (!got.matches(PyExc_Exception)) got.raise();
    if (!is_missing_object(got.error)) metadata_read_failed(self, key, meta, got.error);
    co_return py::none();
  }
  std::string error;
  pyrt::Held<> record = parse_metadata(got.value, error);
  if (record.is_none()) co_return corrupt_metadata(self, key, meta, error);
  if (!fp::is_expired(record, now_seconds())) co_return record;
  pyrt::Held<py::tuple> doomed = expired_objects(record, meta);
  // The removal is awaited before None is returned, so create, which calls this first, does not
  // have its new record deleted by a removal still under way for the same key.
  co_await pyrt::to_thread(remove_objects_fn(), self, doomed);
  co_return py::none();
}

// The extra keyword arguments are accepted and not used.
pyrt::Task retrieve_metadata(py::object self, py::object key, py::kwargs) {
  validate_key(self, key);
  co_await ensure_initialized(self);
  py::object record = co_await read_live_record(self, key);
  co_return record;
}

// Goes by the record alone and does not look at the payload, so it can be true for a file whose
// payload object is gone and for which retrieve returns None.
pyrt::Task exists(py::object self, py::object key, py::kwargs) {
  validate_key(self, key);
  co_await ensure_initialized(self);
  py::object record = co_await read_live_record(self, key);
  co_return py::bool_(!record.is_none());
}

pyrt::Task create(py::object self, py::object key, py::object value, py::object metadata, py::object ttl,
                  py::object content_type, py::kwargs) {
  validate_key(self, key);
  co_await ensure_initialized(self);
  // An expired file has been removed by this call and reads as None, so its key can be created
  // again straight away.
  pyrt::Held<> found = co_await read_live_record(self, key);
  if (!found.is_none())
    throw py::value_error("File key '" + pyrt::shown(key) +
                          "' already exists in object storage datastore. Use update() to modify existing files.");
  // Everything the caller's input can fail, before the first request.
  auto job = std::make_shared<WriteJob>();
  // The name is fixed before encoding because the record has to contain it. A fresh generation
  // means the put cannot replace an object that a reader may be fetching.
  job->payload_name = payload_name(self, key, new_generation());
  job->metadata_name = metadata_name(self, key);
  pyrt::Held<fp::NewFile> file = fp::new_file(self, value, metadata, ttl, content_type);
  // Set after the caller's metadata has gone into the record, so an entry of the same name in that
  // metadata cannot redirect the file to another object.
  file.record[py::str(kPayloadObjectName)] = job->payload_name;
  // The record becomes final bytes here, before the job starts. Metadata that cannot be written as
  // JSON therefore fails while no payload has been put.
  job->record = py::bytes(fp::record_text(file.record));
  job->has_value = true;
  job->raw = std::move(file.encoded.raw);
  // Has to be an explicit None: a default py::object is null, which is_none() does not accept as
  // None, and the job would then try to remove a null name.
  job->old_payload = py::none();
  // The result is caught so that the failed step can be logged first. An error from before the
  // first put, for instance in compression, leaves failed_step at 0 and is raised without a log
  // line here; a cancellation is not logged either.
  pyrt::Outcome done = co_await pyrt::try_await(run_write(self, job));
  if (!done && done.matches(PyExc_Exception)) {
    const std::string shown_error = pyrt::shown(done.error), bucket = pyrt::shown(bucket_of(self));
    if (job->failed_step == 1)
      log(self, pyrt::name<"error">(),
          "Failed to put payload object '" + pyrt::shown(job->payload_name) + "' in bucket '" + bucket + "': " + shown_error);
    else if (job->failed_step == 2)
      log(self, pyrt::name<"error">(),
          "Failed to put metadata object '" + pyrt::shown(job->metadata_name) + "' in bucket '" + bucket + "': " + shown_error);
  }
  if (!done) done.raise();
  co_return py::none();
}

// Reports a payload that cannot be decoded: a warning and None.
py::object corrupt_payload(py::handle self, py::handle key, py::handle name, py::handle error) {
  // As with a corrupt record, the caller gets None and the warning is the only trace; the objects
  // themselves are left in place.
  log(self, pyrt::name<"warning">(),
      "Corrupt payload object '" + pyrt::shown(name) + "' for key '" + pyrt::shown(key) + "': " + pyrt::shown(error));
  return py::none();
}

// Names the errors that speak of damaged content. An error outside these three, such as a class
// that cannot be imported while unpickling, says nothing certain about the stored bytes and is
// raised by retrieve.
bool is_corrupt_payload_error(py::handle error) {
  return PyErr_GivenExceptionMatches(error.ptr(), gzip_BadGzipFile().ptr()) ||
         PyErr_GivenExceptionMatches(error.ptr(), json_JSONDecodeError().ptr()) ||
         PyErr_GivenExceptionMatches(error.ptr(), pickle_UnpicklingError().ptr());
}

pyrt::Task retrieve(py::object self, py::object key, py::kwargs) {
  validate_key(self, key);
  co_await ensure_initialized(self);
  pyrt::Held<> record = co_await read_live_record(self, key);
  if (record.is_none()) co_return py::none();
  pyrt::Held<> name = named_payload(record);
  // A record without a payload name falls back to the name without a generation, such as
  // "1.0.0/k.json.gz" for the key "k".
  if (name.is_none()) name = payload_name(self, key, py::str(""));
  pyrt::Outcome got = co_await pyrt::try_await(asyncio_to_thread()(fetch_payload_fn(), self, name));
  if (!got) {
    if (!got.matches(PyExc_Exception)) got.raise();
    const std::string shown_key = pyrt::shown(key), shown_name = pyrt::shown(name), shown_error = pyrt::shown(got.error);
    // The record was there but its payload is not, which can happen when another task replaced or
    // removed the file between the two reads. It is answered with a warning and None instead of an
    // error.
    if (is_missing_object(got.error)) {
      log(self, pyrt::name<"warning">(),
          "Payload object '" + shown_name + "' for key '" + shown_key + "' not found: " + shown_error);
      co_return py::none();
    }
    log(self, pyrt::name<"error">(),
        "Failed to retrieve payload object '" + shown_name + "' for key '" + shown_key + "': " + shown_error);
    pyrt::raise_from(PyExc_RuntimeError, "Failed to retrieve file content for key '" + shown_key + "': " + shown_error,
                     got.error);
  }
  // Tested before decoding, when the result is either bytes or the decompressor's error. After
  // decoding, a stored value that is itself an exception object could not be told from a failure.
  if (PyExceptionInstance_Check(got.value.ptr())) {  // the payload is no well-formed gzip stream
    if (PyErr_GivenExceptionMatches(got.value.ptr(), gzip_BadGzipFile().ptr()))
      co_return corrupt_payload(self, key, name, got.value);
    pyrt::raise_(got.value);
  }
  py::object marker = fp::record_marker(record, self.attr(pyrt::name<"serialization_format">()));
  // Byte strings need no decoder, so the decompressed object is returned directly and no copy is
  // made.
  if (pyrt::equals_ascii(marker, "bytes")) co_return got.value;  // already the plain byte string
  py::object failure;
  try {
    // The view borrows the bytes held by `got`, which stays in the coroutine's frame until
    // decoding has finished.
    const std::string_view data(PyBytes_AS_STRING(got.value.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(got.value.ptr())));
    py::object value = fp::decode_value(data, marker, fp::json_format(self));
    co_return value;
  } catch (py::error_already_set& e) {
    // Unlisted errors keep their type on the way to the caller. Listed ones are kept in `failure`
    // and reported after the handler has ended.
    if (!e.matches(PyExc_Exception) || !is_corrupt_payload_error(e.value())) throw;
    failure = e.value();
  }
  co_return corrupt_payload(self, key, name, failure);
}

// --- update, listing and removal -------------------------------------------------------

pyrt::Task update(py::object self, py::object key, py::object value, py::object metadata, py::object ttl,
                  py::object content_type, py::kwargs) {
  validate_key(self, key);
  co_await ensure_initialized(self);
  // The record read here is the base of the new one: entries that the call does not mention are
  // carried over from it.
  pyrt::Held<> existing = co_await read_live_record(self, key);
  if (existing.is_none())
    throw py::value_error("Cannot update non-existent file key '" + pyrt::shown(key) +
                          "'. Use create() to store new files.");
  // Everything the caller's input can fail, before the first request.
  fp::check_mapping(metadata);
  // Checked on the caller's metadata before the merge, so a bad expire_time cannot get into the
  // record.
  fp::check_expire_time(metadata);
  pyrt::Held<> expire_time;
  if (!ttl.is_none()) {
    const double seconds = fp::ttl_seconds(ttl);
    // The stored expiry is an absolute time: at clock 1000.0 a ttl of 60 gives 1060.0. Without a
    // ttl, expire_time stays empty and the existing expiry is left alone, unless the metadata
    // brings its own.
    expire_time = py::float_(now_seconds() + seconds);
  }
  auto job = std::make_shared<WriteJob>();
  pyrt::Held<> old_payload = named_payload(existing);
  {
    // Reads the entry as it stands instead of through named_payload, so that an update of metadata
    // alone writes the same entry back, even when it is empty. An absent entry becomes None.
    PyObject* v = PyDict_GetItemWithError(existing.ptr(), py::str(kPayloadObjectName).ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    job->payload_name = v ? py::reinterpret_borrow<py::object>(v) : py::none();  // kept when no value is given
  }
  // Starts from the marker of the stored payload. When no value is given that payload stays, and
  // marking it with another encoding would make it undecodable.
  pyrt::Held<> marker = fp::record_marker(existing, self.attr(pyrt::name<"serialization_format">()));
  // None means "no new value", so update cannot store None itself. Any other value gets a new
  // payload object, while the old one stays readable until the record has been replaced.
  if (!value.is_none()) {
    job->payload_name = payload_name(self, key, new_generation());
    fp::Encoded encoded = fp::encode_value(value, fp::json_format(self));
    job->has_value = true;
    job->raw = std::move(encoded.raw);
    marker = encoded.marker;
  }
  // The changes go into a shallow copy, so the record as it was read is not altered by the merge.
  PyObject* copy = PyDict_Copy(existing.ptr());
  if (!copy) throw py::error_already_set();
  pyrt::Held<py::dict> record = py::reinterpret_steal<py::dict>(copy);
  // Order matters: the merge comes first, so a ttl overrides an expire_time in the metadata, a
  // content type argument overrides its entry there, and the marker and payload name set last
  // cannot be replaced by the caller's entries.
  if (!metadata.is_none()) fp::merge_into(record, metadata);
  if (expire_time) record[py::str(fp::kExpireTime)] = expire_time;
  if (!content_type.is_none()) record[py::str(fp::kContentType)] = content_type;
  record[py::str(fp::kSerializationFormat)] = marker;
  record[py::str(kPayloadObjectName)] = job->payload_name;
  job->metadata_name = metadata_name(self, key);
  job->record = py::bytes(fp::record_text(record));
  job->old_payload = py::none();
  // Only a replaced payload is removed. For a metadata update has_value is false and the named
  // payload is still in use, so old_payload stays None.
  if (job->has_value && !old_payload.is_none()) {
    // Comparing guards against deleting the object just written if both names were equal. A
    // comparison can raise, which is the negative result.
    const int same = PyObject_RichCompareBool(old_payload.ptr(), job->payload_name.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (!same) job->old_payload = old_payload;
  }
  pyrt::Outcome done = co_await pyrt::try_await(run_write(self, job));
  // By the time a failed record put is logged, the job has already tried to remove the new
  // payload, and the earlier record still names the old one.
  if (!done && done.matches(PyExc_Exception) && job->failed_step == 2)
    log(self, pyrt::name<"error">(),
        "Failed to put updated metadata object '" + pyrt::shown(job->metadata_name) + "': " + pyrt::shown(done.error));
  if (!done) done.raise();
  co_return py::none();
}

// The metadata prefix of a listing: "<metadata prefix>/<prefix>".
py::str listing_prefix(py::handle self, py::handle prefix) {
  // The slash belongs to the base, so with the metadata prefix "1.0.0/_metadata" a sibling such as
  // "1.0.0/_metadata2/x" is not selected. None and "" both select every record; "a/b" gives
  // "1.0.0/_metadata/a/b".
  py::str base = pyrt::concat({pyrt::str_of(self.attr(pyrt::name<"_metadata_prefix">())), py::str("/")});
  if (prefix.is_none()) return base;
  py::str p = text_arg(prefix, "prefix");
  return PyUnicode_GET_LENGTH(p.ptr()) == 0 ? base : pyrt::concat({base, p});
}

// The key of a listed metadata object (its name without the metadata prefix
// and "/", and without one trailing ".json").
py::object key_of(py::handle self, py::handle object_name) {
  // Works by position. With the metadata prefix "1.0.0/_metadata" (15 characters) skip is 16; the
  // name "1.0.0/_metadata/a/b.json" has 24, the suffix takes end to 19, and characters 16 to 18
  // are the key "a/b".
  const Py_ssize_t skip = PyUnicode_GET_LENGTH(pyrt::str_of(self.attr(pyrt::name<"_metadata_prefix">())).ptr()) + 1;
  py::str name = text_arg(object_name, "object_name");
  Py_ssize_t end = PyUnicode_GET_LENGTH(name.ptr());
  py::str ext(kJsonExt);
  // The match starts at skip, so only the part after the prefix is examined. A single suffix is
  // cut: "a.json.json" gives the key "a.json", which is what metadata_name turns back into the
  // same object name.
  const Py_ssize_t tail = PyUnicode_Tailmatch(name.ptr(), ext.ptr(), skip, end, 1);
  if (tail < 0) throw py::error_already_set();
  if (tail) end -= PyUnicode_GET_LENGTH(ext.ptr());
  // A name shorter than the prefix would put end before skip; it gives an empty key instead, which
  // list and clear leave out.
  if (end < skip) end = skip;
  PyObject* key = PyUnicode_Substring(name.ptr(), skip, end);
  if (!key) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(key);
}

pyrt::Task list(py::object self, py::object prefix, py::object include_expired, py::kwargs) {
  co_await ensure_initialized(self);
  const bool with_expired = pyrt::truth(include_expired);
  pyrt::Held<py::str> wanted = listing_prefix(self, prefix);
  // One worker job lists and reads everything, so the whole set of records is in memory before the
  // first one is judged.
  pyrt::Held<> entries = co_await pyrt::to_thread(list_job_fn(), self, wanted, true);
  pyrt::Held<py::dict> result = py::dict();
  pyrt::Held<py::list> expired = py::list();
  // Taken once, after the reads, so all records of this listing are measured against the same
  // moment.
  const double now = now_seconds();
  for (py::handle entry : entries) {
    py::object name = entry[py::int_(0)], content = entry[py::int_(1)];
    py::object key = key_of(self, name);
    if (PyUnicode_GET_LENGTH(key.ptr()) == 0) continue;  // ".json" directly under the prefix: no key names it
    const bool failed = PyExceptionInstance_Check(content.ptr());
    // With include_expired an unreadable record is left out whatever the error. Without it only an
    // object that vanished after the listing is skipped; any other error ends the call with
    // RuntimeError, before any expired object has been removed.
    if (failed && (with_expired || is_missing_object(content))) continue;  // gone meanwhile, or unreadable raw
    if (failed) metadata_read_failed(self, key, name, content);
    std::string error;
    py::object record = parse_metadata(content, error);
    if (record.is_none()) {
      if (!with_expired) corrupt_metadata(self, key, name, error);
      continue;
    }
    if (!with_expired) {
      // Three results are possible: no value for an expiry that cannot be judged, which leaves the
      // file out but does not remove it; true, which queues its objects for removal; and false,
      // which lets the record into the result.
      const std::optional<bool> is_expired = fp::listed_expiry(self, key, record, now);
      if (!is_expired) continue;
      if (*is_expired) {
        for (py::handle object : expired_objects(record, name)) expired.append(object);
        continue;
      }
    }
    result[key] = record;
  }
  // Expired objects of all keys go to one worker job instead of one per key. With nothing expired
  // no job is started, and the result waits for the removal to finish.
  if (py::len(expired)) {
    py::tuple removed(expired);
    co_await pyrt::to_thread(remove_objects_fn(), self, std::move(removed));
  }
  co_return result;
}

// Removes one key's objects: the payload its record names (or the name
// without generation when there is no readable record) and the metadata object.
pyrt::Task remove_key(py::object self, py::object key) {
  // Checked here for each key, so list elements given to delete_ and keys found by clear pass the
  // same test as the key of a single call.
  validate_key(self, key);
  // For an expired file this call has already removed the objects its record names. The removal
  // below then finds nothing under the record's name, which is harmless because removal failures
  // do not raise.
  pyrt::Held<> record = co_await read_live_record(self, key);
  pyrt::Held<> payload = record.is_none() ? py::object(py::none()) : named_payload(record);
  // Without a readable record the generation is unknown, so only the plain name can be tried.
  if (payload.is_none()) payload = payload_name(self, key, py::str(""));
  // Payload first, as in expired_objects, so an interruption between the two leaves a record that
  // still names its payload.
  pyrt::Held<py::tuple> names = py::make_tuple(payload, metadata_name(self, key));
  co_await pyrt::to_thread(remove_objects_fn(), self, names);
  co_return py::none();
}

pyrt::Task delete_(py::object self, py::object key, py::kwargs) {
  co_await ensure_initialized(self);
  // Gives a sequence for either form of the argument, so one key and a list take the same path
  // below.
  pyrt::Held<> keys = fp::delete_keys(key);
  const Py_ssize_t n = PySequence_Size(keys.ptr());
  // One key is finished before the next begins. An error from remove_key ends the loop, and keys
  // before it are already gone: for three keys with a failed record read on the second, the first
  // is removed and the third is untouched.
  for (Py_ssize_t i = 0; i < n; ++i) {
    pyrt::Held<> k = py::reinterpret_steal<py::object>(PySequence_GetItem(keys.ptr(), i));
    if (!k) throw py::error_already_set();
    co_await remove_key(self, k);
  }
  co_return py::none();
}

pyrt::Task clear(py::object self, py::object prefix, py::kwargs) {
  co_await ensure_initialized(self);
  pyrt::Held<py::str> wanted = listing_prefix(self, prefix);
  // Only names are needed, so contents are not read here; remove_key reads each record itself to
  // learn the payload name.
  pyrt::Held<> entries = co_await pyrt::to_thread(list_job_fn(), self, wanted, false);
  // Keys are collected before any removal starts. Since the listing is complete by then, deleting
  // objects cannot disturb it.
  pyrt::Held<py::list> keys = py::list();
  for (py::handle entry : entries) {
    py::object key = key_of(self, entry[py::int_(0)]);
    if (PyUnicode_GET_LENGTH(key.ptr()) != 0) keys.append(key);
  }
  const Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    pyrt::Held<> k = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(keys.ptr(), i));
    // Each key costs a record read and a removal job of its own, one after another, so the time
    // grows with the number of keys.
    co_await remove_key(self, k);
  }
  co_return py::none();
}

// A look at the stored record without judging it: an expired record is returned as it is and not
// removed, and neither a failed read nor a corrupt record is logged or raised. The bucket check is
// not run either.
pyrt::Task read_metadata_raw(py::object self, py::object key) {
  pyrt::Held<py::str> meta = metadata_name(self, key);
  pyrt::Held<> get = self.attr(pyrt::name<"_get_raw_object">());
  pyrt::Outcome got = co_await pyrt::try_await(asyncio_to_thread()(get, meta));
  if (!got) {
    if (!got.matches(PyExc_Exception)) got.raise();
    co_return py::none();
  }
  // Filled by the parser but not used; the caller only learns that there is no record.
  std::string error;
  co_return parse_metadata(got.value, error);
}

// --- helpers kept as methods -----------------------------------------------------------

py::object get_payload_object_name(py::object self, py::object key, py::object generation) {
  return payload_name(self, key, generation);
}
py::object get_metadata_object_name(py::object self, py::object key) { return metadata_name(self, key); }


// --- construction ----------------------------------------------------------------------

py::str strip_slashes(py::handle prefix) {
  py::str p = pyrt::str_of(prefix);
  // Removes all slashes at both ends and keeps inner ones, so "/team/files/" becomes "team/files"
  // and "/" becomes empty. Object names are built with their own separators and would otherwise
  // contain doubled or leading slashes.
  return pyrt::call_method(p, pyrt::name<"strip">(), py::str("/"));
}

void init(py::object self, py::object endpoint_url, py::object access_key, py::object secret_key, py::object bucket_name,
          py::object region, py::object object_prefix, py::object ns, py::object serialization_format,
          py::object create_bucket) {
  // The logger carries the name of the instance's actual class, so a subclass logs under its own
  // name. It is set before the checks because the pickle warning needs it.
  py::object logger =
      pyrt::call_method(core_LoggerManager()(), pyrt::name<"get_logger">(), py::type::of(self).attr("__name__"));
  self.attr("logger") = logger;
  if (!pyrt::equals_ascii(serialization_format, "json") && !pyrt::equals_ascii(serialization_format, "pickle"))
    throw py::value_error("Invalid serialization format: " + pyrt::shown(serialization_format));
  if (!pyrt::truth(endpoint_url)) throw py::value_error("Invalid endpoint_url: endpoint_url cannot be empty");
  // Only the scheme is looked at here, in lower case, so "HTTPS" is accepted. The port is examined
  // later, when the client is built, and a bad one raises ValueError there.
  py::object scheme = pyrt::call_method(urllib_urlparse()(endpoint_url).attr("scheme"), pyrt::name<"lower">());
  if (!pyrt::equals_ascii(scheme, "http") && !pyrt::equals_ascii(scheme, "https"))
    throw py::value_error("Invalid endpoint_url: " + pyrt::shown(endpoint_url));
  if (pyrt::equals_ascii(serialization_format, "pickle"))
    pyrt::call_method(logger, pyrt::name<"warning">(),
                      py::str("Pickle serialization format enabled. Ensure object storage bucket is trusted and "
                              "securely isolated."));
  self.attr("endpoint_url") = endpoint_url;
  self.attr("bucket_name") = bucket_name;
  self.attr("region") = region;
  self.attr("namespace") = ns;
  self.attr("serialization_format") = serialization_format;
  self.attr("create_bucket") = create_bucket;
  py::str prefix = strip_slashes(object_prefix);
  py::str space = pyrt::str_of(ns);
  self.attr("object_prefix") = prefix;
  // An empty object prefix is left out together with its slash: "team" and "1.0.0" give
  // "team/1.0.0", no prefix gives "1.0.0". Both prefixes are computed once, so changing namespace
  // or object_prefix on the instance later does not move the objects.
  py::str payload_prefix = PyUnicode_GET_LENGTH(prefix.ptr()) ? pyrt::concat({prefix, py::str("/"), space}) : space;
  self.attr("_payload_prefix") = payload_prefix;
  self.attr("_metadata_prefix") = pyrt::concat({payload_prefix, py::str("/"), py::str(kMetadataDir)});
  self.attr("_access_key") = access_key;
  self.attr("_secret_key") = secret_key;
  // These three are the starting state of the first operation: no client, bucket not checked, and
  // the lock that makes concurrent first calls share one check.
  self.attr("_client") = py::none();
  self.attr("_initialized") = py::bool_(false);
  self.attr("_init_lock") = asyncio_Lock()();
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.object_storage.file",
            "The file capability of the object-storage data store.") {
  const py::object none = py::none();
  // Published for Python callers. The names built in this file come from extension_of, so a change
  // to an extension has to be made in both places.
  py::dict formats;
  formats["json"] = py::str("json.gz");
  formats["pickle"] = py::str("pkl.gz");
  pyrt::module_attr(m, "VALID_FORMATS", formats, "Final[dict[str, str]]");
  pyrt::module_attr(m, "DEFAULT_EXTENSION", py::str(kDefaultExtension), "Final[str]");

  pyrt::ClassBuilder cls(m, "ObjectStorageFileCapability",
                         "File capability over one bucket of S3-compatible storage: each key's value as a\n"
                         "gzip payload object under a fresh generation and one flat JSON metadata object\n"
                         "(expiry, encoding marker, content type, payload object name and the caller's\n"
                         "entries), written last, which is what makes a key exist. A failed or cancelled\n"
                         "create or update leaves the stored file as it was and no new object behind.");
  cls.base(base_BaseFileCapability())
      .annotate("logger", "Logger")
      .annotate("endpoint_url", "str")
      .annotate("bucket_name", "str")
      .annotate("region", "str | None")
      .annotate("namespace", "str")
      .annotate("serialization_format", "str")
      .annotate("create_bucket", "bool")
      .annotate("object_prefix", "str")
      .annotate("_payload_prefix", "str")
      .annotate("_metadata_prefix", "str")
      .annotate("_access_key", "str")
      .annotate("_secret_key", "str")
      .annotate("_client", "Any | None")
      .annotate("_initialized", "bool")
      .annotate("_init_lock", "Lock")
      .method("__init__", &init, arg("endpoint_url", "str"), arg("access_key", "str"), arg("secret_key", "str"),
              arg("bucket_name", "str"), arg("region", "str | None") = none, arg("object_prefix", "str") = py::str(""),
              arg("namespace", "str") = py::str("1.0.0"), arg("serialization_format", "str") = py::str("json"),
              arg("create_bucket", "bool") = false, pyrt::result_type{"None"},
              "Check the format (\"json\" or \"pickle\") and the endpoint (an http or https URL) and\n"
              "record the settings; no request is made and the client library is not loaded\n"
              "until the first operation.");
  // Designated initialisers must follow the member order of the struct they fill, so a new
  // operation goes in at its declared place. The plain functions above are bound here under their
  // public names, delete_ among them.
  fm::declare_operations(
      cls,
      {.create = {&create,
                  "Store a new file. ValueError when the key is empty or holds a live file, when ``ttl``\n"
                  "is no number or when the metadata's ``expire_time`` is neither None nor a number;\n"
                  "encoding errors propagate before any request. A failed put leaves no new object."},
       .retrieve = {&retrieve,
                    "The stored value, or None when the file is absent or expired, or its payload object\n"
                    "is missing or corrupt (logged as a warning). Other failures (a missing bucket, a\n"
                    "refused request) raise RuntimeError."},
       .update = {&update,
                  "Replace the value (a new payload object; the old one is removed after the record\n"
                  "names the new one) and/or merge metadata, expiry and content type into an existing\n"
                  "file (None leaves a part alone). ValueError for a missing or expired file."},
       .delete_ = {&delete_,
                   "Remove the objects of one key or of each key of a list, in order; a missing file is\n"
                   "no error."},
       .clear = {&clear, "Delete every key that starts with ``prefix`` (a plain text prefix), or every key."},
       .list = {&list,
                "Key -> metadata record of the keys that start with ``prefix`` (a plain text prefix:\n"
                "\"a/b\" also selects \"a/bc/d\"); expired files are left out (and removed) unless\n"
                "``include_expired``. A record whose ``expire_time`` is no number is skipped with a\n"
                "warning."},
       .exists = {&exists, "Whether the file exists and has not expired (an expired one is removed)."},
       .retrieve_metadata = {&retrieve_metadata,
                             "The file's metadata record, or None when it is absent, corrupt or expired (an\n"
                             "expired one is removed). Other read failures raise RuntimeError."},
       .validate_key = {&validate_key, "Refuse an empty key (ValueError) and one that is not text (TypeError)."}});
  // These are real methods and not internal functions because the code above looks most of them up
  // on the instance, which is what lets a subclass replace the client or the I/O without touching
  // the operations.
  cls.method("_ensure_initialized", &ensure_initialized, pyrt::result_type{"None"},
             "Check (or create) the bucket once per instance; concurrent first calls make one check.")
      .method("_initialize_bucket", &initialize_bucket, pyrt::result_type{"None"},
              "Blocking: the bucket check, creating the bucket when ``create_bucket`` allows.")
      .method("_get_client", &get_client, pyrt::result_type{"Any"}, "Blocking: the client, built on first use.")
      .method("_create_minio_client", &create_minio_client, pyrt::result_type{"Any"},
              "Blocking: a new client for the endpoint (TLS for https).")
      .method("_get_payload_object_name", &get_payload_object_name, arg("key", "str"),
              arg("generation", "str") = py::str(""), pyrt::result_type{"str"},
              "The payload object name of a key, with the generation when one is given.")
      .method("_get_metadata_object_name", &get_metadata_object_name, arg("key", "str"), pyrt::result_type{"str"},
              "The metadata object name of a key.")
      .method("_put_raw_object", &put_raw_object, arg("object_name", "str"), arg("data", "bytes"),
              arg("content_type", "str"), pyrt::result_type{"None"}, "Blocking: store one object whole.")
      .method("_get_raw_object", &get_raw_object, arg("object_name", "str"), pyrt::result_type{"bytes"},
              "Blocking: the whole content of one object; the client's error when it cannot be read.")
      .method("_remove_raw_object", &remove_raw_object, arg("object_name", "str"), pyrt::result_type{"None"},
              "Blocking: remove one object; a failure is logged at debug level, never raised.")
      .method("_list_objects", &list_objects, arg("prefix", "str"), pyrt::result_type{"builtins.list[Any]"},
              "Blocking: every object whose name starts with ``prefix``, at any depth.");
  fm::declare_read_metadata_raw(cls, &read_metadata_raw);
  fm::declare_payload_codec(cls);
  // Fills the exported slot through which the data store's module finds the class, so it comes
  // after the last method has been declared.
  cls.finish(vorn::datastore::object_storage::file_capability_class);
}
