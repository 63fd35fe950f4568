// vorn_inference.em_invoker.hashing_em_invoker: a deterministic local
// embedder. Each lower-cased word (and each pair of neighbouring words, at
// half weight) adds +1 or -1 to one of `dimension` buckets chosen by its
// hash; the sum is scaled to unit length. Texts sharing words come out close,
// without a model or a download.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/fuzzy/fuzzy.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_inference/em_invoker/_support/hashing.hpp"
#include "vorn_inference/em_invoker/_support/invoke.hpp"
#include "vorn_inference/em_invoker/em_invoker.hpp"
#include "vorn_inference/schema.hpp"
#include "pyrt/text.hpp"

namespace py = pybind11;
namespace declared = vorn::inference::invoke;
using vorn::inference::hashing::kMaxDimension;

namespace {

// Computes embeddings by arithmetic alone, so the same text and dimension give the same vector.
// The constructor checks the dimension, passes a matching ModelId to the base class and stores the
// dimension as a Python attribute. A call to invoke reads that attribute back through the same
// check, copies each string into UTF-32 code points and has embed hash its words into buckets.
// Nothing is carried over from one text to the next.
pyrt::Exported& base_BaseEMInvoker = vorn::inference::base_em_invoker_class;
pyrt::Exported& schema_ModelId = vorn::inference::model_id_class;

// Works in the manner of FNV-1a, xor and then multiply, but takes a whole code point per step
// where FNV takes a byte. The product wraps modulo 2^64, which is well defined for unsigned
// integers. Changing a constant or a seed moves tokens to other buckets, so vectors stored earlier
// would no longer compare with new ones.
std::uint64_t fnv1a(std::u32string_view text, std::uint64_t seed) {
  std::uint64_t h = 1469598103934665603ull ^ seed;
  for (char32_t c : text) {
    h ^= static_cast<std::uint64_t>(c);
    h *= 1099511628211ull;
  }
  return h;
}

py::list embed(const std::u32string& text, std::size_t dimension) {
  std::vector<double> v(dimension, 0.0);
  const vorn::core::fuzzy::Words words(text);
  auto add = [&](std::u32string_view token, double weight, std::uint64_t seed) {
    const std::uint64_t h = fnv1a(token, seed);
    // The remainder picks the bucket and the top bit the sign: with 8 buckets, a hash whose
    // remainder is 3 and whose top bit is set subtracts the weight from v[3]. Tokens that share a
    // bucket can thus cancel as well as add up. The dimension must not be 0, which dimension_of
    // ensures.
    v[h % dimension] += (h >> 63) ? -weight : weight;
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    add(words.word(i), 1.0, 0);
    // The last word has no right neighbour, so three words give three entries of weight 1 and two
    // of weight 0.5. Pairs use their own seed, which keeps their hashes apart from those of single
    // words.
    if (i + 1 < words.size()) add(words.window(i, 2), 0.5, 1);
  }
  double norm = 0;
  for (double x : v) norm += x * x;
  norm = std::sqrt(norm);
  py::list out(dimension);
  // Two words and their pair in separate buckets, say 1, -1 and 0.5, have squares summing to 2.25
  // and a norm of 1.5, giving about 0.667, -0.667 and 0.333. A norm of 0 yields zeros, since
  // dividing would give NaN.
  for (std::size_t i = 0; i < dimension; ++i) out[i] = py::float_(norm > 0 ? v[i] / norm : 0.0);
  return out;
}

std::u32string code_points(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) throw py::type_error("texts to embed must be strings.");
  // The call returns a new reference, hence the steal, or null with a Python error set, for
  // instance when the text holds a lone surrogate.
  py::object utf32 = py::reinterpret_steal<py::object>(PyUnicode_AsUTF32String(text.ptr()));
  if (!utf32) throw py::error_already_set();
  const char* data = PyBytes_AS_STRING(utf32.ptr()) + 4;  // after the byte-order mark
  // "ab" takes 12 bytes, mark included, so n is 2; an empty string is the mark alone and gives 0.
  const std::size_t n = (static_cast<std::size_t>(PyBytes_GET_SIZE(utf32.ptr())) - 4) / 4;
  return std::u32string(reinterpret_cast<const char32_t*>(data), n);
}

