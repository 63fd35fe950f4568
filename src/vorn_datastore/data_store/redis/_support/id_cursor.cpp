/*
 * Runs a search query as a server-side aggregation and collects the chunk ids of its rows, batch
 * by batch. matching_ids is the case without extra fields or filter and hands over to
 * matching_ids_filtered, which builds the request and awaits the replies one at a time. Each reply
 * goes through read_rows, which appends to the one shared id list and returns the cursor id that
 * decides whether another read follows.
 */
#include "vorn_datastore/data_store/redis/_support/id_cursor.hpp"

#include "core/redis/hash_layout.hpp"
#include "pyrt/call.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/text.hpp"

namespace vorn::datastore::redis {
namespace {

// Set once, on the first request; the follow-up reads pass only the cursor id.
constexpr long kCursorCount = 1000;

std::string text_of(py::handle item) {
  if (PyBytes_Check(item.ptr())) return std::string(PyBytes_AS_STRING(item.ptr()), PyBytes_GET_SIZE(item.ptr()));
  return pyrt::shown(item);
}

py::object aggregation(const char* name) {
  return py::module_::import("redis.commands.search.aggregation").attr(name);
}

// The value of `key` in a reply mapping (text or bytes keys), or null.
py::object entry(py::handle mapping, const char* key) {
  for (auto [k, v] : py::reinterpret_borrow<py::dict>(mapping))
    if (text_of(k) == key) return py::reinterpret_borrow<py::object>(v);
  // A null object, not None, marks a missing key; the tests in read_rows check for null, so an
  // empty results list still counts as found.
  return py::object();
}

// Appends the ids of one reply's rows; returns the cursor id (0 at the end).
long long read_rows(py::handle reply, const std::string& index_name, py::list& ids) {
  auto add_key = [&](py::handle key) { ids.append(py::str(core::redis::key_to_id(text_of(key), index_name))); };
  if (py::hasattr(reply, "rows")) {  // protocol 2: rows of [name, value, ...]
    for (py::handle row : py::reinterpret_borrow<py::iterable>(reply.attr("rows"))) {
      py::list items(py::reinterpret_borrow<py::object>(row));
      // Steps by pairs so that only names are compared: in ["__key", "docs::7", "t", "__key"] the
      // last item is a value and is not taken for a name.
      for (std::size_t i = 0; i + 1 < py::len(items); i += 2)
        if (text_of(items[i]) == "__key") add_key(items[i + 1]);
    }
    py::object cursor = reply.attr("cursor");
    return cursor.is_none() ? 0 : cursor.attr("cid").cast<long long>();
  }
  // protocol 3: [{"results": [{"extra_attributes": {"__key": ...}}, ...]}, cursor id]
  py::list pair(py::reinterpret_borrow<py::object>(reply));
  py::object results = entry(pair[0], "results");
  if (results) {
    for (py::handle result : py::reinterpret_borrow<py::iterable>(results)) {
      py::object attributes = entry(result, "extra_attributes");
      if (!attributes) continue;
      py::object key = entry(attributes, "__key");
      if (key) add_key(key);
    }
  }
  return py::len(pair) > 1 ? pair[1].cast<long long>() : 0;
}

}  // namespace

pyrt::Task matching_ids(py::object client, std::string index_name, std::string query) {
  return matching_ids_filtered(std::move(client), std::move(index_name), std::move(query), {}, {});
}

pyrt::Task matching_ids_filtered(py::object client, std::string index_name, std::string query,
                                 std::vector<std::string> loads, std::string filter) {
  pyrt::Held<> ft = client.attr("ft")(py::str(index_name));
  pyrt::Held<> request = aggregation("AggregateRequest")(py::str(query));
  {
    py::list loaded;
    loaded.append(py::str("@__key"));
    for (const std::string& name : loads) loaded.append(py::str("@" + name));
    request.attr("load")(*loaded);
  }
  // Must follow the load step: the server runs the steps in the order given, and the expression
  // reads the loaded fields.
  if (!filter.empty()) request.attr("filter")(py::str(filter));
  request.attr("cursor")(py::arg("count") = kCursorCount);
  pyrt::Held<py::list> ids;
  py::object aggregate_call = ft.attr("aggregate")(request);
  pyrt::Held<> reply = co_await pyrt::await_(std::move(aggregate_call));
  long long cursor = read_rows(reply, index_name, ids);
  // Only the id ends the loop, so a batch without rows but with a nonzero cursor is still followed
  // by another read.
  while (cursor != 0) {
    pyrt::Held<> next = aggregation("Cursor")(py::int_(cursor));
    py::object aggregate = ft.attr("aggregate")(next);
    reply = co_await pyrt::await_(std::move(aggregate));
    cursor = read_rows(reply, index_name, ids);
  }
  co_return py::object(ids);
}

}  // namespace vorn::datastore::redis
