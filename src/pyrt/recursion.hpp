// Walks over caller data: depth, cycles and containers changed meanwhile.
//
// A native walk that recurses on the C stack takes a RecursionGuard per
// level. It counts against Python's recursion limit, as the same walk written
// in Python would, and also against the native stack itself: the recursion
// limit may be raised far past what the C stack holds (a Python-to-Python
// call takes no C stack, a native level does), so a walk that comes within a
// reserve of the end of its thread's stack raises RecursionError too.
//
// A walk that would loop on a container holding itself marks the containers
// on its path with a CycleGuard (ValueError "Circular reference detected").
//
// Reading a container while Python code may run (any __eq__, __hash__,
// __str__, __float__, property or items() of the caller's objects) goes
// through for_each_element / for_each_item, which hold a strong reference to
// every element they hand out and behave like Python's own iteration: a list
// is read up to its current length, a dict whose size changes raises
// RuntimeError "dictionary changed size during iteration". Never keep a
// borrowed PyList_GET_ITEM / PySequence_Fast_ITEMS pointer, or iterate a
// py::list or py::dict with a range-for, across such a call.
//
//   vorn::core::Value walk(py::handle node, pyrt::CycleGuard& path) {
//     pyrt::RecursionGuard guard(" while walking a tree");
//     pyrt::CycleGuard::Entry entry(path, node);
//     pyrt::for_each_element(node, [&](py::object child) { walk(child, path); });
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include <pybind11/pybind11.h>

#include "pyrt/imports.hpp"

namespace pyrt {

namespace detail {
// Whether the calling thread's native stack has less than the reserve left.
bool native_stack_low();
}  // namespace detail

class RecursionGuard {
 public:
  // `where` completes RecursionError's message ("maximum recursion depth exceeded<where>").
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where)) throw pybind11::error_already_set();
    if (detail::native_stack_low()) {
      Py_LeaveRecursiveCall();
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
      throw pybind11::error_already_set();
    }
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// The containers on the current path of a walk, by identity.
class CycleGuard {
 public:
  class Entry {
   public:
    Entry(CycleGuard& path, pybind11::handle container) : path_(path), key_(container.ptr()) {
      if (!path_.open_.insert(key_).second) throw pybind11::value_error("Circular reference detected");
    }
    ~Entry() { path_.open_.erase(key_); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    CycleGuard& path_;
    const void* key_;
  };

 private:
  std::unordered_set<const void*> open_;
};

// Calls f(py::object element) for each element of the list or tuple `seq`,
// reading index by index up to the current length (Python's list iterator).
template <class F>
void for_each_element(pybind11::handle seq, F&& f) {
  pybind11::object hold = pybind11::reinterpret_borrow<pybind11::object>(seq);
  PyObject* o = seq.ptr();
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i)
    f(pybind11::reinterpret_borrow<pybind11::object>(PySequence_Fast_GET_ITEM(o, i)));
}

// Calls f(py::object key, py::object value) for each item of `mapping`: an
// exact dict directly (RuntimeError when its size changes meanwhile, as in
// Python), anything else through its items().
template <class F>
void for_each_item(pybind11::handle mapping, F&& f) {
  namespace py = pybind11;
  py::object hold = py::reinterpret_borrow<py::object>(mapping);
  PyObject* o = mapping.ptr();
  if (PyDict_CheckExact(o)) {
    const Py_ssize_t size = PyDict_GET_SIZE(o);
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(o, &pos, &key, &value)) {
      f(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
      if (PyDict_GET_SIZE(o) != size) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        throw py::error_already_set();
      }
    }
    return;
  }
  PyObject* items = PyObject_CallMethodNoArgs(o, name<"items">().ptr());
  if (!items) throw py::error_already_set();
  py::object held_items = py::reinterpret_steal<py::object>(items);
  PyObject* it = PyObject_GetIter(items);
  if (!it) throw py::error_already_set();
  py::object iter = py::reinterpret_steal<py::object>(it);
  while (PyObject* next = PyIter_Next(it)) {
    py::object pair = py::reinterpret_steal<py::object>(next);
    if (!PyTuple_Check(next) || PyTuple_GET_SIZE(next) != 2)
      throw py::type_error("items() must give (key, value) pairs, got " +
                           std::string(Py_TYPE(next)->tp_name) + ".");
    f(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(next, 0)),
      py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(next, 1)));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

}  // namespace pyrt
