// Hook contracts: a method that subclasses override (a base's hook) is
// declared once, in a header the base and every subclass include: its name,
// parameters (names, declared types, defaults, kinds), result type, whether it
// is a coroutine, and its docstring. The base and every override register
// through that one declaration, so their signatures cannot drift apart:
//
//   inline constexpr auto retrieve_fuzzy = pyrt::coroutine_hook(
//       "BaseFulltextCapability._retrieve_fuzzy", "list[Chunk]", "Back-end fuzzy text retrieval ...",
//       pyrt::param("query", "str"), pyrt::param("max_distance", "int", 2),
//       pyrt::param("filters", kFilters, nullptr), pyrt::param("options", kOptions, nullptr),
//       pyrt::var_keyword());
//
//   cls.abstract_hook(retrieve_fuzzy, &not_implemented<O, O, O, O, py::kwargs>);      // the base
//   cls.override(retrieve_fuzzy, &fuzzy_body, "What this back end does.");           // a subclass
//   cls.override(retrieve_fuzzy, &fuzzy_body, "...", {pyrt::differ::no_defaults()}); // stated difference
//
// An override may state differences from its contract (pyrt::differ): a
// parameter without its default or with another one, another declared type,
// an added or removed parameter, another result type. Nothing else can differ.
// The function made carries `__hook__` (the contract's "Class.name") and
// `__hook_differences__` (one text per stated difference); the contracts are
// `_vorn_native._hook_contracts()` ("Class.name" -> parameters), which the
// tests and the stub generator compare each override with.
//
// The body's arity is checked against the declaration (at compile time when
// no parameter is added or removed, else when the module loads), and so is
// its kind (a coroutine hook's body returns pyrt::Task). Parameter names of a
// C++ body are invisible to the compiler: tests/python/kit/test_hooks.py reads
// each body's parameter names from its source and compares them with the
// declaration.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "pyrt/functions.hpp"

