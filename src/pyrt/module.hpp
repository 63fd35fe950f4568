// Module registry: every dotted module of the package is a C++ function that
// fills a fresh module object. Modules register themselves at static-init
// time; an import hook created by the extension builds them on first import.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

namespace pyrt {

namespace py = pybind11;

using ModuleInit = void (*)(py::module_&);

// Called by PYRT_MODULE; do not call directly.
bool register_module(const char* dotted_name, const char* doc, ModuleInit init);

// True when a module of this dotted name is registered.
bool has_module(std::string_view dotted_name);

// Runs the registered body of `dotted_name` on an existing module object
// (the top packages, whose directory entry is a tiny __init__.py).
void run_module_body(py::module_& module);

// Installs the import hook in front of sys.meta_path (idempotent).
void install_import_hook();

// Sets `__all__` to exactly these names, in this order. Every name must
// already be bound in the module.
void set_exports(py::module_& module, std::initializer_list<const char*> names);

// importlib.import_module(dotted_name)
py::module_ import(const char* dotted_name);

// Re-export `name` of module `from` into `module` (binds the same object).
void reexport(py::module_& module, const char* from, const char* name);

// One entry of a package's export list: a name and the module defining it.
struct Export {
  const char* from;
  const char* name;
};

// Re-exports every entry and sets `__all__` to their names, in this order.
void export_from(py::module_& module, std::initializer_list<Export> exports);

// Sets `__all__` to the entries' names, in this order, and binds each entry on
// its first read instead of now: the module's `__getattr__` imports the
// entry's module, binds the name and returns it, so importing the package
// costs nothing its caller has not asked for. A registered submodule read as
// an attribute is imported the same way. `__dir__` lists the names too.
void export_lazily(py::module_& module, std::initializer_list<Export> exports);

}  // namespace pyrt

#define PYRT_CONCAT_INNER(a, b) a##b
#define PYRT_CONCAT(a, b) PYRT_CONCAT_INNER(a, b)

// PYRT_MODULE("vorn_datastore.utils.ttl", "Docstring.") { ...m... }
//
// A body runs once, at the module's first import: it is compiled for size
// (`cold`), and the kit's builder calls in it stay calls instead of being
// expanded into it. Method bodies it names (functions, lambdas) are compiled
// as they would be anywhere else.
#define PYRT_MODULE(dotted, doc)                                                   \
  [[gnu::cold]] static void PYRT_CONCAT(pyrt_module_body_, __LINE__)([[maybe_unused]] pybind11::module_ & m); \
  [[maybe_unused]] static const bool PYRT_CONCAT(pyrt_module_reg_, __LINE__) =     \
      ::pyrt::register_module(dotted, doc, &PYRT_CONCAT(pyrt_module_body_, __LINE__)); \
  [[gnu::cold]] static void PYRT_CONCAT(pyrt_module_body_, __LINE__)([[maybe_unused]] pybind11::module_ & m)
