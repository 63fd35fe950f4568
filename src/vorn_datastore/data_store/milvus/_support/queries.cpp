/*
 * Builds the Milvus requests that the back end's capability classes share. A delete enters through
 * delete_hook, which normalizes the filters and then either sends one request by expression or
 * reads the rows, selects among them locally and deletes by ids. Filters become text in
 * translate_with, and reads without a limit go through the paging in fetch_rows, which updates and
 * selecting deletes both use. Where a caller's keywords are accepted, the fixed names go into the
 * call first and add_kwargs runs after them, because it finds repeats by looking at what is
 * already there.
 */
#include "vorn_datastore/data_store/milvus/_support/queries.hpp"

#include <algorithm>

#include "core/milvus/expression.hpp"
#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/data_store/milvus/_support/expression.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/milvus/classes.hpp"
#include "vorn_datastore/data_store/milvus/_support/records.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"

namespace vorn::datastore::milvus {

namespace {
pyrt::Exported& translator_MilvusQueryTranslator = vorn::datastore::milvus::query_translator_class;
pyrt::Lazy logging_getLogger{"logging", "getLogger"};

bool ascending_text_ids(py::handle rows);

}  // namespace

pyrt::ClassBuilder& begin_capability(pyrt::ClassBuilder& cls, py::handle base, const char* kind) {
  cls.base(base);
  py::module_ constants = py::module_::import("vorn_datastore.data_store.milvus.constants");
  const std::string prefix = std::string("MILVUS_") + kind;
  // An attr accessor keeps only the char pointer of its name until it is read. The joined strings
  // live to the end of this statement, so both lookups must stay inside the one call.
  py::object features = vorn::datastore::handles::schema_QueryFeatureSupport()(
      py::arg("filter_operators") = constants.attr((prefix + "_FILTER_OPERATORS").c_str()),
      py::arg("query_options") = constants.attr((prefix + "_QUERY_OPTIONS").c_str()));
  return cls.attr("_query_features", features, "ClassVar[QueryFeatureSupport]")
      .annotate("collection_name", "str")
      .annotate("client", "AsyncMilvusClient");
}

pyrt::ClassBuilder& add_delete_and_clear(pyrt::ClassBuilder& cls,
                                         pyrt::Task (*delete_body)(py::object self, py::object filters,
                                                                   py::object options, py::kwargs kwargs)) {
  return cls
      .override(vorn::datastore::hooks::data_store::delete_, delete_body,
                "Delete by the filter, or the selection its options make; nothing without a filter.",
                {pyrt::differ::result("None")})
      .override(vorn::datastore::hooks::data_store::clear, &clear_method,
                "Delete every record of the collection, in bounded rounds.",
                {pyrt::differ::insert(pyrt::param("max_iterations", "int | None", nullptr))});
}

// Sends all entities in one request, unsliced. Unlike upsert_batches it leaves partial_update
// unset, so a caller may pass that keyword through kwargs.
pyrt::Task upsert_entities(py::object self, py::object entities, py::object kwargs) {
  pyrt::Held<py::dict> call;
  call["collection_name"] = collection_of(self);
  call["data"] = entities;
  add_kwargs(call, kwargs, "upsert");
  py::object upsert = client_of(self).attr("upsert")(**call);
  co_await pyrt::await_(std::move(upsert));
  co_return py::none();
}

pyrt::Task ensure_collection(py::object self) {
  py::object exists_request = pyrt::call_method(client_of(self), pyrt::name<"has_collection">(), collection_of(self));
  pyrt::Held<> exists = co_await pyrt::await_(std::move(exists_request));
  if (!pyrt::truth(exists)) {
    // Called through the Python attribute, so a subclass's own `ensure_index` is the one that
    // runs.
    py::object ensure = pyrt::call_method(self, pyrt::name<"ensure_index">());
    co_await pyrt::await_(std::move(ensure));
  }
  co_return py::none();
}

void add_kwargs(py::dict& call, py::handle kwargs, const char* function) {
  if (kwargs.is_none()) return;
  // reinterpret_borrow checks no type, so the caller must pass a real dict or None.
  for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
    // Without this test a caller's `collection_name` would silently replace the capability's own
    // and send the request to another collection.
    if (call.contains(item.first))
      throw py::type_error(std::string(function) + "() got multiple values for keyword argument '" +
                           pyrt::shown(item.first) + "'");
    call[item.first] = item.second;
  }
}

