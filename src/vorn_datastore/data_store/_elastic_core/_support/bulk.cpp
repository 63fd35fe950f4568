/*
 * Turns document chunks plus a field layout into an Elasticsearch bulk index request, and reads
 * the response for failures. One path copies ids, text, metadata and vector views into native
 * structures and serializes them to bytes; it gives None when metadata cannot be converted. The
 * other builds the request as a list of Python dicts and leaves metadata values untouched. After
 * the request, the failure summary collected from the response supplies the count, items and
 * reason for the exception.
 */
#include "vorn_datastore/data_store/_elastic_core/_support/bulk.hpp"

#include <memory>
#include <utility>

#include "pyrt/convert.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/text.hpp"
#include "pyrt/vectors.hpp"
#include "pyrt/task.hpp"

namespace vorn::datastore::elastic {

namespace el = vorn::core::elastic;

namespace {

// The rows of one vector field: the present vectors in one block, and each
// chunk's row in it.
struct Column {
  // Must live as long as native is in use, because native.data is the pointer this object handed
  // out. Holding it by unique_ptr keeps its address fixed when the Column moves inside a vector.
  std::unique_ptr<pyrt::VectorRows> rows;
  el::VectorColumn native;
};

// For a list or tuple, None marks a chunk without a vector: [a, None, b] for three chunks gives
// row_of 0, -1, 1 and a block of two rows. Other sources map chunk i to row i.
Column read_column(const LayoutField& field, std::size_t chunk_count) {
  Column column;
  py::object source = field.vectors;
  const bool is_list = PyList_Check(source.ptr()) || PyTuple_Check(source.ptr());
  py::list present;
  if (is_list) {
    py::sequence items = py::reinterpret_borrow<py::sequence>(source);
    // Counted before the None entries are dropped, since afterwards the length no longer matches
    // the chunks.
    if (static_cast<std::size_t>(py::len(items)) != chunk_count)
      throw py::value_error("Field '" + field.name + "' has " + std::to_string(py::len(items)) +
                            " vectors for " + std::to_string(chunk_count) + " chunks.");
    column.native.row_of.reserve(chunk_count);
    for (std::size_t i = 0; i < chunk_count; ++i) {
      py::object item = items[i];
      if (item.is_none()) {
        column.native.row_of.push_back(-1);
      } else {
        column.native.row_of.push_back(static_cast<std::ptrdiff_t>(py::len(present)));
        present.append(item);
      }
    }
    source = present;
  } else {
    for (std::size_t i = 0; i < chunk_count; ++i) column.native.row_of.push_back(static_cast<std::ptrdiff_t>(i));
  }
  column.rows = std::make_unique<pyrt::VectorRows>(source, "vectors must be a list of vectors");
  // A list was checked above and may rightly hold fewer rows than chunks here, so only other
  // sources are compared.
  if (!is_list && column.rows->count() != chunk_count)
    throw py::value_error("Field '" + field.name + "' has " + std::to_string(column.rows->count()) +
                          " vectors for " + std::to_string(chunk_count) + " chunks.");
  column.native.data = column.rows->data();
  column.native.f32 = column.rows->type() == pyrt::VectorRows::Type::kFloat32;
  column.native.dim = column.rows->dim();
  column.native.stride = column.rows->stride();
  return column;
}

bool is_type_error(py::error_already_set& e) { return e.matches(PyExc_TypeError); }

}  // namespace

// Copies everything out of Python first, then serializes natively. A length mismatch in a vector
// field raises ValueError, while None means the metadata of some chunk had no native form.
py::object bulk_index_body(py::handle index, py::handle chunks, const std::vector<LayoutField>& layout) {
  py::list chunk_list(py::reinterpret_borrow<py::object>(chunks));
  const std::size_t n = static_cast<std::size_t>(py::len(chunk_list));
  std::vector<el::BulkDocument> documents;
  documents.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    py::object chunk = chunk_list[i];
    el::BulkDocument doc;
    doc.id = std::string(pyrt::utf8(chunk.attr("id"), "Chunk id"));
    py::object content = chunk.attr("content");
    if (!content.is_none()) doc.content = std::string(pyrt::utf8(content, "Chunk content"));
    // Only metadata is inside the try, so a bad id or content still raises. Both handlers are
    // needed: py::type_error is thrown by C++ code, error_already_set carries an exception raised
    // in Python, of which only TypeError leads to None.
    try {
      doc.metadata = pyrt::to_value(chunk.attr("metadata"));
    } catch (py::type_error&) {
      return py::none();  // a value only the client's serializer writes
    } catch (py::error_already_set& e) {
      if (!is_type_error(e)) throw;
      return py::none();
    }
    documents.push_back(std::move(doc));
  }
  std::vector<el::BulkField> fields;
  std::vector<Column> columns;
  for (const LayoutField& field : layout) {
    el::BulkField native{field.name, field.kind, 0};
    if (field.kind == el::FieldKind::Vector) {
      // Taken before the push_back, so it is the index the new column is about to get.
      native.column = columns.size();
      columns.push_back(read_column(field, n));
    }
    fields.push_back(std::move(native));
  }
  std::vector<el::VectorColumn> native_columns;
  std::size_t bytes = 0;
  for (const Column& c : columns) {
    // Copies the view, not the vectors, so columns has to stay alive until the body is built.
    native_columns.push_back(c.native);
    // Sizes the work by stored vector data alone: 100 float32 rows of 768 values count as 307,200
    // bytes.
    bytes += c.native.dim * c.rows->count() * (c.native.f32 ? 4 : 8);
  }
  const std::string index_name(pyrt::utf8(index, "index_name"));
  // The lambda may run without the GIL, so it must touch no Python object; the index name was
  // copied to a std::string for that reason.
  std::string body = pyrt::without_gil_if_large(bytes, [&] {
    return el::bulk_index_body(index_name, el::merge_layout(fields), documents, native_columns);
  });
  return py::bytes(body);
}

