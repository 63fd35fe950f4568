// Native functions: C++ callables exposed as a light, vectorcall-capable
// function type that binds as a method like a Python function does.
//
//   py::object f = pyrt::native_function("get", [](py::object self, py::object key) {...},
//                                        py::arg("key"), py::kw_only(), py::arg("default") = py::none());
//
// ClassBuilder uses it for methods, class methods and static methods. Compared
// with a pybind11 function wrapped by PyInstanceMethod_New, a call from Python
// goes straight from the interpreter's method call to the C++ body: no bound
// method object, no overload resolution. Arguments convert with pybind11's
// type casters, as pybind11 converts them.
//
// Supported: plain functions and lambdas, parameters of any type pybind11 can
// load, py::arg / py::arg_v (defaults, noconvert, none(false)), py::kw_only,
// py::pos_only, py::doc. `supports_native_function<F, Extra...>` says whether
// a callable qualifies (py::args / py::kwargs and other pybind11 options do
// not; such callables stay pybind11 functions).
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "pyrt/task.hpp"

namespace pyrt {

namespace py = pybind11;

namespace detail {

struct ParamSpec {
  std::string name;           // empty: unnamed (positional only)
  py::object default_value;   // null: required
  bool kw_only = false;
  bool pos_only = false;
  bool convert = true;
  bool none = true;
  std::string type_name;      // for messages
};

struct FunctionInfo;  // name, qualname, ... of the function object

// Type-erased body: `args` holds one borrowed reference per parameter.
class NativeBody {
 public:
  virtual ~NativeBody() = default;
  virtual PyObject* invoke(const FunctionInfo& fn, PyObject* const* args) = 0;
  std::vector<ParamSpec> params;
  bool returns_task = false;
};

py::object make_function_object(std::unique_ptr<NativeBody> body, const char* name, const char* doc);

// Reports a failed conversion of parameter `index` (sets TypeError).
PyObject* argument_error(const FunctionInfo& fn, const NativeBody& body, size_t index, PyObject* value);
// Sets the Python error for the C++ exception being handled.
void set_error_from_current_exception() noexcept;
// The Python coroutine object for `task`, named after `fn`.
PyObject* wrap_task_of(const FunctionInfo& fn, Task&& task);
// The type a pybind11 caster loads, for messages ("int", "list[str]").
std::string caster_name(const char* text);

template <typename T>
struct is_variadic_arg
    : std::bool_constant<std::is_same_v<std::remove_cvref_t<T>, py::args> ||
                         std::is_same_v<std::remove_cvref_t<T>, py::kwargs>> {};

template <typename E>
struct is_supported_extra
    : std::bool_constant<std::is_same_v<E, py::arg> || std::is_same_v<E, py::arg_v> || std::is_same_v<E, py::kw_only> ||
                         std::is_same_v<E, py::pos_only> || std::is_same_v<E, py::doc> ||
                         std::is_same_v<E, py::name>> {};

template <typename Sig>
struct signature_traits;
template <typename R, typename... A>
struct signature_traits<R(A...)> {
  using result = R;
  static constexpr bool supported = !(... || is_variadic_arg<A>::value);
};

template <typename F, typename = void>
struct callable_signature {
  static constexpr bool known = false;
};
template <typename F>
struct callable_signature<F, std::void_t<py::detail::function_signature_t<F>>> {
  static constexpr bool known = true;
  using type = py::detail::function_signature_t<F>;
};

template <typename F>
constexpr bool signature_supported() {
  using D = std::decay_t<F>;
  if constexpr (!callable_signature<D>::known) {
    return false;
  } else if constexpr (!std::is_function_v<typename callable_signature<D>::type>) {
    return false;
  } else if constexpr (std::is_member_pointer_v<D>) {
    return false;
  } else {
    return signature_traits<typename callable_signature<D>::type>::supported;
  }
}

template <typename F, typename Sig = typename callable_signature<std::decay_t<F>>::type>
class TypedBody;

template <typename F, typename R, typename... A>
class TypedBody<F, R(A...)> final : public NativeBody {
 public:
  static_assert(!std::is_same_v<std::remove_cvref_t<R>, Task> || !(... || std::is_reference_v<A>),
                "a coroutine (returning pyrt::Task) must take its parameters by value: "
                "its frame outlives the converted arguments");

  explicit TypedBody(F&& f) : f_(std::move(f)) {
    returns_task = std::is_same_v<std::remove_cvref_t<R>, Task>;
  }

  PyObject* invoke(const FunctionInfo& fn, PyObject* const* args) override {
    return call(fn, args, std::index_sequence_for<A...>{});
  }