namespace pyrt {

namespace py = pybind11;

// The default of a declared parameter: none (required), None, a bool, an int,
// a float, a text, or a value made when the hook is registered (an enum
// member, a module constant).
struct declared_default {
  enum class Kind : unsigned char { required, none, boolean, integer, floating, text, made };
  Kind kind = Kind::required;
  long long integer = 0;
  double floating = 0;
  const char* text = nullptr;
  py::object (*make)() = nullptr;
  py::object value() const;
};

struct hook_param {
  enum class Kind : unsigned char { regular, keyword_only, var_positional, var_keyword };
  const char* name;
  const char* annotation;
  declared_default default_value{};
  Kind kind = Kind::regular;
};

// A required parameter.
constexpr hook_param param(const char* name, const char* annotation) { return {name, annotation}; }
// With a default: None (nullptr), a bool, an int, a float, a text, or one made at registration.
constexpr hook_param param(const char* name, const char* annotation, std::nullptr_t) {
  return {name, annotation, {declared_default::Kind::none}};
}
constexpr hook_param param(const char* name, const char* annotation, bool value) {
  return {name, annotation, {declared_default::Kind::boolean, value ? 1 : 0}};
}
constexpr hook_param param(const char* name, const char* annotation, int value) {
  return {name, annotation, {declared_default::Kind::integer, value}};
}
constexpr hook_param param(const char* name, const char* annotation, double value) {
  return {name, annotation, {declared_default::Kind::floating, 0, value}};
}
constexpr hook_param param(const char* name, const char* annotation, const char* value) {
  return {name, annotation, {declared_default::Kind::text, 0, 0, value}};
}
constexpr hook_param param(const char* name, const char* annotation, py::object (*make)()) {
  return {name, annotation, {declared_default::Kind::made, 0, 0, nullptr, make}};
}
// A keyword-only parameter (the ones after it are keyword only too).
constexpr hook_param keyword_only(hook_param p) {
  p.kind = hook_param::Kind::keyword_only;
  return p;
}
// *args / **kwargs.
constexpr hook_param var_positional(const char* name = "args", const char* annotation = "Any") {
  return {name, annotation, {}, hook_param::Kind::var_positional};
}
constexpr hook_param var_keyword(const char* name = "kwargs", const char* annotation = "Any") {
  return {name, annotation, {}, hook_param::Kind::var_keyword};
}

template <size_t N, bool Coroutine>
struct hook {
  const char* qualname;  // "Class.name": the class that declares the hook
  const char* result;    // the declared result type
  const char* doc;       // the base's docstring (an override may give its own)
  std::array<hook_param, N> params;  // after self
  constexpr std::string_view name() const {
    std::string_view q(qualname);
    return q.substr(q.rfind('.') + 1);
  }
};

template <typename... P>
constexpr hook<sizeof...(P), true> coroutine_hook(const char* qualname, const char* result, const char* doc,
                                                  P... params) {
  return {qualname, result, doc, {params...}};
}
template <typename... P>
constexpr hook<sizeof...(P), false> function_hook(const char* qualname, const char* result, const char* doc,
                                                  P... params) {
  return {qualname, result, doc, {params...}};
}

// One stated difference of an override from its contract.
struct difference {
  enum class Kind : unsigned char { no_defaults, required, default_value, type, result, insert, remove };
  Kind kind;
  const char* name = nullptr;        // the parameter concerned (insert: the one the new parameter goes before)
  const char* annotation = nullptr;  // type, result
  py::object value{};                // default_value
  hook_param added{nullptr, nullptr};
};
namespace differ {
// Every parameter required (the override has no defaults).
inline difference no_defaults() { return {difference::Kind::no_defaults}; }
// `name` required.
inline difference required(const char* name) { return {difference::Kind::required, name}; }
// `name` defaults to `value`.
inline difference default_value(const char* name, py::object value) {
  return {difference::Kind::default_value, name, nullptr, std::move(value)};
}
// `name` declared as `annotation`.
inline difference type(const char* name, const char* annotation) { return {difference::Kind::type, name, annotation}; }
// The result declared as `annotation`.
inline difference result(const char* annotation) { return {difference::Kind::result, nullptr, annotation}; }
// A parameter of the override's own, before `before` (nullptr: before **kwargs, else last).
inline difference insert(hook_param p, const char* before = nullptr) {
  return {difference::Kind::insert, before, nullptr, {}, p};
}
// `name` left out.
inline difference remove(const char* name) { return {difference::Kind::remove, name}; }
}  // namespace differ

namespace detail {

// The parameters and result of `contract` with `differences` applied, as the
// function's ParamSpecs (after self); registers the contract.
struct DeclaredForm {
  std::vector<ParamSpec> params;
  std::string result;
  std::vector<std::string> differences;  // one text per difference, for __hook_differences__
};
DeclaredForm declared_form(const char* qualname, const char* result, const hook_param* params, size_t count,
                           std::initializer_list<difference> differences);
// Marks `fn` as registered through the contract `qualname`.
void mark_hook(py::handle fn, const char* qualname, const std::vector<std::string>& differences);

// Gives `body` (self and the parameters its C++ signature has) the declared
// form of the hook `qualname` with `differences` applied, and makes the
// function: the part of hook_function that does not depend on the body.
py::object hook_function_of(const char* qualname, const char* result, const char* contract_doc,
                            const hook_param* params, size_t count, const char* doc,
                            std::initializer_list<difference> differences, std::unique_ptr<NativeBody> body);

template <typename F>
using body_signature = typename callable_signature<std::decay_t<F>>::type;

template <size_t N, bool Coroutine, typename F>
py::object hook_function(const hook<N, Coroutine>& contract, F&& f, const char* doc,
                         std::initializer_list<difference> differences) {
  static_assert(signature_supported<F>(), "a hook body is a plain function or lambda taking self first");
  using Sig = body_signature<F>;
  using Args = args_tuple<Sig>;
  static_assert(std::is_same_v<std::remove_cvref_t<typename signature_traits<Sig>::result>, Task> == Coroutine,
                "a coroutine hook's body returns pyrt::Task, and only a coroutine hook's");
  static_assert(Args::count >= 1, "a hook body takes self first");
  return hook_function_of(contract.qualname, contract.result, contract.doc, contract.params.data(), N, doc, differences,
                          new_body(std::forward<F>(f)));
}

}  // namespace detail

}  // namespace pyrt
