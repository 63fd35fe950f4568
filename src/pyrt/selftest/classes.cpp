// _vorn_native._selftest: small classes and records made with the kit, for
// the kit's own tests.
#include <deque>
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/hooks.hpp"
#include "pyrt/records.hpp"

namespace py = pybind11;

namespace pyrt {

namespace {
// The exception classes used in the table of mapped(), each given by module and attribute name.
Lazy builtins_KeyError{"builtins", "KeyError"};
Lazy builtins_LookupError{"builtins", "LookupError"};
Lazy builtins_ZeroDivisionError{"builtins", "ZeroDivisionError"};
Lazy builtins_ArithmeticError{"builtins", "ArithmeticError"};
Lazy builtins_OverflowError{"builtins", "OverflowError"};

// fn(), its errors mapped: KeyError -> LookupError, ZeroDivisionError ->
// OverflowError, other ArithmeticError -> LookupError.
py::object mapped(py::object fn) {
  // KeyError is a LookupError and ZeroDivisionError an ArithmeticError, so the cases cover both a
  // class that maps to its own base and one that has a row beside its base.
  try {
    return fn();
  } catch (py::error_already_set& e) {
    // ZeroDivisionError has to be matched by its own row and not by the broader ArithmeticError
    // one, so the specific row stands first. An OverflowError raised by fn itself is an
    // ArithmeticError too and falls under the last row. No return follows the catch, so this call
    // must leave by throwing.
    raise_mapped(e, {{builtins_KeyError, builtins_LookupError},
                     {builtins_ZeroDivisionError, builtins_OverflowError},
                     {builtins_ArithmeticError, builtins_LookupError}});
  }
}
// A base and two overrides registered through one hook declaration
// "<prefix>Base.scale(value, factor=<default>)", made at run time so that a
// test can change the declared default and see every signature follow. The
// contract registry keeps the first form of a name: call this in a process
// of its own, once per prefix.
py::object scale_body(py::object, py::object value, py::object factor) { return value * factor; }
// Gives a result that tells an override from the base: value 3 with factor 2 is 12 here and 6 in
// scale_body.
py::object doubled_body(py::object, py::object value, py::object factor) { return value * factor * py::int_(2); }

// Returns (base, plain, strict). Both overrides share doubled_body, so they differ only in how
// their signature treats `factor`.
py::tuple hook_family(const std::string& prefix, int factor_default) {
  static std::deque<std::string> names;  // the declaration keeps pointers to its texts
  // A deque leaves existing strings in place when it grows, so the c_str() taken below stays
  // valid; a vector could move them. Being static, it also outlives this call, and each call adds
  // four names that are not removed.
  const std::string& qualname = names.emplace_back(prefix + "Base.scale");
  const pyrt::hook<2, false> scale{qualname.c_str(), "int", "``value`` times ``factor``.",
                                   {pyrt::param("value", "int"), pyrt::param("factor", "int", factor_default)}};
  py::module_ m = py::module_::import("_vorn_native._selftest");
  ClassBuilder base(m, names.emplace_back(prefix + "Base"), "The declaring base.");
  base.hook_default(scale, &scale_body);
  // The base has to be finished first, because both overrides take the resulting class as their
  // base.
  py::object base_cls = base.finish();
  ClassBuilder plain(m, names.emplace_back(prefix + "Plain"), "An override stating no difference.");
  plain.base(base_cls).override(scale, &doubled_body, "Twice the product.");
  py::object plain_cls = plain.finish();
  ClassBuilder strict(m, names.emplace_back(prefix + "Strict"), "An override stating a required factor.");
  // Unlike Plain, which leaves `factor` as the hook declares it, this override states that callers
  // must pass it.
  strict.base(base_cls).override(scale, &doubled_body, "Twice the product.", {pyrt::differ::required("factor")});
  py::object strict_cls = strict.finish();
  return py::make_tuple(base_cls, plain_cls, strict_cls);
}
}  // namespace

void bind_selftest(py::module_& native) {
  py::module_ m = native.def_submodule("_selftest", "Kit fixtures for tests.");
  m.def("mapped", &mapped);
  m.def("isinstance", [](py::object obj, py::object cls) -> bool { return pyrt::isinstance(obj, cls); });

  ClassBuilder shape(m, "Shape", "An abstract shape.");
  // `area` and `scaled` stay abstract, so only a subclass defining both can be instantiated.
  // `describe` reads through self: a subclass with sides = 4, name "sq" and an area of 16 gives
  // "sq with 4 sides, area 16", not the 0 set here.
  shape.abc()
      .attr("sides", py::int_(0))
      .method(
          "__init__", [](py::object self, std::string name) { self.attr("name") = name; }, py::arg("name") = "shape")
      .abstract_method("area", "Area of the shape.")
      .abstract_method("scaled", "A copy scaled by factor.", py::arg("factor"), py::kw_only(),
                       py::arg("around") = py::none())
      .method("describe",
              [](py::object self) {
                // class attributes are read through the most derived class
                return py::str("{} with {} sides, area {}")
                    .format(self.attr("name"), self.attr("sides"), self.attr("area")());
              })
      .property("upper_name", [](py::object self) { return self.attr("name").attr("upper")(); })
      .classmethod("kind", [](py::object cls) { return cls.attr("__name__"); })
      .staticmethod("unit", []() { return "cm"; });
  shape.finish();

  py::module_ typing = py::module_::import("typing");
  py::object item_type = typing.attr("TypeVar")("T");
  ClassBuilder box(m, "Box", "A generic holder.");
  // Generic[T] is a typing alias, not a class; Python turns such a base into a real one through
  // __mro_entries__, which makes this a case of its own for base().
  box.base(typing.attr("Generic")[item_type]).method(
      "__init__", [](py::object self, py::object item) { self.attr("item") = item; }, py::arg("item"));
  box.finish();

  make_str_enum(m, "Color", {{"RED", "red"}, {"GREEN", "green"}}, "Colours.");
  // SMALL and TINY share the value 1, so the enum treats TINY as an alias of SMALL, and iterating
  // gives only SMALL and LARGE.
  make_enum(m, "Size", "IntEnum", {{"SMALL", py::int_(1)}, {"TINY", py::int_(1)}, {"LARGE", py::int_(3)}});

  RecordBuilder rec(m, "Window", "A paging window.");
  // `tags` is the one field a caller must give. of_tags builds through the constructor, so its
  // tags are stripped as well: of_tags(" a ", "b") holds ["a", "b"].
  rec.field("limit", t::optional(t::builtin("int")), py::none(), "The limit.", {{"ge", py::int_(0)}})
      .field("offset", t::optional(t::builtin("int")), py::none(), "The offset.", {{"ge", py::int_(0)}})
      .field("tags", t::list_of(t::builtin("str")), RecordBuilder::required(), "Tags.")
      .config("extra", py::str("ignore"))
      .field_validator("strip_tags", {"tags"}, "after",
                       [](py::object /*cls*/, py::list tags) {
                         // In "after" mode pydantic has already checked the list and its strings,
                         // so strip() can be called on each element. The returned list becomes the
                         // field's value; a blank tag stays as an empty string.
                         py::list out;
                         for (auto tg : tags) out.append(tg.attr("strip")());
                         return out;
                       })
      .model_validator_after("check_offset",
                             [](py::object self) {
                               // The test is for None, not for zero: offset 0 without a limit is
                               // refused, while limit 0 with offset 5 passes. Pydantic reports the
                               // ValueError as a ValidationError.
                               if (!self.attr("offset").is_none() && self.attr("limit").is_none())
                                 throw py::value_error("Offset requires limit.");
                               // Pydantic takes what an after-validator returns as the validated
                               // record, so self must be handed back.
                               return self;
                             })
      .method("tag_count", [](py::object self) { return py::len(self.attr("tags")); })
      .classmethod(
          "of_tags", [](py::object cls, py::args tags) { return cls(py::arg("tags") = py::list(tags)); },
          py::arg("tags"), "A window over the given tags.")
      .staticmethod(
          "clip", [](long value, long limit) { return value < limit ? value : limit; }, py::arg("value"),
          py::arg("limit"));
  rec.finish();

  RecordBuilder bag(m, "Bag", "A set of labels, written as a sorted list.");
  bag.field("items", t::builtin("frozenset")[t::builtin("str")], t::builtin("frozenset")(), "The labels.")
      .config("frozen", py::bool_(true))
      .field_serializer("_sorted_items", {"items"},
                        [](py::object /*self*/, py::handle items) {
                          // String hashing varies between processes and so does the order of a
                          // frozenset; sorting makes the output repeatable, with {"b", "a"}
                          // written as ["a", "b"].
                          py::list out = py::module_::import("builtins").attr("sorted")(items);
                          return out;
                        })
      .method("_has", [](py::object self, py::str item) { return self.attr("items").contains(item); });
  bag.finish();

  m.def("hook_family", &hook_family, py::arg("prefix"), py::arg("factor_default"),
        "A base and two overrides made from one hook declaration with this default.");
  // Both conversions run in one call, so a test can compare input and result without handling the
  // native value.
  m.def("roundtrip", [](py::handle obj) { return from_value(to_value(obj)); }, py::arg("obj"),
        "Convert to a native value and back.");
}

}  // namespace pyrt