namespace {

// True only for text ids in strictly rising order, which is what lets fetch_rows continue after
// the last id. "a", "b", "c" passes; "a", "b", "b" fails on the repeat, and an integer id fails at
// once. Text compares by code point, so "10" comes before "9".
bool ascending_text_ids(py::handle rows) {
  py::object previous;
  for (py::handle row : rows) {
    py::object id = get_or(row, "id", py::none());
    if (!PyUnicode_Check(id.ptr())) return false;
    // `previous` is null for the first row, which therefore has nothing to be compared with. A
    // failed comparison gives -1 and counts as not ascending.
    if (previous && PyObject_RichCompareBool(previous.ptr(), id.ptr(), Py_LT) != 1) return false;
    previous = id;
  }
  return true;
}

}  // namespace

void log_collection(py::handle logger, const char* level, const char* message, py::handle collection,
                    py::handle error) {
  py::dict extra;
  extra["collection"] = collection;
  // Only a null handle leaves the key out. Python's None is a non-null handle and would be logged
  // as text.
  if (error) extra["error"] = pyrt::str_of(error);
  logger.attr(level)(message, py::arg("extra") = extra);
}

std::string translate_with(py::handle translator, py::handle filters) {
  if (filters.is_none()) return {};
  // The type test is exact: a subclass of the native translator may override `translate`, so it
  // takes the Python call below.
  if (translator.is_none() || Py_TYPE(translator.ptr()) == reinterpret_cast<PyTypeObject*>(translator_MilvusQueryTranslator().ptr()))
    return expression_text(filters);
  py::object result = pyrt::call_method(translator, pyrt::name<"translate">(), filters);
  if (result.is_none()) return {};
  return std::string(pyrt::utf8(result, "Expression"));
}

// Example without a limit: 40000 matching rows with ascending text ids arrive as pages of 16384,
// 16384 and 7232, and the short third page ends the loop. The result can be None when the client's
// first answer is None, so callers test for it.
pyrt::Task fetch_rows(py::object client, py::object collection, std::string expression, py::object output_fields,
                      py::object limit, py::object kwargs) {
  if (!limit.is_none()) {
    pyrt::Held<py::dict> call;
    call["collection_name"] = collection;
    call["filter"] = py::str(expression);
    call["output_fields"] = output_fields;
    call["limit"] = limit;
    add_kwargs(call, kwargs, "query");
    py::object request = client.attr("query")(**call);
    py::object rows = co_await pyrt::await_(std::move(request));
    co_return rows;
  }
  pyrt::Held<py::list> all;
  std::string cursor;
  long long offset = 0;
  int ordered = -1;  // unknown until the first full page
  while (true) {
    std::string filter = expression;
    // The parentheses keep an `or` in the caller's expression from slipping past the key bound.
    // With `a == 1 or b == 2` and a last id of k9 the filter becomes `(a == 1 or b == 2) and (id >
    // "k9")`.
    if (!cursor.empty()) filter = expression.empty() ? cursor : "(" + expression + ") and (" + cursor + ")";
    pyrt::Held<py::dict> call;
    call["collection_name"] = collection;
    call["filter"] = py::str(filter);
    call["output_fields"] = output_fields;
    call["limit"] = py::int_(kClearBatchSize);
    if (offset > 0) call["offset"] = py::int_(offset);
    add_kwargs(call, kwargs, "query");
    py::object request = client.attr("query")(**call);
    pyrt::Held<> page = co_await pyrt::await_(std::move(request));
    const std::size_t count = page.is_none() ? 0 : py::len(page);
    if (count < static_cast<std::size_t>(kClearBatchSize) && cursor.empty() && offset == 0)
      co_return py::object(page);  // everything in one answer: the rows as the client gave them
    for (py::handle row : page) all.append(row);
    if (count < static_cast<std::size_t>(kClearBatchSize)) break;
    // Decided once, on the first full page, and kept for the rest of the read, so key paging and
    // offset paging are never mixed.
    if (ordered < 0) ordered = ascending_text_ids(page) ? 1 : 0;
    if (ordered == 1) {
      py::object last = get_or(page[py::int_(count - 1)], "id", py::none());
      // The id is placed inside a quoted literal, so it is escaped first; a quote in the id would
      // otherwise end the literal early.
      cursor = "id > \"" + core::milvus::escape(pyrt::utf8(last, "Primary key")) + "\"";
    } else {
      offset += kClearBatchSize;
    }
  }
  co_return py::object(all);
}

pyrt::Task query_update_records(py::object client, py::object collection, py::object filters, py::object translator,
                                py::object output_fields, py::object logger) {
  // Reads the `filters` attribute, so a filter object without one raises AttributeError here.
  if (filters.is_none() || py::len(filters.attr("filters")) == 0) {
    logger.attr("warning")("No filters provided for update operation. Skipping update.");
    co_return py::none();
  }
  const std::string expression = translate_with(translator, filters);
  // A filter that has entries can still translate to empty text, when only empty groups remain.
  // Going on would read the whole collection and hand every record to the update.
  if (expression.empty()) {
    logger.attr("warning")("Empty filter expression for update operation. Skipping update.");
    co_return py::none();
  }
  pyrt::Held<> rows = co_await fetch_rows(client, collection, expression, output_fields, py::none(), py::none());
  if (rows.is_none() || py::len(rows) == 0) {
    logger.attr("info")("No records found matching the filters.");
    co_return py::none();
  }
  co_return py::object(rows);
}

