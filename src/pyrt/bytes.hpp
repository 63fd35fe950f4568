// The one view of a caller's bytes-like object (bytes, bytearray, memoryview,
// array, numpy arrays, any object with the buffer protocol), held for as
// long as the view lives: the object cannot be resized meanwhile, so the
// pointer stays valid across calls into Python and with the GIL released.
//
//   pyrt::BytesView nonce;
//   nonce.require(value, "nonce");            // TypeError "nonce must be bytes-like"
//   use(nonce.data(), nonce.size());
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

namespace pyrt {

class BytesView {
 public:
  BytesView() = default;
  BytesView(const BytesView&) = delete;
  BytesView& operator=(const BytesView&) = delete;
  ~BytesView() {
    if (view_.obj != nullptr) PyBuffer_Release(&view_);
  }

  // Takes a view of `value`; false (no Python error set) when it offers no buffer.
  bool take(pybind11::handle value) {
    if (!PyObject_CheckBuffer(value.ptr())) return false;
    if (PyObject_GetBuffer(value.ptr(), &view_, PyBUF_SIMPLE) != 0) throw pybind11::error_already_set();
    return true;
  }
  // Takes a view of `value`, or raises TypeError "<what> must be bytes-like".
  void require(pybind11::handle value, const char* what) {
    if (!take(value)) throw pybind11::type_error(std::string(what) + " must be bytes-like");
  }

  bool held() const { return view_.obj != nullptr; }
  const std::uint8_t* data() const { return held() ? static_cast<const std::uint8_t*>(view_.buf) : nullptr; }
  std::size_t size() const { return held() ? static_cast<std::size_t>(view_.len) : 0; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), size()}; }

 private:
  Py_buffer view_{};
};

}  // namespace pyrt
