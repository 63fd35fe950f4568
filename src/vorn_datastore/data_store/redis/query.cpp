// vorn_datastore.data_store.redis.query: everything the Redis store says to
// the engine. Query text comes from the translator (native core), the chunk
// hash is built natively (JSON text, typed fields, packed vector) from one
// conversion of the chunk, searches page through FT.SEARCH with the engine's
// own sort and window, and the batch routines fetch, delete and rewrite hashes
// in one pipeline each.
//
// Keys: a chunk's hash lives under "<index>::<id>"; a key is turned back into
// the id by removing exactly that prefix, so ids that hold ":" come back whole.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/redis/hash_layout.hpp"
#include "core/value/json.hpp"
#include "core/redis/query_syntax.hpp"
#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/exported.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/optional.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/data_store/redis/_support/native.hpp"
#include "vorn_datastore/data_store/redis/query.hpp"
#include "pyrt/stdlib.hpp"
#include "vorn_datastore/_support/handles.hpp"

namespace py = pybind11;
namespace rq = vorn::core::redis;
using vorn::core::Value;
using vorn::datastore::redis::field_configs;
using vorn::datastore::redis::query_logger;

namespace vorn::datastore::redis {
// Turns filters, options and chunks into Redis Search requests and pipelines, and turns the
// replies back into chunks and ids. A read goes from a filter through build_query_expression to a
// query, then through search, either once or page by page with its state kept on a Python iterator
// object. An update reads the hashes in one pipeline, merges the changes in memory and sends a
// second pipeline, either DEL followed by HSET or HSET alone. The caller supplies the client. The
// class handles that the module body fills at start are what the iterator factories and the sort
// clause build from.
std::string sanitize_value(py::object value);
std::string sanitize_string(py::object value, bool escape_spaces);
void add_special_chars(py::module_& m);
}  // namespace vorn::datastore::redis

namespace vorn::datastore::redis::query {

// Handles of this kind are looked up when first called, since importing this module must not
// import the client library. The lookup itself can raise, which fields_converter_loads relies on.
pyrt::Lazy search_Query{pyrt::optional::redis_search_query, "Query"};
pyrt::Lazy redis_Redis{pyrt::optional::redis, "Redis"};
// The blocking client needs its own Retry class, because the object found in an asyncio pool
// awaits its work; sync_client_like copies the policy across.
pyrt::Lazy sync_Retry{"redis.retry", "Retry"};
pyrt::Lazy redisvl_SearchIndex{pyrt::optional::redisvl_index, "SearchIndex"};
using vorn::datastore::handles::core_Chunk;
using pyrt::stdlib::json_loads;
using pyrt::stdlib::json_JSONDecodeError;
pyrt::Lazy urllib_quote{"urllib.parse", "quote"};

// Largest number of results asked for in one request when no limit is given. 1000 matches fit one
// search; 1001 take two pages, at offsets 0 and 1000.
constexpr long kPageSize = 1000;  // DEFAULT_REDIS_QUERY_BATCH_SIZE

// None selects the module's shared logger, so the parsers below can log without testing for a
// missing one.
py::object logger_or_default(py::object logger) { return logger.is_none() ? query_logger() : logger; }

// Looks the method up by name on the Python logger, so level must be a method name such as
// "error". With a standard logger a percent sign in the message stays literal, because no format
// arguments follow it.
void log(py::handle logger, const char* level, const std::string& message) {
  py::object method = logger.attr(level);
  method(py::str(message));
}

// Strict on purpose of type: bytes or a number raise TypeError instead of being turned into text,
// so a wrong id cannot quietly become part of a key. The argument what names the value in the
// message, as in "key must be a string". The result is a copy and outlives obj.
std::string text_of(py::handle obj, const char* what) {
  if (!PyUnicode_Check(obj.ptr()))
    pyrt::raise_(PyExc_TypeError, std::string(what) + " must be a string, got " + pyrt::type_name(obj));
  return std::string(pyrt::utf8(obj, what));
}

// --- escaping and translation wrappers -------------------------------------------------------

std::string sanitize_key(py::object key) {
  // The true asks for spaces to be escaped as well, which sanitize_string leaves off unless told
  // otherwise.
  return rq::escape(text_of(key, "key"), true);
}

// None and a filter object with an empty filters member both count as no filter. Only that top
// member is tested, so a group holding empty groups still goes to the translator, whose empty
// result translate_logged handles.
bool filter_is_empty(py::handle filters) {
  if (filters.is_none()) return true;
  py::object items = filters.attr("filters");
  return !pyrt::truth(items);
}

// build_query_expression and build_filter_expression: the translation, its
// failures logged once and raised as ValueError or TypeError.
py::object translate_logged(py::object translator, py::object filters, bool expression) {
  const char* failed = expression ? "Failed to build filter expression: " : "Failed to translate filter: ";
  const char* unexpected =
      expression ? "Unexpected error while building filter expression: " : "Unexpected error while translating filter: ";
  py::object result;
  try {
    // The one place where a translation runs, so both builders share the same error handling and
    // differ only in the wording chosen above.
    result = pyrt::call_method(translator, pyrt::name<"translate">(), filters);
  } catch (py::error_already_set& e) {
    const std::string message = pyrt::shown(e.value());
    // These two types reach the caller as the translator raised them, with their own message and
    // attributes such as unindexed_key. Another type is wrapped below.
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) {
      // a key the index has no field for is the caller's to handle (a cache
      // lookup before the first entry reads it as a miss): not logged here
      if (!py::hasattr(e.value(), "unindexed_key")) log(query_logger(), "error", failed + message);
      // A bare throw passes on the same Python error object, so its traceback and attributes
      // survive.
      throw;
    }
    log(query_logger(), "error", unexpected + message);
    // Chaining from e keeps the original exception as the cause while callers need to catch just
    // the two documented types.
    pyrt::raise_from(PyExc_ValueError, "Invalid filter structure: " + message, e);
  }
  // A filter may translate to None or to empty text. Both become None here, so that each builder
  // can put its own "no filter" value in place.
  if (result.is_none() || !pyrt::truth(result)) return py::none();
  return result;
}

// In Redis Search "*" matches every document, so an absent filter and one that translates to
// nothing both select the whole index. The deletion routines build their query here too, and the
// same rule holds for them.
py::object build_query_expression(py::object translator, py::object filters) {
  if (filter_is_empty(filters)) return py::str("*");
  py::object text = translate_logged(translator, filters, false);
  return text.is_none() ? py::object(py::str("*")) : text;
}

// Here no filter stays distinguishable from a match-all text: an empty input and an empty
// translation both come back as None.
py::object build_filter_expression(py::object translator, py::object filters) {
  if (filter_is_empty(filters)) return py::none();
  return translate_logged(translator, filters, true);
}

// --- field schema and chunk checks ---------------------------------------------------------------

std::string normalize_field_name_for_schema(py::object field_name) {
  return rq::normalize_field_name(text_of(field_name, "field_name"));
}

py::object get_filterable_field_type(py::object field_name, py::object filterable_fields) {
  // field_configs converts the Python list on each call. A loop over many keys should convert once
  // and call rq::field_type itself, as validate_metadata_dict does.
  const auto found = rq::field_type(text_of(field_name, "field_name"), field_configs(filterable_fields));
  return found ? py::object(py::str(*found)) : py::object(py::none());
}

// Treats an item without a metadata attribute like one whose metadata is None, so lists of other
// objects can be passed to the inference and validation routines.
py::object metadata_of(py::handle item) {
  PyObject* found = PyObject_GetAttr(item.ptr(), pyrt::name<"metadata">().ptr());
  if (!found) {
    // Only AttributeError means that the attribute is missing. An error raised inside a property
    // is passed on rather than taken for absent metadata.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    // The pending error has to be cleared before more Python code runs, or a later call would
    // appear to fail with it.
    PyErr_Clear();
    return py::none();
  }
  // PyObject_GetAttr returns a new reference, so it is stolen here; borrowing would leak one
  // reference per item.
  return py::reinterpret_steal<py::object>(found);
}

// Assigning to a key that a dict already holds changes its value but not its position, which gives
// first-seen order with last-seen type. Metadata {"year": 2020, "draft": True} followed by
// {"year": "n/a"} yields metadata.year as TEXT, then metadata.draft as TAG.
py::list infer_filterable_fields_from_chunks(py::object items) {
  py::object constants = py::module_::import("vorn_datastore.constants");
  py::object field_type = constants.attr("FieldType");
  log(query_logger(), "info", "Inferring fields schema from chunks metadata.");
  py::dict types;  // dot path -> FieldType, in first-appearance order
  for (py::handle item : py::reinterpret_borrow<py::iterable>(items)) {
    py::object metadata = metadata_of(item);
    // Covers None and an empty mapping alike; neither adds a field.
    if (metadata.is_none() || !pyrt::truth(metadata)) continue;
    py::object entries = metadata.attr("items")();
    for (py::handle entry : py::reinterpret_borrow<py::iterable>(entries)) {
      py::object key = entry[py::int_(0)];
      py::object value = entry[py::int_(1)];
      py::str path = py::str("metadata.") + py::str(key);
      // The bool test has to come first: Python's bool is a subclass of int, so True would pass
      // PyLong_Check and be declared NUMERIC. None, lists and nested mappings fall through to
      // TEXT.
      const char* type = PyBool_Check(value.ptr())                                   ? "TAG"
                         : (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) ? "NUMERIC"
                                                                                     : "TEXT";
      types[path] = field_type.attr(type);
    }
  }
  py::list out;
  for (auto [path, type] : types) {
    py::dict config;
    // The record keeps the dotted path. The underscore form that the index uses is made later by
    // normalize_field_name.
    config["name"] = path;
    config["type"] = type;
    out.append(config);
  }
  return out;
}

// Tells whether a batch holds a metadata key the index has no field for. The names in known must
// already be in index form, since keys are compared after normalizing: the key "user.id" becomes
// "metadata.user.id" and then "metadata_user_id". The search stops at the first unknown key.
bool batch_has_new_keys(py::handle chunks, const std::vector<std::string>& known) {
  for (py::handle chunk : py::reinterpret_borrow<py::iterable>(chunks)) {
    py::object metadata = chunk.attr("metadata");
    if (metadata.is_none() || !pyrt::truth(metadata)) continue;
    py::object keys = metadata.attr("keys")();
    for (py::handle key : py::reinterpret_borrow<py::iterable>(keys)) {
      // A key that is not text is passed over instead of being reported as new.
      if (!PyUnicode_Check(key.ptr())) continue;
      const std::string field = rq::normalize_field_name("metadata." + std::string(pyrt::utf8(key, "A metadata key")));
      if (std::find(known.begin(), known.end(), field) == known.end()) return true;
    }
  }
  return false;
}

// The settings of a client's connection pool.
py::dict connection_settings(py::handle client) {
  py::object pool = client.attr("connection_pool");
  // When connection_kwargs is already a dict, py::dict takes a reference and makes no copy. The
  // result is then the pool's own settings object, so callers must read it and not change it.
  return py::dict(pool.attr("connection_kwargs"));
}

// Goes by the name of the connection class, which for TLS contains "SSL" in redis-py
// (SSLConnection). That avoids importing the client library for an isinstance test and also
// accepts a subclass that keeps those letters in its name.
bool pool_uses_tls(py::handle client) {
  py::object pool = client.attr("connection_pool");
  py::object cls = pool.attr("connection_class");
  const std::string name = py::str(cls.attr("__name__"));
  return name.find("SSL") != std::string::npos;
}

// A key that is present but None counts as absent. Without that, an unset host or port would put
// the text "None" into the URL.
py::object setting(const py::dict& settings, const char* key, py::object fallback) {
  if (!settings.contains(key)) return fallback;
  py::object value = settings[key];
  return value.is_none() ? fallback : value;
}

std::string get_redis_url_from_client(py::object client) {
  py::dict settings = connection_settings(client);
  py::object constants = py::module_::import("vorn_datastore.constants");
  const std::string host = pyrt::shown(setting(settings, "host", constants.attr("REDIS_DEFAULT_HOST")));
  const std::string port = pyrt::shown(setting(settings, "port", constants.attr("REDIS_DEFAULT_PORT")));
  py::object password = setting(settings, "password", py::none());
  py::object username = setting(settings, "username", py::none());
  py::object db = setting(settings, "db", py::none());
  std::string url = pool_uses_tls(client) ? "rediss://" : "redis://";
  if (pyrt::truth(password)) {
    // user and password percent-encoded, so "@", ":" or "/" in them stay theirs
    if (pyrt::truth(username)) url += pyrt::shown(urllib_quote()(py::str(username), py::arg("safe") = ""));
    // The empty safe argument matters: quote leaves "/" alone by default, and a raw slash would
    // end the host part early. The colon is added outside the user test, so a password without a
    // user gives ":secret@".
    url += ":" + pyrt::shown(urllib_quote()(py::str(password), py::arg("safe") = "")) + "@";
  }
  url += host + ":" + port;
  // Database 0 is falsy, so it adds no path, and neither does the configured default. Database 2
  // with another default ends the URL in "/2".
  if (pyrt::truth(db) && !db.equal(constants.attr("REDIS_DEFAULT_DB"))) url += "/" + pyrt::shown(db);
  return url;
}