pyrt::Task delete_by_filter(py::object client, py::object collection, py::object filters, py::object translator,
                            py::object kwargs) {
  const std::string expression = translate_with(translator, filters);
  // Empty text would name no rows in particular, so no request is sent.
  if (expression.empty()) co_return py::none();
  pyrt::Held<py::dict> call;
  call["collection_name"] = collection;
  call["filter"] = py::str(expression);
  add_kwargs(call, kwargs, "delete");
  py::object request = client.attr("delete")(**call);
  co_await pyrt::await_(std::move(request));
  co_return py::none();
}

pyrt::Task delete_by_ids(py::object client, py::object collection, py::object chunks, py::object logger,
                         py::object kwargs) {
  // A selection that kept nothing ends here, before a delete with an empty id list could be sent.
  if (chunks.is_none() || py::len(chunks) == 0) {
    logger.attr("info")("No records found matching the filters and options.");
    co_return py::none();
  }
  pyrt::Held<py::list> ids;
  for (py::handle chunk : chunks) ids.append(chunk.attr("id"));
  pyrt::Held<py::dict> call;
  call["collection_name"] = collection;
  call["ids"] = ids;
  add_kwargs(call, kwargs, "delete");
  py::object request = client.attr("delete")(**call);
  co_await pyrt::await_(std::move(request));
  co_return py::none();
}

// The options are applied here and not by the engine: every row matching the expression is read
// first, whatever bound the options set. Only the ids of the chunks that remain are deleted.
pyrt::Task delete_with_options(py::object client, py::object collection, py::object query_field, py::object filters,
                               py::object options, py::object translator, py::object logger, py::object kwargs) {
  // Empty text does not stop this path, unlike delete_by_filter; the read then covers the whole
  // collection and the options alone make the selection.
  const std::string expression = translate_with(translator, filters);
  pyrt::Held<py::list> fields;
  fields.append("id");
  fields.append(query_field);
  fields.append("metadata");
  // The same kwargs go to this query and to the delete below, so a keyword given by the caller has
  // to suit both client methods.
  pyrt::Held<> rows = co_await fetch_rows(client, collection, expression, fields, py::none(), kwargs);
  pyrt::Held<> selected = apply_query_options(rows_to_chunks(rows, query_field), options);
  co_await delete_by_ids(client, collection, selected, logger, kwargs);
  co_return py::none();
}

// Each round reads from the start again, with no offset, because the rows of the round before have
// been deleted. 40000 rows take rounds of 16384, 16384 and 7232. A cap of zero or less sends no
// request and goes straight to the warning.
pyrt::Task clear_collection(py::object client, py::object collection, long long max_iterations, py::object kwargs) {
  pyrt::Held<py::list> fields;
  fields.append("id");
  for (long long i = 0; i < max_iterations; ++i) {
    pyrt::Held<py::dict> call;
    call["collection_name"] = collection;
    call["filter"] = py::str("");
    call["output_fields"] = fields;
    call["limit"] = py::int_(kClearBatchSize);
    // The caller's keywords are not passed to this read; they reach only the delete.
    py::object request = client.attr("query")(**call);
    pyrt::Held<> rows = co_await pyrt::await_(std::move(request));
    const std::size_t count = rows.is_none() ? 0 : py::len(rows);
    // Reached when the collection was empty from the start or its size was an exact multiple of
    // the batch size.
    if (count == 0) co_return py::none();
    pyrt::Held<py::list> ids;
    for (py::handle row : rows) ids.append(get_or(row, "id", py::none()));
    pyrt::Held<py::dict> del;
    del["collection_name"] = collection;
    del["ids"] = ids;
    add_kwargs(del, kwargs, "delete");
    py::object deletion = client.attr("delete")(**del);
    co_await pyrt::await_(std::move(deletion));
    // A short page was the last one, which saves a further query just to see that nothing is left.
    if (count < static_cast<std::size_t>(kClearBatchSize)) co_return py::none();
  }
  // The loop also ends here when the last allowed round happened to remove everything: with a cap
  // of 1 and exactly 16384 rows the page is full, so the code cannot tell that none remain.
  logging_getLogger()("vorn_datastore.data_store.milvus.query")
      .attr("warning")("clear_collection exhausted max iterations (" + std::to_string(max_iterations) +
                       "); collection may not be fully cleared");
  co_return py::none();
}

