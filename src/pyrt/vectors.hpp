// Vectors of numbers read from Python for native kernels, without boxing.
//
// A 2-D buffer (NumPy ndarray, memoryview) of float32 or float64 whose rows
// are contiguous is used where it lies, without a copy; other number formats
// of a buffer are converted to float64. A sequence (list, tuple, any
// sequence) of rows is read into one contiguous block: a row that is a 1-D
// buffer (ndarray, array.array, memoryview) is copied in its float type, a
// row that is a sequence of numbers is read as float64 (exact floats
// directly, anything else through __float__). numpy values whose data are
// not numbers (dates, durations, bytes, text, records, objects) are a
// TypeError whatever buffer they export.
//
// While Python code can run (an element's __float__), every object being
// read is held by a strong reference and sizes are checked again after it:
// a list changed under the reader raises ValueError instead of reading
// freed memory. Buffers stay exported until the VectorRows is destroyed, so
// their memory cannot move or be freed while a kernel reads it with the GIL
// released.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "pyrt/helpers.hpp"

namespace pyrt {

namespace py = pybind11;

// Vector kernels (cosine and the like) run with the GIL released once they
// read this many numbers, and keep it below. One thread pays almost nothing
// for releasing; but when several threads call, each release hands the GIL
// to a waiting thread whose wake-up costs more than a short kernel gains
// (four threads calling cosine on 100 x 384 had half the throughput of one).
// Measured with benchmarks/bench_cosine.py and scans around it (float64 and
// float32, dimensions 384 and 1536, machine under load): releasing breaks
// even for four threads at about 100,000 numbers (250 x 384, some 35 us of
// kernel) and pays from there; one thread sees no difference either way.
// Counted in numbers, not bytes: float32 is widened to double as it is
// read, and a float32 kernel of this size takes as long as a float64 one.
inline constexpr std::size_t kVectorReleaseGilFrom = 100'000;

// Runs `work()` (which touches no Python object) with the GIL released when
// it reads `numbers` numbers or more; returns what it returns.
template <typename F>
decltype(auto) without_gil_for_numbers(std::size_t numbers, F&& work) {
  return without_gil_from(numbers, kVectorReleaseGilFrom, std::forward<F>(work));
}

class VectorRows {
 public:
  enum class Type : unsigned char { kFloat32, kFloat64 };

  // A buffer export with strides and format, released with its owner (also
  // when the owner's constructor throws).
  struct Export {
    Py_buffer view{};
    bool held = false;
    Export() = default;
    Export(const Export&) = delete;
    Export& operator=(const Export&) = delete;
    ~Export() { release(); }
    // False, with the error cleared, when `obj` exports no such buffer.
    bool get(py::handle obj);
    void release() {
      if (held) PyBuffer_Release(&view);
      held = false;
    }
  };


  // Reads `obj` as rows; `what` starts the TypeError for an object that is
  // not a sequence of vectors ("cosine expects a list of vectors as ...").
  VectorRows(py::handle obj, const char* what);
  ~VectorRows() = default;
  VectorRows(const VectorRows&) = delete;
  VectorRows& operator=(const VectorRows&) = delete;

  const void* data() const { return data_; }
  Type type() const { return type_; }
  std::size_t count() const { return count_; }
  std::size_t dim() const { return dim_; }
  // Elements from the start of one row to the start of the next.
  std::size_t stride() const { return stride_; }
  // True when the rows are the caller's own memory (no copy was made).
  bool borrowed() const { return view_.held; }

 private:
  void read_buffer_matrix(py::handle obj, const char* what);
  void read_sequence(py::handle obj, const char* what);
  void set_dim(std::size_t row, std::size_t n);
  void widen();  // float32 storage to float64

  const void* data_ = nullptr;
  Type type_ = Type::kFloat64;
  std::size_t count_ = 0, dim_ = 0, stride_ = 0;
  Export view_;
  std::vector<float> f32_;
  std::vector<double> f64_;
};

}  // namespace pyrt
