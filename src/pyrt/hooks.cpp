// Hook contracts (see hooks.hpp): the form an override takes from its
// contract and stated differences, and the table of contracts the tests and
// the stub generator read.
#include "pyrt/hooks.hpp"

#include <algorithm>
#include <stdexcept>

namespace pyrt {

// A required parameter gives a null object rather than None, so the code below can tell "no
// default" from "defaults to None". A boolean shares the integer field, and a made value comes
// from calling its function here, when the hook is registered.
py::object declared_default::value() const {
  switch (kind) {
    case Kind::required:
      return {};
    case Kind::none:
      return py::none();
    case Kind::boolean:
      return py::bool_(integer != 0);
    case Kind::integer:
      return py::int_(integer);
    case Kind::floating:
      return py::float_(floating);
    case Kind::text:
      return py::str(text);
    case Kind::made:
      return make();
  }
  return {};
}

namespace detail {

namespace {

// "Class.name" -> inspect.Signature of the contract (self included). Kept for
// the life of the process.
PyObject* contracts() {
  // The reference from PyDict_New is held as a raw pointer and not released, so no static
  // destructor touches Python after the interpreter has shut down.
  static PyObject* table = PyDict_New();
  return table;
}

// Turns the constant, header-side form of a parameter into the one that function objects use. A
// null annotation becomes an empty string, which signature_of reads as "not annotated".
ParamSpec spec_of(const hook_param& p) {
  ParamSpec s;
  s.name = p.name;
  s.annotation = p.annotation ? p.annotation : "";
  s.default_value = p.default_value.value();
  switch (p.kind) {
    case hook_param::Kind::regular:
      break;
    case hook_param::Kind::keyword_only:
      s.kw_only = true;
      break;
    case hook_param::Kind::var_positional:
      s.kind = ParamKind::var_positional;
      break;
    case hook_param::Kind::var_keyword:
      s.kind = ParamKind::var_keyword;
      break;
  }
  return s;
}

// Parameters after a keyword-only one, or after *args, are keyword only.
void settle_keyword_only(std::vector<ParamSpec>& params) {
  // The flag only ever switches on. With a, keyword_only(b), c the specs become false, true, true;
  // *args switches it on without being marked itself, and **kwargs is passed over.
  bool keyword_only = false;
  for (ParamSpec& p : params) {
    if (p.kind == ParamKind::var_positional) keyword_only = true;
    if (p.kind != ParamKind::regular) continue;
    keyword_only = keyword_only || p.kw_only;
    p.kw_only = keyword_only;
  }
}

// Annotations go in as strings, so the declared type names are neither imported nor evaluated. The
// params must have been through settle_keyword_only, since inspect.Signature rejects a positional
// parameter placed after a keyword-only one.
py::object signature_of(const std::vector<ParamSpec>& params, const std::string& result) {
  py::module_ inspect = py::module_::import("inspect");
  py::object Parameter = inspect.attr("Parameter");
  py::object empty = Parameter.attr("empty");
  py::list out;
  out.append(Parameter("self", Parameter.attr("POSITIONAL_OR_KEYWORD")));
  for (const ParamSpec& p : params) {
    const char* kind = p.kind == ParamKind::var_positional ? "VAR_POSITIONAL"
                       : p.kind == ParamKind::var_keyword  ? "VAR_KEYWORD"
                       : p.kw_only                         ? "KEYWORD_ONLY"
                                                           : "POSITIONAL_OR_KEYWORD";
    // This tests whether the object is null, not its Python truth value, so defaults such as None,
    // 0 or False are kept.
    out.append(Parameter(p.name, Parameter.attr(kind), py::arg("default") = p.default_value ? p.default_value : empty,
                         py::arg("annotation") = p.annotation.empty() ? empty : py::object(py::str(p.annotation))));
  }
  return inspect.attr("Signature")(out, py::arg("return_annotation") =
                                           result.empty() ? empty : py::object(py::str(result)));
}

// The reference points into the vector, so it must not be used after an insert or erase.
ParamSpec& find(std::vector<ParamSpec>& params, const char* qualname, const char* name) {
  auto it = std::find_if(params.begin(), params.end(), [&](const ParamSpec& p) { return p.name == name; });
  if (it == params.end())
    throw std::logic_error(std::string(qualname) + ": a stated difference names no parameter '" + name + "'");
  return *it;
}

}  // namespace

// Works in a fixed order: build the contract's specs, register its signature, then apply the
// differences one after another. Each difference sees the result of those before it, so
// no_defaults also clears a default stated earlier but not one stated later.
DeclaredForm declared_form(const char* qualname, const char* result, const hook_param* params, size_t count,
                           std::initializer_list<difference> differences) {
  DeclaredForm form;
  form.result = result ? result : "";
  for (size_t i = 0; i < count; ++i) form.params.push_back(spec_of(params[i]));
  settle_keyword_only(form.params);
  // The first registration of a qualname stores the signature and later ones leave it alone. It is
  // built before any difference is applied, so the table holds the contract and not one override's
  // form.
  if (!PyDict_GetItemString(contracts(), qualname)) {
    py::object sig = signature_of(form.params, form.result);
    if (PyDict_SetItemString(contracts(), qualname, sig.ptr()) != 0) throw py::error_already_set();
  }
  for (const difference& d : differences) {
    switch (d.kind) {
      case difference::Kind::no_defaults:
        for (ParamSpec& p : form.params) p.default_value = py::object();
        form.differences.emplace_back("no defaults");
        break;
      case difference::Kind::required:
        find(form.params, qualname, d.name).default_value = py::object();
        form.differences.emplace_back(std::string(d.name) + ": required");
        break;
      case difference::Kind::default_value:
        find(form.params, qualname, d.name).default_value = d.value;
        // The text holds the default's repr, so 3 for max_distance gives "max_distance = 3" and a
        // string shows its quotes.
        form.differences.emplace_back(std::string(d.name) + " = " + py::repr(d.value).cast<std::string>());
        break;
      case difference::Kind::type:
        find(form.params, qualname, d.name).annotation = d.annotation;
        form.differences.emplace_back(std::string(d.name) + ": " + d.annotation);
        break;
      case difference::Kind::result:
        form.result = d.annotation;
        form.differences.emplace_back(std::string("-> ") + d.annotation);
        break;
      case difference::Kind::insert: {
        auto at = form.params.end();
        if (d.name) {
          at = std::find_if(form.params.begin(), form.params.end(), [&](const ParamSpec& p) { return p.name == d.name; });
          if (at == form.params.end())
            throw std::logic_error(std::string(qualname) + ": a stated difference names no parameter '" + d.name + "'");
        } else if (!form.params.empty() && form.params.back().kind == ParamKind::var_keyword) {
          // Python requires **kwargs to be last, so the new parameter takes its place: with query,
          // **kwargs the insertion point is index 1, and **kwargs moves to index 2.
          at = form.params.end() - 1;
        }
        form.params.insert(at, spec_of(d.added));
        form.differences.emplace_back(std::string("+ ") + d.added.name);
        break;
      }
      case difference::Kind::remove: {
        ParamSpec& p = find(form.params, qualname, d.name);
        // The address of the found element minus the start of the vector gives its index, which
        // erase needs as an iterator.
        form.params.erase(form.params.begin() + (&p - form.params.data()));
        form.differences.emplace_back(std::string("- ") + d.name);
        break;
      }
    }
  }
  // Needed again because an inserted parameter may now follow a keyword-only one or *args. Flags
  // set by the first pass stay set, so removing the parameter that began the keyword-only group
  // does not make the later ones positional.
  settle_keyword_only(form.params);
  return form;
}

py::object hook_function_of(const char* qualname, const char* result, const char* contract_doc,
                            const hook_param* params, size_t count, const char* doc,
                            std::initializer_list<difference> differences, std::unique_ptr<NativeBody> body) {
  DeclaredForm form = declared_form(qualname, result, params, count, differences);
  const size_t arity = body->params.size();
  // The body's count includes self and the declared one does not: a body taking self and four
  // parameters has arity 5 and needs four declared after differences. The check also keeps the
  // params[i + 1] indexing below in range.
  if (form.params.size() + 1 != arity)
    throw std::logic_error(std::string(qualname) + ": the body takes " + std::to_string(arity - 1) +
                           " parameters after self, the declaration " + std::to_string(form.params.size()));
  body->params[0].name = "self";
  for (size_t i = 0; i < form.params.size(); ++i) {
    ParamSpec& p = body->params[i + 1];
    const ParamSpec& declared = form.params[i];
    // Only regular, *args and **kwargs are told apart here. Whether a parameter is keyword only is
    // not compared but copied from the declaration below.
    if (p.kind != declared.kind)
      throw std::logic_error(std::string(qualname) + ": parameter '" + declared.name +
                             "' is declared with another kind (*args, **kwargs) than the body's");
    p.name = declared.name;
    p.default_value = declared.default_value;
    p.kw_only = declared.kw_only;
    p.annotation = declared.annotation;
  }
  body->returns = form.result;
  std::string_view q(qualname);
  // For "BaseFulltextCapability._retrieve_fuzzy" this gives "_retrieve_fuzzy". Without a dot,
  // rfind returns npos, adding 1 wraps to 0, and the whole string is kept.
  std::string name(q.substr(q.rfind('.') + 1));
  // The body is moved away here, so its names, defaults and return type must be filled in before
  // this call.
  py::object fn = make_function_object(std::move(body), name.c_str(), doc ? doc : contract_doc);
  mark_hook(fn, qualname, form.differences);
  return fn;
}

// The differences are stored as a tuple in the order they were stated; an override without any
// gets an empty tuple, so the attribute is present either way.
void mark_hook(py::handle fn, const char* qualname, const std::vector<std::string>& differences) {
  py::tuple stated(differences.size());
  for (size_t i = 0; i < differences.size(); ++i) stated[i] = py::str(differences[i]);
  fn.attr("__hook__") = py::str(qualname);
  fn.attr("__hook_differences__") = stated;
}

}  // namespace detail

void bind_hooks(py::module_& native) {
  // Borrowing adds a reference for the caller, so the one that contracts() holds is not used up
  // when the returned dict is released.
  native.attr("_hook_contracts") = py::cpp_function(
      [] { return py::dict(py::reinterpret_borrow<py::dict>(detail::contracts())); }, py::name("_hook_contracts"),
      py::doc("The declared hook contracts: \"Class.name\" -> inspect.Signature (self included)."));
}

}  // namespace pyrt