 private:
  template <size_t... I>
  PyObject* call(const FunctionInfo& fn, PyObject* const* args, std::index_sequence<I...>) {
    try {
      std::tuple<py::detail::make_caster<A>...> casters;
      size_t bad = sizeof...(A);
      (void)((load<I>(std::get<I>(casters), args[I]) || (bad = I, false)) && ...);
      if (bad != sizeof...(A)) return argument_error(fn, *this, bad, args[bad]);
      if constexpr (std::is_void_v<R>) {
        f_(py::detail::cast_op<A>(std::move(std::get<I>(casters)))...);
        Py_RETURN_NONE;
      } else if constexpr (std::is_same_v<std::remove_cvref_t<R>, Task>) {
        return wrap_task_of(fn, f_(py::detail::cast_op<A>(std::move(std::get<I>(casters)))...));
      } else {
        const auto policy = py::detail::return_value_policy_override<R>::policy(py::return_value_policy::automatic);
        py::handle parent = sizeof...(A) > 0 ? py::handle(args[0]) : py::handle();
        return py::detail::make_caster<R>::cast(f_(py::detail::cast_op<A>(std::move(std::get<I>(casters)))...), policy,
                                                parent)
            .ptr();
      }
    } catch (...) {
      set_error_from_current_exception();
      return nullptr;
    }
  }

  template <size_t I, typename Caster>
  bool load(Caster& caster, PyObject* value) {
    const ParamSpec& p = params[I];
    if (!p.none && value == Py_None) return false;
    return caster.load(value, p.convert);
  }

  F f_;
};

template <typename... A>
void fill_type_names(std::vector<ParamSpec>& params, std::tuple<A...>*) {
  size_t i = 0;
  ((params[i++].type_name = caster_name(py::detail::make_caster<A>::name.text)), ...);
}

template <typename Sig>
struct args_tuple;
template <typename R, typename... A>
struct args_tuple<R(A...)> {
  using type = std::tuple<A...>;
  static constexpr size_t count = sizeof...(A);
};

// Applies py::arg, py::arg_v, py::kw_only, py::pos_only to the parameters.
class ParamBuilder {
 public:
  ParamBuilder(std::vector<ParamSpec>& params, size_t named_from) : params_(params), next_(named_from) {}
  void add(const py::arg& a) { named(a).default_value = py::object(); }
  void add(const py::arg_v& a) { named(a).default_value = a.value; }
  void add(const py::kw_only&) { kw_only_ = true; }
  void add(const py::pos_only&) {
    for (size_t i = 0; i < next_; ++i) params_[i].pos_only = true;
  }
  void add(const py::doc& d) { doc = d.value; }
  void add(const py::name& n) { name = n.value; }
  const char* doc = nullptr;
  const char* name = nullptr;

 private:
  ParamSpec& named(const py::arg& a) {
    if (next_ >= params_.size()) throw std::logic_error("more py::arg annotations than parameters");
    ParamSpec& p = params_[next_++];
    p.name = a.name ? a.name : "";
    p.convert = !a.flag_noconvert;
    p.none = a.flag_none;
    p.kw_only = kw_only_;
    return p;
  }
  std::vector<ParamSpec>& params_;
  size_t next_;
  bool kw_only_ = false;
};

template <typename... Extra>
constexpr size_t count_args() {
  return (0 + ... + (std::is_same_v<Extra, py::arg> || std::is_same_v<Extra, py::arg_v> ? 1 : 0));
}

}  // namespace detail

// Whether native_function accepts this callable and these options.
template <typename F, typename... Extra>
inline constexpr bool supports_native_function =
    detail::signature_supported<F>() && (... && detail::is_supported_extra<Extra>::value);

namespace detail {
// `first`: the name of an implicit first parameter ("self", "cls"), or
// nullptr for a plain function.
template <typename F, typename... Extra>
py::object make_function(const char* name, const char* first, F&& f, const Extra&... extra) {
  static_assert(supports_native_function<F, Extra...>, "use py::cpp_function for this callable");
  using Sig = typename callable_signature<std::decay_t<F>>::type;
  using Args = args_tuple<Sig>;
  auto body = std::make_unique<TypedBody<std::decay_t<F>, Sig>>(std::decay_t<F>(std::forward<F>(f)));
  body->params.resize(Args::count);
  fill_type_names(body->params, static_cast<typename Args::type*>(nullptr));
  constexpr size_t named = count_args<Extra...>();
  static_assert(named == 0 || named == Args::count || named + 1 == Args::count,
                "name every parameter with py::arg, or every parameter after self");
  size_t first_named = named == 0 ? Args::count : Args::count - named;
  ParamBuilder builder(body->params, first_named);
  (builder.add(extra), ...);
  if constexpr (named == 0) {
    for (auto& p : body->params) p.pos_only = true;  // unnamed: by position only
  }
  if (first && Args::count > 0 && body->params[0].name.empty()) body->params[0].name = first;
  return make_function_object(std::move(body), builder.name ? builder.name : name, builder.doc);
}
}  // namespace detail

// A native function object for `f` (see the top of this file). Name the
// parameters with py::arg: all of them, or all but the first (then `self`).
// Unnamed parameters are positional only.
template <typename F, typename... Extra>
py::object native_function(const char* name, F&& f, const Extra&... extra) {
  return detail::make_function(name, "self", std::forward<F>(f), extra...);
}

// Binds a module-level native function: m.<name>, with the module's name.
template <typename F, typename... Extra>
py::object def(py::module_& module, const char* name, F&& f, const Extra&... extra) {
  py::object fn = detail::make_function(name, nullptr, std::forward<F>(f), extra...);
  fn.attr("__module__") = module.attr("__name__");
  module.attr(name) = fn;
  return fn;
}

// Whether `obj` is a native function object.
bool is_native_function(py::handle obj);

}  // namespace pyrt