// Five entities with a batch size of 2 go out as slices 0 to 2, 2 to 4 and 4 to 5. Slices written
// before a failure stay written, as nothing here undoes them.
pyrt::Task upsert_batches(py::object client, py::object collection, py::object entities, py::object batch_size,
                          py::object kwargs) {
  const std::size_t total = py::len(entities);
  // With no entities and no batch size the step is 0, but the loop below is then never entered.
  const std::size_t step =
      batch_size.is_none() ? total : static_cast<std::size_t>(pyrt::to_integer(batch_size, "batch_size"));
  for (std::size_t start = 0; start < total; start += step) {
    pyrt::Held<py::dict> call;
    call["collection_name"] = collection;
    call["data"] = entities[py::slice(static_cast<Py_ssize_t>(start),
                                      static_cast<Py_ssize_t>(std::min(total, start + step)), 1)];
    // Set before add_kwargs, so a caller's own `partial_update` raises TypeError instead of
    // switching this off.
    call["partial_update"] = true;
    add_kwargs(call, kwargs, "upsert");
    py::object upsert = client.attr("upsert")(**call);
    co_await pyrt::await_(std::move(upsert));
  }
  co_return py::none();
}

pyrt::Task delete_hook(py::object self, py::object filters, py::object options, py::object kwargs,
                       const char* no_filter_message) {
  // Both decisions of the hook, this one and the choice of path below, are calls on `self`, so a
  // capability class can change them without touching this code.
  pyrt::Held<> normalized = pyrt::call_method(self, pyrt::name<"_normalize_filters">(), filters);
  // Only None stops the delete here. A filter that is present but translates to empty text goes
  // on, and the chosen path deals with it.
  if (normalized.is_none()) {
    logger_of(self).attr("info")(no_filter_message);
    co_return py::none();
  }
  pyrt::Held<> client = client_of(self);
  pyrt::Held<> collection = collection_of(self);
  pyrt::Held<> translator = translator_of(self);
  if (pyrt::truth(pyrt::call_method(self, pyrt::name<"_requires_options_based_delete">(), options))) {
    co_await delete_with_options(client, collection, field_of(self), normalized, options, translator,
                                 logger_of(self), kwargs);
  } else {
    co_await delete_by_filter(client, collection, normalized, translator, kwargs);
  }
  co_return py::none();
}

pyrt::Task clear_hook(py::object self, py::object max_iterations, py::object kwargs) {
  // Only None selects the default; an explicit 0 is kept and means no rounds at all.
  const long long cap =
      max_iterations.is_none() ? kDefaultMaxClearIterations : pyrt::to_integer(max_iterations, "max_iterations");
  co_await clear_collection(client_of(self), collection_of(self), cap, kwargs);
  co_return py::none();
}

pyrt::Task delete_method(py::object self, py::object filters, py::object options, py::kwargs kwargs) {
  co_return co_await delete_hook(self, filters, options, kwargs_or_none(kwargs),
                                 "No filters provided for delete operation. No operation will be performed.");
}

pyrt::Task clear_method(py::object self, py::object max_iterations, py::kwargs kwargs) {
  co_return co_await clear_hook(self, max_iterations, kwargs_or_none(kwargs));
}

py::list output_fields(py::handle query_field) {
  py::list fields;
  fields.append("id");
  fields.append(query_field);
  fields.append("metadata");
  return fields;
}

// None gives an empty list, so a read without an answer still reaches the option step and then the
// "nothing found" exit of delete_by_ids.
py::list rows_to_chunks(py::handle rows, py::handle query_field) {
  py::list out;
  if (rows.is_none()) return out;
  for (py::handle row : rows) out.append(row_to_chunk(row, query_field));
  return out;
}

// Each entity is a new dict with just three fields, and the rows themselves are not assigned to.
// Any other field a row holds is left out of the result.
py::list update_entities(py::handle rows, py::handle update_values, py::handle query_field) {
  // Worked out once, since the same changes are merged into every row's metadata.
  py::dict changes = prepare_metadata_updates(update_values);
  py::object new_content = get_or(update_values, "content", py::none());
  py::list out;
  for (py::handle row : rows) {
    py::dict entity;
    entity["id"] = get_or(row, "id", py::none());
    // A `content` of None counts as not given, so the row keeps its own text, or gets "" if it has
    // none. An empty string is not None and does overwrite: "old" becomes "". New content is the
    // same for all rows.
    entity[query_field] = new_content.is_none() ? get_or(row, query_field, py::str("")) : new_content;
    // Merging starts from the row's own metadata, so rows with different metadata stay different
    // after the same update.
    entity["metadata"] = merge_metadata(row_metadata(row), changes);
    out.append(entity);
  }
  return out;
}

}  // namespace vorn::datastore::milvus
