// Native functions: C++ callables exposed as a light, vectorcall-capable
// function type that binds as a method like a Python function does.
//
//   py::object f = pyrt::native_function("get", [](py::object self, py::object key) {...},
//                                        py::arg("key"), py::kw_only(), py::arg("default") = py::none());
//
// ClassBuilder and RecordBuilder use it for methods, class methods and static
// methods; pyrt::def binds module functions. Compared with a pybind11 function
// wrapped by PyInstanceMethod_New, a call from Python goes straight from the
// interpreter's method call to the C++ body: no bound method object, no
// overload resolution. Arguments convert with pybind11's type casters, as
// pybind11 converts them.
//
// Supported: plain functions and lambdas, parameters of any type pybind11 can
// load, py::arg / py::arg_v (defaults, noconvert, none(false)), py::kw_only,
// py::pos_only, py::doc or a plain docstring, and Python's variadic
// parameters: a `py::args` parameter (*args; the parameters after it are
// keyword only) and a last `py::kwargs` parameter (**kwargs). py::arg names
// the variadic parameters too when there is one py::arg per parameter;
// otherwise they are `*args` / `**kwargs`, as in pybind11:
//
//   pyrt::def(m, "and_", [](py::args filters) {...}, py::arg("filters"));        // and_(*filters)
//   .classmethod("__init_subclass__", [](py::object cls, bool abstract, py::kwargs kw) {...},
//                py::kw_only(), py::arg("abstract") = false);                  // (*, abstract=False, **kwargs)
//
// `supports_native_function<F, Extra...>` says whether a callable qualifies
// (other pybind11 options do not; such callables stay pybind11 functions).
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

// A parameter declared with its type, as a stub writes it: the annotation goes
// into the function's signature (and from there into the generated stubs).
//   pyrt::arg("filters", "QueryFilter | None") = py::none()
struct arg_v;
struct arg : py::arg {
  constexpr explicit arg(const char* name, const char* annotation = nullptr) : py::arg(name), annotation(annotation) {}
  template <typename T>
  arg_v operator=(T&& value) const;
  arg& noconvert(bool flag = true) {
    py::arg::noconvert(flag);
    return *this;
  }
  arg& none(bool flag = true) {
    py::arg::none(flag);
    return *this;
  }
  const char* annotation;
};
struct arg_v : py::arg_v {
  template <typename T>
  arg_v(const pyrt::arg& base, T&& value) : py::arg_v(static_cast<const py::arg&>(base), std::forward<T>(value)),
                                      annotation(base.annotation) {}
  const char* annotation;
};
template <typename T>
arg_v arg::operator=(T&& value) const {
  return {*this, std::forward<T>(value)};
}
// The declared result type of a function, as a stub writes it.
struct result_type {
  const char* annotation;
};
// One typed form of a function whose result type follows from its argument
// types (a stub's `@overload`): the declared types of the named parameters,
// in order, and the result type. Calls are not affected; the forms are the
// function's `__overloads__` (inspect.Signature objects), which the stub
// generator writes as `@overload` declarations before the function itself.
//   pyrt::overload{{"str"}, "Vector"}, pyrt::overload{{"list[str]"}, "list[Vector]"}
struct overload {
  std::vector<const char*> params;
  const char* result;
};

