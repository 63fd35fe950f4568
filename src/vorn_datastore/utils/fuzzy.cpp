// vorn_datastore.utils.fuzzy: word extraction and the sliding-window
// Levenshtein distance, on the native kernel (core/fuzzy/fuzzy.hpp).
#include <string>

#include "core/fuzzy/fuzzy.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/module.hpp"

namespace py = pybind11;
namespace fuzzy = vorn::core::fuzzy;

namespace {


// Gives Python the native word splitter and the sliding-window edit distance. Each str is first
// copied into a UTF-32 string, so the kernel works on whole code points and needs no Python
// object, which allows a large comparison to run without the GIL. An argument that is not a str
// raises a TypeError naming it.
std::u32string code_points(py::handle text, const char* argument) {
  if (!PyUnicode_Check(text.ptr()))
    throw py::type_error(std::string("Argument '") + argument + "' must be a str, got " +
                         Py_TYPE(text.ptr())->tp_name + ".");
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
  std::u32string out(static_cast<std::size_t>(length), U'\0');
  static_assert(sizeof(Py_UCS4) == sizeof(char32_t));
  // The last argument, 0, asks for no closing null, as the buffer has room for exactly `length`
  // code points. An empty text skips the call and stays an empty string.
  if (length > 0 && !PyUnicode_AsUCS4(text.ptr(), reinterpret_cast<Py_UCS4*>(out.data()), length, 0))
    throw py::error_already_set();
  return out;
}

// Copies the code points into a new Python str, so the view need not outlive the call. The new
// reference is taken over, not counted again.
py::str to_str(std::u32string_view text) {
  PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size()));
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::list extract_words(py::handle text) {
  const fuzzy::Words words(code_points(text, "text"));
  // The list is made at its final length with unset slots, and the loop must fill each of them
  // before it is returned.
  py::list out(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) out[i] = to_str(words.word(i));
  return out;
}

double sliding_window_distance(py::handle query, py::handle content, py::handle query_words) {
  const std::u32string q = code_points(query, "query");
  const std::u32string c = code_points(content, "content");
  // A given word list only fixes the window length; it is used unchanged.
  const std::size_t n = query_words.is_none() ? fuzzy::Words(q).size() : py::len(query_words);
  // The size test uses the content's bytes, four per code point. The lambda touches only q, c and
  // n, never a Python object, because it may run without the GIL.
  return pyrt::without_gil_if_large(c.size() * sizeof(char32_t),
                                    [&] { return fuzzy::sliding_window_distance(q, c, n); });
}

}  // namespace

PYRT_MODULE("vorn_datastore.utils.fuzzy", "Fuzzy matching utilities: word extraction and sliding-window edit distance.") {
  pyrt::def(m, "_extract_words", &extract_words, pyrt::arg("text", "str"),
            "Lower-case the text (full Unicode lower-casing) and return its words, the maximal\n"
            "runs of word characters (letters, numeric characters and '_'), in order.", pyrt::result_type{"list[str]"});
  // For the query "Hello wrold" and the content "Say hello, world now", the windows are "say
  // hello", "hello world" and "world now"; the second is closest, and its two swapped letters cost
  // two substitutions, so the result is 2.0.
  pyrt::def(m, "compute_sliding_window_levenshtein_distance", &sliding_window_distance, pyrt::arg("query", "str"),
            pyrt::arg("content", "str"), pyrt::arg("query_words", "list[str] | None") = py::none(),
            "Return the smallest Levenshtein distance between the lower-cased query and any run of\n"
            "consecutive words of the content as long as the query.\n\n"
            "The content is reduced to its lower-cased words joined by single spaces; the query is\n"
            "compared as it stands, lower-cased, punctuation included. `query_words` (the query's\n"
            "words, extracted beforehand) only fixes the number of words per window. Returns\n"
            "positive infinity when there are no query words or the content has fewer words.", pyrt::result_type{"float"});
}