// `value` as a number of buckets: an int from 1 to kMaxDimension (a bool
// is refused as a value: it counts nothing).
std::size_t dimension_of(py::handle value) {
  const std::string wanted = "dimension must be an int from 1 to " + std::to_string(kMaxDimension);
  if (!PyLong_Check(value.ptr())) throw py::type_error(wanted + ", not " + pyrt::type_name(value) + ".");
  int overflow = 0;
  // Python's bool is a subclass of int and passes the type check, so it is mapped to 0 and fails
  // the range check below. A number too large for long long sets overflow and raises nothing, so
  // -1 means failure only together with a pending error.
  const long long n = PyBool_Check(value.ptr()) ? 0 : PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  // n < 1 is tested before the cast, so a negative number never turns into a huge unsigned one.
  if (overflow != 0 || n < 1 || static_cast<unsigned long long>(n) > kMaxDimension)
    throw py::value_error(wanted + ", got " + pyrt::shown_repr(value) + ".");
  return static_cast<std::size_t>(n);
}

void init(py::object self, py::object value) {
  const std::size_t dimension = dimension_of(value);
  // For 384 the id reads "local/hashing-384", the form build_em_invoker parses.
  py::object model_id = schema_ModelId()(py::arg("provider") = "local",
                                         py::arg("name") = "hashing-" + std::to_string(dimension));
  base_BaseEMInvoker().attr("__init__")(self, model_id);
  self.attr("dimension") = dimension;
}

pyrt::Task invoke(py::object self, py::object text_or_texts) {
  // Python code can assign the attribute after construction, so it is checked again before it
  // sizes a vector and serves as a divisor.
  const std::size_t dimension = dimension_of(self.attr("dimension"));
  // A single string is answered with the vector itself, not with a list holding one vector.
  if (PyUnicode_Check(text_or_texts.ptr())) co_return embed(code_points(text_or_texts), dimension);
  if (!PyList_Check(text_or_texts.ptr()) && !PyTuple_Check(text_or_texts.ptr()))
    throw py::type_error("invoke takes a string or a list of strings.");
  py::list out;
  // An empty list gives an empty list. One item that is not a string fails the whole call, with no
  // partial result.
  for (py::handle text : text_or_texts) out.append(embed(code_points(text), dimension));
  co_return out;
}

}  // namespace

PYRT_MODULE("vorn_inference.em_invoker.hashing_em_invoker", "A deterministic local embedder.") {
  pyrt::ClassBuilder cls(m, "HashingEMInvoker",
                         "Deterministic local embedder: no model, no download.\n\n"
                         "Each lower-cased word of a text (and each pair of neighbouring words, at half\n"
                         "weight) adds +1 or -1 to one of ``dimension`` buckets chosen by its hash; the\n"
                         "vector is scaled to unit length (all zeros for a text without words). Texts\n"
                         "that share words are close in cosine similarity.");
  cls.base(base_BaseEMInvoker())
      .annotate("dimension", "int")
      .method("__init__", &init, pyrt::arg("dimension", "int") = 384,
              "Embed into ``dimension`` buckets (ModelId \"local/hashing-<dimension>\"), an int\n"
              "from 1 to 65536: ValueError outside that range (and for a bool), TypeError for\n"
              "anything but an int.",
              pyrt::result_type{"None"})
      .method("invoke", &invoke, declared::text_or_texts(), py::doc(declared::kDoc), declared::kResult, declared::kOneText,
              declared::kTexts);
  cls.finish(vorn::inference::hashing_em_invoker_class);
  pyrt::set_exports(m, {"HashingEMInvoker"});
}
