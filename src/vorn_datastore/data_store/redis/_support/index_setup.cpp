/*
 * Creates a Redis search index over one key prefix, reads its field names back and adds the fields
 * it lacks. add_missing_fields ties the parts together: it compares the schema with
 * index_field_names, sends one alteration, counts the change and then polls still_indexing until
 * stored hashes are covered. The counts live in a process-wide map behind a mutex, written by
 * note_schema_changed and read by schema_generation. Server replies may hold text or bytes, so
 * they are compared through reply_text.
 */
#include <algorithm>
#include "pyrt/stdlib.hpp"
#include "vorn_datastore/data_store/redis/_support/index_setup.hpp"

#include <map>
#include <mutex>
#include <set>

#include "core/redis/query_syntax.hpp"
#include "pyrt/call.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/text.hpp"

namespace vorn::datastore::redis {
namespace {

std::mutex generation_mutex;
// Guarded by generation_mutex. The transparent comparator lets schema_generation look up a
// string_view without building a string.
std::map<std::string, std::uint64_t, std::less<>> generations;

// A reply item as text (bytes decoded as UTF-8).
std::string reply_text(py::handle item) {
  if (PyBytes_Check(item.ptr())) return std::string(PyBytes_AS_STRING(item.ptr()), PyBytes_GET_SIZE(item.ptr()));
  return pyrt::shown(item);
}

// Only the error text is lowered, and only its ASCII letters, so `words` must be given in lower
// case.
bool error_says(const pyrt::Outcome& got, std::string_view words) {
  std::string text = pyrt::shown(got.error);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text.find(words) != std::string::npos;
}

py::object response_error() { return py::module_::import("redis.exceptions").attr("ResponseError"); }

void append_field(py::list& args, const SchemaField& field) {
  args.append(py::str(field.name));
  args.append(py::str(field.type));
  for (const std::string& word : field.options) args.append(py::str(word));
}

// The attribute name of one FT.INFO "attributes" entry: a mapping (RESP3) or
// a flat list of names and values (RESP2).
std::string attribute_name(py::handle entry) {
  if (PyDict_Check(entry.ptr())) {
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(entry))
      if (reply_text(key) == "attribute") return reply_text(value);
    return {};
  }
  py::list items(py::reinterpret_borrow<py::object>(entry));
  const std::size_t n = py::len(items);
  // Moves one item at a time, so the name is found whatever comes before it: in ["identifier",
  // "a", "attribute", "b"] the match at 2 returns "b". The bound keeps the item after a match
  // inside the list.
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (reply_text(items[i]) == "attribute") return reply_text(items[i + 1]);
  // Empty stands for an entry without a name; index_field_names leaves such entries out.
  return {};
}

}  // namespace

std::string key_prefix(std::string_view index_name) { return std::string(index_name) + "::"; }

std::string clear_pattern(std::string_view index_name) {
  std::string out;
  for (char c : index_name) {
    // An index named "a*b" gives "a\*b::*". Without the backslash the pattern would also match
    // keys of other indexes, such as "axb::1".
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out + "::*";
}

SchemaField metadata_schema_field(std::string_view name, std::string_view type) {
  std::string lowered(type);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const char* kind = lowered == "numeric" ? "NUMERIC" : lowered == "tag" ? "TAG" : "TEXT";
  return SchemaField{core::redis::normalize_field_name(name), kind, {}};
}

pyrt::Task create_index(py::object client, std::string index_name, Schema schema) {
  pyrt::Held<py::list> args;
  args.append(py::str("FT.CREATE"));
  args.append(py::str(index_name));
  args.append(py::str("ON"));
  args.append(py::str("HASH"));
  args.append(py::str("PREFIX"));
  // The number of prefixes that follow; it has to change if another one is added.
  args.append(py::int_(1));
  args.append(py::str(key_prefix(index_name)));
  // no stop words: a metadata value such as "a" or "the" must match itself
  args.append(py::str("STOPWORDS"));
  // A count as well: zero words follow, which turns stop words off.
  args.append(py::int_(0));
  args.append(py::str("SCHEMA"));
  for (const SchemaField& field : schema) append_field(args, field);
  py::object call = client.attr("execute_command")(*py::tuple(args));
  pyrt::Outcome got = co_await pyrt::try_await(std::move(call));
  if (!got) {
    // Both tests are needed: the server's other refusals, such as a syntax error, arrive as the
    // same exception class, and only this message means the index can be adopted.
    if (got.matches(response_error()) && error_says(got, "index already exists")) co_return py::bool_(false);
    got.raise();
  }
  co_return py::bool_(true);
}

pyrt::Task index_field_names(py::object client, std::string index_name) {
  pyrt::Held<> ft = client.attr("ft")(py::str(index_name));
  py::object info_call = ft.attr("info")();
  py::object info = co_await pyrt::await_(std::move(info_call));
  py::list names;
  py::object attributes = py::none();
  if (PyDict_Check(info.ptr())) {
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(info))
      if (reply_text(key) == "attributes") attributes = py::reinterpret_borrow<py::object>(value);
  }
  // An info reply that is not a dict, or has no attributes, gives an empty list, which
  // add_missing_fields takes to mean that every field is missing.
  if (attributes.is_none()) co_return names;
  for (py::handle entry : py::reinterpret_borrow<py::iterable>(attributes)) {
    std::string name = attribute_name(entry);
    if (!name.empty()) names.append(py::str(name));
  }
  co_return names;
}

