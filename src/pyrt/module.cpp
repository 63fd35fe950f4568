/*
 * Keeps a map from dotted module names to native init functions and lets Python's import system
 * build modules from it. Once the hook sits in sys.meta_path, find_spec answers for registered
 * dotted names and exec_module runs the matching body on the new module. Bodies can bind their
 * exports at once or leave them to a __getattr__ that imports and binds on first read.
 * install_import_hook instantiates the class that bind_registry exposes, so bind_registry has to
 * run first.
 */
#include "pyrt/module.hpp"

#include <map>
#include <stdexcept>

#include "pyrt/closure.hpp"

namespace pyrt {
namespace {

struct ModuleDef {
  std::string doc;
  ModuleInit init;
};

// Function-local so that registration from any translation unit's static
// initialiser finds it constructed.
std::map<std::string, ModuleDef, std::less<>>& registry() {
  static std::map<std::string, ModuleDef, std::less<>> modules;
  return modules;
}

// A module counts as a package when another registered name lies below it. The trailing dot
// matters: for "a.b" the search starts at "a.b.", so "a.b.c" matches while "a.bc" does not. Keys
// sharing a prefix are adjacent in the map, so checking the first candidate is enough.
bool is_package(std::string_view name) {
  auto& mods = registry();
  std::string prefix(name);
  prefix += '.';
  auto it = mods.lower_bound(prefix);
  return it != mods.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

// The finder and loader in one object, as importlib allows.
struct RegistryImporter {
  py::object find_spec(const std::string& fullname, py::object /*path*/, py::object /*target*/) {
    // Top packages are found through their directory entry.
    if (fullname.find('.') == std::string::npos || !has_module(fullname)) return py::none();
    auto util = py::module_::import("importlib.util");
    // The loader is this same importer, passed by reference instead of copied. is_package gives
    // the new module a __path__, without which importing its submodules would fail.
    return util.attr("spec_from_loader")(fullname, py::cast(this, py::return_value_policy::reference),
                                         py::arg("is_package") = is_package(fullname));
  }
  // None tells importlib to create its default module object.
  py::object create_module(py::object /*spec*/) { return py::none(); }
  void exec_module(py::module_ module) { run_module_body(module); }
};

}  // namespace

bool register_module(const char* dotted_name, const char* doc, ModuleInit init) {
  // emplace leaves an existing entry untouched, so a duplicate name is reported instead of
  // replacing the first body. The constant true result lets PYRT_MODULE make the call from a
  // static initialiser.
  auto [it, inserted] = registry().emplace(dotted_name, ModuleDef{doc ? doc : "", init});
  if (!inserted) throw std::logic_error(std::string("module registered twice: ") + dotted_name);
  return true;
}

bool has_module(std::string_view dotted_name) {
  auto& mods = registry();
  return mods.find(dotted_name) != mods.end();
}

void run_module_body(py::module_& module) {
  // The lookup key is the module's own __name__, which must equal the registered name exactly.
  auto name = module.attr("__name__").cast<std::string>();
  auto& mods = registry();
  auto it = mods.find(name);
  if (it == mods.end()) throw py::import_error("no native body for module " + name);
  if (!it->second.doc.empty()) module.attr("__doc__") = it->second.doc;
  it->second.init(module);
}

void install_import_hook() {
  static bool installed = false;
  if (installed) return;
  auto native = py::module_::import("_vorn_native");
  auto importer = native.attr("_RegistryImporter")();
  native.attr("_importer") = importer;
  // Position 0 puts the registry ahead of the standard path finder.
  py::module_::import("sys").attr("meta_path").attr("insert")(0, importer);
  // Set last, so a call that threw earlier can be repeated.
  installed = true;
}

void set_exports(py::module_& module, std::initializer_list<const char*> names) {
  py::list all;
  for (const char* n : names) {
    if (!py::hasattr(module, n))
      throw std::logic_error(std::string("export of unbound name ") + n);
    all.append(n);
  }
  module.attr("__all__") = all;
}

// import_module returns the module named, where a plain __import__("a.b") would return "a".
py::module_ import(const char* dotted_name) {
  return py::module_::import("importlib").attr("import_module")(dotted_name).cast<py::module_>();
}

void reexport(py::module_& module, const char* from, const char* name) {
  module.attr(name) = import(from).attr(name);
}

void export_from(py::module_& module, std::initializer_list<Export> exports) {
  py::list all;
  for (const Export& e : exports) {
    // An entry that fails to import throws before __all__ is set, while names bound earlier stay
    // bound.
    reexport(module, e.from, e.name);
    all.append(e.name);
  }
  module.attr("__all__") = all;
}

namespace {

// A lazily exporting module's `__getattr__`. Captures: the module's name, its
// namespace, and the table of entries (name -> (module, attribute)).
PyObject* lazy_export(PyObject* const* captures, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  if (PyVectorcall_NARGS(nargsf) != 1 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
    PyErr_SetString(PyExc_TypeError, "__getattr__() takes exactly one argument (the attribute name)");
    return nullptr;
  }
  PyObject* name = args[0];
  if (!PyUnicode_Check(name)) {
    PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'", Py_TYPE(name)->tp_name);
    return nullptr;
  }
  // The result is borrowed, and null means either absent or failed; only the error indicator tells
  // them apart.
  PyObject* entry = PyDict_GetItemWithError(captures[2], name);
  if (!entry && PyErr_Occurred()) return nullptr;
  py::object value;
  try {
    if (entry) {
      py::module_ from = import(py::reinterpret_borrow<py::str>(PyTuple_GET_ITEM(entry, 0)).cast<std::string>().c_str());
      value = from.attr(PyTuple_GET_ITEM(entry, 1));
    } else {
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(name, &size);
      if (!text) return nullptr;
      std::string dotted = py::reinterpret_borrow<py::str>(captures[0]).cast<std::string>() + "." + std::string(text, size);
      // A name containing a dot is refused even if registered below this package: reading "b.c" as
      // one attribute would otherwise import the nested module and bind it under a dotted key.
      if (std::string_view(text, size).find('.') != std::string_view::npos || !has_module(dotted)) {
        PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'", captures[0], name);
        return nullptr;
      }
      value = import(dotted.c_str());
    }
  } catch (py::error_already_set& e) {
    // The caller is Python's C code, so the exception is handed back as the error indicator with a
    // null result.
    e.restore();
    return nullptr;
  } catch (py::builtin_exception& e) {
    e.set_error();
    return nullptr;
  }
  // Python calls a module's __getattr__ only when normal lookup fails, so once the name is stored
  // later reads skip this function.
  if (PyDict_SetItem(captures[1], name, value.ptr()) != 0) return nullptr;
  return value.release().ptr();
}

// Its `__dir__`. Captures: the namespace and the export list.
PyObject* lazy_dir(PyObject* const* captures, PyObject* const* /*args*/, size_t nargsf, PyObject* kwnames) {
  if (PyVectorcall_NARGS(nargsf) != 0 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
    PyErr_SetString(PyExc_TypeError, "__dir__() takes no arguments");
    return nullptr;
  }
  // Iterating the namespace gives its keys; the set merges exports already bound with those still
  // pending.
  PyObject* names = PySet_New(captures[0]);
  if (!names) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(captures[1]); ++i) {
    if (PySet_Add(names, PyList_GET_ITEM(captures[1], i)) != 0) {
      Py_DECREF(names);
      return nullptr;
    }
  }
  PyObject* sorted = PySequence_List(names);
  Py_DECREF(names);
  // A failed sort clears the list, so null is returned with the error set.
  if (sorted && PyList_Sort(sorted) != 0) Py_CLEAR(sorted);
  return sorted;
}

}  // namespace

void export_lazily(py::module_& module, std::initializer_list<Export> exports) {
  py::list all;
  py::dict table;
  for (const Export& e : exports) {
    table[py::str(e.name)] = py::make_tuple(py::str(e.from), py::str(e.name));
    all.append(e.name);
  }
  module.attr("__all__") = all;
  // This is the module's live namespace, so what lazy_export stores in it becomes a module
  // attribute.
  py::dict ns = module.attr("__dict__");
  // The order of the captures must match the indices lazy_export reads: 0 name, 1 namespace, 2
  // table.
  ns["__getattr__"] = closure(&lazy_export, {module.attr("__name__"), ns, table});
  ns["__dir__"] = closure(&lazy_dir, {ns, all});
}

void bind_registry(py::module_& native) {
  py::class_<RegistryImporter>(native, "_RegistryImporter")
      .def(py::init<>())
      .def("find_spec", &RegistryImporter::find_spec, py::arg("fullname"), py::arg("path") = py::none(),
           py::arg("target") = py::none())
      .def("create_module", &RegistryImporter::create_module)
      .def("exec_module", &RegistryImporter::exec_module);
  native.def(
      "_module_names",
      [] {
        py::list names;
        // std::map iterates in key order, which is what makes the list sorted.
        for (const auto& [name, def] : registry()) names.append(name);
        return names;
      },
      "Dotted names of every module with a native body, sorted.");
}

}  // namespace pyrt
