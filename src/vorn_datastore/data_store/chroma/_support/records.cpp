/*
 * Converts between chunk objects and the parallel lists of Chroma requests and results, and runs
 * the collection calls as coroutines. For writes, write_request gathers the lists through
 * write_lists, and add_new_records looks the ids up before it adds. For reads, result_list pulls
 * one list out of a result and chunks_from_result joins three of them by position. The collection
 * calls go through run_blocking, and locals still needed after an await are kept in pyrt::Held.
 */
#include "vorn_datastore/data_store/chroma/_support/records.hpp"

#include "pyrt/call.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/data_store/chroma/_support/metadata_json.hpp"
#include "vorn_datastore/data_store/chroma/_support/requests.hpp"
#include "vorn_datastore/_support/handles.hpp"

namespace vorn::datastore::chroma {
namespace {

using vorn::datastore::handles::core_Chunk;
using vorn::datastore::handles::core_LoggerManager;
using vorn::datastore::handles::schema_QueryFeatureSupport;
using vorn::datastore::handles::schema_FilterOperator;
using vorn::datastore::handles::schema_QueryOptionFeature;

}  // namespace

py::list result_list(py::handle result, const char* key) {
  PyObject* value = nullptr;
  if (PyDict_Check(result.ptr())) {
    value = PyDict_GetItemString(result.ptr(), key);  // borrowed
  } else {
    PyObject* got = PyObject_GetItem(result.ptr(), py::str(key).ptr());
    if (!got) {
      // A failed item lookup is treated as an absent key, so the pending Python error has to be
      // cleared before a normal return.
      PyErr_Clear();
      return py::list();
    }
    // PyObject_GetItem gives a new reference; taking ownership before the None test releases it on
    // both paths.
    py::object held = py::reinterpret_steal<py::object>(got);
    if (got == Py_None) return py::list();
    return py::list(held);
  }
  if (!value || value == Py_None) return py::list();
  // This is the result's own list and not a copy, so changing it would change the result.
  if (PyList_CheckExact(value)) return py::reinterpret_borrow<py::list>(value);
  return py::list(py::reinterpret_borrow<py::object>(value));
}

py::list chunks_from_result(py::handle result) {
  py::list ids = result_list(result, "ids");
  py::list documents = result_list(result, "documents");
  py::list metadatas = result_list(result, "metadatas");
  const Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
  // Checked before any indexing. An absent or None list was read as empty, so a get that did not
  // include documents fails here: 3 ids without documents report "(3, 0, 3)".
  if (PyList_GET_SIZE(documents.ptr()) != n || PyList_GET_SIZE(metadatas.ptr()) != n)
    throw py::value_error("The ids, documents and metadatas of a Chroma result differ in length (" +
                          std::to_string(n) + ", " + std::to_string(PyList_GET_SIZE(documents.ptr())) + ", " +
                          std::to_string(PyList_GET_SIZE(metadatas.ptr())) + ").");
  // Built once and released on purpose: a static handle has no destructor, so nothing drops the
  // tuple while the interpreter shuts down. The names must stay in the order of the arguments
  // passed to call_kw below.
  static py::handle names = py::make_tuple("id", "content", "metadata").release();
  py::handle Chunk = core_Chunk();
  py::list out(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object id = ids[i];
    py::object document = documents[i];
    py::dict metadata = deserialize_metadata(metadatas[i]);
    py::object chunk = pyrt::call_kw(Chunk, names, id, document, metadata);
    PyList_SET_ITEM(out.ptr(), i, chunk.release().ptr());
  }
  return out;
}

py::str content_text(py::handle content) { return pyrt::str_of(content); }

py::object stored_metadata(py::handle metadata) {
  py::dict stored = serialize_metadata(metadata);
  // serialize_metadata gives {} for None as well, so missing and empty metadata are both written
  // as None.
  if (PyDict_GET_SIZE(stored.ptr()) == 0) return py::none();
  return stored;
}

WriteLists write_lists(py::handle chunks) {
  WriteLists out;
  // One append to each list per chunk keeps the three aligned by position, which is how a record's
  // parts are matched.
  pyrt::for_each_element(py::list(py::reinterpret_borrow<py::object>(chunks)), [&](py::object chunk) {
    out.ids.append(chunk.attr(pyrt::name<"id">()));
    out.documents.append(content_text(chunk.attr(pyrt::name<"content">())));
    out.metadatas.append(stored_metadata(chunk.attr(pyrt::name<"metadata">())));
  });
  return out;
}

py::dict write_request(py::handle chunks, py::handle extra) {
  WriteLists lists = write_lists(chunks);
  py::dict request;
  request["ids"] = lists.ids;
  request["documents"] = lists.documents;
  request["metadatas"] = lists.metadatas;
  // Applied last, so a key shared with the three lists replaces them. refuse_repeated can reject
  // such names beforehand.
  if (extra && !extra.is_none())
    if (PyDict_Update(request.ptr(), extra.ptr()) < 0) throw py::error_already_set();
  return request;
}

pyrt::Task all_ids(py::object collection) {
  pyrt::Held<py::dict> request;
  // Chroma returns ids whatever "include" names; the empty list leaves out the documents and
  // metadatas, which are not used here.
  request["include"] = py::list();
  py::object get = collection.attr("get");
  py::object result = co_await run_blocking(std::move(get), request);
  co_return result_list(result, "ids");
}

pyrt::Task add_new_records(py::object self, py::dict request) {
  pyrt::Held<> collection = self.attr("collection");
  {
    // each id once, in request order: the engine refuses a lookup that repeats
    // an id (a repeat within the batch stays the add's own error)
    pyrt::Held<py::list> unique;
    {
      // The inner block destroys this set before the await below; only the ordered list has to
      // survive it.
      py::set seen;
      for (py::handle id : py::reinterpret_borrow<py::iterable>(request["ids"])) {
        if (seen.contains(id)) continue;
        seen.add(id);
        unique.append(id);
      }
    }
    // A request without ids skips the lookup but still goes to add, which decides what to do with
    // it.
    if (py::len(unique) > 0) {
      pyrt::Held<py::dict> lookup;
      lookup["ids"] = unique;
      lookup["include"] = py::list();
      py::object get = collection.attr("get");
      py::object result = co_await run_blocking(std::move(get), lookup);
      py::set stored(result_list(result, "ids"));
      std::string named;
      // Walking the unique list and not the stored set keeps request order: ids a, b, a, c with c
      // and a stored are reported as a, c.
      for (py::handle id : unique) {
        if (!stored.contains(id)) continue;
        if (!named.empty()) named += ", ";
        named += pyrt::shown_repr(id);
      }
      if (!named.empty()) {
        const std::string message = "Failed to create records: ids already stored in collection " +
                                    pyrt::shown_repr(collection.attr("name")) + ": " + named;
        log(self, "error", message);
        PyErr_SetString(PyExc_RuntimeError, message.c_str());
        throw py::error_already_set();
      }
    }
  }
  py::object add = collection.attr("add");
  co_await run_blocking(std::move(add), request);
  co_return py::none();
}

pyrt::Task run_blocking(py::object fn, py::dict kwargs) {
  py::object call = vorn::core_lib::asyncify(fn)(**kwargs);
  py::object result = co_await pyrt::await_(std::move(call));
  co_return result;
}

// The skip check runs on the normalized filters before any request is built. Callers must tell
// None (skipped) from an empty dict (nothing can match); chunks_from_result turns the empty dict
// into an empty list.
pyrt::Task records_to_update(py::object self, py::object filters, py::object include, std::string skip_message) {
  pyrt::Held<> normalized = pyrt::call_method(self, pyrt::name<"_normalize_filters">(), filters);
  if (pyrt::truth(pyrt::call_method(self, pyrt::name<"_should_skip_update">(), normalized))) {
    log(self, "warning", skip_message);
    co_return py::none();
  }
  // The three None arguments are limit, offset and extra, so the get is unpaged and covers every
  // matching record.
  pyrt::Held<py::dict> request = build_get_kwargs(normalized, self.attr(pyrt::name<"_query_translator">()), include,
                                                  py::none(), py::none(), py::none());
  if (matches_nothing(request)) co_return py::dict();
  pyrt::Held<> get = self.attr(pyrt::name<"collection">()).attr("get");
  py::object result = co_await run_blocking(get, request);
  co_return result;
}

// Tests the names in the order of bound and raises at the first hit. With "ids" bound and function
// "add", an extra "ids" gives "add() got multiple values for keyword argument 'ids'".
void refuse_repeated(py::handle extra, std::initializer_list<const char*> bound, const char* function) {
  if (!extra || extra.is_none()) return;
  for (const char* name : bound)
    if (PyDict_GetItemString(extra.ptr(), name))
      throw py::type_error(std::string(function) + "() got multiple values for keyword argument '" + name + "'");
}

py::object logger_for(py::handle self) {
  // The name comes from the instance's actual type, so a subclass logs under its own name.
  py::object name = py::type::of(self).attr("__name__");
  return core_LoggerManager()().attr("get_logger")(name);
}

// Reads the logger already stored on self as _logger and does not call logger_for, so the
// attribute must be set first. The level is the name of the logger method to call, such as
// "warning".
void log(py::handle self, const char* level, const std::string& message) {
  py::object logger = self.attr(pyrt::name<"_logger">());
  logger.attr(level)(message);
}

// The strings are attribute names looked up on the two schema types, so an unknown name raises
// AttributeError; collecting into sets merges repeats.
py::object query_features(std::initializer_list<const char*> operators, std::initializer_list<const char*> options) {
  py::set ops;
  for (const char* name : operators) ops.add(schema_FilterOperator().attr(name));
  py::set opts;
  for (const char* name : options) opts.add(schema_QueryOptionFeature().attr(name));
  return schema_QueryFeatureSupport()(py::arg("filter_operators") = ops, py::arg("query_options") = opts);
}

}  // namespace vorn::datastore::chroma