// A synchronous client with the pool's own settings (user, password, TLS),
// for RedisVL's read of an index.
py::object sync_client_like(py::handle client) {
  // The settings are read from the pool because the client given here may be an asyncio one,
  // whereas RedisVL's from_existing is called with a blocking client.
  py::dict settings = connection_settings(client);
  py::dict kwargs;
  for (const char* key : {"host", "port", "db", "username", "password", "socket_timeout", "socket_connect_timeout"})
    if (settings.contains(key)) kwargs[key] = settings[key];
  // A Unix-socket pool calls its location path, while the client constructor expects
  // unix_socket_path. Without the renaming the new client would connect by host and port instead.
  if (settings.contains("path")) kwargs["unix_socket_path"] = settings["path"];
  // the same retry policy (its back-off and count) in the synchronous client's form
  if (settings.contains("retry") && !py::object(settings["retry"]).is_none()) {
    py::object retry = settings["retry"];
    // Reads redis-py's private _backoff attribute, so a change inside that library would show up
    // here. A pool whose retry is None gets the constructor's default.
    kwargs["retry"] = sync_Retry()(retry.attr("_backoff"), retry.attr("get_retries")());
  }
  if (pool_uses_tls(client)) {
    // Passing ssl makes the constructor choose its TLS connection class. The ssl_ options are
    // copied in this branch alone, and just those the pool really has, so the library's defaults
    // hold for the others.
    kwargs["ssl"] = true;
    for (const char* key : {"ssl_keyfile", "ssl_certfile", "ssl_cert_reqs", "ssl_ca_certs", "ssl_ca_data",
                            "ssl_check_hostname", "ssl_password", "ssl_min_version", "ssl_ciphers"})
      if (settings.contains(key)) kwargs[key] = settings[key];
  }
  // The new client has a pool of its own, separate from the one it was modelled on. Whoever calls
  // this must close it, as get_filterable_fields_from_index does on both of its paths.
  return redis_Redis()(**kwargs);
}

// Turns an index field name back into a dotted one. "metadata_user_id" becomes "metadata.user_id",
// keeping the underscore inside the key, while "created_at" becomes "created.at".
std::string dotted_field_name(std::string name) {
  if (name.rfind("metadata_", 0) == 0) {
    // Position 8 is the underscore right after the eight letters of "metadata"; the prefix test
    // guarantees that it exists.
    name[8] = '.';
  } else {
    for (char& c : name)
      if (c == '_') c = '.';
  }
  return name;
}

// Run by the server around FT.INFO (read only): the index's key type, then
// the identifier, name and type of each attribute, each text as
// "<length>:<bytes>", in one text. The statistics that make up most of an
// FT.INFO reply never leave the server. An FT.INFO error is answered as
// "!" and its text; a reply of another layout is the empty text. Given
// arguments, the script also runs FT.SEARCH on the index with them and
// answers both: {fields, search reply} (an error of the search is its own
// error reply in that place); given none, {fields}.
const char* const kAttributesScript = R"lua(#!lua flags=no-writes
local function fields()
  local info = redis.pcall('FT.INFO', KEYS[1])
  if type(info) ~= 'table' then return '' end
  if info.err then return '!' .. info.err end
  local function text(v)
    if type(v) == 'table' then return v.ok or '' end
    return tostring(v)
  end
  local key_type, attributes
  for i = 1, #info - 1, 2 do
    local k = text(info[i])
    if k == 'index_definition' and type(info[i + 1]) == 'table' then
      local d = info[i + 1]
      for j = 1, #d - 1, 2 do
        if text(d[j]) == 'key_type' then key_type = text(d[j + 1]) break end
      end
    elseif k == 'attributes' then
      attributes = info[i + 1]
    end
    if key_type and attributes then break end
  end
  if not key_type or type(attributes) ~= 'table' then return '' end
  local out = {#key_type .. ':' .. key_type}
  for _, a in ipairs(attributes) do
    if type(a) ~= 'table' or text(a[1]) ~= 'identifier' or text(a[3]) ~= 'attribute' or text(a[5]) ~= 'type' then
      return ''
    end
    local id, name, kind = text(a[2]), text(a[4]), text(a[6])
    out[#out + 1] = #id .. ':' .. id .. #name .. ':' .. name .. #kind .. ':' .. kind
  end
  return table.concat(out)
end
local got = fields()
if #ARGV > 0 then return {got, redis.pcall('FT.SEARCH', KEYS[1], unpack(ARGV))} end
return {got})lua";

// The text is a static literal, so the pointer stays valid for the life of the program. The script
// takes the index name as its one key, and the first element of its reply is the text that
// plain_fields_of reads.
const char* attributes_script() { return kAttributesScript; }

// Reads the length-prefixed text the script returns. An empty optional means "use the full read",
// not "the index has no fields". For example "4:HASH13:metadata_year4:year7:NUMERIC" gives one
// field, "metadata.year" of type "numeric"; the attribute name in the middle is not used.
std::optional<std::vector<PlainField>> plain_fields_of(std::string_view reply) {
  std::vector<std::string> texts;
  while (!reply.empty()) {
    const std::size_t colon = reply.find(':');
    // At most nine digits are accepted, which keeps the sum below from overflowing. An error
    // answer is turned away as well: its leading "!" is not a digit, whether or not a colon
    // follows.
    if (colon == std::string_view::npos || colon == 0 || colon > 9) return std::nullopt;
    std::size_t length = 0;
    for (char c : reply.substr(0, colon)) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    // Must be tested before the copy, because substr silently shortens a length that runs past the
    // end and a truncated reply would pass for a whole one.
    if (reply.size() - colon - 1 < length) return std::nullopt;
    texts.emplace_back(reply.substr(colon + 1, length));
    // Drops the digits, the colon and the text just read, so the next round starts at a new
    // length. Lengths count bytes, which lets a name contain colons or digits without confusing
    // the reader.
    reply.remove_prefix(colon + 1 + length);
  }
  // RedisVL names a hash index's fields by their identifiers, checks their
  // attributes and refuses a name twice; only the plain kinds, whose
  // attributes it always takes, are read here (anything else: the full read).
  if (texts.empty() || (texts.size() - 1) % 3 != 0 || texts[0] != "HASH") return std::nullopt;
  // From here texts[0] is the key type and the remainder comes in groups of three: identifier,
  // attribute name, type. An index without attributes has just the first text and gives an empty
  // list, which is a valid answer.
  std::vector<PlainField> out;
  std::vector<std::string> seen;
  for (std::size_t i = 1; i < texts.size(); i += 3) {
    const std::string& identifier = texts[i];
    std::string type = texts[i + 2];
    if (identifier.empty() || std::find(seen.begin(), seen.end(), identifier) != seen.end()) return std::nullopt;
    if (type != "TEXT" && type != "TAG" && type != "NUMERIC" && type != "GEO") return std::nullopt;
    // Lower-casing by offset works because the type is one of the four capital words checked just
    // above: 'T' - 'A' + 'a' is 't'.
    for (char& c : type) c = static_cast<char>(c - 'A' + 'a');
    seen.push_back(identifier);
    out.push_back(PlainField{dotted_field_name(identifier), std::move(type)});
  }
  return out;
}

// Gives the same two-key records as fields_of_schema, so callers can use the short read and the
// full read interchangeably.
py::list field_records(const std::vector<PlainField>& fields) {
  py::list out;
  for (const PlainField& field : fields) {
    py::dict config;
    config["name"] = py::str(field.name);
    config["type"] = py::str(field.type);
    out.append(config);
  }
  return out;
}

// The field-definition records of a read index schema, in schema order: the
// dotted name (the first "_" of a "metadata_" name turned into ".", every
// "_" of any other) and the type as the index names it.
py::list fields_of_schema(py::handle schema, py::handle excluded) {
  py::list out;
  if (!pyrt::truth(schema)) return out;
  py::object fields = schema.attr("fields");
  for (py::handle name : py::reinterpret_borrow<py::iterable>(fields)) {
    // The excluded names are compared with the name as the index has it, before dots are put in:
    // "metadata_year" excludes that field, "metadata.year" does not.
    if (!pyrt::truth(name) || pyrt::contains(excluded, name)) continue;
    py::object field = fields[name];
    py::dict config;
    config["name"] = py::str(dotted_field_name(std::string(pyrt::utf8(py::str(name), "A field name"))));
    // Handed on as the schema holds it, without conversion to plain text.
    config["type"] = field.attr("type");
    out.append(config);
  }
  return out;
}

// Gives an empty set, not None, when nothing is excluded, so that fields_of_schema can run its
// membership test without a special case.
py::object excluded_or_none(py::object excluded_fields) {
  return !excluded_fields.is_none() && pyrt::truth(excluded_fields) ? excluded_fields : py::object(py::set());
}

py::object get_filterable_fields_from_index(py::object index_name, py::object client, py::object cached_fields,
                                            py::object excluded_fields) {
  // The handle is resolved before the cache is looked at, so a missing RedisVL raises here even
  // when cached fields were passed.
  py::object search_index = py::reinterpret_borrow<py::object>(redisvl_SearchIndex());
  // Returned as the same list object, not a copy, and without applying the excluded names to it.
  if (!cached_fields.is_none()) return cached_fields;
  py::object excluded = excluded_or_none(excluded_fields);
  // A temporary client made for this one read; it is closed below whether from_existing succeeds
  // or raises.
  py::object sync_client = sync_client_like(client);
  py::object index;
  try {
    index = search_index.attr("from_existing")(py::arg("name") = index_name, py::arg("redis_client") = sync_client);
  } catch (py::error_already_set&) {
    // Without this close a failed read, for instance of an index that does not exist, would leave
    // the temporary client's connection open.
    sync_client.attr("close")();
    throw;
  }
  py::list out = fields_of_schema(index.attr("schema"), excluded);
  // Comes after fields_of_schema has copied names and types into plain records, so the result does
  // not depend on the client.
  sync_client.attr("close")();
  return out;
}

pyrt::Lazy redisvl_IndexSchema{pyrt::optional::redisvl_schema, "IndexSchema"};
// Together with convert_index_info_to_schema and IndexSchema.from_dict this repeats RedisVL's own
// read step by step, which leaves the request itself to the caller's asynchronous client.
pyrt::Lazy redisvl_convert_bytes{"redisvl.redis.utils", "convert_bytes"};
pyrt::Lazy redisvl_info_to_schema{"redisvl.redis.connection", "convert_index_info_to_schema"};
pyrt::Lazy redisvl_RedisSearchError{"redisvl.exceptions", "RedisSearchError"};

// Declared ahead of its definition because read_filterable_fields below needs it.
py::object search_of(py::handle client, py::handle index_name);

// Gives both failure points of read_filterable_fields the same error type and wording, with the
// original exception as the cause. Since it does not return, the code after a call may assume that
// the reply exists.
[[noreturn]] void raise_fetch_error(py::handle index_name, const py::error_already_set& cause) {
  pyrt::raise_from(redisvl_RedisSearchError()(py::str("Error while fetching " + pyrt::shown(index_name) +
                                                      " index info: " + pyrt::shown(cause.value()))),
                   cause);
}

// The members of an FT.INFO reply that the schema is made from (the name,
// the definition, the stop words, the attributes), the rest (statistics of
// every field, of the collector, of the cursors: most of the reply) left out
// of the text conversion that reads none of it.
py::object schema_part_of_info(py::handle info) {
  // A reply of another type, a dict subclass included, is passed on whole rather than guessed at.
  if (!PyDict_CheckExact(info.ptr())) return py::reinterpret_borrow<py::object>(info);
  py::dict out;
  for (py::handle key : {pyrt::name<"index_name">(), pyrt::name<"index_definition">(),
                             pyrt::name<"stopwords_list">(), pyrt::name<"attributes">()}) {
    // The WithError form separates a missing key from a failed lookup. A missing member is left
    // out without complaint; the reference found is borrowed, and PyDict_SetItem takes its own.
    PyObject* value = PyDict_GetItemWithError(info.ptr(), key.ptr());
    if (value) {
      PyDict_SetItem(out.ptr(), key.ptr(), value);
    } else if (PyErr_Occurred()) {
      throw py::error_already_set();
    }
  }
  return out;
}

// Calling the handles forces their imports, so a caller can learn beforehand whether
// read_filterable_fields has what it needs. Nothing is sent to the server.
bool fields_converter_loads() {
  try {
    redisvl_IndexSchema();
    redisvl_convert_bytes();
    redisvl_info_to_schema();
    return true;
  } catch (py::error_already_set& e) {
    // An ordinary exception means the converters are not available. KeyboardInterrupt and
    // SystemExit do not derive from Exception and are passed on.
    if (!e.matches(PyExc_Exception)) throw;
    return false;
  }
}

pyrt::Task read_filterable_fields(py::object client, py::object index_name, py::object excluded_fields) {
  // The index read as get_filterable_fields_from_index reads it (its FT.INFO
  // reply made a schema the same way, a failure of the request reported with
  // the same error), sent on the client's own pool.
  pyrt::Held<py::object> excluded = excluded_or_none(excluded_fields);
  // Creating the call can fail before anything is awaited, so creation and await are guarded
  // separately and report the same error.
  py::object call;
  try {
    call = pyrt::call_method(search_of(client, index_name), pyrt::name<"info">());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    raise_fetch_error(index_name, e);
  }
  pyrt::Outcome got = co_await pyrt::try_await(std::move(call));
  if (!got) {
    // An asyncio cancellation does not derive from Exception, so it passes through unwrapped and
    // cancelling the task keeps its meaning.
    if (!got.matches(PyExc_Exception)) got.raise();
    try {
      // The failure is held as a value until now. Raising it inside the try turns it into the C++
      // exception that raise_fetch_error takes as its cause.
      got.raise();
    } catch (py::error_already_set& e) {
      raise_fetch_error(index_name, e);
    }
  }
  // The reply is trimmed before the conversion, so convert_bytes does not walk through statistics
  // that the schema has no use for.
  py::object info = redisvl_convert_bytes()(schema_part_of_info(got.value));
  py::object schema = redisvl_IndexSchema().attr("from_dict")(redisvl_info_to_schema()(info));
  co_return pyrt::python_errors<&fields_of_schema>(schema, excluded);
}

// A list comes back as the same object with its elements unchecked, so a later change to the
// result changes the caller's list. A tuple or a generator of chunks is refused.
py::object validate_chunk_list(py::object data) {
  if (pyrt::isinstance(data, core_Chunk())) {
    py::list out;
    out.append(data);
    return out;
  }
  if (PyList_Check(data.ptr())) return data;
  throw py::value_error("Expected Chunk or list[Chunk], got " + pyrt::type_name(data));
}

void validate_chunk_content(py::object chunks) {
  for (py::handle chunk : py::reinterpret_borrow<py::iterable>(chunks)) {
    py::object content = chunk.attr("content");
    if (!PyUnicode_Check(content.ptr())) throw py::value_error("Chunk content must be a string.");
    // Stripped for the test alone, so content such as " \n" is refused while accepted content
    // keeps its outer spaces.
    py::object stripped = content.attr("strip")();
    if (!pyrt::truth(stripped)) throw py::value_error("Chunk content cannot be empty.");
  }
}

// Checks one mapping against the configured fields and raises at the first value that does not
// fit. Without configured fields there is nothing to hold the values against, and it returns at
// once.
void validate_metadata_dict(py::object metadata, py::object filterable_fields) {
  if (filterable_fields.is_none() || !pyrt::truth(filterable_fields)) return;
  // Converted once before the loop; the lookup for each key then works on the native form.
  const rq::FieldConfigs fields = field_configs(filterable_fields);
  py::object entries = metadata.attr("items")();
  for (py::handle entry : py::reinterpret_borrow<py::iterable>(entries)) {
    py::object key = entry[py::int_(0)];
    py::object value = entry[py::int_(1)];
    // Keys that are not text are skipped here, as in batch_has_new_keys.
    if (!PyUnicode_Check(key.ptr())) continue;
    // The lookup takes the key with or without its "metadata." prefix, so the bare key "year"
    // finds a field configured as "metadata.year". The type comes back in lower case, hence the
    // comparison with "numeric".
    const auto type = rq::field_type(std::string(pyrt::utf8(key, "A metadata key")), fields);
    if (type && *type == "numeric" && !PyLong_Check(value.ptr()) && !PyFloat_Check(value.ptr()))
      throw py::value_error("Metadata field '" + pyrt::shown(key) + "' is configured as numeric but got value of type " +
                            pyrt::type_name(value) + ": " + pyrt::shown(value));
  }
}

// Applies the same check to a list of items. An item without metadata passes, since metadata_of
// turns a missing attribute into None.
void validate_metadata_fields(py::object items, py::object filterable_fields) {
  if (filterable_fields.is_none() || !pyrt::truth(filterable_fields)) return;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(items)) {
    py::object metadata = metadata_of(item);
    if (metadata.is_none() || !pyrt::truth(metadata)) continue;
    validate_metadata_dict(metadata, filterable_fields);
  }
}

