// Import cache: typed, lazily resolved handles to the Python modules and
// attributes the extension uses. Declare a handle once, at namespace scope:
//
//   inline pyrt::Lazy pydantic_BaseModel{"pydantic", "BaseModel"};
//   py::object base = pydantic_BaseModel();
//
// Resolution happens on first call (never at import of the package) and the
// result is kept for the life of the interpreter. A missing optional module
// fails with the install hint of its extra (optional libraries are declared
// once, in the import table of optional.hpp).
#pragma once

#include <cstddef>

#include <pybind11/pybind11.h>

#include "pyrt/optional.hpp"

namespace pyrt {

namespace py = pybind11;

class Lazy {
 public:
  // A module that is always installed (the standard library, pydantic,
  // opentelemetry-api, the packages of this distribution), or one of its
  // attributes; `attr` may be a dotted path ("exceptions.InvalidHeader").
  constexpr Lazy(const char* module, const char* attr = nullptr) : module_(module), attr_(attr), extra_(nullptr) {}
  // An optional library, named by its row of the import table (optional.hpp).
  constexpr Lazy(const OptionalLibrary& library, const char* attr = nullptr)
      : module_(library.module), attr_(attr), extra_(library.extra) {}
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  // The resolved object (borrowed; valid while the interpreter lives).
  py::handle operator()() const;
  // Whether the module can be imported, without raising.
  bool available() const;

 private:
  const char* module_;
  const char* attr_;
  const char* extra_;
  mutable PyObject* cached_ = nullptr;  // strong reference, never released
};

// A text known at compile time, as a template argument: pyrt::name<"get">().
template <std::size_t N>
struct Literal {
  constexpr Literal(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) value[i] = s[i];
  }
  char value[N];
};

// The interned Python string for an attribute name, made on first use and
// kept. `obj.attr(pyrt::name<"get">())` finds the attribute through Python's
// caches, where `obj.attr("get")` makes and hashes a new string on each call.
template <Literal S>
py::handle name() {
  static PyObject* interned = [] {
    PyObject* s = PyUnicode_InternFromString(S.value);
    if (!s) throw py::error_already_set();
    return s;
  }();
  return interned;
}

// Import `module` or raise ImportError naming the extra to install.
py::module_ import_optional(const char* module, const char* extra);

// The ImportError that import_optional raises for a missing `package`
// (message with the install hint of `extra`, `name` set to the package).
py::object missing_optional_error(const char* package, const char* extra);

}  // namespace pyrt
