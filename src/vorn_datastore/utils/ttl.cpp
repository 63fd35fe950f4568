// vorn_datastore.utils.ttl: time to live in seconds from an integer or a text
// such as "2h". The parsing and the messages are native; this file converts
// the argument once and quotes texts in messages with Python's repr.
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "core/ttl/ttl.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/utils/ttl.hpp"

namespace py = pybind11;
namespace ttl = vorn::core::ttl;

namespace {

// Texts cross as UTF-8 with surrogates passed through, so any str converts.
py::bytes utf8(py::handle text) {
  // The call gives a new reference, or null with the Python error already set, so the result is
  // stolen and not borrowed; borrowing would leak one bytes object per conversion.
  PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
  if (!b) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(b);
}

// Passed to ttl::message as the quoting callback. It decodes with the same surrogatepass handler
// that utf8() encodes with, so a text holding a lone surrogate survives the round trip; repr then
// escapes the surrogate, which lets the final cast to a UTF-8 std::string succeed.
std::string python_repr(std::string_view text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
  if (!s) throw py::error_already_set();
  return py::repr(py::reinterpret_steal<py::str>(s)).cast<std::string>();
}

// Turns a native failure into a Python ValueError, wrong types included, so callers never get a
// TypeError from here. Being noreturn, it may stand as the last statement of a function that
// returns a value.
[[noreturn]] void raise(const ttl::Error& error) { throw py::value_error(ttl::message(error, python_repr)); }

py::object convert_ttl_to_seconds(py::handle value) {
  // A boolean is an int to Python, but True is no number of seconds.
  if (PyBool_Check(value.ptr())) raise({ttl::Failure::kWrongType, "bool"});
  if (PyLong_Check(value.ptr())) {
    int overflow = 0;
    // An integer outside 64 bits sets overflow to 1 or -1 and returns -1 without a Python error,
    // while a real failure returns -1 with one. Hence the error test comes first and the overflow
    // test second.
    long long seconds = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (seconds == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) {
      // The value does not fit in seconds, so Python itself renders the digits for the message.
      // 9223372036854775808 sets overflow to 1 and is reported as too large; a number below the
      // 64-bit minimum sets -1 and is reported as negative.
      auto decimal = py::reinterpret_steal<py::str>(PyNumber_ToBase(value.ptr(), 10));
      if (!decimal) throw py::error_already_set();
      raise({overflow > 0 ? ttl::Failure::kIntegerTooLarge : ttl::Failure::kNegativeInteger,
             decimal.cast<std::string>()});
    }
    if (auto out = ttl::check_seconds(seconds); !out.ok()) raise(*out.error);
    return py::reinterpret_borrow<py::object>(value);  // integers are returned as given
  }
  if (PyUnicode_Check(value.ptr())) {
    py::bytes text = utf8(value);
    char* data = nullptr;
    Py_ssize_t size = 0;
    // data points into the buffer owned by text, so text has to stay alive until parse has
    // returned.
    PyBytes_AsStringAndSize(text.ptr(), &data, &size);
    auto out = ttl::parse(std::string_view(data, static_cast<std::size_t>(size)));
    if (!out.ok()) raise(*out.error);
    return py::int_(out.seconds);
  }
  raise({ttl::Failure::kWrongType, pyrt::type_name(value)});
}

}  // namespace

py::object vorn::datastore::utils::convert_ttl_to_seconds(py::handle value) { return ::convert_ttl_to_seconds(value); }

PYRT_MODULE("vorn_datastore.utils.ttl", "Time-to-live parsing: whole seconds from an integer or a text such as '2h'.") {
  py::dict units;
  // A Python dict keeps insertion order, so the order of kUnits becomes the order of the published
  // mapping.
  for (const ttl::Unit& u : ttl::kUnits) units[py::str(std::string(1, u.letter))] = py::int_(u.seconds);
  m.attr("TIME_UNIT_TO_SECOND_MAPPING") = units;
  pyrt::document(m, "TIME_UNIT_TO_SECOND_MAPPING",
                 "Seconds per unit letter, in this order: s, m, h, d, w (7 days), y (365 days).");

  pyrt::def(m, "convert_ttl_to_seconds", &convert_ttl_to_seconds, pyrt::arg("ttl", "str | int"),
            R"(Convert a time to live into a whole number of seconds.

Args:
    ttl: A number of seconds (an integer, 0 or more, not a boolean), or a
        text made of an integer and an optional unit letter: "s" (second),
        "m" (minute), "h" (hour), "d" (day), "w" (week of 7 days) or "y"
        (year of 365 days), such as "300", "2h" or "1d". Surrounding white
        space and the letter case are ignored; "1_000s" and "5 h" are
        accepted.

Returns:
    The time to live in seconds. An integer argument is returned as given.

Raises:
    ValueError: The value is negative, not an integer or a text, not of the
        form above, or beyond 9223372036854775807 seconds.
)", pyrt::result_type{"int"});
}
