// vorn_datastore.cache.hybrid_cache.object_storage_hybrid_cache: the
// key-value cache in one bucket of an S3-compatible object store.
//
// Per entry a gzip payload object "<prefix>/<version>/<key>.<ext>" and a JSON
// record "<prefix>/<version>/_metadata/<key>.json" holding "expire_time" and
// "serialization_format". The client is made, and the bucket checked (or
// made), on the first operation, once, under an asyncio lock; every request
// runs on a worker thread.
//
// A payload is decoded only in the cache's own format: a record naming
// another format is a miss, so whoever can write under the prefix cannot
// make a JSON cache unpickle data.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/optional.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_core/utils/imports.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/cache/hybrid_cache/hybrid_cache.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace cache = vorn::datastore::cache;

namespace {

using pyrt::stdlib::json_dumps;
using pyrt::stdlib::json_loads;
using vorn::datastore::handles::core_LoggerManager;

// Each entry names a module and one of its attributes. Code below calls the entry once to get the
// Python object and then uses the result, hence the doubled parentheses, as in
// gzip_compress()(raw).
pyrt::Lazy urlparse{"urllib.parse", "urlparse"};
pyrt::Lazy io_BytesIO{"io", "BytesIO"};
pyrt::Lazy gzip_compress{"gzip", "compress"};
pyrt::Lazy gzip_decompress{"gzip", "decompress"};
pyrt::Lazy pickle_dumps{"pickle", "dumps"};
pyrt::Lazy pickle_loads{"pickle", "loads"};
pyrt::Lazy asyncio_Lock{"asyncio", "Lock"};
pyrt::Lazy operator_attrgetter{"operator", "attrgetter"};
pyrt::Lazy operator_methodcaller{"operator", "methodcaller"};
pyrt::Lazy builtins_map{"builtins", "map"};
pyrt::Lazy builtins_filter{"builtins", "filter"};
pyrt::Lazy minio_Minio{pyrt::optional::minio, "Minio"};

// These two handles are filled in by the module body at the end. now() and init depend on them, so
// neither may run before the module body has assigned them.
py::handle time_module;
py::handle this_class;

// The time function is looked up on the module at each call. Its seconds are the unit of
// "expire_time": record_bytes adds the ttl to this value, and read_object and process_metadata
// compare against it.
py::object now() { return py::reinterpret_borrow<py::object>(time_module).attr("time")(); }
py::object attr(py::handle self, const char* name) { return py::reinterpret_borrow<py::object>(self).attr(name); }
void log(py::handle self, const char* level, const std::string& text) { attr(self, "logger").attr(level)(text); }
std::string text_of(py::handle obj) { return pyrt::shown(obj); }
py::object bucket(py::handle self) { return attr(self, "bucket_name"); }

// Sets the Python error first and then throws, because error_already_set picks up whatever error
// is pending in the interpreter. Throwing without a pending error would leave it nothing to carry.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// Shared by initialize_bucket, which raises it for a missing bucket that may not be made, and
// ensure_initialized, which puts it on the wrapping RuntimeError. In the missing-bucket case the
// error and its cause therefore read the same.
std::string init_failure(py::handle self) {
  return "Failed to initialize object storage cache bucket '" + text_of(bucket(self)) + "'";
}

// Checks the arguments, then derives the name prefixes that the other methods build on. The client
// stays None and the bucket unchecked until the first operation, so a wrong host or wrong
// credentials show up there and not here.
void init(py::object self, py::object endpoint_url, py::object access_key, py::object secret_key,
          py::object bucket_name, py::object region, py::object object_prefix, py::object cache_version,
          py::object serialization_format, py::object key_matcher, py::object create_bucket) {
  self.attr("logger") = core_LoggerManager()().attr("get_logger")(py::type::handle_of(self).attr("__name__"));
  py::object formats = attr(self, "VALID_FORMATS");
  // Membership is tested in VALID_FORMATS, the same dict that yields the payload extension below,
  // so a format that passes here has an extension.
  if (!pyrt::truth(formats.attr("__contains__")(serialization_format)))
    raise(PyExc_ValueError, "Invalid serialization format: " + text_of(serialization_format));
  if (!pyrt::truth(endpoint_url)) raise(PyExc_ValueError, "Invalid endpoint_url: endpoint_url cannot be empty");
  // An endpoint without a scheme, such as "minio:9000", is refused, because create_minio_client
  // later takes the choice between TLS and plain HTTP from the scheme.
  py::object scheme = urlparse()(endpoint_url).attr("scheme");
  if (!scheme.equal(py::str("http")) && !scheme.equal(py::str("https")))
    raise(PyExc_ValueError, "Invalid endpoint_url: " + text_of(endpoint_url));
  self.attr("endpoint_url") = endpoint_url;
  self.attr("bucket_name") = bucket_name;
  self.attr("region") = region;
  self.attr("cache_version") = cache_version;
  self.attr("serialization_format") = serialization_format;
  self.attr("compression_extension") = formats[serialization_format];
  self.attr("create_bucket") = create_bucket;
  // Slashes are stripped from both ends so that joining with "/" gives no empty segment. "/a/b/"
  // with version "1.0.0" gives the payload prefix "a/b/1.0.0" and the metadata prefix
  // "a/b/1.0.0/_metadata"; an empty prefix gives "1.0.0" with no leading slash.
  py::str prefix = py::str(object_prefix).attr("strip")("/");
  self.attr("object_prefix") = prefix;
  py::object payload_prefix = py::len(prefix) ? py::object(prefix + py::str("/") + py::str(cache_version))
                                               : py::object(py::str(cache_version));
  self.attr("_payload_prefix") = payload_prefix;
  // The records lie below the payload prefix, which is why clear can remove payloads and records
  // with a single listing.
  self.attr("_metadata_prefix") = py::str(payload_prefix) + py::str("/_metadata");
  self.attr("_access_key") = access_key;
  self.attr("_secret_key") = secret_key;
  self.attr("_client") = py::none();
  self.attr("_initialized") = py::bool_(false);
  // One lock per instance, held by ensure_initialized while the client is made and the bucket
  // checked. Two cache objects for the same bucket each do their own check.
  self.attr("_init_lock") = asyncio_Lock()();
  // The class is passed to super by hand, since the form without arguments works only inside a
  // Python class body. The base constructor runs last, when the fields above are already set.
  pyrt::stdlib::builtins_super()(this_class, self).attr("__init__")(key_matcher);
}

py::object create_minio_client(py::object self) {
  vorn::core_lib::check_optional_packages(py::str("minio"), py::str("object-storage"));
  py::object url = urlparse()(attr(self, "endpoint_url"));
  py::object host = url.attr("hostname");
  // A URL with no host part, such as "http:name", leaves hostname empty, and the path is used as
  // the endpoint instead.
  std::string endpoint = host.is_none() || !pyrt::truth(host) ? text_of(url.attr("path")) : text_of(host);
  // An IPv6 address keeps its brackets, or its port would read as part of it.
  if (endpoint.find(':') != std::string::npos) endpoint = "[" + endpoint + "]";
  // Without an explicit port nothing is appended, and the client picks the port itself from the
  // secure flag.
  py::object port = url.attr("port");
  if (!port.is_none() && pyrt::truth(port)) endpoint += ":" + text_of(port);
  return minio_Minio()(py::str(endpoint), py::arg("access_key") = attr(self, "_access_key"),
                       py::arg("secret_key") = attr(self, "_secret_key"),
                       py::arg("secure") = py::bool_(py::str(url.attr("scheme")).equal(py::str("https"))),
                       py::arg("region") = attr(self, "region"));
}

// Has no lock of its own. The first call normally comes from initialize_bucket while
// ensure_initialized holds the init lock, so the worker threads of later operations find the
// client already stored.
py::object get_client(py::object self) {
  py::object client = attr(self, "_client");
  if (client.is_none()) {
    client = pyrt::call_method(self, pyrt::name<"_create_minio_client">());
    self.attr("_client") = client;
  }
  return client;
}

// Runs on a worker thread, started by ensure_initialized. An existing bucket is accepted as it is,
// whatever its region; region matters here only for a bucket that is made.
void initialize_bucket(py::object self) {
  py::object client = pyrt::call_method(self, pyrt::name<"_get_client">());
  if (pyrt::truth(client.attr("bucket_exists")(bucket(self)))) return;
  if (!pyrt::truth(attr(self, "create_bucket"))) raise(PyExc_RuntimeError, init_failure(self));
  client.attr("make_bucket")(bucket(self), attr(self, "region"));
}

// Tests the flag twice: once without the lock, so that operations after the first pay nothing, and
// once after acquiring it, because another task may have finished the work while this one waited.
// A failure leaves the flag false, so the next operation tries again.
pyrt::Task ensure_initialized(py::object self) {
  if (pyrt::truth(attr(self, "_initialized"))) co_return py::none();
  pyrt::Held<> lock = attr(self, "_init_lock");
  py::object entering = lock.attr("acquire")();
  co_await pyrt::await_(std::move(entering));
  if (pyrt::truth(attr(self, "_initialized"))) {
    lock.attr("release")();
    co_return py::none();
  }
  pyrt::Held<> job = attr(self, "_initialize_bucket");
  // The failure comes back as a value instead of being thrown, so the release on the next line
  // runs whether the check succeeded, failed or was cancelled.
  pyrt::Held<pyrt::Outcome> outcome = co_await pyrt::try_await(pyrt::stdlib::asyncio_to_thread()(job));
  lock.attr("release")();
  if (!outcome) {
    // Errors outside Exception, such as asyncio's CancelledError, go on unchanged. Wrapping them
    // in RuntimeError would hide a cancellation from the caller.
    if (!outcome.matches(PyExc_Exception)) outcome.raise();
    py::object error = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(init_failure(self));
    // PyException_SetCause takes over a reference, so one is added for it with inc_ref. The cause
    // keeps the original error visible in the traceback.
    PyException_SetCause(error.ptr(), outcome.error.inc_ref().ptr());
    PyErr_SetObject(PyExc_RuntimeError, error.ptr());
    throw py::error_already_set();
  }
  // Set after the lock is released, but with no await in between. A task woken by the release runs
  // only once this one yields, and by then it sees the flag as true.
  self.attr("_initialized") = py::bool_(true);
  co_return py::none();
}

// For the key "a", version "1.0.0", no prefix and the json format this gives "1.0.0/a.json.gz".
// The key goes in unescaped, so a "/" in it becomes part of the object path.
py::object payload_name(py::object self, py::str key) {
  return py::str(attr(self, "_payload_prefix")) + py::str("/") + key + py::str(".") +
         py::str(attr(self, "compression_extension"));
}

py::object metadata_name(py::object self, py::str key) {
  return py::str(attr(self, "_metadata_prefix")) + py::str("/") + key + py::str(".json");
}

// The inverse of metadata_name: "1.0.0/_metadata/a.json" gives "a". Just one trailing ".json" is
// cut, so a key that itself ends in ".json" survives: "b.json" is stored as "b.json.json" and
// comes back as "b.json". A change to the naming in one of the two must be made in the other.
py::object key_of(py::object self, py::str name) {
  py::str lead = py::str(attr(self, "_metadata_prefix")) + py::str("/");
  py::object key = name;
  if (pyrt::truth(key.attr("startswith")(lead))) key = key[py::slice(py::len(lead), py::len(key), 1)];
  if (pyrt::truth(key.attr("endswith")(".json"))) key = key[py::slice(0, py::len(key) - 5, 1)];
  return key;
}

bool is_json(py::handle self) { return py::str(attr(self, "serialization_format")).equal(py::str("json")); }

// Whatever is not json is pickled, relying on init having admitted only the formats of
// VALID_FORMATS. A value the encoder can't handle raises here, which in store is before any object
// has been written.
py::object serialize_value(py::object self, py::object value) {
  py::object raw = is_json(self) ? json_dumps()(value).attr("encode")("utf-8") : pickle_dumps()(value);
  return gzip_compress()(raw);
}

// Expects data that read_object has already decompressed, so it is not the exact inverse of
// serialize_value, which also compresses. An empty or None hint means the cache's own format. Both
// refusals return None, which the caller sees as a miss.
py::object deserialize_value(py::object self, py::object data, py::object format_hint) {
  py::object own = attr(self, "serialization_format");
  py::object format = pyrt::truth(format_hint) ? format_hint : own;
  if (!format.equal(py::str("json")) && !format.equal(py::str("pickle"))) {
    log(self, "warning", "Unsupported serialization format: " + text_of(format));
    return py::none();
  }
  if (!format.equal(own)) {
    log(self, "debug", "Entry in serialization format '" + text_of(format) + "' ignored by a cache of format '" +
                           text_of(own) + "'");
    return py::none();
  }
  if (format.equal(py::str("json"))) return json_loads()(data.attr("decode")("utf-8"));
  return pickle_loads()(data);
}

// Closing ends the read, and release_conn then hands the connection back to the client's pool.
// Without the second call the pool would not get the connection back for reuse.
void close_response(py::object, py::object response) {
  response.attr("close")();
  response.attr("release_conn")();
}

// The whole body of an object; the response is closed on every path.
py::object read_body(py::handle self, py::handle client, py::handle name) {
  // Stands outside the try because a failed get_object leaves no response to close.
  py::object response = py::reinterpret_borrow<py::object>(client).attr("get_object")(bucket(self), name);
  py::object data;
  try {
    data = response.attr("read")();
  } catch (...) {
    pyrt::call_method(self, pyrt::name<"_close_response">(), response);
    throw;
  }
  pyrt::call_method(self, pyrt::name<"_close_response">(), response);
  return data;
}

// Used for cleanup, where a failed removal must not replace the result or the error already under
// way. The client is fetched outside the try, so only errors of the removal itself are swallowed.
void safe_remove(py::object self, py::object name) {
  py::object client = pyrt::call_method(self, pyrt::name<"_get_client">());
  try {
    client.attr("remove_object")(bucket(self), name);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    log(self, "debug", "Failed to remove object " + pyrt::shown_repr(name) + ": " + text_of(error.value()));
  }
}

// Puts the payload before the record because readers start from the record: for a new key, no
// record is visible until its payload is in place. If either put fails, both names are removed,
// which for an overwritten key also drops the earlier entry.
void write_objects(py::object self, py::object payload, py::object payload_data, py::object metadata,
                   py::object metadata_data) {
  py::object client = pyrt::call_method(self, pyrt::name<"_get_client">());
  try {
    // The length is passed along because the stream alone doesn't tell the client how many bytes
    // to send.
    client.attr("put_object")(bucket(self), payload, io_BytesIO()(payload_data), py::len(payload_data),
                              py::arg("content_type") = "application/octet-stream");
    client.attr("put_object")(bucket(self), metadata, io_BytesIO()(metadata_data), py::len(metadata_data),
                              py::arg("content_type") = "application/json");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    // The removals log their own failures instead of raising them, so the rethrow below still
    // delivers the error of the put.
    pyrt::call_method(self, pyrt::name<"_safe_remove_object_sync">(), payload);
    pyrt::call_method(self, pyrt::name<"_safe_remove_object_sync">(), metadata);
    throw;
  }
}

// Reads the record, checks the expiry, and fetches the payload only for a live entry, so an
// expired one costs no download. Any Exception on the way, such as a missing object, broken JSON
// or a bad gzip stream, is logged at debug and becomes None. A stored None therefore looks the
// same as a miss.
py::object read_object(py::object self, py::object key, py::object metadata, py::object payload) {
  py::object client = pyrt::call_method(self, pyrt::name<"_get_client">());
  try {
    py::object record = json_loads()(read_body(self, client, metadata).attr("decode")("utf-8"));
    if (!PyDict_Check(record.ptr())) raise(PyExc_TypeError, "The metadata record is not a JSON object.");
    py::object expire_time = record.attr("get")("expire_time");
    if (!expire_time.is_none()) {
      // The entry lives only while expire_time is strictly greater than now: with an expiry of
      // 1060.0, a read at 1059.9 is answered and one at 1060.0 is not. A value that can't be
      // compared with a number gives -1, and the pending error is thrown to the handler below,
      // ending as a miss.
      const int later = PyObject_RichCompareBool(expire_time.ptr(), now().ptr(), Py_GT);
      if (later < 0) throw py::error_already_set();
      if (!later) {
        // The record goes first, so a reader that arrives between the two removals finds no record
        // and stops there.
        pyrt::call_method(self, pyrt::name<"_safe_remove_object_sync">(), metadata);
        pyrt::call_method(self, pyrt::name<"_safe_remove_object_sync">(), payload);
        return py::none();
      }
    }
    // A record without the field is taken to be in the cache's own format; one that names another
    // format is turned away by _deserialize_value.
    py::object format = record.attr("get")("serialization_format", attr(self, "serialization_format"));
    py::object data = gzip_decompress()(read_body(self, client, payload));
    return pyrt::call_method(self, pyrt::name<"_deserialize_value">(), data, format);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    log(self, "debug", "Failed to retrieve cache data for key '" + text_of(key) + "': " + text_of(error.value()));
    return py::none();
  }
}

py::object iter_metadata_names(py::object self, py::object client) {
  // The metadata directory's own prefix, "/" included: "<version>/_metadata.json"
  // or "<version>/_metadata_old/..." are someone else's objects.
  py::object listed = client.attr("list_objects")(
      bucket(self), py::arg("prefix") = py::str(attr(self, "_metadata_prefix")) + py::str("/"), py::arg("recursive") = true);
  // map and filter are lazy, so names are drawn as the caller loops. An error while listing can
  // thus surface in the loop of list_and_filter_keys, which is why that loop sits inside its try.
  return builtins_filter()(operator_methodcaller()("endswith", ".json"),
                           builtins_map()(operator_attrgetter()("object_name"), listed));
}

py::object load_metadata(py::object self, py::object client, py::object name) {
  py::object record = json_loads()(read_body(self, client, name).attr("decode")("utf-8"));
  return PyDict_Check(record.ptr()) ? record : py::none();
}

// Sorts one record into live, broken or expired. A live one returns its key; the others return
// None and add a pair to queue, the record name first and the payload name second. Nothing is
// removed here, since the listing is still being read.
py::object process_metadata(py::object self, py::object client, py::object name, py::list queue) {
  py::object key = pyrt::call_method(self, pyrt::name<"_get_key_from_metadata_object_name">(), name);
  py::object record;
  try {
    record = pyrt::call_method(self, pyrt::name<"_load_metadata_object">(), client, name);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    record = py::none();
  }
  if (record.is_none()) {
    // The empty second element tells cleanup_objects that there is only the record to remove.
    queue.append(py::make_tuple(name, ""));
    return py::none();
  }
  py::object expire_time = record.attr("get")("expire_time");
  if (expire_time.is_none()) return key;
  // An expiry that is no number is a broken record, not the end of the scan.
  const int later = PyObject_RichCompareBool(expire_time.ptr(), now().ptr(), Py_GT);
  if (later < 0) {
    // The failed comparison has left a Python error pending. It is handled here by queueing the
    // record, so it must be cleared before any further Python call.
    PyErr_Clear();
    queue.append(py::make_tuple(name, ""));
    return py::none();
  }
  if (!later) {
    queue.append(py::make_tuple(name, pyrt::call_method(self, pyrt::name<"_get_payload_object_name">(), key)));
    return py::none();
  }
  return key;
}

// Works through the pairs queued by process_metadata, record before payload. Each removal swallows
// its own failure, so one object that can't be removed doesn't stop the rest.
void cleanup_objects(py::object self, py::object queue) {
  for (py::handle pair : queue) {
    pyrt::call_method(self, pyrt::name<"_safe_remove_object_sync">(), pair[py::int_(0)]);
    py::object payload = py::reinterpret_borrow<py::object>(pair)[py::int_(1)];
    if (pyrt::truth(payload)) pyrt::call_method(self, pyrt::name<"_safe_remove_object_sync">(), payload);
  }
}

// Reads every record one after the other, so the cost grows with the number of entries. If the
// listing breaks off, the error is logged and the keys found so far are still returned.
py::object list_and_filter_keys(py::object self) {
  py::set keys;
  py::list queue;
  py::object client = pyrt::call_method(self, pyrt::name<"_get_client">());
  try {
    for (py::handle name : pyrt::call_method(self, pyrt::name<"_iter_metadata_object_names">(), client)) {
      py::object key = pyrt::call_method(self, pyrt::name<"_process_metadata_object">(), client, name, queue);
      if (!key.is_none()) keys.add(key);
    }
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    log(self, "error", "Failed to list metadata objects: " + text_of(error.value()));
  }
  // Runs after the loop, also when the listing failed, so that objects aren't removed while the
  // names are still being drawn from the store.
  pyrt::call_method(self, pyrt::name<"_cleanup_objects">(), queue);
  return keys;
}

// Removes one object; a missing one is no failure, any other refusal is
// recorded in `failed` (and logged at debug).
void remove_recorded(py::handle self, py::handle client, py::handle key, py::handle name, py::list& failed) {
  try {
    py::reinterpret_borrow<py::object>(client).attr("remove_object")(bucket(self), name);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    py::object code = py::getattr(error.value(), "code", py::none());
    // Lets a delete be repeated: an object that is already gone counts as removed and adds no
    // failure.
    if (code.equal(py::str("NoSuchKey"))) return;
    log(self, "debug", "Failed to remove object " + pyrt::shown_repr(name) + ": " + text_of(error.value()));
    py::dict record;
    // clear_objects passes a null handle because it works from object names alone, and its failure
    // records then have no "key" entry.
    if (key) record["key"] = key;
    record["object_name"] = name;
    record["error"] = error.value();
    failed.append(record);
  }
}

// Both removals are tried even when the first is refused, so the returned list holds zero, one or
// two failures. The key is worked out from the record name only to label them.
py::list delete_objects(py::object self, py::object payload, py::object metadata) {
  py::list failed;
  py::object client = pyrt::call_method(self, pyrt::name<"_get_client">());
  py::object key = pyrt::call_method(self, pyrt::name<"_get_key_from_metadata_object_name">(), metadata);
  remove_recorded(self, client, key, payload, failed);
  remove_recorded(self, client, key, metadata, failed);
  return failed;
}

// Removes objects one by one as the listing yields them. A refused removal is noted in failed and
// the loop goes on to the next object.
py::list clear_objects(py::object self, py::object prefix) {
  py::list failed;
  py::object client = pyrt::call_method(self, pyrt::name<"_get_client">());
  try {
    for (py::handle item : client.attr("list_objects")(bucket(self), py::arg("prefix") = prefix,
                                                       py::arg("recursive") = true))
      remove_recorded(self, client, py::handle(), item.attr("object_name"), failed);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    log(self, "warning", "Failed to list objects for clearing: " + text_of(error.value()));
  }
  return failed;
}

// Goes through the method on self, so a subclass that overrides _ensure_initialized is honoured.
// Every public operation awaits this before it starts its own job.
pyrt::Task initialized(py::object self) {
  py::object call = pyrt::call_method(self, pyrt::name<"_ensure_initialized">());
  co_await pyrt::await_(std::move(call));
  co_return py::none();
}

// The record of an entry expiring `ttl` seconds from now (None or 0: never),
// as UTF-8 JSON.
py::object record_bytes(py::handle self, py::handle ttl) {
  py::object expire_time = py::none();
  // With now at 1000.0 and a ttl of 60 the record holds 1060.0. A negative ttl is true as well,
  // giving an expiry in the past, so the entry is already expired at its first read.
  if (pyrt::truth(ttl)) {
    PyObject* sum = PyNumber_Add(now().ptr(), ttl.ptr());
    if (!sum) throw py::error_already_set();
    // PyNumber_Add returns a new reference, so it is stolen here; borrowing it would leak the sum.
    expire_time = py::reinterpret_steal<py::object>(sum);
  }
  py::dict record;
  record["expire_time"] = expire_time;
  record["serialization_format"] = attr(self, "serialization_format");
  return json_dumps()(record).attr("encode")("utf-8");
}

// The names and bytes are made before the worker thread starts, which leaves only the two puts to
// it. The expiry is computed first, so the ttl counts from before the serialization and upload,
// not from their end.
pyrt::Task store(py::object self, py::object key, py::object value, py::object ttl) {
  co_await initialized(self);
  pyrt::Held<> metadata_data = record_bytes(self, ttl);
  pyrt::Held<> payload = pyrt::call_method(self, pyrt::name<"_get_payload_object_name">(), key);
  pyrt::Held<> metadata = pyrt::call_method(self, pyrt::name<"_get_metadata_object_name">(), key);
  pyrt::Held<> payload_data = pyrt::call_method(self, pyrt::name<"_serialize_value">(), value);
  pyrt::Held<> job = attr(self, "_write_objects");
  // The order must match the parameters of _write_objects: payload name, payload bytes, record
  // name, record bytes. All of them are plain Python objects, so the compiler won't notice a swap.
  co_await pyrt::to_thread(job, payload, payload_data, metadata, metadata_data);
  log(self, "debug", "Successfully stored cache data for key '" + text_of(key) + "'");
  co_return py::none();
}

// Passes the record name before the payload name, as _read_object expects. Download, decompression
// and decoding all happen on the worker thread, and only the finished value comes back.
pyrt::Task retrieve(py::object self, py::object key) {
  co_await initialized(self);
  pyrt::Held<> metadata = pyrt::call_method(self, pyrt::name<"_get_metadata_object_name">(), key);
  pyrt::Held<> payload = pyrt::call_method(self, pyrt::name<"_get_payload_object_name">(), key);
  pyrt::Held<> job = attr(self, "_read_object");
  pyrt::Held<> value = co_await pyrt::to_thread(job, key, metadata, payload);
  co_return py::object(value);
}

pyrt::Task retrieve_all_keys(py::object self) {
  co_await initialized(self);
  pyrt::Held<> job = attr(self, "_list_and_filter_keys");
  pyrt::Held<> keys = co_await pyrt::to_thread(job);
  co_return py::object(keys);
}

[[noreturn]] void raise_failures(const char* what, py::handle failed) {
  raise(PyExc_Exception, std::string(what) + pyrt::shown_repr(failed));
}

// Works through the keys one at a time, gathering the failures of each, and raises only after the
// last. A failure for one key therefore doesn't keep the others from being deleted. An empty list
// of keys sends no removal and succeeds.
pyrt::Task delete_(py::object self, py::object key) {
  co_await initialized(self);
  pyrt::Held<py::list> keys;
  // A str has to be tested for first because it is iterable too: list("ab") would delete the keys
  // "a" and "b" instead of "ab".
  if (PyUnicode_Check(key.ptr()))
    keys.append(key);
  else
    keys = py::list(key);
  pyrt::Held<py::list> failed;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    pyrt::Held<> payload = pyrt::call_method(self, pyrt::name<"_get_payload_object_name">(), keys[i]);
    pyrt::Held<> metadata = pyrt::call_method(self, pyrt::name<"_get_metadata_object_name">(), keys[i]);
    pyrt::Held<> job = attr(self, "_delete_objects");
    pyrt::Held<> failures = co_await pyrt::to_thread(job, payload, metadata);
    if (!failures.is_none())
      for (py::handle one : failures) failed.append(one);
  }
  if (!failed.empty()) raise_failures("Failed to delete cache data for: ", failed);
  log(self, "debug", "Successfully deleted cache data for keys " + pyrt::shown_repr(keys));
  co_return py::none();
}

