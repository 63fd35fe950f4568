/*
 * Prepares dense vectors for the Milvus client and finds out how long they must be. vector_rows
 * checks the lengths, then either passes lists through or unpacks other vectors into lists of
 * floats. infer_dimension asks the server for the length when the caller has none, reading the
 * description with get_or.
 */
#include "vorn_datastore/data_store/milvus/_support/vectors.hpp"

#include "pyrt/call.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/text.hpp"
#include "pyrt/vectors.hpp"
#include "vorn_datastore/data_store/milvus/_support/records.hpp"

namespace vorn::datastore::milvus {

py::dict default_index_params_map() {
  py::dict ivf;
  ivf["nlist"] = 128;
  py::dict hnsw;
  hnsw["M"] = 16;
  hnsw["efConstruction"] = 100;
  py::dict map;
  map["IVF_FLAT"] = ivf;
  map["HNSW"] = hnsw;
  return map;
}


py::list vector_rows(py::handle vectors, long long dimension, const std::function<void(std::size_t)>& mismatch) {
  // The input is walked more than once, so it must be a collection that can be iterated again, not
  // a generator.
  for (py::handle v : vectors) {
    const std::size_t length = py::len(v);
    if (static_cast<long long>(length) != dimension) mismatch(length);
  }
  py::list out;
  if (py::len(vectors) == 0) return out;
  // Lists of numbers go to the client as they are (it packs them itself);
  // anything else (tuples, arrays) is read once into one block and given as lists.
  bool all_lists = true;
  for (py::handle v : vectors) all_lists = all_lists && PyList_CheckExact(v.ptr());
  // When `vectors` is itself a list, pybind11 returns that same object, so changes to the result
  // reach the caller's list.
  if (all_lists) return py::list(py::reinterpret_borrow<py::object>(vectors));
  pyrt::VectorRows rows(vectors, "vectors must be lists of numbers");
  const std::size_t dim = rows.dim();
  for (std::size_t r = 0; r < rows.count(); ++r) {
    PyObject* row = PyList_New(static_cast<Py_ssize_t>(dim));
    if (!row) throw py::error_already_set();
    py::list held = py::reinterpret_steal<py::list>(row);
    for (std::size_t c = 0; c < dim; ++c) {
      // The stride counts elements, not bytes, and can differ from dim: row 2, column 3 with
      // stride 8 is element 19.
      const std::size_t at = r * rows.stride() + c;
      const double value = rows.type() == pyrt::VectorRows::Type::kFloat32
                               ? static_cast<const float*>(rows.data())[at]
                               : static_cast<const double*>(rows.data())[at];
      PyObject* f = PyFloat_FromDouble(value);
      if (!f) throw py::error_already_set();
      // SET_ITEM takes over the reference to `f`, so it is not released here; `held` frees the
      // partly filled row if a later step throws.
      PyList_SET_ITEM(row, static_cast<Py_ssize_t>(c), f);
    }
    out.append(held);
  }
  return out;
}

pyrt::Task infer_dimension(py::object client, py::object collection, py::object vector_field) {
  py::object exists_request = pyrt::call_method(client, pyrt::name<"has_collection">(), collection);
  pyrt::Held<> exists = co_await pyrt::await_(std::move(exists_request));
  // Checking existence first gives a missing collection its own message instead of whatever error
  // describe_collection would raise.
  if (!pyrt::truth(exists)) throw py::value_error("Vector dimension is required when creating a new collection.");
  py::object describe = pyrt::call_method(client, pyrt::name<"describe_collection">(), collection);
  py::object description = co_await pyrt::await_(std::move(describe));
  py::object fields = get_or(description, "fields", py::list());
  for (py::handle field : fields) {
    if (!get_or(field, "name", py::none()).equal(vector_field)) continue;
    py::object params = get_or(field, "params", py::dict());
    py::object dim = get_or(params, "dim", py::none());
    // A matching field without a dim does not end the loop; the search goes on and finishes in the
    // error below.
    if (!dim.is_none()) co_return dim;
  }
  throw py::value_error("Vector dimension not found for field '" + pyrt::shown(vector_field) +
                        "'. Please specify dimension.");
}

}  // namespace vorn::datastore::milvus
