// What the Chroma capabilities share: chunks from the parallel lists of a get
// result, the parallel lists of a write, the blocking client call run on a
// worker thread, extra request arguments checked against the names a
// request builder binds itself, and the capability's logger.
#pragma once

#include <initializer_list>
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/task.hpp"

namespace vorn::datastore::chroma {

namespace py = pybind11;

// The list under `key` of a get result; an empty list when absent or None.
py::list result_list(py::handle result, const char* key);

// One Chunk per record of a get result (ids, documents, decoded metadatas),
// in Chroma's order; lists of different lengths raise ValueError.
py::list chunks_from_result(py::handle result);

// The parallel lists of a write: ids, documents (the content's text form) and
// metadatas in stored form.
struct WriteLists {
  py::list ids;
  py::list documents;
  py::list metadatas;

  // A coroutine keeps it across an await as pyrt::Held<WriteLists>.
  int visit_refs(visitproc visit, void* arg) const {
    Py_VISIT(ids.ptr());
    Py_VISIT(documents.ptr());
    Py_VISIT(metadatas.ptr());
    return 0;
  }
};
WriteLists write_lists(py::handle chunks);
// The keyword arguments of an add or upsert of `chunks` ("ids", "documents",
// "metadatas"), then `extra`.
py::dict write_request(py::handle chunks, py::handle extra);

// Every id of `collection`, read on a worker thread (ids only).
pyrt::Task all_ids(py::object collection);

// The add of a write request ("ids", ...) to `self.collection`, refused
// before anything is written when any of its ids is already stored: the
// engine would keep the stored record and drop the new one without a word.
// The refusal is logged and raised as RuntimeError "Failed to create records:
// ids already stored in collection '<name>': '<id>', ...", naming the stored
// ids in request order (as the SQL stores refuse a repeated key).
pyrt::Task add_new_records(py::object self, py::dict request);

// Metadata in stored form for a write; None for an empty mapping (Chroma
// refuses an empty metadata mapping; a record without metadata reads back as
// an empty one).
py::object stored_metadata(py::handle metadata);

// str(content), as every write stores a chunk's content.
py::str content_text(py::handle content);

// fn(**kwargs) on a worker thread (vorn_core's asyncify), awaited.
pyrt::Task run_blocking(py::object fn, py::dict kwargs);

// The records an update by filter rewrites: the get result (with `include`)
// of the records matching `filters` (normalized by the capability). None when
// the capability skips the update (`skip_message` logged as a warning); an
// empty dict when the filters admit no id (nothing is sent).
pyrt::Task records_to_update(py::object self, py::object filters, py::object include, std::string skip_message);

// TypeError when `extra` names one of `bound` (the builder's own arguments),
// as a Python call with a repeated keyword fails.
void refuse_repeated(py::handle extra, std::initializer_list<const char*> bound, const char* function);

// The capability's logger (named after its class) and a message at `level`.
py::object logger_for(py::handle self);
void log(py::handle self, const char* level, const std::string& message);

// self._query_features: a QueryFeatureSupport of these operators and options.
py::object query_features(std::initializer_list<const char*> operators, std::initializer_list<const char*> options);

}  // namespace vorn::datastore::chroma
