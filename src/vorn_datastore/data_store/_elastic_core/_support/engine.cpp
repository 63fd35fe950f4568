// The engine-parameterised pieces of the Elasticsearch and OpenSearch back
// ends (engine.hpp).
#include "vorn_datastore/data_store/_elastic_core/_support/engine.hpp"

#include <string>

#include "pyrt/call.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_core/utils/imports.hpp"

namespace vorn::datastore::elastic {

namespace {


// Calls the client library's query factory with the query name and the entries of params spread as
// keyword arguments, so "term" with {"title": "x"} becomes Q("term", title="x"). The builders
// below end here, and only the Engine passed in decides which library answers. The borrow does not
// check its argument, so params must already be a dict with str keys.
py::object q_call(const Engine& e, const char* name, py::handle params) {
  return e.Q()(name, **py::reinterpret_borrow<py::dict>(params));
}

py::dict one(py::handle key, py::handle value) {
  py::dict d;
  d[key] = value;
  return d;
}

bool given_list(py::handle list) { return !list.is_none() && pyrt::truth(list); }

// A keyword the operation sets itself may not come again from the caller
// (as a Python call would refuse it).
void refuse_repeated(const py::dict& kwargs, const char* operation, std::initializer_list<const char*> own) {
  // Must run before the operation writes its own keys into kwargs. After that, a key the operation
  // set itself would look like a repeat, and a value given by the caller would already be
  // overwritten.
  for (const char* key : own)
    if (kwargs.contains(key))
      throw py::type_error(std::string(operation) + "() got multiple values for keyword argument '" + key + "'");
}

// The reason of one failed bulk item ({"index": {"error": {"reason": ...}}}).
py::object item_reason(py::handle item) {
  if (!PyDict_Check(item.ptr())) return py::none();
  for (auto entry : py::reinterpret_borrow<py::dict>(item)) {
    if (!PyDict_Check(entry.second.ptr())) continue;
    py::dict payload = py::reinterpret_borrow<py::dict>(entry.second);
    if (!payload.contains("error")) continue;
    py::object error = payload["error"];
    // The error can be a mapping or plain text: {"error": {"reason": "bad"}} and {"error": "bad"}
    // both answer "bad", while a mapping without "reason" answers None.
    if (PyDict_Check(error.ptr())) {
      py::dict detail = py::reinterpret_borrow<py::dict>(error);
      return detail.contains("reason") ? py::object(detail["reason"]) : py::object(py::none());
    }
    return error;
  }
  return py::none();
}

// Tests only for an "error" key under some action, whatever the action is called: {"index":
// {"_id": "1", "status": 201}} counts as written, {"index": {"error": {...}}} as failed. An item
// that is not a dict does not count as failed.
bool item_failed(py::handle item) {
  if (!PyDict_Check(item.ptr())) return false;
  for (auto entry : py::reinterpret_borrow<py::dict>(item))
    if (PyDict_Check(entry.second.ptr()) && py::reinterpret_borrow<py::dict>(entry.second).contains("error"))
      return true;
  return false;
}

}  // namespace

void check_package(const Engine& e) { vorn::core_lib::check_optional_packages(py::str(e.package), py::str(e.extra)); }

py::object query(const Engine& e, const char* name, const py::dict& params) { return q_call(e, name, params); }

py::object term_query(const Engine& e, py::handle field, py::handle value) {
  return q_call(e, "term", one(field, value));
}

py::object terms_query(const Engine& e, py::handle field, py::handle values) {
  return q_call(e, "terms", one(field, values));
}

// Bounds that are None are left out, so gte=5 and lte=9 give {field: {"gte": 5, "lte": 9}}. The
// test is against None, so a bound of 0 is kept. With no bound at all the query is still built,
// over an empty mapping.
py::object range_query(const Engine& e, py::handle field, py::handle gt, py::handle gte, py::handle lt,
                       py::handle lte) {
  py::dict bounds;
  if (!gt.is_none()) bounds["gt"] = gt;
  if (!gte.is_none()) bounds["gte"] = gte;
  if (!lt.is_none()) bounds["lt"] = lt;
  if (!lte.is_none()) bounds["lte"] = lte;
  return q_call(e, "range", one(field, bounds));
}

py::object match_query(const Engine& e, py::handle field, py::handle value, py::handle op) {
  py::dict params;
  params["query"] = value;
  params["operator"] = op;
  return q_call(e, "match", one(field, params));
}

// Sends a match query with a fuzziness rather than the engine's term-level "fuzzy" query, so the
// value is analysed like the field's text. "AUTO" makes the allowed number of edits depend on the
// length of each term.
py::object fuzzy_query(const Engine& e, py::handle field, py::handle value) {
  py::dict params;
  params["query"] = value;
  params["fuzziness"] = "AUTO";
  return q_call(e, "match", one(field, params));
}

// Here the field's name is the value under the fixed key "field", not the key itself as in term or
// match queries.
py::object exists_query(const Engine& e, py::handle field) { return q_call(e, "exists", one(py::str("field"), field)); }

py::object ids_query(const Engine& e, py::handle values) { return q_call(e, "ids", one(py::str("values"), values)); }

// None and empty lists are both left out, so no empty clause is sent. minimum_should_match is
// compared with None instead, because 0 is a meaningful setting. For example, should=[a, b] with 1
// gives Q("bool", should=[a, b], minimum_should_match=1).
py::object bool_query(const Engine& e, py::handle must, py::handle should, py::handle must_not, py::handle filter,
                      py::handle minimum_should_match) {
  py::dict parts;
  if (given_list(must)) parts["must"] = must;
  if (given_list(should)) parts["should"] = should;
  if (given_list(must_not)) parts["must_not"] = must_not;
  if (given_list(filter)) parts["filter"] = filter;
  if (!minimum_should_match.is_none()) parts["minimum_should_match"] = minimum_should_match;
  return q_call(e, "bool", parts);
}

py::object new_translator(const Engine& e) { return e.translator()(); }

// A None result means that nothing restricts the search. Callers test for it before adding the
// result to a search or deleting by it.
py::object translate_with(py::handle translator, py::handle filters) {
  if (filters.is_none()) return py::none();
  return pyrt::call_method(translator, pyrt::name<"translate">(), filters);
}

// The DSL's source and query calls return a changed copy, so each result is assigned back;
// dropping one would lose that step. Excludes are applied only for a non-empty list, and a search
// without filters carries no query.
py::object create_search(const Engine& e, py::handle translator, py::handle client, py::handle index_name,
                         py::handle filters, py::handle exclude_fields) {
  py::object search = e.AsyncSearch()(py::arg("using") = client, py::arg("index") = index_name);
  if (!exclude_fields.is_none() && PyList_Check(exclude_fields.ptr()) && PyList_GET_SIZE(exclude_fields.ptr()) > 0)
    search = search.attr("source")(py::arg("excludes") = exclude_fields);
  py::object q = translate_with(translator, filters);
  if (!q.is_none()) search = pyrt::call_method(search, pyrt::name<"query">(), q);
  return search;
}

// The main query goes in through query and the translated filter through filter, which the DSL
// places in the filter part of a bool query: it narrows the hits and leaves their scores alone.
py::object apply_filter_query(py::handle translator, py::object search, py::handle main_query, py::handle filters) {
  py::object q = translate_with(translator, filters);
  search = pyrt::call_method(search, pyrt::name<"query">(), main_query);
  if (!q.is_none()) search = pyrt::call_method(search, pyrt::name<"filter">(), q);
  return search;
}

// Ends without a request when there are no filters or when they translate to no query, so a
// missing filter never becomes a delete of the whole index. Otherwise it answers the client's
// response.
pyrt::Task delete_by_query(const Engine& e, py::object translator, py::object client, py::object index_name,
                           py::object filters, py::dict kwargs) {
  if (filters.is_none()) co_return py::none();
  pyrt::Held<> q = translate_with(translator, filters);
  if (q.is_none()) co_return py::none();
  refuse_repeated(kwargs, "delete_by_query", {"index", "body"});
  // This search is never executed and so needs no client; it only renders the query into the
  // {"query": ...} mapping the request takes as its body.
  pyrt::Held<> body = e.AsyncSearch()(py::arg("index") = index_name).attr("query")(q).attr("to_dict")();
  // Only a default: a caller's refresh, False included, is kept. With true, the deletion is
  // visible to the next search.
  if (!kwargs.contains("refresh")) kwargs["refresh"] = py::bool_(true);
  kwargs["index"] = index_name;
  kwargs["body"] = body;
  py::object delete_by_query_call = client.attr("delete_by_query")(**kwargs);
  co_return co_await pyrt::await_(std::move(delete_by_query_call));
}

pyrt::Task delete_by_id(const Engine& e, py::object client, py::object index_name, py::object ids,
                        py::dict kwargs) {
  // an empty or missing name would make the request reach every index (the
  // client fails on it inside its own search instead)
  if (index_name.is_none() || (PyUnicode_Check(index_name.ptr()) && PyUnicode_GET_LENGTH(index_name.ptr()) == 0))
    throw py::value_error("index_name must name an index");
  // None and "" were refused above as ValueError; any other non-string, such as a list of names,
  // ends here as TypeError.
  if (!PyUnicode_Check(index_name.ptr())) throw py::type_error("index_name must be a str");
  // A single id is wrapped because the terms query takes a list of values: "abc" becomes ["abc"].
  // Other values go on as given.
  if (PyUnicode_Check(ids.ptr())) {
    py::list single;
    single.append(ids);
    ids = single;
  }
  // The id condition sits in the filter part of a bool query, since selecting documents for
  // deletion needs no scoring. One delete by query then covers all the ids.
  pyrt::Held<py::list> filter;
  filter.append(terms_query(e, py::str("_id"), ids));
  pyrt::Held<> search = e.AsyncSearch()(py::arg("using") = client, py::arg("index") = index_name);
  search = search.attr("query")(bool_query(e, py::none(), py::none(), py::none(), filter, py::none()));
  // The remaining keywords become parameters of the request, for example refresh=True. Nothing is
  // added by default, so a caller that needs the deletion visible at once must ask for it.
  if (py::len(kwargs)) search = search.attr("params")(**kwargs);
  py::object delete_call = search.attr("delete")();
  co_await pyrt::await_(std::move(delete_call));
  co_return py::none();
}

pyrt::Task bulk_index(const Engine& e, py::object client, py::object index_name, py::object query_field,
                      py::object chunks, py::dict kwargs) {
  // Nothing to index means no request, and this return comes before the keyword check.
  if (chunks.is_none() || !pyrt::truth(chunks)) co_return py::none();
  refuse_repeated(kwargs, "bulk", {"body", "refresh"});
  // The body is a flat list alternating action and document, as the bulk API expects: chunks a and
  // b give [action a, document a, action b, document b]. Each pair must stay adjacent and in this
  // order.
  pyrt::Held<py::list> body;
  for (py::handle chunk : chunks) {
    py::dict target;
    target["_index"] = index_name;
    target["_id"] = chunk.attr(pyrt::name<"id">());
    body.append(one(py::str("index"), target));
    py::dict source;
    source[query_field] = chunk.attr(pyrt::name<"content">());
    source["metadata"] = chunk.attr(pyrt::name<"metadata">());
    body.append(source);
  }
  kwargs["body"] = body;
  kwargs["refresh"] = py::bool_(true);
  py::object bulk = client.attr("bulk")(**kwargs);
  py::object response = co_await pyrt::await_(std::move(bulk));
  // Per-item failures come back inside an accepted request: a write that
  // did not happen is reported, never passed over as success.
  if (!pyrt::truth(response["errors"])) co_return py::none();
  // Failed items are kept whole, because the exception carries them and a caller can read from
  // them which documents were not written.
  py::list failed;
  for (py::handle item : response["items"])
    if (item_failed(item)) failed.append(item);
  std::string message = std::to_string(py::len(failed)) + " document(s) failed to index.";
  // The response may flag errors while no item holds an "error" key. The exception is still raised
  // then, with a count of 0 and no reason.
  if (py::len(failed)) {
    py::object reason = item_reason(failed[0]);
    if (!reason.is_none()) message += " First error reason: " + pyrt::shown(reason);
  }
  // The tuple is unpacked into the exception's constructor arguments, message first and failed
  // items second. error_already_set then picks up the Python error just set and carries it through
  // C++.
  PyErr_SetObject(e.BulkIndexError().ptr(), py::make_tuple(message, failed).ptr());
  throw py::error_already_set();
}

}  // namespace vorn::datastore::elastic
