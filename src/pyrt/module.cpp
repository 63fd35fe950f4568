#include "pyrt/module.hpp"

#include <map>
#include <stdexcept>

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
    return util.attr("spec_from_loader")(fullname, py::cast(this, py::return_value_policy::reference),
                                         py::arg("is_package") = is_package(fullname));
  }
  py::object create_module(py::object /*spec*/) { return py::none(); }
  void exec_module(py::module_ module) { run_module_body(module); }
};

}  // namespace

bool register_module(const char* dotted_name, const char* doc, ModuleInit init) {
  auto [it, inserted] = registry().emplace(dotted_name, ModuleDef{doc ? doc : "", init});
  if (!inserted) throw std::logic_error(std::string("module registered twice: ") + dotted_name);
  return true;
}

bool has_module(std::string_view dotted_name) {
  auto& mods = registry();
  return mods.find(dotted_name) != mods.end();
}

void run_module_body(py::module_& module) {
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
  py::module_::import("sys").attr("meta_path").attr("insert")(0, importer);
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

py::module_ import(const char* dotted_name) {
  return py::module_::import("importlib").attr("import_module")(dotted_name).cast<py::module_>();
}

void reexport(py::module_& module, const char* from, const char* name) {
  module.attr(name) = import(from).attr(name);
}

void export_from(py::module_& module, std::initializer_list<Export> exports) {
  py::list all;
  for (const Export& e : exports) {
    reexport(module, e.from, e.name);
    all.append(e.name);
  }
  module.attr("__all__") = all;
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
        for (const auto& [name, def] : registry()) names.append(name);
        return names;
      },
      "Dotted names of every module with a native body, sorted.");
}

}  // namespace pyrt