namespace detail {

enum class ParamKind : unsigned char { regular, var_positional, var_keyword };

struct ParamSpec {
  std::string name;           // empty: unnamed (positional only)
  ParamKind kind = ParamKind::regular;
  py::object default_value;   // null: required
  bool kw_only = false;
  bool pos_only = false;
  bool convert = true;
  bool none = true;
  std::string type_name;      // for messages
  std::string annotation;     // the declared type, as written in a stub (may be empty)
};

struct FunctionInfo;  // name, qualname, ... of the function object

// Type-erased body: `args` holds one borrowed reference per parameter.
class NativeBody {
 public:
  virtual ~NativeBody() = default;
  virtual PyObject* invoke(const FunctionInfo& fn, PyObject* const* args) = 0;
  std::vector<ParamSpec> params;
  bool returns_task = false;
  std::string returns;  // the declared result type, as written in a stub (may be empty)
  std::vector<overload> overloads;  // typed forms, declared types only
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
inline constexpr bool is_var_positional = std::is_same_v<std::remove_cvref_t<T>, py::args>;
template <typename T>
inline constexpr bool is_var_keyword = std::is_same_v<std::remove_cvref_t<T>, py::kwargs>;

template <typename E>
struct is_supported_extra
    : std::bool_constant<std::is_same_v<E, py::arg> || std::is_same_v<E, py::arg_v> || std::is_same_v<E, pyrt::arg> ||
                         std::is_same_v<E, pyrt::arg_v> || std::is_same_v<E, pyrt::result_type> ||
                         std::is_same_v<E, pyrt::overload> ||
                         std::is_same_v<E, py::kw_only> ||
                         std::is_same_v<E, py::pos_only> || std::is_same_v<E, py::doc> ||
                         std::is_same_v<E, py::name> || std::is_same_v<std::decay_t<E>, const char*> ||
                         std::is_same_v<std::decay_t<E>, char*>> {};

template <typename Sig>
struct signature_traits;
template <typename R, typename... A>
struct signature_traits<R(A...)> {
  using result = R;
  static constexpr size_t variadic = (0 + ... + (is_var_positional<A> || is_var_keyword<A> ? 1 : 0));
  // At most one *args; **kwargs, if any, comes last (as in a Python def).
  static constexpr bool supported = [] {
    constexpr bool positional[] = {false, is_var_positional<A>...};
    constexpr bool keyword[] = {false, is_var_keyword<A>...};
    size_t n_positional = 0, n_keyword = 0;
    for (size_t i = 1; i <= sizeof...(A); ++i) {
      n_positional += positional[i];
      n_keyword += keyword[i];
      if (keyword[i] && i != sizeof...(A)) return false;
    }
    return n_positional <= 1 && n_keyword <= 1;
  }();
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

// The argument casters of one call, one base per parameter: what a
// std::tuple of them would hold, without the tuple's machinery to instantiate
// for every signature.
template <size_t I, typename C>
struct CasterSlot {
  C caster;
};
template <typename Seq, typename... C>
struct CasterSet;
template <size_t... I, typename... C>
struct CasterSet<std::index_sequence<I...>, C...> : CasterSlot<I, C>... {};
template <size_t I, typename C>
C& caster_at(CasterSlot<I, C>& slot) {
  return slot.caster;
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
      CasterSet<std::index_sequence<I...>, py::detail::make_caster<A>...> casters;
      size_t bad = sizeof...(A);
      (void)((load<I>(caster_at<I>(casters), args[I]) || (bad = I, false)) && ...);
      if (bad != sizeof...(A)) return argument_error(fn, *this, bad, args[bad]);
      if constexpr (std::is_void_v<R>) {
        f_(py::detail::cast_op<A>(std::move(caster_at<I>(casters)))...);
        Py_RETURN_NONE;
      } else if constexpr (std::is_same_v<std::remove_cvref_t<R>, Task>) {
        return wrap_task_of(fn, f_(py::detail::cast_op<A>(std::move(caster_at<I>(casters)))...));
      } else {
        const auto policy = py::detail::return_value_policy_override<R>::policy(py::return_value_policy::automatic);
        py::handle parent = sizeof...(A) > 0 ? py::handle(args[0]) : py::handle();
        return py::detail::make_caster<R>::cast(f_(py::detail::cast_op<A>(std::move(caster_at<I>(casters)))...), policy,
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

// Sizes `params` to `count` and gives each its kind and the type its caster
// loads (`type_texts`: pybind11's descriptions, as caster_name reads them).
void set_params(std::vector<ParamSpec>& params, size_t count, const char* const* type_texts, const ParamKind* kinds);

template <typename... A>
void fill_type_names(std::vector<ParamSpec>& params, std::tuple<A...>*) {
  static constexpr const char* texts[] = {py::detail::make_caster<A>::name.text..., nullptr};
  static constexpr ParamKind kinds[] = {(is_var_positional<A>  ? ParamKind::var_positional
                                         : is_var_keyword<A> ? ParamKind::var_keyword
                                                             : ParamKind::regular)...,
                                        ParamKind::regular};
  set_params(params, sizeof...(A), texts, kinds);
}

template <typename Sig>
struct args_tuple;
template <typename R, typename... A>
struct args_tuple<R(A...)> {
  using type = std::tuple<A...>;
  static constexpr size_t count = sizeof...(A);
};

// Applies py::arg, py::arg_v, py::kw_only, py::pos_only to the parameters.
// `name_variadic`: the py::arg annotations name *args / **kwargs too.
class ParamBuilder {
 public:
  ParamBuilder(std::vector<ParamSpec>& params, size_t named_from, bool name_variadic)
      : params_(params), next_(named_from), name_variadic_(name_variadic) {}
  void add(const py::arg& a);
  void add(const py::arg_v& a);
  void add(const pyrt::arg& a);
  void add(const pyrt::arg_v& a);
  void add(const pyrt::result_type& r) { result = r.annotation; }
  void add(const pyrt::overload& o);
  void add(const py::kw_only&) { kw_only_ = true; }
  void add(const py::pos_only&);
  void add(const py::doc& d) { doc = d.value; }
  void add(const char* d) { doc = d; }
  void add(const py::name& n) { name = n.value; }
  const char* doc = nullptr;
  const char* name = nullptr;
  const char* result = nullptr;
  std::vector<pyrt::overload> overloads;

 private:
  ParamSpec& named(const py::arg& a);
  void skip_variadic();
  std::vector<ParamSpec>& params_;
  size_t next_;
  bool name_variadic_;
  bool kw_only_ = false;
  size_t last_ = 0;  // the parameter the last annotation named
};

template <typename... Extra>
constexpr size_t count_args() {
  return (0 + ... + (std::is_same_v<Extra, py::arg> || std::is_same_v<Extra, py::arg_v> ||
                             std::is_same_v<Extra, pyrt::arg> || std::is_same_v<Extra, pyrt::arg_v>
                         ? 1
                         : 0));
}

// Which parameters the py::arg annotations name, in order: all of them, all
// but an unnamed first one (`self`, or a positional-only first parameter),
// and either way with or without *args / **kwargs. For a method the implicit
// `self` is preferred; otherwise pybind11's reading (variadic parameters not
// annotated) comes first.
struct Naming {
  size_t first;        // index of the first named parameter
  bool name_variadic;  // the annotations name *args / **kwargs too
};
constexpr bool naming_fits(size_t named, size_t count, size_t variadic) {
  return named == 0 || named == count || named + 1 == count || named + variadic == count ||
         named + variadic + 1 == count;
}
Naming naming_for(size_t named, size_t count, size_t variadic, bool method);

}  // namespace detail

// Whether native_function accepts this callable and these options.
template <typename F, typename... Extra>
inline constexpr bool supports_native_function =
    detail::signature_supported<F>() && (... && detail::is_supported_extra<Extra>::value);

namespace detail {
// `first`: the name of an implicit first parameter ("self", "cls"), or
// nullptr for a plain function.
// The body of a native function for `f`: its parameters sized, with their
// kinds and types. All that depends on the signature; the rest of making the
// function (FunctionMaker) is compiled once.
template <typename F>
std::unique_ptr<NativeBody> new_body(F&& f) {
  using Sig = typename callable_signature<std::decay_t<F>>::type;
  std::unique_ptr<NativeBody> body(new TypedBody<std::decay_t<F>, Sig>(std::decay_t<F>(std::forward<F>(f))));
  fill_type_names(body->params, static_cast<typename args_tuple<Sig>::type*>(nullptr));
  return body;
}

// Names the parameters of a new body from the function's options (applied
// to `builder` in order), then makes the function object.
class FunctionMaker {
 public:
  // `named`: the options that name parameters; `variadic`: *args and **kwargs.
  FunctionMaker(std::unique_ptr<NativeBody> body, const char* name, const char* first, size_t named, size_t variadic);
  FunctionMaker(const FunctionMaker&) = delete;
  FunctionMaker& operator=(const FunctionMaker&) = delete;
  ~FunctionMaker();
  py::object finish();
  ParamBuilder& builder() { return builder_; }

 private:
  std::unique_ptr<NativeBody> body_;
  const char* name_;
  const char* first_;
  size_t named_;
  size_t variadic_;
  ParamBuilder builder_;
};

template <typename F, typename... Extra>
py::object make_function(const char* name, const char* first, F&& f, const Extra&... extra) {
  static_assert(supports_native_function<F, Extra...>, "use py::cpp_function for this callable");
  using Sig = typename callable_signature<std::decay_t<F>>::type;
  constexpr size_t count = args_tuple<Sig>::count;
  constexpr size_t named = count_args<Extra...>();
  constexpr size_t variadic = signature_traits<Sig>::variadic;
  static_assert(naming_fits(named, count, variadic),
                "name every parameter with py::arg, or every parameter after self (*args and **kwargs may "
                "be left out)");
  FunctionMaker maker(new_body(std::forward<F>(f)), name, first, named, variadic);
  (maker.builder().add(extra), ...);
  return maker.finish();
}
}  // namespace detail

// A native function object for `f` (see the top of this file). Name the
// parameters with py::arg: all of them, or all but the first (then `self`);
// *args and **kwargs may be left unnamed. Unnamed parameters are positional
// only.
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