// A false errors flag ends the scan before items is read.
BulkFailures bulk_failures(py::handle response) {
  BulkFailures out;
  out.items = py::list();
  out.first_reason = py::none();
  py::object errors = py::reinterpret_borrow<py::object>(response)["errors"];
  if (!pyrt::truth(errors)) return out;
  py::list failed;
  for (py::handle item : py::reinterpret_borrow<py::object>(response)["items"]) {
    // one operation per item: {"index": {..., "status": 400, "error": {...}}}
    for (auto entry : py::reinterpret_borrow<py::dict>(item)) {
      py::object result = py::reinterpret_borrow<py::object>(entry.second);
      if (!PyDict_Check(result.ptr())) continue;
      py::object status = result.attr("get")("status", 200);
      py::object error = result.attr("get")("error");
      // An operation fails if it has an error or a status of 300 or more; a missing status counts
      // as 200.
      if (error.is_none() && (status < py::int_(300))) continue;
      failed.append(item);
      // Keeps the first non-empty string, so a failure without a usable reason leaves the place to
      // a later one.
      if (out.first_reason.is_none()) {
        py::object reason = PyDict_Check(error.ptr()) ? error.attr("get")("reason") : error;
        if (PyUnicode_Check(reason.ptr()) && PyUnicode_GET_LENGTH(reason.ptr()) > 0) out.first_reason = reason;
      }
      // Adds an item at most once, even if several of its entries failed.
      break;
    }
  }
  out.count = static_cast<std::size_t>(py::len(failed));
  out.items = failed;
  return out;
}

}  // namespace vorn::datastore::elastic

namespace vorn::datastore::elastic {

// Gives two list entries per chunk, so three chunks yield six.
py::list bulk_index_operations(py::handle index, py::handle chunks, const std::vector<LayoutField>& layout) {
  py::list chunk_list(py::reinterpret_borrow<py::object>(chunks));
  const std::size_t n = static_cast<std::size_t>(py::len(chunk_list));
  // Indexed by layout position; slots of non-vector fields stay empty.
  std::vector<py::list> vectors(layout.size());
  for (std::size_t f = 0; f < layout.size(); ++f) {
    if (layout[f].kind != el::FieldKind::Vector) continue;
    vectors[f] = py::list(layout[f].vectors);
    if (static_cast<std::size_t>(py::len(vectors[f])) != n)
      throw py::value_error("Field '" + layout[f].name + "' has " + std::to_string(py::len(vectors[f])) +
                            " vectors for " + std::to_string(n) + " chunks.");
  }
  py::list body;
  for (std::size_t i = 0; i < n; ++i) {
    py::object chunk = chunk_list[i];
    py::dict target;
    target["_index"] = index;
    target["_id"] = chunk.attr("id");
    py::dict action;
    action["index"] = target;
    py::dict document;
    for (std::size_t f = 0; f < layout.size(); ++f) {
      py::str name(layout[f].name);
      switch (layout[f].kind) {
        case el::FieldKind::Content:
          document[name] = chunk.attr("content");
          break;
        case el::FieldKind::Metadata:
          document[name] = chunk.attr("metadata");
          break;
        case el::FieldKind::Vector:
          // A None vector is kept as a None value under the field name.
          document[name] = vectors[f][i];
          break;
      }
    }
    // The bulk format expects each action directly before its document.
    body.append(action);
    body.append(document);
  }
  return body;
}

// Builds the plain error first because reason_of, when given, derives the reason from it;
// otherwise first_reason is used. Without a non-empty string reason the plain error is raised as
// it is.
void raise_bulk_failure(py::handle error_cls, const BulkFailures& failures, py::handle reason_of) {
  const std::string message = std::to_string(failures.count) + " document(s) failed to index.";
  py::object error = py::reinterpret_borrow<py::object>(error_cls)(message, failures.items);
  py::object reason = reason_of.is_none() ? failures.first_reason : py::reinterpret_borrow<py::object>(reason_of)(error);
  if (reason.is_none() || !PyUnicode_Check(reason.ptr()) || PyUnicode_GET_LENGTH(reason.ptr()) == 0)
    pyrt::raise_(error);
  // Carries the same failed items, with the plain error chained as its cause.
  py::object enriched = py::reinterpret_borrow<py::object>(error_cls)(
      pyrt::shown(error) + " First error reason: " + pyrt::shown(reason), failures.items);
  pyrt::raise_from(enriched, error);
}

}  // namespace vorn::datastore::elastic