pyrt::Task clear(py::object self) {
  co_await initialized(self);
  // The closing "/" keeps the listing inside this version. Without it, clearing "1.0.0" would also
  // match names under "1.0.0-beta/".
  pyrt::Held<> prefix = py::str(attr(self, "_payload_prefix")) + py::str("/");
  pyrt::Held<> job = attr(self, "_clear_objects");
  pyrt::Held<> failures = co_await pyrt::to_thread(job, prefix);
  if (!failures.is_none() && py::len(failures)) raise_failures("Failed to clear cache objects: ", failures);
  log(self, "debug", "Successfully cleared cache objects under " + pyrt::shown_repr(prefix));
  co_return py::none();
}

}  // namespace

PYRT_MODULE("vorn_datastore.cache.hybrid_cache.object_storage_hybrid_cache",
            "The key-value cache in an S3-compatible object store.") {
  // The reference is released into the plain handle and never given back, so the module object
  // stays valid for every later call of now().
  time_module = pyrt::import("time").release();
  pyrt::ClassBuilder cls(m, "ObjectStorageHybridCache",
                         "A key-value cache in one bucket of an S3-compatible object store: per entry a\n"
                         "gzip payload object and a JSON record object (expiry and format) under\n"
                         "``object_prefix/cache_version``. The client is made and the bucket checked on\n"
                         "the first operation; every request runs on a worker thread. A payload is\n"
                         "decoded only in the cache's own format.");
  // The keys are the formats init accepts and the values are the payload extensions. A further
  // format also needs branches in serialize_value and deserialize_value, which know only json and
  // pickle. Changing an extension changes the payload names, so entries stored under the old one
  // would no longer be found.
  py::dict formats;
  formats["json"] = "json.gz";
  formats["pickle"] = "pkl.gz";
  cls.base(cache::base_hybrid_cache_class())
      .annotate("logger", "Logger", "The logger named after the instance's class.")
      .annotate("endpoint_url", "str", "The endpoint URL, as given.")
      .annotate("bucket_name", "str", "The bucket of every object of the cache.")
      .annotate("region", "str | None", "The region of the client and of a bucket the cache makes.")
      .annotate("cache_version", "str", "The version segment of the object names.")
      .annotate("serialization_format", "str", "\"json\" or \"pickle\".")
      .annotate("compression_extension", "str", "The payload name extension of the format.")
      .annotate("create_bucket", "bool", "Whether a missing bucket is made on first use.")
      .annotate("object_prefix", "str", "The given prefix without leading and trailing \"/\".")
      .attr("VALID_FORMATS", formats, "ClassVar[dict[str, str]]", "The formats and their payload name extensions.")
      .method("__init__", &init, pyrt::arg("endpoint_url", "str"), pyrt::arg("access_key", "str"),
              pyrt::arg("secret_key", "str"), pyrt::arg("bucket_name", "str"),
              pyrt::arg("region", "str | None") = py::none(), pyrt::arg("object_prefix", "str") = py::str(""),
              pyrt::arg("cache_version", "str") = py::str("1.0.0"),
              pyrt::arg("serialization_format", "Literal['json', 'pickle']") = py::str("json"),
              pyrt::arg("key_matcher", "BaseKeyMatcher | None") = py::none(),
              pyrt::arg("create_bucket", "bool") = py::bool_(false), pyrt::result_type{"None"},
              py::doc("Checks the format and the endpoint URL (http or https); no request is sent."))
      .method("_initialize_bucket", &initialize_bucket, pyrt::result_type{"None"},
              py::doc("Finds the bucket, or makes it in ``region`` when ``create_bucket``."))
      .method("_get_client", &get_client, pyrt::result_type{"Minio"}, py::doc("The client, made on first use."))
      .method("_create_minio_client", &create_minio_client, pyrt::result_type{"Minio"},
              py::doc("A client for the endpoint's host and port (an IPv6 host keeps its brackets)."))
      .method("_get_payload_object_name", &payload_name, pyrt::arg("key", "str"), pyrt::result_type{"str"},
              py::doc("The payload object name of ``key``."))
      .method("_get_metadata_object_name", &metadata_name, pyrt::arg("key", "str"), pyrt::result_type{"str"},
              py::doc("The record object name of ``key``."))
      .method("_get_key_from_metadata_object_name", &key_of, pyrt::arg("metadata_object_name", "str"),
              pyrt::result_type{"str"}, py::doc("The key of a record object name."))
      .method("_serialize_value", &serialize_value, pyrt::arg("value", "Any"), pyrt::result_type{"bytes"},
              py::doc("The value in the cache's format, gzip-compressed."))
      .method("_deserialize_value", &deserialize_value, pyrt::arg("data", "bytes"),
              pyrt::arg("format_hint", "str | None") = py::none(), pyrt::result_type{"Any"},
              py::doc("Decodes a decompressed payload; a format other than the cache's own gives None."))
      .method("_write_objects", &write_objects, pyrt::arg("payload_object_name", "str"),
              pyrt::arg("payload_data", "bytes"), pyrt::arg("metadata_object_name", "str"),
              pyrt::arg("metadata_data", "bytes"), pyrt::result_type{"None"},
              py::doc("Puts the payload, then the record; a failed put removes both and is raised."))
      .method("_read_object", &read_object, pyrt::arg("key", "str"), pyrt::arg("metadata_object_name", "str"),
              pyrt::arg("payload_object_name", "str"), pyrt::result_type{"Any"},
              py::doc("The live value of an entry, or None (an expired entry is removed)."))
      .method("_close_response", &close_response, pyrt::arg("response", "Any"), pyrt::result_type{"None"},
              py::doc("Closes a response and releases its connection."))
      .method("_safe_remove_object_sync", &safe_remove, pyrt::arg("object_name", "str"), pyrt::result_type{"None"},
              py::doc("Removes an object; a failure is logged at debug and swallowed."))
      .method("_delete_objects", &delete_objects, pyrt::arg("payload_object_name", "str"),
              pyrt::arg("metadata_object_name", "str"), pyrt::result_type{"list[dict[str, Any]]"},
              py::doc("Removes the payload, then the record; the refused removals (a missing object is\n"
                      "none)."))
      .method("_clear_objects", &clear_objects, pyrt::arg("prefix_to_clear", "str"),
              pyrt::result_type{"list[dict[str, Any]]"},
              py::doc("Removes every object under the prefix; the refused removals."))
      .method("_iter_metadata_object_names", &iter_metadata_names, pyrt::arg("client", "Minio"),
              pyrt::result_type{"Iterator[str]"}, py::doc("The record object names, lazily."))
      .method("_load_metadata_object", &load_metadata, pyrt::arg("client", "Minio"),
              pyrt::arg("metadata_object_name", "str"), pyrt::result_type{"dict[str, Any] | None"},
              py::doc("A record, or None when it is no JSON object."))
      .method("_process_metadata_object", &process_metadata, pyrt::arg("client", "Minio"),
              pyrt::arg("metadata_object_name", "str"), pyrt::arg("objects_to_cleanup", "list[tuple[str, str]]"),
              pyrt::result_type{"str | None"},
              py::doc("The key of a live record; broken and expired ones are queued for removal."))
      .method("_cleanup_objects", &cleanup_objects, pyrt::arg("objects_to_cleanup", "list[tuple[str, str]]"),
              pyrt::result_type{"None"}, py::doc("Removes the queued objects, best effort."))
      .method("_list_and_filter_keys", &list_and_filter_keys, pyrt::result_type{"set[str]"},
              py::doc("The keys of the live records, cleaning up the others."))
      .method("_ensure_initialized", &ensure_initialized, pyrt::result_type{"None"},
              py::doc("Makes the client and checks the bucket once (RuntimeError on failure)."))
      .override(hooks::hybrid_cache::retrieve_all_keys, &retrieve_all_keys,
                "The keys of the live records; expired and broken ones are removed.")
      .override(hooks::hybrid_cache::clear, &clear,
                "Removes every object under the version's prefix; refused removals raised together.")
      .override(hooks::hybrid_cache::store, &store, "Puts the payload, then the record.")
      .override(hooks::hybrid_cache::retrieve, &retrieve, "The live value under ``key``, or None.")
      .override(hooks::hybrid_cache::delete_, &delete_,
                "Removes both objects of a key, or of each key of a list; refused removals (a\n"
                "missing object is none) are raised together as Exception once all ran.");
  // init hands this class to super, so it must be set before the first instance is made.
  this_class = cls.finish();
}
