// The keyword arguments of a Chroma collection's get and delete, built from
// a filter through a translator (anything with translate(filters) giving a
// ChromaQueryComponents or None). Precedence, lowest first: the caller's
// extra arguments, the translated parts, the paging arguments.
//
// An id part that admits no id is written as "ids": [] (never left out, which
// would admit every record): `matches_nothing` tells such a request, and no
// caller sends one to Chroma.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::datastore::chroma {

namespace py = pybind11;

// to_dict() of a ChromaQueryComponents: "where", "where_document", "ids" for
// the parts that are present (an id list that admits nothing included), or
// None when there is none.
py::object components_to_dict(py::handle components);

py::dict build_get_kwargs(py::handle filters, py::handle translator, py::handle include, py::handle limit,
                          py::handle offset, py::handle extra);
py::dict build_delete_kwargs(py::handle filters, py::handle translator, py::handle extra);

// Whether the request carries an id list that admits no record.
bool matches_nothing(py::handle kwargs);

}  // namespace vorn::datastore::chroma