// --- the chunk hash ---------------------------------------------------------------------------

py::object typed_value(const rq::TypedValue& value) {
  // Tries text, then integer, and takes what is left as a double. Integers stay Python ints, so 3
  // is stored as "3" and not as "3.0".
  if (const auto* text = std::get_if<std::string>(&value)) return py::str(*text);
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return py::int_(*integer);
  return py::float_(std::get<double>(value));
}

// Gives native code one form to work with. None and empty values become an empty object, while a
// non-empty list or a plain text raises TypeError because it has no keys.
Value metadata_value(py::handle metadata) {
  if (metadata.is_none() || !pyrt::truth(metadata)) return Value(Value::Object{});
  Value value = pyrt::to_value(metadata);
  if (!value.is_object()) throw py::type_error("Chunk metadata must be a mapping, got " + pyrt::type_name(metadata));
  return value;
}

// A vector (or a batch holding one) as packed float32 bytes.
py::bytes packed_vector(py::handle vector) {
  // A batch is recognised by a first element that is itself a list, and just that first row is
  // used: [[0.1, 0.2]] packs the same bytes as [0.1, 0.2].
  py::object components = py::reinterpret_borrow<py::object>(vector);
  if (PyList_Check(vector.ptr()) && PyList_GET_SIZE(vector.ptr()) > 0 &&
      PyList_Check(PyList_GET_ITEM(vector.ptr(), 0)))
    components = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(vector.ptr(), 0));
  // a list of floats (the common case) is packed as it is read: no Python
  // code runs, so the list cannot change meanwhile
  if (PyList_CheckExact(components.ptr())) {
    const Py_ssize_t n = PyList_GET_SIZE(components.ptr());
    // Four bytes per component, so 3 components give 12 bytes and an empty list gives none.
    std::string out(static_cast<std::size_t>(n) * 4, '\0');
    bool plain = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(components.ptr(), i);
      // An int or another number type ends the quick path. The bytes written so far are dropped
      // and the whole list is read again below, where the conversion may run Python code.
      if (!PyFloat_CheckExact(item)) {
        plain = false;
        break;
      }
      const float f = static_cast<float>(PyFloat_AS_DOUBLE(item));
      std::uint32_t bits;
      // Copies the bit pattern of the float, which a pointer cast could not do without breaking
      // the aliasing rules.
      std::memcpy(&bits, &f, 4);
      // Shifting writes the lowest byte first whatever the host's byte order. 1.0 has the bits
      // 0x3F800000 and is stored as 00 00 80 3F.
      for (int b = 0; b < 4; ++b) out[static_cast<std::size_t>(i) * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
    }
    if (plain) return py::bytes(out);
  }
  // The general path takes an iterable of numbers, such as a tuple or a NumPy array; a component
  // that is not a number raises.
  std::vector<double> values;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(components)) values.push_back(pyrt::to_double(item, "A vector component"));
  return py::bytes(rq::pack_float32(values));
}

// The hash of one chunk: id, content, metadata JSON, the vector (given as
// components, or as stored bytes) and the typed fields.
py::dict chunk_document(py::handle chunk, const rq::FieldConfigs& fields, py::handle vector, const std::string& id) {
  py::object content = chunk.attr("content");
  py::object metadata = chunk.attr("metadata");
  // One conversion feeds both the JSON text and the typed fields, so the two describe the same
  // metadata even if the Python object changes later.
  const Value meta = metadata_value(metadata);
  py::dict doc;
  doc["id"] = py::str(id);
  doc["content"] = content;
  doc["metadata"] = py::str(meta.as_object().empty() ? std::string("{}") : vorn::core::to_python_json(meta));
  // A null handle and None both mean that there is no vector, and the field is then left out. When
  // the hash is rewritten after a DEL the old vector is gone too, so a caller that wants to keep
  // it has to pass it in.
  if (vector && !vector.is_none()) {
    // Bytes are taken to be packed already and stored as they are; this is how
    // process_update_batch carries a stored vector over.
    if (PyBytes_Check(vector.ptr())) doc["vector"] = vector;
    else doc["vector"] = packed_vector(vector);
  }
  // These fields are what the index filters and sorts on. They stand beside the JSON text, from
  // which the parsers rebuild the metadata when a chunk is read.
  for (const rq::TypedField& field : rq::typed_fields(meta.as_object(), fields))
    doc[py::str(field.name)] = typed_value(field.value);
  return doc;
}

// Goes through the shown text instead of text_of, so an id object that is not a plain string is
// accepted.
std::string chunk_id_text(py::handle chunk) { return pyrt::shown(chunk.attr("id")); }

py::dict prepare_chunk_document(py::object chunk, py::object filterable_fields, bool include_vector, py::object vector,
                                py::object index_name) {
  std::string id = chunk_id_text(chunk);
  // An id that already has key form is cut back, so "docs::7" with the index "docs" is stored as
  // "7" and does not gain a second prefix later. Without an index name the id stays as it is.
  if (!index_name.is_none() && pyrt::truth(index_name)) id = rq::strip_index_prefix(id, text_of(index_name, "index_name"));
  const rq::FieldConfigs fields = field_configs(filterable_fields);
  // A vector passed along with include_vector false is ignored.
  return chunk_document(chunk, fields, include_vector ? vector : py::none(), id);
}

py::dict metadata_field_mapping(py::object metadata, py::object filterable_fields) {
  const Value meta = metadata_value(metadata);
  py::dict out;
  // Uses the same rq::typed_fields as chunk_document, so a field-level update writes the names and
  // value types that a full write would.
  for (const rq::TypedField& field : rq::typed_fields(meta.as_object(), field_configs(filterable_fields)))
    out[py::str(field.name)] = typed_value(field.value);
  return out;
}

std::string strip_index_prefix(py::object doc_id, py::object index_name) {
  return rq::strip_index_prefix(text_of(doc_id, "doc_id"), text_of(index_name, "index_name"));
}

