// A class (or other object) that one module of this distribution makes and
// other modules use from C++, handed out by the defining module's header:
//
//   // redis/query_translator.hpp
//   inline pyrt::Exported query_translator_class{"vorn_datastore.data_store.redis.query_translator"};
//   // redis/query_translator.cpp, in the module body
//   cls.finish(query_translator_class);
//   // any other module
//   py::object translator = query_translator_class()(...);
//
// The defining module fills the handle when it runs. A user that comes first
// imports that module once (through the module registry's import hook), so
// the object exists whatever order the modules ran in; after that a use is a
// pointer read, with no import or attribute lookup.
#pragma once

#include <utility>

#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"

namespace pyrt {

class Exported : public ClassRef {
 public:
  constexpr explicit Exported(const char* module) : module_(module) {}
  Exported(const Exported&) = delete;
  Exported& operator=(const Exported&) = delete;

  // The object (borrowed; kept for the life of the process).
  py::handle operator()() const {
    py::handle made = get();
    return made ? made : resolve();
  }

 private:
  py::handle resolve() const;
  const char* module_;
};

// Calls the native function `Fn` of another module directly, with every C++
// exception it throws turned into the Python error it stands for, as a call
// through the module attribute would: a `catch (py::error_already_set&)`
// around the call sees every failure.
template <auto Fn, typename... Args>
decltype(auto) python_errors(Args&&... args) {
  try {
    return Fn(std::forward<Args>(args)...);
  } catch (py::error_already_set&) {
    throw;
  } catch (...) {
    py::detail::try_translate_exceptions();
    throw py::error_already_set();
  }
}

}  // namespace pyrt
