// Field helpers shared by the record modules of vorn_core.schema.
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/imports.hpp"
#include "pyrt/records.hpp"

namespace vorn::core_lib::schema {

namespace py = pybind11;

inline pyrt::Lazy uuid_uuid4{"uuid", "uuid4"};

// A fresh random identifier in the canonical 36-character text form.
inline py::str new_id() { return py::str(uuid_uuid4()()); }

// `id`: text; a fresh identifier when not given or given as None.
inline void id_field(pyrt::RecordBuilder& r, const char* description) {
  r.field_factory("id", pyrt::t::builtin("str"), py::cpp_function(&new_id, py::name("new_id")), description)
      .field_validator("_id_or_new", {"id"}, "before",
                       [](py::object /*cls*/, py::object value) -> py::object {
                         return value.is_none() ? py::object(new_id()) : value;
                       });
}

// `metadata`: a dictionary with text keys; None is taken as an empty one.
inline void metadata_field(pyrt::RecordBuilder& r, const char* description) {
  r.field_factory("metadata", pyrt::t::dict_of(pyrt::t::builtin("str"), pyrt::t::typing("Any")),
                  pyrt::t::builtin("dict"), description)
      .field_validator("_metadata_or_empty", {"metadata"}, "before",
                       [](py::object /*cls*/, py::object value) -> py::object {
                         return value.is_none() ? py::object(py::dict()) : value;
                       });
}

}  // namespace vorn::core_lib::schema