// A hash field by text name, else by its UTF-8 bytes.
py::object hash_field(py::handle data, const char* key) {
  // A client that decodes replies gives text keys and one that does not gives bytes, so both forms
  // are tried, text first. An absent field comes back as a null object, not None, and callers test
  // for it with a plain truth check.
  py::str text_key(key);
  PyObject* found = nullptr;
  if (PyDict_Check(data.ptr())) {
    found = PyDict_GetItemWithError(data.ptr(), text_key.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    // An empty value under the text name gives way to one under the byte name but is kept when
    // there is no other.
    if (!found || !PyObject_IsTrue(found)) {
      PyObject* by_bytes = PyDict_GetItemWithError(data.ptr(), py::bytes(key).ptr());
      if (!by_bytes && PyErr_Occurred()) throw py::error_already_set();
      if (by_bytes) found = by_bytes;
    }
    // Dict lookups return borrowed references, so the result takes its own before the hash can
    // change or go away.
    return found ? py::reinterpret_borrow<py::object>(found) : py::object();
  }
  // Mappings that are not dicts go through their get method. None cannot be told from an absent
  // key there, and both end up as a null object.
  py::object value = pyrt::call_method(data, pyrt::name<"get">(), text_key);
  if (value.is_none() || !pyrt::truth(value)) {
    py::object by_bytes = pyrt::call_method(data, pyrt::name<"get">(), py::bytes(key));
    if (!by_bytes.is_none()) value = by_bytes;
  }
  return value.is_none() ? py::object() : value;
}

// Reads one hash field as text whichever way the client decodes. An absent field and an empty one
// both give the fallback.
py::object get_str_value(py::object data, py::object key, py::object fallback) {
  const std::string k = text_of(key, "key");
  py::object value = hash_field(data, k.c_str());
  if (!value) return fallback;
  if (PyBytes_Check(value.ptr())) {
    // Bytes that are not UTF-8 raise here. The hash parsers catch that for each document, so one
    // damaged hash does not stop the others. Do not use this for the packed vector, which is not
    // text.
    py::object text = value.attr("decode")("utf-8");
    return pyrt::truth(text) ? text : fallback;
  }
  return pyrt::truth(value) ? py::object(py::str(value)) : fallback;
}

py::object create_chunk_from_data(py::object chunk_id, py::object content, py::object metadata_str, py::object logger) {
  py::object metadata = py::dict();
  if (!metadata_str.is_none() && pyrt::truth(metadata_str)) {
    try {
      metadata = json_loads()(metadata_str);
    } catch (py::error_already_set& e) {
      // Metadata that is not JSON costs the chunk its metadata but not its place in the result.
      // Where losing it would matter, callers test first, as process_update_batch does. Other
      // errors, such as a value of the wrong type, go to the caller.
      if (!e.matches(json_JSONDecodeError())) throw;
      // Without a logger the loss stays silent; the callers in this module pass one.
      if (!logger.is_none())
        log(logger, "warning", "Failed to parse metadata for doc " + pyrt::shown(chunk_id) + ": " + pyrt::shown(e.value()));
      metadata = py::dict();
    }
  }
  return core_Chunk()(py::arg("id") = chunk_id, py::arg("content") = content, py::arg("metadata") = metadata);
}

// The general form of metadata_of: a missing attribute gives the fallback and other errors are
// passed on.
py::object attr_or(py::handle obj, py::handle name, py::object fallback) {
  PyObject* found = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (found) return py::reinterpret_steal<py::object>(found);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return fallback;
}

// The chunk id of a search document's key.
py::object id_of_key(py::handle key, const std::optional<std::string>& index_name) {
  const std::string k = text_of(key, "A document id");
  // With a known index exactly its prefix is removed, so "docs::a:b" in "docs" gives "a:b".
  if (index_name) return py::str(rq::key_to_id(k, *index_name));
  // Without an index name the first "::" is taken as the separator. It has to be looked for before
  // the single colon, since cutting "docs::a:b" at its last colon would give "b" instead of "a:b".
  const auto separator = k.find("::");
  if (separator != std::string::npos) return py::str(k.substr(separator + 2));
  const auto colon = k.rfind(':');
  // "docs:7" gives "7", and a key without a colon is returned whole.
  return py::str(colon == std::string::npos ? k : k.substr(colon + 1));
}

// None becomes an empty optional, while a value that is neither None nor text raises as in
// text_of.
std::optional<std::string> optional_text(py::handle obj, const char* what) {
  if (obj.is_none()) return std::nullopt;
  return text_of(obj, what);
}

py::list parse_redis_documents(py::object docs, py::object logger, py::object index_name) {
  py::object log_to = logger_or_default(logger);
  // Checked before the loop and outside the try, so a wrong index name fails the whole call
  // instead of being logged once per document.
  const auto index = optional_text(index_name, "index_name");
  py::list chunks;
  for (py::handle doc : py::reinterpret_borrow<py::iterable>(docs)) {
    // The guard surrounds one document, so a failure is logged and the loop goes on. The result
    // can therefore be shorter than docs and must not be matched to it by position.
    try {
      py::object key = doc.attr("id");
      // A search document carries just the fields the reply held, so absent ones are given empty
      // content and empty JSON.
      py::object content = attr_or(doc, pyrt::name<"content">(), py::str(""));
      py::object metadata = attr_or(doc, pyrt::name<"metadata">(), py::str("{}"));
      py::object id = id_of_key(key, index);
      // a document whose metadata is not JSON is left out (not returned with
      // its metadata lost)
      py::object parsed = py::dict();
      if (!metadata.is_none() && pyrt::truth(metadata)) {
        try {
          parsed = json_loads()(metadata);
        } catch (py::error_already_set& e) {
          if (!e.matches(json_JSONDecodeError())) throw;
          log(log_to, "warning", "Failed to parse metadata for doc " + pyrt::shown(id) + ": " + pyrt::shown(e.value()));
          // Continues with the next document of the outer loop, so no chunk is built for this one.
          continue;
        }
      }
      // Built inside the outer try, so a value that Chunk refuses is logged like other parse
      // failures.
      chunks.append(core_Chunk()(py::arg("id") = id, py::arg("content") = content, py::arg("metadata") = parsed));
    } catch (py::error_already_set& e) {
      // The key read in the try block is out of scope here and may be what failed, so it is read
      // again with a placeholder as fallback.
      py::object key = attr_or(doc, pyrt::name<"id">(), py::str("unknown"));
      log(log_to, "error", "Failed to parse document " + pyrt::shown(key) + ": " + pyrt::shown(e.value()));
    }
  }
  return chunks;
}

// The fallback stands in for an absent key alone; an entry that is present with the value None is
// returned as None.
py::object item_entry(py::handle item, const char* key, py::object fallback) {
  py::object found = pyrt::call_method(item, pyrt::name<"get">(), py::str(key), fallback);
  return found;
}

py::list parse_redisvl_result_to_chunks(py::object results, py::object index_name) {
  py::object logger = query_logger();
  const std::string index = text_of(index_name, "index_name");
  py::list chunks;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(results)) {
    try {
      py::object key = item_entry(item, "id", py::str(""));
      // The raw key is turned into a chunk id with the same rule that id_of_key applies when it
      // knows the index.
      const std::string id = rq::key_to_id(text_of(key, "A result id"), index);
      // Because create_chunk_from_data is used, an item with unreadable metadata is kept with
      // empty metadata, whereas parse_redis_documents leaves such a document out.
      chunks.append(create_chunk_from_data(py::str(id), item_entry(item, "content", py::str("")),
                                           item_entry(item, "metadata", py::str("{}")), logger));
    } catch (py::error_already_set& e) {
      log(logger, "error", "Failed to parse RedisVL result item: " + pyrt::shown(e.value()));
    }
  }
  return chunks;
}

py::list parse_hash_data_to_chunks(py::object doc_ids, py::object doc_data, py::object, py::object logger) {
  py::object log_to = logger_or_default(logger);
  py::list ids(doc_ids);
  py::list data(doc_data);
  py::list chunks;
  // Ids and hashes are matched by position, so the shorter list decides how many pairs are read.
  const std::size_t n = std::min(py::len(ids), py::len(data));
  for (std::size_t i = 0; i < n; ++i) {
    py::object id = ids[i];
    py::object hash = data[i];
    // HGETALL answers a missing key with an empty mapping, so this is how ids without a hash drop
    // out.
    if (hash.is_none() || !pyrt::truth(hash)) continue;
    try {
      py::object content = get_str_value(hash, py::str("content"), py::str(""));
      py::object metadata = get_str_value(hash, py::str("metadata"), py::str("{}"));
      chunks.append(create_chunk_from_data(id, content, metadata, log_to));
    } catch (py::error_already_set& e) {
      log(log_to, "error", "Failed to parse document " + pyrt::shown(id) + ": " + pyrt::shown(e.value()));
    }
  }
  return chunks;
}

// --- search, sort and paging ------------------------------------------------------------------

// The query builder takes only its own SortbyField as a sort clause, and
// importing this module must not import the client library: the clause a
// query gets is a subclass of both MultiSortbyField and SortbyField, made on
// first use (MultiSortbyField alone when the library is missing).
// MultiSortbyField. The search functions are reached from the capabilities
// through this module's header, so its body may not have run yet when the
// first sorted search is made: the handle imports it then.
pyrt::Exported multi_sortby_class{"vorn_datastore.data_store.redis.query"};
// Holds one reference that is never released, so the class lives as long as the process and no
// static destructor touches Python after the interpreter has ended.
PyObject* query_sortby_class = nullptr;  // the subclass queries get
pyrt::Lazy search_SortbyField{pyrt::optional::redis_search_query, "SortbyField"};

py::handle query_sortby() {
  // The class is built once and then reused, so sort clauses share one type.
  if (query_sortby_class) return query_sortby_class;
  py::object base = py::reinterpret_borrow<py::object>(multi_sortby_class());
  // Without the client library the plain class is kept for the rest of the process, even if the
  // library could be imported later.
  if (!search_SortbyField.available()) return query_sortby_class = base.release().ptr();
  py::dict ns;
  // Module, qualified name and doc text are copied, so the derived class shows itself as
  // MultiSortbyField.
  ns["__module__"] = base.attr("__module__");
  ns["__qualname__"] = base.attr("__qualname__");
  ns["__doc__"] = base.attr("__doc__");
  // Calls type(name, bases, namespace) as Python does for a class statement. The base comes first
  // in the tuple, so its __init__, which takes several orders, is found before that of
  // SortbyField.
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      base.attr("__name__"), py::make_tuple(base, search_SortbyField()), ns);
  // release hands the reference over to the static pointer; otherwise the class would be freed
  // when cls goes out of scope.
  return query_sortby_class = cls.release().ptr();
}

py::object search_of(py::handle client, py::handle index_name) {
  // Makes the search object of the index and sends nothing; requests start with its search or info
  // call.
  return pyrt::call_method(client, pyrt::name<"ft">(), index_name);
}

// A query is changed in place by paging, no_content and the sort clause, so each request starts
// from a new one.
py::object new_query(py::handle query_str) { return search_Query()(query_str); }

py::object window(py::object query, long long offset, long long count) {
  // Becomes LIMIT offset count in the request. A later call replaces the earlier window, which
  // apply_query_options uses when a limit is given.
  return pyrt::call_method(query, pyrt::name<"paging">(), py::int_(offset), py::int_(count));
}

// FT.SEARCH takes one sort key: more are refused before any request.
void check_sort_keys(py::handle options) {
  // Missing options, a missing order and an empty one all pass. Callers run this before the
  // translation and the count, so a refused sort costs no request.
  if (options.is_none()) return;
  py::object order = options.attr("order");
  if (order.is_none()) return;
  const std::size_t n = py::len(order);
  if (n > 1)
    throw py::value_error("Redis search sorts by one field only; got " + std::to_string(n) +
                          " order keys. Give a single OrderSpec.");
}

void multi_sortby_init(py::object self, py::object orders) {
  py::list args;
  for (py::handle spec : py::reinterpret_borrow<py::iterable>(orders)) {
    py::object field = spec.attr("field");
    // The sort key must be the name the index knows, so "metadata.year" is sent as
    // "metadata_year". One descending order on it makes args ["metadata_year", "DESC"].
    args.append(py::str(rq::normalize_field_name(text_of(field, "An order field"))));
    py::object direction = spec.attr("direction");
    // Whatever does not equal "asc" sorts descending, including a value nobody foresaw.
    args.append(py::str(direction.equal(py::str("asc")) ? "ASC" : "DESC"));
  }
  self.attr("args") = args;
}

// Changes the query it is given and returns it. Options of None leave it untouched.
py::object apply_query_options(py::object query, py::object options) {
  if (options.is_none()) return query;
  // Repeated although several callers have checked already, because this function is also called
  // directly from Python.
  check_sort_keys(options);
  py::object order = options.attr("order");
  // Set on redis-py's private attribute, which the query builder reads when it writes SORTBY. The
  // clause has to be a SortbyField for that builder, hence the derived class from query_sortby.
  if (!order.is_none() && pyrt::truth(order)) query.attr("_sortby") = query_sortby()(order);
  py::object limit = options.attr("limit");
  // Without a limit the window set earlier stays, and an offset given alone is not applied here.
  // Paging depends on this: it sets the page window first and takes the offset as its starting
  // point in make_pages.
  if (limit.is_none()) return query;
  py::object offset = options.attr("offset");
  // A limit without an offset starts at 0.
  const long long start = offset.is_none() ? 0 : pyrt::to_integer(offset, "offset");
  return window(query, start, pyrt::to_integer(limit, "limit"));
}

pyrt::Task search(py::object client, py::object index_name, py::object query) {
  pyrt::Held<> ft = search_of(client, index_name);
  py::object call = pyrt::call_method(ft, pyrt::name<"search">(), query);
  co_return co_await pyrt::await_(std::move(call));
}

pyrt::Task get_total_count(py::object client, py::object index_name, py::object query_str) {
  // A window of 0, 0 makes the server count the matches and return no documents; callers read the
  // total of the reply.
  pyrt::Held<> query = window(new_query(query_str), 0, 0);
  co_return co_await search(client, index_name, query);
}

// The state of a paging run, kept in the iterator's attributes so the
// collector sees it.
struct PageState {
  static py::object next_page_query(py::handle self) {
    py::object query_str = self.attr("_query_str");
    const long long offset = pyrt::to_integer(self.attr("_offset"), "offset");
    const long long batch = pyrt::to_integer(self.attr("_batch_size"), "batch_size");
    // The window goes on before the options: for options without a limit, apply_query_options then
    // adds the sort and leaves the page position alone.
    py::object query = window(new_query(query_str), offset, batch);
    // With NOCONTENT the reply holds just the keys, which is enough when ids are wanted.
    if (pyrt::truth(self.attr("_no_content"))) pyrt::call_method(query, pyrt::name<"no_content">());
    py::object options = self.attr("_options");
    if (!options.is_none()) query = apply_query_options(query, options);
    return query;
  }
};