// Whether FT.INFO says the index is still indexing existing hashes (after
// FT.ALTER the server indexes the new fields of stored hashes in the background).
pyrt::Task still_indexing(py::object client, std::string index_name) {
  pyrt::Held<> ft = client.attr("ft")(py::str(index_name));
  py::object info_call = ft.attr("info")();
  py::object info = co_await pyrt::await_(std::move(info_call));
  // Stays false when the reply has no "indexing" entry, so the caller's wait ends rather than
  // running through all its polls.
  bool indexing = false;
  if (PyDict_Check(info.ptr())) {
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(info)) {
      if (reply_text(key) != "indexing") continue;
      // The flag may come as a number or as text: 0, "0" and bytes "0" all become "0" and mean
      // that indexing is done.
      const std::string text = PyLong_Check(value.ptr()) ? std::string(py::str(value)) : reply_text(value);
      indexing = !text.empty() && text != "0";
    }
  }
  co_return py::bool_(indexing);
}

pyrt::Task add_missing_fields(py::object client, std::string index_name, Schema schema) {
  pyrt::Held<py::list> added;
  // The second round is reached only through the `continue` below, after a duplicate-field
  // refusal; a second refusal is raised.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Read afresh in each round, since the retry must see the fields the other writer has just
    // added.
    pyrt::Held<> held = co_await index_field_names(client, index_name);
    std::set<std::string> present;
    for (py::handle name : held) present.insert(reply_text(name));
    pyrt::Held<py::list> args;
    args.append(py::str("FT.ALTER"));
    args.append(py::str(index_name));
    args.append(py::str("SCHEMA"));
    args.append(py::str("ADD"));
    pyrt::Held<py::list> adding;
    for (const SchemaField& field : schema) {
      // The insert fails both for names the index holds and for repeats within the schema: with
      // "a" present, the schema a, b, b adds "b" once. A repeated name would make the server
      // refuse the whole command.
      if (!present.insert(field.name).second) continue;
      append_field(args, field);
      adding.append(py::str(field.name));
    }
    // In the second round this means the other writer added everything, and the result stays
    // empty.
    if (py::len(adding) == 0) break;
    py::object call = client.attr("execute_command")(*py::tuple(args));
    pyrt::Held<pyrt::Outcome> got = co_await pyrt::try_await(std::move(call));
    if (!got) {
      // another writer added one of them meanwhile: read again, add the rest
      if (attempt == 0 && got.matches(response_error()) && error_says(got, "duplicate")) continue;
      got.raise();
    }
    // Filled only once the server has accepted the command, so names from a refused round are
    // never reported.
    for (py::handle name : adding) added.append(name);
    // Counted before the wait below, so that tasks running during the polls can already see that
    // their cached field list is out of date.
    note_schema_changed(index_name);
    // Searches on the new fields miss stored hashes until the server has
    // indexed them: wait for that (polling, for at most about a minute).
    double pause = 0.005;
    // Running out of polls is not an error: the added names are returned even if the server is
    // still indexing.
    for (int polls = 0; polls < 400; ++polls) {
      pyrt::Held<> busy = co_await still_indexing(client, index_name);
      if (!busy.cast<bool>()) break;
      co_await pyrt::await_(pyrt::stdlib::asyncio_sleep()(pause));
      // The pauses run 0.005, 0.01, 0.02, 0.04, 0.08, 0.16 and then stay at 0.2 seconds, so a
      // small index is noticed quickly and a large one is not polled too often.
      pause = std::min(pause * 2, 0.2);
    }
    break;
  }
  co_return added;
}

std::uint64_t schema_generation(std::string_view index_name) {
  std::lock_guard<std::mutex> lock(generation_mutex);
  auto found = generations.find(index_name);
  // An index with no noted change reads as 0, without an entry being made for it.
  return found == generations.end() ? 0 : found->second;
}

void note_schema_changed(std::string_view index_name) {
  std::lock_guard<std::mutex> lock(generation_mutex);
  // A first change creates the entry at 0 and raises it to 1, which differs from the 0 a reader
  // got before.
  ++generations[std::string(index_name)];
}

}  // namespace vorn::datastore::redis
