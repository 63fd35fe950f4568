// Native walks over Python data that recurse on the C stack count each level
// against Python's recursion limit, as the same walk written in Python would:
// a structure nested past the limit (or containing itself) raises
// RecursionError instead of exhausting the native stack.
//
//   void walk(py::handle node) {
//     pyrt::RecursionGuard guard(" while walking a tree");
//     for (py::handle child : node) walk(child);
//   }
#pragma once

#include <pybind11/pybind11.h>

namespace pyrt {

class RecursionGuard {
 public:
  // `where` completes RecursionError's message ("maximum recursion depth exceeded<where>").
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where)) throw pybind11::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace pyrt