// One page of a paging run, or None when it has ended.
pyrt::Task next_page(py::object self) {
  // Once the run has ended, further calls answer None without a request.
  if (pyrt::truth(self.attr("_done"))) co_return py::none();
  {
    py::object offset = self.attr("_offset");
    py::object bound = self.attr("_bound");
    // Compared as Python objects because the bound is either an int or the float infinity. A
    // negative result means that the comparison itself raised.
    const int below = PyObject_RichCompareBool(offset.ptr(), bound.ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    // Saves a last empty request when the total is known: 200 matches in pages of 100 end here
    // after two searches, because offset 200 is not below 200.
    if (!below) {
      self.attr("_done") = true;
      co_return py::none();
    }
  }
  py::object query = PageState::next_page_query(self);
  pyrt::Held<> client = self.attr("_client");
  pyrt::Held<> index_name = self.attr("_index_name");
  py::object result = co_await search(client, index_name, std::move(query));
  py::object docs = result.attr("docs");
  const long long batch = pyrt::to_integer(self.attr("_batch_size"), "batch_size");
  const auto n = static_cast<long long>(py::len(docs));
  // Matches may have gone since the count, so an empty page ends the run even below the bound.
  if (n == 0) {
    self.attr("_done") = true;
    co_return py::none();
  }
  // A short page is the last one but is still returned; the next call ends the run. With 250
  // matches and pages of 100, the third page holds 50 and sets this flag.
  if (n < batch) self.attr("_done") = true;
  // Moves on by the page size rather than by the number received. The two differ just for a short
  // page, after which nothing more is fetched.
  self.attr("_offset") = py::int_(pyrt::to_integer(self.attr("_offset"), "offset") + batch);
  co_return docs;
}

// Set by pages.finish in the module body; make_pages creates its instances through it.
pyrt::Exported page_iterator_class{"vorn_datastore.data_store.redis.query"};  // _PageIterator

py::object make_pages(py::object client, py::object index_name, py::object query_str, py::object batch_size,
                      py::object total_count, py::object options, bool no_content) {
  py::object pages = page_iterator_class()();
  // With an unknown total the offset is always below the bound, so the run ends at a short or
  // empty page.
  py::object bound = py::float_(INFINITY);
  if (!total_count.is_none()) {
    try {
      bound = py::int_(total_count);
    } catch (py::error_already_set& e) {
      // A total that cannot be read as an integer leaves the run unbounded instead of failing it;
      // other errors are passed on.
      if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    }
  }
  // Pages start at the options' offset, so 40 with a batch size of 100 gives windows at 40, 140
  // and 240.
  long long start = 0;
  if (!options.is_none()) {
    py::object offset = options.attr("offset");
    if (!offset.is_none()) start = pyrt::to_integer(offset, "offset");
  }
  // The attributes set from here on are the whole state of a run, and next_page and pages_anext
  // rely on these names. No request is made yet.
  pages.attr("_client") = client;
  pages.attr("_index_name") = index_name;
  pages.attr("_query_str") = query_str;
  pages.attr("_batch_size") = py::int_(pyrt::to_integer(batch_size, "batch_size"));
  pages.attr("_bound") = bound;
  pages.attr("_offset") = py::int_(start);
  pages.attr("_options") = options;
  pages.attr("_no_content") = py::bool_(no_content);
  pages.attr("_done") = false;
  // filled by the id retrieval: translated and counted on the first page
  pages.attr("_translator") = py::none();
  pages.attr("_filters") = py::none();
  pages.attr("_ids_of") = py::none();
  return pages;
}

py::list extract_doc_ids(py::object docs, py::object index_name) {
  // Converted once, so the loop does not check the index name again for each document.
  const auto index = optional_text(index_name, "index_name");
  py::list ids;
  for (py::handle doc : py::reinterpret_borrow<py::iterable>(docs)) ids.append(id_of_key(doc.attr("id"), index));
  return ids;
}

pyrt::Task pages_anext(py::object self) {
  // A translator that is not None marks an id retrieval that has not started. It is cleared below,
  // so translation and count belong to the first call.
  pyrt::Held<> translator = self.attr("_translator");
  if (!translator.is_none()) {
    // the id retrieval: translate, then count, when the first page is asked for
    self.attr("_translator") = py::none();
    pyrt::Held<> query_str = build_query_expression(translator, self.attr("_filters"));
    self.attr("_query_str") = query_str;
    pyrt::Held<> client = self.attr("_client");
    pyrt::Held<> index_name = self.attr("_index_name");
    py::object count = co_await get_total_count(client, index_name, query_str);
    py::object total = count.attr("total");
    // Nothing matches, so the run ends without asking for a page.
    if (!pyrt::truth(total)) self.attr("_done") = true;
    // Replaces the infinite bound set by make_pages, which lets next_page stop at the counted
    // total.
    self.attr("_bound") = total;
  }
  py::object page = co_await next_page(self);
  // This exception is how an asynchronous Python loop learns that there are no more pages.
  if (page.is_none()) pyrt::raise_(py::handle(PyExc_StopAsyncIteration));
  // Holds the index name when ids are wanted and None when documents are, so it chooses the form
  // of the page and also supplies the prefix to remove.
  py::object ids_of = self.attr("_ids_of");
  if (!ids_of.is_none()) co_return extract_doc_ids(page, ids_of);
  co_return page;
}

py::object paginate_query(py::object client, py::object index_name, py::object query_str, py::object batch_size,
                          py::object total_count, py::object options, bool no_content) {
  return make_pages(client, index_name, query_str, batch_size, total_count, options, no_content);
}

pyrt::Task fetch_all_docs_paginated(py::object client, py::object index_name, py::object query_str,
                                    py::object total_count, py::object batch_size, py::object options) {
  // Documents are wanted with their fields, so no_content is false.
  pyrt::Held<> pages = make_pages(client, index_name, query_str, batch_size, total_count, options, false);
  pyrt::Held<py::list> all;
  while (true) {
    // Calls next_page directly, where the end is a None value and not an exception. Pages are
    // fetched one after another, and all documents are in memory at the end.
    py::object page = co_await next_page(pages);
    if (page.is_none()) break;
    for (py::handle doc : page) all.append(doc);
  }
  co_return all;
}

pyrt::Task execute_with_pagination(py::object client, py::object index_name, py::object query_str, py::object options) {
  pyrt::Held<> count = co_await get_total_count(client, index_name, query_str);
  const long long total = pyrt::to_integer(count.attr("total"), "total");
  // The count result already describes an empty answer, so it is returned as it is and a second
  // request is saved.
  if (total == 0) co_return count;
  if (total <= kPageSize) {
    // The window is the total itself: 37 matches are asked for with LIMIT 0 37, which replaces the
    // query builder's much smaller default.
    py::object query = window(new_query(query_str), 0, total);
    if (!options.is_none()) query = apply_query_options(query, options);
    co_return co_await search(client, index_name, std::move(query));
  }
  pyrt::Held<> held_count = count;
  py::object docs = co_await fetch_all_docs_paginated(client, index_name, query_str, py::int_(total),
                                                      py::int_(kPageSize), options);
  // The pages are put on the result of the count, so callers find total and docs in one object
  // just as after a single search.
  held_count.attr("docs") = docs;
  co_return held_count;
}

pyrt::Task execute_query(py::object client, py::object index_name, py::object translator, py::object filters,
                         py::object options) {
  // Comes first, so that a second order key is refused before a filter is translated or a request
  // is sent.
  check_sort_keys(options);
  pyrt::Held<> query_str = build_query_expression(translator, filters);
  // Without a limit the caller wants all matches, which takes a count to choose between one
  // request and pages. With a limit the options describe the window completely and one search is
  // enough.
  if (options.is_none() || options.attr("limit").is_none())
    co_return co_await execute_with_pagination(client, index_name, query_str, options);
  py::object query = apply_query_options(new_query(query_str), options);
  co_return co_await search(client, index_name, std::move(query));
}

py::object retrieve_document_ids_batched(py::object client, py::object index_name, py::object translator,
                                         py::object filters, py::object batch_size) {
  // Query text and total are left as None because pages_anext fills them in on the first page. An
  // error in the filter therefore appears when iteration starts, not in this call.
  py::object pages = make_pages(client, index_name, py::none(), batch_size, py::none(), py::none(), true);
  pages.attr("_translator") = translator;
  pages.attr("_filters") = filters;
  pages.attr("_ids_of") = index_name;
  return pages;
}

pyrt::Task check_index_exists(py::object client, py::object index_name) {
  py::object call;
  // The call can fail while it is made as well as while it is awaited; both count as "no index".
  try {
    py::object ft = search_of(client, index_name);
    call = pyrt::call_method(ft, pyrt::name<"info">());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    co_return py::bool_(false);
  }
  pyrt::Outcome got = co_await pyrt::try_await(std::move(call));
  if (!got) {
    // A cancelled task must not be reported as a missing index, so what is not an ordinary
    // exception is raised.
    if (!got.matches(PyExc_Exception)) got.raise();
    // A lost connection ends here too, so false does not prove that the index is absent.
    co_return py::bool_(false);
  }
  co_return py::bool_(true);
}

// --- id collection and deletion -----------------------------------------------------------------

pyrt::Exported deletion_batches_class{"vorn_datastore.data_store.redis.query"};  // _DeletionBatches

py::object iter_doc_ids_for_deletion(py::object client, py::object index_name, py::object translator,
                                     py::object filters, py::object options) {
  // Nothing is translated or sent here; errors in filters or options appear when the first batch
  // is asked for.
  py::object batches = deletion_batches_class()();
  batches.attr("_client") = client;
  batches.attr("_index_name") = index_name;
  batches.attr("_translator") = translator;
  batches.attr("_filters") = filters;
  batches.attr("_options") = options;
  batches.attr("_query_str") = py::none();  // translated when the first batch is asked for
  // A new set for each pass, so a second pass over the same filter can hand out the same ids
  // again.
  batches.attr("_seen") = py::set();
  batches.attr("_done") = false;
  return batches;
}

// The next batch of ids, or None at the end. With a limit: one search (the
// window the options give), one batch. Without: each batch is the first page
// (NOCONTENT, the options' order) of what still matches, searched when the
// batch is asked for; the consumer deletes a batch before asking for the next,
// so the pass reaches every match without ever paging at an offset (which the
// server caps). Ids handed out before are not handed out again: a page of
// nothing new ends the pass (a consumer that kept them).
pyrt::Task deletion_next(py::object self) {
  if (pyrt::truth(self.attr("_done"))) co_return py::none();
  pyrt::Held<> options = self.attr("_options");
  pyrt::Held<> query_str = self.attr("_query_str");
  // The query text is built on the first call and kept, so later batches search for the same thing
  // without another translation.
  if (query_str.is_none()) {
    check_sort_keys(options);
    query_str = build_query_expression(self.attr("_translator"), self.attr("_filters"));
    self.attr("_query_str") = query_str;
  }
  pyrt::Held<> client = self.attr("_client");
  pyrt::Held<> index_name = self.attr("_index_name");
  const bool limited = !options.is_none() && !options.attr("limit").is_none();
  py::object query = new_query(query_str);
  // Set explicitly because redis-py's Query asks for just 10 results by default. With a limit,
  // apply_query_options sets the window instead.
  if (!limited) query = window(query, 0, kPageSize);
  pyrt::call_method(query, pyrt::name<"no_content">());
  if (!options.is_none()) query = apply_query_options(query, options);
  py::object result = co_await search(client, index_name, std::move(query));
  py::object docs = result.attr("docs");
  py::list batch;
  // Refers to the set kept on the iterator and not to a copy, so the ids added below are
  // remembered for the next batch.
  py::set seen = self.attr("_seen");
  for (py::handle id : extract_doc_ids(docs, index_name)) {
    // A page that mixes old and new ids gives a batch of the new ones alone.
    if (pyrt::contains(seen, id)) continue;
    seen.add(id);
    batch.append(id);
  }
  // With 2500 matches, each batch deleted in turn, the batches hold 1000, 1000 and 500 ids, and a
  // fourth search that finds nothing ends the pass. With a limit, the first search is also the
  // last.
  if (limited || py::len(batch) == 0) self.attr("_done") = true;
  if (py::len(batch) == 0) co_return py::none();
  co_return batch;
}

pyrt::Task deletion_anext(py::object self) {
  py::object batch = co_await deletion_next(self);
  if (batch.is_none()) pyrt::raise_(py::handle(PyExc_StopAsyncIteration));
  co_return batch;
}

pyrt::Task get_doc_ids_for_deletion(py::object client, py::object index_name, py::object translator,
                                    py::object filters, py::object options) {
  check_sort_keys(options);
  pyrt::Held<> query_str = build_query_expression(translator, filters);
  pyrt::Held<py::list> all;
  // A limit describes one window, so a single search answers it and no paging state is needed.
  if (!options.is_none() && !options.attr("limit").is_none()) {
    py::object query = new_query(query_str);
    pyrt::call_method(query, pyrt::name<"no_content">());
    query = apply_query_options(query, options);
    py::object result = co_await search(client, index_name, std::move(query));
    py::object docs = result.attr("docs");
    co_return extract_doc_ids(docs, index_name);
  }
  // nothing is deleted meanwhile: pages at growing offsets
  pyrt::Held<> pages = make_pages(client, index_name, query_str, py::int_(kPageSize), py::none(), options, true);
  // The total was not counted, so the end is a short or empty page: 2000 matches take three
  // searches, at 0, 1000 and 2000, the last of them empty.
  while (true) {
    py::object page = co_await next_page(pages);
    if (page.is_none()) break;
    for (py::handle id : extract_doc_ids(page, index_name)) all.append(id);
  }
  co_return all;
}

pyrt::Task collect_document_ids(py::object client, py::object index_name, py::object translator, py::object filters,
                                py::object batch_size) {
  pyrt::Held<> pages = retrieve_document_ids_batched(client, index_name, translator, filters, batch_size);
  pyrt::Held<py::list> all;
  while (true) {
    // Drives the iterator's own step, so that translation, count and paging stay the same as for a
    // Python caller. The end arrives as an outcome holding StopAsyncIteration, which is told apart
    // from a real failure.
    pyrt::Outcome got = co_await pyrt::try_await(pages_anext(pages));
    if (!got) {
      if (got.matches(PyExc_StopAsyncIteration)) break;
      got.raise();
    }
    for (py::handle id : got.value) all.append(id);
  }
  co_return all;
}

std::vector<std::string> keys_of(py::handle index_name, py::handle doc_ids) {
  const std::string index = text_of(index_name, "index_name");
  std::vector<std::string> keys;
  // The id "7" in the index "docs" becomes the key "docs::7". Ids must be text, and one of another
  // type raises before a command is queued.
  for (py::handle id : py::reinterpret_borrow<py::iterable>(doc_ids)) keys.push_back(rq::chunk_key(index, text_of(id, "A chunk id")));
  return keys;
}

py::tuple key_tuple(const std::vector<std::string>& keys) {
  // Callers unpack this into one call, so the keys travel in one DEL. Redis refuses a DEL without
  // keys, so callers check for an empty list first.
  py::tuple out(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) out[i] = py::str(keys[i]);
  return out;
}

// Executes a queued pipeline once and releases it, also when it fails.
pyrt::Task run_pipeline(py::object pipe) {
  py::object execute = pyrt::call_method(pipe, pyrt::name<"execute">());
  // The failure is held as an outcome instead of being thrown, so that the reset below runs in
  // both cases.
  pyrt::Held<pyrt::Outcome> got = co_await pyrt::try_await(std::move(execute));
  // Gives the pipeline's connection back to the pool; without it a failed execution could keep the
  // connection.
  py::object reset = pyrt::call_method(pipe, pyrt::name<"reset">());
  co_await pyrt::await_(std::move(reset));
  // Raised after the reset, so the caller sees the error of the execution with the pipeline
  // already released.
  if (!got) got.raise();
  co_return got.value;
}

pyrt::Task delete_keys_batched(py::object client, py::object index_name, py::object doc_ids) {
  // Nothing to delete, so no pipeline is opened and no DEL without keys is sent.
  if (doc_ids.is_none() || !pyrt::truth(doc_ids)) co_return py::int_(0);
  const std::vector<std::string> keys = keys_of(index_name, doc_ids);
  py::object pipe = pyrt::call_method(client, pyrt::name<"pipeline">());
  pyrt::Held<> queue = pipe.attr("delete");
  // Queues the command on the pipeline, which sends nothing until it is executed, so there is
  // nothing to await here.
  queue(*key_tuple(keys));
  co_await run_pipeline(std::move(pipe));
  // Counts the ids that were asked for. The reply to DEL is not read, so an id without a hash and
  // a repeated id count as well.
  co_return py::int_(keys.size());
}

pyrt::Task process_doc_ids_in_batches(py::object client, py::object index_name, py::object doc_ids,
                                      py::object batch_func, py::args args, py::object batch_size) {
  const long long size = pyrt::to_integer(batch_size, "batch_size");
  // A step of zero would never move the loop forward.
  if (size == 0) throw py::value_error("batch_size must not be zero.");
  pyrt::Held<py::list> ids(doc_ids);
  pyrt::Held<> total = py::int_(0);
  // A negative size gives no slices, as a Python range with a negative step would, so batch_func
  // is not called and the sum is 0.
  if (size < 0) co_return total;
  const std::size_t n = py::len(ids);
  // 250 ids in batches of 100 give the slices 0 to 99, 100 to 199 and 200 to 249. Each batch is
  // awaited before the next one starts.
  for (std::size_t start = 0; start < n; start += static_cast<std::size_t>(size)) {
    pyrt::Held<py::list> batch;
    for (std::size_t i = start; i < std::min(n, start + static_cast<std::size_t>(size)); ++i) batch.append(ids[i]);
    pyrt::Held<py::list> call_args;
    call_args.append(client);
    call_args.append(index_name);
    call_args.append(batch);
    for (py::handle a : args) call_args.append(a);
    py::object call = batch_func(*py::tuple(call_args));
    py::object count = co_await pyrt::await_(std::move(call));
    // Calling __add__ directly returns NotImplemented for an unsuitable operand and raises
    // nothing, hence the test that follows. A batch_func that returns None or a float ends there.
    total = total.attr("__add__")(count);
    if (total.is(py::handle(Py_NotImplemented))) throw py::type_error("batch_func must return a count");
  }
  co_return total;
}

// --- batched update -----------------------------------------------------------------------------

pyrt::Task fetch_hash_data_batch(py::object client, py::object index_name, py::object doc_ids) {
  const std::vector<std::string> keys = keys_of(index_name, doc_ids);
  py::object pipe = pyrt::call_method(client, pyrt::name<"pipeline">());
  // Replies come back in the order of the queued commands, so reply i belongs to id i. The callers
  // depend on that pairing.
  for (const std::string& key : keys) pyrt::call_method(pipe, pyrt::name<"hgetall">(), py::str(key));
  py::object replies = co_await run_pipeline(std::move(pipe));
  co_return py::list(replies);
}

void apply_updates_to_chunks(py::object chunks, py::object update_values, py::object filterable_fields) {
  // Absent content and content of None both mean that the stored text stays.
  py::object content = pyrt::call_method(update_values, pyrt::name<"get">(), py::str("content"));
  py::object metadata_part = pyrt::call_method(update_values, pyrt::name<"get">(), py::str("metadata"), py::dict());
  py::dict combined;
  {
    // The default covers an absent entry alone; metadata given as None is an error.
    if (metadata_part.is_none()) throw py::type_error("'NoneType' object is not iterable");
    py::object items = py::dict(metadata_part);
    // Copies the entries into a new dict, so adding the loose keys below does not change the
    // caller's update_values.
    combined.attr("update")(items);
  }
  py::object entries = update_values.attr("items")();
  for (py::handle entry : py::reinterpret_borrow<py::iterable>(entries)) {
    py::object key = entry[py::int_(0)];
    // Other top-level keys count as metadata and win over the nested ones: {"metadata": {"year":
    // 1}, "year": 2} sets year to 2. The vector is left out because it is stored in a field of its
    // own.
    if (key.equal(py::str("content")) || key.equal(py::str("metadata")) || key.equal(py::str("vector"))) continue;
    combined[key] = entry[py::int_(1)];
  }
  // Checked before the first chunk is looked at, so content of the wrong type changes nothing.
  if (!content.is_none() && !PyUnicode_Check(content.ptr()))
    throw py::value_error("Content must be a string, got " + pyrt::type_name(content));
  const bool has_updates = py::len(combined) > 0;
  if (!filterable_fields.is_none() && pyrt::truth(filterable_fields) && has_updates) {
    for (py::handle chunk : py::reinterpret_borrow<py::iterable>(chunks)) {
      py::object current = chunk.attr("metadata");
      py::dict merged = current.is_none() ? py::dict() : py::dict(current);
      merged.attr("update")(combined);
      validate_metadata_dict(merged, filterable_fields);
    }
  }
  for (py::handle chunk : py::reinterpret_borrow<py::iterable>(chunks)) {
    // The same content goes to each chunk of the batch.
    if (!content.is_none()) chunk.attr("content") = content;
    if (has_updates) {
      py::object current = chunk.attr("metadata");
      if (current.is_none()) {
        chunk.attr("metadata") = py::dict();
        // Read back after the assignment, because a model class may keep a copy of what it is
        // given, and the update has to reach the object the chunk really holds.
        current = chunk.attr("metadata");
      }
      // Merges at the top level: keys not named stay, and a nested mapping is replaced as a whole.
      current.attr("update")(combined);
    }
  }
}

// One transaction: DEL of `delete_keys`, then HSET of every document.
pyrt::Task rewrite(py::object client, std::vector<std::string> delete_keys, py::list keys, py::list docs) {
  py::object pipe = pyrt::call_method(client, pyrt::name<"pipeline">());
  // Skipped when there is nothing to delete, because DEL needs at least one key.
  if (!delete_keys.empty()) {
    py::object queue = pipe.attr("delete");
    queue(*key_tuple(delete_keys));
  }
  // The DEL is queued first, so a hash written again starts empty. HSET alone would leave fields
  // that the new document no longer has.
  for (std::size_t i = 0; i < py::len(keys); ++i)
    pipe.attr("hset")(keys[i], py::arg("mapping") = docs[i]);
  co_await run_pipeline(std::move(pipe));
  co_return py::none();
}

pyrt::Task execute_update(py::object client, py::object index_name, py::object chunks, py::object chunk_ids,
                          py::object vectors, py::object filterable_fields) {
  const std::string index = text_of(index_name, "index_name");
  // The hashes to delete come from chunk_ids and the ones to write from the chunks' own ids. The
  // two may differ, and a chunk whose id is not in chunk_ids is written over its old hash without
  // clearing it.
  std::vector<std::string> delete_keys = keys_of(index_name, chunk_ids);
  const rq::FieldConfigs fields = field_configs(filterable_fields);
  pyrt::Held<py::list> vector_list = vectors.is_none() ? py::list() : py::list(vectors);
  pyrt::Held<py::list> keys, docs;
  std::size_t i = 0;
  for (py::handle chunk : py::reinterpret_borrow<py::iterable>(chunks)) {
    // Vectors are matched by position. A chunk past the end of the list gets none, and its new
    // hash then has no vector field.
    py::object vector = i < py::len(vector_list) ? py::object(vector_list[i]) : py::object(py::none());
    // Removes an index prefix that the chunk's id may already carry, so the key built from it has
    // the prefix once.
    const std::string id = rq::strip_index_prefix(chunk_id_text(chunk), index);
    docs.append(chunk_document(chunk, fields, vector, id));
    keys.append(py::str(rq::chunk_key(index, id)));
    ++i;
  }
  co_await rewrite(client, std::move(delete_keys), keys, docs);
  co_return py::none();
}

bool stored_metadata_readable(py::handle metadata_str) {
  try {
    // Parsed for the test alone and the result dropped; create_chunk_from_data parses the text
    // again.
    json_loads()(metadata_str);
    return true;
  } catch (py::error_already_set& e) {
    // Just a JSON error means unreadable. Other errors are raised to the caller, who logs them for
    // the document concerned.
    if (!e.matches(json_JSONDecodeError())) throw;
    return false;
  }
}

pyrt::Task process_update_batch(py::object client, py::object index_name, py::object doc_ids,
                                py::object update_values, py::object filterable_fields, py::object logger,
                                py::object get_vectors_func) {
  pyrt::Held<> log_to = logger_or_default(logger);
  // The first of the two pipelines. Until rewrite runs at the end nothing has been changed on the
  // server, so a failure in between leaves the hashes as they were.
  pyrt::Held<> data = co_await fetch_hash_data_batch(client, index_name, doc_ids);
  if (!pyrt::truth(data)) co_return py::int_(0);
  // the rebuilt chunks keep the requested ids (the keys read are the keys
  // rewritten), and each its stored vector unless a new one is given
  pyrt::Held<py::list> ids(doc_ids);
  pyrt::Held<py::list> all(data);
  pyrt::Held<py::list> chunks, found_ids, stored_vectors;
  for (std::size_t i = 0; i < std::min(py::len(ids), py::len(all)); ++i) {
    py::object hash = all[i];
    // An id without a hash is passed over, so an update does not create new chunks.
    if (hash.is_none() || !pyrt::truth(hash)) continue;
    py::object id = ids[i];
    try {
      py::object content = get_str_value(hash, py::str("content"), py::str(""));
      py::object metadata = get_str_value(hash, py::str("metadata"), py::str("{}"));
      if (!stored_metadata_readable(metadata)) {
        // rewriting it would replace the stored text by the updates alone
        log(log_to, "warning", "Skipped update of doc " + pyrt::shown(id) + ": its stored metadata is not valid JSON.");
        continue;
      }
      chunks.append(create_chunk_from_data(id, content, metadata, log_to));
    } catch (py::error_already_set& e) {
      log(log_to, "error", "Failed to parse document " + pyrt::shown(id) + ": " + pyrt::shown(e.value()));
      // Leaves before the id and vector are recorded, which keeps chunks, found_ids and
      // stored_vectors equal in length and order. The final loop reads them by the same position.
      continue;
    }
    // Read raw, without get_str_value, because packed floats are not UTF-8 text.
    py::object vector = hash_field(hash, "vector");
    found_ids.append(id);
    stored_vectors.append(vector && PyBytes_Check(vector.ptr()) ? vector : py::object(py::none()));
  }
  // Comes before the vectors are made, so get_vectors_func sees the new content and metadata.
  apply_updates_to_chunks(chunks, update_values, filterable_fields);
  pyrt::Held<py::list> held_chunks = chunks;
  pyrt::Held<py::list> held_ids = found_ids;
  pyrt::Held<py::list> vectors = stored_vectors;
  if (!get_vectors_func.is_none()) {
    py::object call = get_vectors_func(chunks);
    pyrt::Outcome got = co_await pyrt::try_await(std::move(call));
    if (!got) {
      // An ordinary failure is logged and raised; a cancellation is raised without a log entry.
      if (got.matches(PyExc_Exception))
        log(log_to, "error", "Failed to generate vectors for update batch: " + pyrt::shown(got.error));
      got.raise();
    }
    // a new vector where one is given; the stored one where none is
    if (!got.value.is_none()) {
      // A shorter list, or None in a place, keeps the stored vector there. For three chunks, [v,
      // None] replaces the first vector and leaves the other two.
      py::list fresh(got.value);
      for (std::size_t i = 0; i < std::min(py::len(fresh), py::len(vectors)); ++i)
        if (!py::object(fresh[i]).is_none()) vectors[i] = fresh[i];
    }
  }
  const std::string index = text_of(index_name, "index_name");
  const rq::FieldConfigs fields = field_configs(filterable_fields);
  std::vector<std::string> delete_keys;
  pyrt::Held<py::list> keys, docs;
  for (std::size_t i = 0; i < py::len(held_chunks); ++i) {
    // The requested id is used rather than the one on the chunk, so the key deleted and the key
    // written are the same even if the updates touched the chunk.
    const std::string id = text_of(held_ids[i], "A chunk id");
    delete_keys.push_back(rq::chunk_key(index, id));
    keys.append(py::str(delete_keys.back()));
    docs.append(chunk_document(held_chunks[i], fields, vectors[i], id));
  }
  co_await rewrite(client, std::move(delete_keys), keys, docs);
  // May be lower than the number of ids given, since missing, unreadable and failed documents were
  // left out above.
  co_return py::int_(py::len(held_chunks));
}

// --- field-level hash update --------------------------------------------------------------------

py::tuple prepare_update_values(py::object doc, py::object update_values, py::object filterable_fields) {
  // Works on one stored hash and sends nothing. It reads just the content and metadata entries of
  // update_values; loose keys, which apply_updates_to_chunks takes as metadata, have no effect
  // here.
  py::object content = get_str_value(doc, py::str("content"), py::str(""));
  py::object metadata_str = get_str_value(doc, py::str("metadata"), py::str("{}"));
  py::object current = py::dict();
  if (pyrt::truth(metadata_str)) {
    try {
      current = json_loads()(metadata_str);
    } catch (py::error_already_set& e) {
      if (!e.matches(json_JSONDecodeError())) throw;
      current = py::dict();
    }
  }
  // Valid JSON may still be a list or a number, which has no keys to merge into.
  if (!PyDict_Check(current.ptr())) throw py::type_error("Stored metadata must be a JSON object, got " + pyrt::type_name(current));
  py::set old_fields;
  // The names must be collected before the merge below, because afterwards current no longer shows
  // which fields the old metadata produced.
  for (auto [name, value] : metadata_field_mapping(current, filterable_fields)) old_fields.add(name);
  if (pyrt::contains(update_values, py::str("content"))) content = update_values[py::str("content")];
  // A merge at the top level: {"a": 1, "b": 2} updated with {"b": 3} gives {"a": 1, "b": 3}.
  if (pyrt::contains(update_values, py::str("metadata"))) current.attr("update")(update_values[py::str("metadata")]);
  return py::make_tuple(content, current, old_fields);
}

py::tuple build_update_commands(py::object keys, py::object doc_data, py::object update_values,
                                py::object filterable_fields) {
  py::list key_list(keys), docs(doc_data);
  // Keys and hashes are paired by position, so a difference in length would attach a hash to the
  // wrong key. It is refused instead of being cut to the shorter list.
  if (py::len(key_list) != py::len(docs))
    throw py::value_error("keys and doc_data differ in length: " + std::to_string(py::len(key_list)) + " and " +
                          std::to_string(py::len(docs)));
  py::dict updates, removals;
  for (std::size_t i = 0; i < py::len(key_list); ++i) {
    py::tuple prepared = prepare_update_values(docs[i], update_values, filterable_fields);
    // Holds neither id nor vector, so an HSET of this mapping leaves those two fields of the hash
    // as they are.
    py::dict mapping;
    mapping["content"] = prepared[0];
    mapping["metadata"] = py::str(vorn::core::to_python_json(metadata_value(prepared[1])));
    // The typed fields come from the same merged metadata as the JSON text, which keeps filters
    // and returned metadata in step.
    mapping.attr("update")(metadata_field_mapping(prepared[1], filterable_fields));
    // Results are held by key, so when a key occurs twice the later entry replaces the earlier
    // one.
    updates[key_list[i]] = mapping;
    removals[key_list[i]] = prepared[2];
  }
  return py::make_tuple(updates, removals);
}

pyrt::Task process_update_batch_via_build_commands(py::object client, py::object index_name, py::object doc_ids,
                                                   py::object update_values, py::object filterable_fields) {
  pyrt::Held<> data = co_await fetch_hash_data_batch(client, index_name, doc_ids);
  const std::string index = text_of(index_name, "index_name");
  pyrt::Held<py::list> ids(doc_ids), all(data), keys, hashes;
  for (std::size_t i = 0; i < std::min(py::len(ids), py::len(all)); ++i) {
    py::object hash = all[i];
    // Leaving missing hashes out here matters, because an HSET on an absent key would create a
    // hash with neither id nor vector.
    if (hash.is_none() || !pyrt::truth(hash)) continue;
    keys.append(py::str(rq::chunk_key(index, text_of(ids[i], "A chunk id"))));
    hashes.append(hash);
  }
  // No id has a hash, so the second pipeline is not opened.
  if (!py::len(keys)) co_return py::int_(0);
  pyrt::Held<py::tuple> commands = build_update_commands(keys, hashes, update_values, filterable_fields);
  py::object pipe = pyrt::call_method(client, pyrt::name<"pipeline">());
  // HSET without a DEL before it: fields that the mapping does not name keep their values, unlike
  // in rewrite.
  for (auto [key, mapping] : py::dict(commands[0])) pipe.attr("hset")(key, py::arg("mapping") = mapping);
  const std::size_t count = py::len(keys);
  co_await run_pipeline(std::move(pipe));
  co_return py::int_(count);
}

}  // namespace vorn::datastore::redis::query

using namespace vorn::datastore::redis::query;

// Registers the functions and builds the three classes. Each finish call fills the handle that the
// code above creates instances through, so a class must be finished before its handle can serve.
PYRT_MODULE("vorn_datastore.data_store.redis.query",
            "Search, paging, id collection, deletion and update against one Redis search index.") {
  using pyrt::arg;
  const py::object none = py::none();
  vorn::datastore::redis::add_special_chars(m);

  pyrt::ClassBuilder sortby(m, "MultiSortbyField",
                            "A sort clause of several keys: ``args`` holds the field (dots as underscores)\n"
                            "and ASC or DESC of each, in order, as the query builder sends them after SORTBY.");
  sortby.method("__init__", &multi_sortby_init, arg("orders", "list[OrderSpec]"), pyrt::result_type{"None"},
                "Build ``args`` from the sort keys.");
  // query_sortby derives its class from the one stored here.
  sortby.finish(multi_sortby_class);

  // The class declares no constructor of its own; make_pages sets the attributes that __anext__
  // reads, so an instance made by hand lacks them.
  pyrt::ClassBuilder pages(m, "_PageIterator", "Pages of one search, fetched when asked for (async iterator).");
  // Returning itself makes the object good for one pass: a second loop goes on from the same
  // position and does not start again.
  pages.method("__aiter__", [](py::object self) { return self; }, pyrt::result_type{"Self"})
      .method("__anext__", &pages_anext, pyrt::result_type{"list[Any]"}, "The next page (documents, or ids for the id retrieval).");
  pages.finish(page_iterator_class);

  // Like _PageIterator, a bare Python object whose state iter_doc_ids_for_deletion sets as
  // attributes.
  pyrt::ClassBuilder deletion(m, "_DeletionBatches", "Batches of the ids a deletion removes (async iterator).");
  deletion.method("__aiter__", [](py::object self) { return self; }, pyrt::result_type{"Self"})
      .method("__anext__", &deletion_anext, pyrt::result_type{"list[str]"}, "The next batch of chunk ids.");
  deletion.finish(deletion_batches_class);

  pyrt::def(m, "sanitize_key", &sanitize_key, arg("key", "str"), pyrt::result_type{"str"},
            "``key`` with a backslash before each reserved character and each space.");
  pyrt::def(m, "sanitize_value", &vorn::datastore::redis::sanitize_value, arg("value", "Any"),
            pyrt::result_type{"str"}, "The value's text with a backslash before each reserved character.");
  pyrt::def(m, "_sanitize_string", &vorn::datastore::redis::sanitize_string, arg("value", "str"),
            arg("escape_spaces", "bool") = false, pyrt::result_type{"str"},
            "``value`` with a backslash before each reserved character (and space, when asked).");
  pyrt::def(m, "build_query_expression", &build_query_expression, arg("query_translator", "RedisQueryTranslator"),
            arg("filters", "QueryFilter | None") = none, pyrt::result_type{"str"},
            "The query text of ``filters``, '*' for none. A failure is logged once and raised as\n"
            "ValueError or TypeError ('Invalid filter structure: ...' for other errors).");
  pyrt::def(m, "build_filter_expression", &build_filter_expression,
            arg("query_translator", "RedisQueryTranslator"), arg("filters", "QueryFilter | None") = none,
            pyrt::result_type{"str | None"}, "As ``build_query_expression``, with None for no filter.");
  pyrt::def(m, "normalize_field_name_for_schema", &normalize_field_name_for_schema, arg("field_name", "str"),
            pyrt::result_type{"str"}, "The index field name of a dot path: every '.' becomes '_'.");
  pyrt::def(m, "get_filterable_field_type", &get_filterable_field_type, arg("field_name", "str"),
            arg("filterable_fields", "list[dict[str, Any]]"), pyrt::result_type{"str | None"},
            "The lower-cased type of the first configuration named ``field_name`` or\n"
            "'metadata.' + ``field_name``; None when there is none.");
  pyrt::def(m, "infer_filterable_fields_from_chunks", &infer_filterable_fields_from_chunks,
            arg("items", "list[Any]"), pyrt::result_type{"list[dict[str, Any]]"},
            "One configuration per top-level metadata key, in first-appearance order: booleans\n"
            "TAG, numbers NUMERIC, anything else TEXT (the last chunk holding a key decides).");
  pyrt::def(m, "get_filterable_fields_from_index", &get_filterable_fields_from_index, arg("index_name", "str"),
            arg("client", "Any"), arg("cached_fields", "list[dict[str, Any]] | None") = none,
            arg("excluded_fields", "set[str] | None") = none, pyrt::result_type{"list[dict[str, Any]]"},
            "The configurations of an existing index, read through RedisVL over a client with the\n"
            "given client's connection settings (user, password, TLS); ``cached_fields`` when given.\n"
            "Blocking.");
  pyrt::def(m, "get_redis_url_from_client", &get_redis_url_from_client, arg("client", "Any"),
            pyrt::result_type{"str"},
            "A connection URL of the client's settings: user and password percent-encoded,\n"
            "'rediss://' when the pool uses TLS. It carries the password: never log it.");
  pyrt::def(m, "validate_chunk_list", &validate_chunk_list, arg("data", "Any"), pyrt::result_type{"list[Any]"},
            "A chunk as a list of one; a list unchanged; anything else a ValueError.");
  pyrt::def(m, "validate_chunk_content", &validate_chunk_content, arg("chunks", "list[Any]"),
            pyrt::result_type{"None"}, "Every chunk's content must be non-blank text (ValueError).");
  pyrt::def(m, "validate_metadata_fields", &validate_metadata_fields, arg("items", "list[Any]"),
            arg("filterable_fields", "list[dict[str, Any]]"), pyrt::result_type{"None"},
            "Values of NUMERIC fields must be numbers (ValueError).");
  pyrt::def(m, "_validate_metadata_dict", &validate_metadata_dict, arg("metadata", "dict[str, Any]"),
            arg("filterable_fields", "list[dict[str, Any]]"), pyrt::result_type{"None"},
            "Values of NUMERIC fields must be numbers (ValueError).");
  // include_vector is off by default, so passing a vector is not enough to have it stored in the
  // document.
  pyrt::def(m, "prepare_chunk_document", &prepare_chunk_document, arg("chunk", "Chunk"),
            arg("filterable_fields", "list[dict[str, Any]]"), arg("include_vector", "bool") = false,
            arg("vector", "Vector | None") = none, arg("index_name", "str | None") = none,
            pyrt::result_type{"dict[str, Any]"},
            "The hash of a chunk: id, content, metadata (JSON text), vector (packed float32, when\n"
            "included and given) and one typed field per top-level metadata key.");
  pyrt::def(m, "metadata_field_mapping", &metadata_field_mapping, arg("metadata", "dict[str, Any]"),
            arg("filterable_fields", "list[dict[str, Any]]"), pyrt::result_type{"dict[str, Any]"},
            "The typed fields of the metadata: 'metadata_<key>' -> stored value.");
  pyrt::def(m, "strip_index_prefix", &strip_index_prefix, arg("doc_id", "str"), arg("index_name", "str"),
            pyrt::result_type{"str"}, "The id without one leading '<index>::', '<index>:', '::' or ':'.");
  pyrt::def(m, "get_str_value", &get_str_value, arg("data", "dict[Any, Any]"), arg("key", "str"),
            arg("default", "str") = py::str(""), pyrt::result_type{"str"},
            "A hash field as text (by text or byte name); ``default`` when absent or empty.");
  pyrt::def(m, "parse_redis_documents", &parse_redis_documents, arg("docs", "list[Any]"),
            arg("logger", "Any") = none, arg("index_name", "str | None") = none, pyrt::result_type{"list[Chunk]"},
            "Chunks of full-text search documents; a document that fails, or whose metadata is\n"
            "not JSON, is logged and skipped.\n"
            "With ``index_name`` the id is the key without '<index>::' (ids may hold ':').");
  pyrt::def(m, "parse_redisvl_result_to_chunks", &parse_redisvl_result_to_chunks, arg("results", "list[Any]"),
            arg("index_name", "str"), pyrt::result_type{"list[Chunk]"}, "Chunks of vector-search result items.");
  pyrt::def(m, "parse_hash_data_to_chunks", &parse_hash_data_to_chunks, arg("doc_ids", "list[str]"),
            arg("doc_data", "list[dict[Any, Any]]"), arg("index_name", "str"), arg("logger", "Any") = none,
            pyrt::result_type{"list[Chunk]"}, "Chunks of fetched hashes, pairwise with their ids; empty ones skipped.");
  pyrt::def(m, "_create_chunk_from_data", &create_chunk_from_data, arg("chunk_id", "str"), arg("content", "Any"),
            arg("metadata_str", "Any"), arg("logger", "Any") = none, pyrt::result_type{"Chunk"},
            "A chunk; metadata that is not JSON is warned about and left empty.");
  pyrt::def(m, "execute_query", &execute_query, arg("client", "Redis"), arg("index_name", "str"),
            arg("query_translator", "RedisQueryTranslator"), arg("filters", "QueryFilter | None") = none,
            arg("options", "QueryOptions | None") = none, pyrt::result_type{"Any"},
            "Search the index: with a limit one FT.SEARCH with the options' sort and window; without\n"
            "one every match (a count, then one request or pages of 1000 in one order).\n\n"
            "Raises:\n"
            "    ValueError: a filter that cannot be translated, or more than one order key.");
  pyrt::def(m, "_execute_with_pagination", &execute_with_pagination, arg("client", "Redis"), arg("index_name", "str"),
            arg("query_str", "str"), arg("options", "QueryOptions | None") = none, pyrt::result_type{"Any"},
            "Every match of ``query_str``: a count, then one request or pages of 1000.");
  pyrt::def(m, "_get_total_count", &get_total_count, arg("client", "Redis"), arg("index_name", "str"),
            arg("query_str", "str"), pyrt::result_type{"Any"}, "The search result of LIMIT 0 0 (its total).");
  pyrt::def(m, "_fetch_all_docs_paginated", &fetch_all_docs_paginated, arg("client", "Redis"),
            arg("index_name", "str"), arg("query_str", "str"), arg("total_count", "int"), arg("batch_size", "int"),
            arg("options", "QueryOptions | None") = none, pyrt::result_type{"list[Any]"},
            "Every document of every page, in page order.");
  pyrt::def(m, "_paginate_query", &paginate_query, arg("client", "Redis"), arg("index_name", "str"),
            arg("query_str", "str"), arg("batch_size", "int"), arg("total_count", "int | None") = none,
            arg("options", "QueryOptions | None") = none, arg("no_content", "bool") = false,
            pyrt::result_type{"AsyncIterator[list[Any]]"},
            "Pages of ``batch_size`` documents, each requested when asked for, until the total is\n"
            "reached or a page comes back short or empty.");
  // The batch size here is the caller's to choose and defaults to 100; it is independent of the
  // 1000 used by the searches without a limit.
  pyrt::def(m, "retrieve_document_ids_batched", &retrieve_document_ids_batched, arg("client", "Redis"),
            arg("index_name", "str"), arg("query_translator", "RedisQueryTranslator"),
            arg("filters", "QueryFilter | None") = none, arg("batch_size", "int") = 100,
            pyrt::result_type{"AsyncIterator[list[str]]"},
            "The matching chunk ids, a page at a time, after one count request.");
  pyrt::def(m, "_extract_doc_ids", &extract_doc_ids, arg("docs", "list[Any]"), arg("index_name", "str | None") = none,
            pyrt::result_type{"list[str]"},
            "The chunk id of each document: its key without '<index>::' (without an index name,\n"
            "the text after the first '::', else after the last ':').");
  pyrt::def(m, "apply_query_options", &apply_query_options, arg("query", "Any"),
            arg("options", "QueryOptions | None") = none, pyrt::result_type{"Any"},
            "Set the options' sort (one key) and window (offset, limit) on ``query`` (the client\n"
            "library's search Query); returns it.");
  pyrt::def(m, "check_index_exists", &check_index_exists, arg("client", "Redis"), arg("index_name", "str"),
            pyrt::result_type{"bool"}, "Whether FT.INFO of the index answers (False on any error).");
  pyrt::def(m, "iter_doc_ids_for_deletion", &iter_doc_ids_for_deletion, arg("client", "Redis"),
            arg("index_name", "str"), arg("query_translator", "RedisQueryTranslator"),
            arg("filters", "QueryFilter | None") = none, arg("options", "QueryOptions | None") = none,
            pyrt::result_type{"AsyncIterator[list[str]]"},
            "Batches of the chunk ids to delete: with a limit, the one window the options give;\n"
            "without, up to 1000 ids of what still matches per batch, each searched from the\n"
            "start when asked for (delete each batch before asking for the next).");
  pyrt::def(m, "get_doc_ids_for_deletion", &get_doc_ids_for_deletion, arg("client", "Redis"),
            arg("index_name", "str"), arg("query_translator", "RedisQueryTranslator"),
            arg("filters", "QueryFilter | None") = none, arg("options", "QueryOptions | None") = none,
            pyrt::result_type{"list[str]"},
            "Every id ``iter_doc_ids_for_deletion`` selects, in one list (without a limit, by pages\n"
            "of 1000 at growing offsets, since nothing is deleted meanwhile).");
  pyrt::def(m, "collect_document_ids", &collect_document_ids, arg("client", "Redis"), arg("index_name", "str"),
            arg("query_translator", "RedisQueryTranslator"), arg("filters", "QueryFilter | None") = none,
            arg("batch_size", "int") = 100, pyrt::result_type{"list[str]"},
            "Every matching chunk id, through the counted id paging.");
  pyrt::def(m, "delete_keys_batched", &delete_keys_batched, arg("client", "Redis"), arg("index_name", "str"),
            arg("doc_ids", "list[str]"), pyrt::result_type{"int"},
            "Delete the hashes of the ids in one transaction (one DEL); returns the number of ids.");
  // batch_size can be given by keyword alone, because further positional arguments are collected
  // and handed on to batch_func.
  pyrt::def(m, "process_doc_ids_in_batches", &process_doc_ids_in_batches, arg("client", "Redis"),
            arg("index_name", "str"), arg("doc_ids", "list[str]"), arg("batch_func", "Any"), arg("args", "Any"),
            py::kw_only(), arg("batch_size", "int") = 100, pyrt::result_type{"int"},
            "Await ``batch_func(client, index_name, batch, *args)`` for each slice of ``batch_size``\n"
            "ids, one after another; returns the sum of the counts.");
  pyrt::def(m, "fetch_hash_data_batch", &fetch_hash_data_batch, arg("client", "Redis"), arg("index_name", "str"),
            arg("doc_ids", "list[str]"), pyrt::result_type{"list[dict[str, Any]]"},
            "The hashes of the ids (empty for a missing one), in one pipeline.");
  pyrt::def(m, "apply_updates_to_chunks", &apply_updates_to_chunks, arg("chunks", "list[Chunk]"),
            arg("update_values", "dict[str, Any]"), arg("filterable_fields", "list[dict[str, Any]] | None") = none,
            pyrt::result_type{"None"},
            "Apply content and metadata updates in place, after checking every merged metadata.");
  pyrt::def(m, "execute_update", &execute_update, arg("client", "Redis"), arg("index_name", "str"),
            arg("chunks", "list[Chunk]"), arg("chunk_ids", "list[str]"), arg("vectors", "list[Vector] | None"),
            arg("filterable_fields", "list[dict[str, Any]]"), pyrt::result_type{"None"},
            "Delete the ids' hashes and write one new hash per chunk, in one transaction.");
  // Without get_vectors_func the stored vectors are written back even when the content changes, so
  // pass it when new text needs a new vector.
  pyrt::def(m, "process_update_batch", &process_update_batch, arg("client", "Redis"), arg("index_name", "str"),
            arg("doc_ids", "list[str]"), arg("update_values", "dict[str, Any]"),
            arg("filterable_fields", "list[dict[str, Any]]"), arg("logger", "Any") = none,
            arg("get_vectors_func", "Callable[[list[Chunk]], Awaitable[list[Vector]]] | None") = none,
            pyrt::result_type{"int"},
            "Fetch, update and rewrite the hashes of the ids in two pipelines; a chunk keeps its\n"
            "stored vector unless a new one is given. Returns the number rewritten.");
  pyrt::def(m, "prepare_update_values", &prepare_update_values, arg("doc", "dict[Any, Any]"),
            arg("update_values", "dict[str, Any]"), arg("filterable_fields", "list[dict[str, Any]]"),
            pyrt::result_type{"tuple[Any, dict[str, Any], set[str]]"},
            "The new content, the merged metadata and the typed field names held before.");
  pyrt::def(m, "build_update_commands", &build_update_commands, arg("keys", "list[str]"),
            arg("doc_data", "list[dict[Any, Any]]"), arg("update_values", "dict[str, Any]"),
            arg("filterable_fields", "list[dict[str, Any]]"),
            pyrt::result_type{"tuple[dict[str, dict[str, Any]], dict[str, set[str]]]"},
            "The fields to set per key, and the typed field names each hash held before.");
  pyrt::def(m, "_process_update_batch_via_build_commands", &process_update_batch_via_build_commands,
            arg("client", "Redis"), arg("index_name", "str"), arg("doc_ids", "list[str]"),
            arg("update_values", "dict[str, Any]"), arg("filterable_fields", "list[dict[str, Any]]"),
            pyrt::result_type{"int"},
            "Patch the hashes of the ids field by field (id and vector untouched); returns the\n"
            "number of ids whose hash exists.");
}
