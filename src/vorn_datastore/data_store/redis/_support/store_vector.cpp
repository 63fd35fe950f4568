// The vector registration of RedisDataStore: `vector`, `with_vector` and
// `_initialize_vector_capabilities`, added to the store's class builder.
#include "vorn_datastore/data_store/redis/_support/store_vector.hpp"

#include "vorn_datastore/_support/kwargs.hpp"

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/redis/vector.hpp"

namespace vorn::datastore::redis {
namespace {

namespace py = pybind11;
using vorn::datastore::handles::base_BaseDataStore;
using vorn::datastore::handles::base_CapabilityType;

// Asks the store on every read and caches nothing here, so a capability registered later is seen
// at once.
py::object vector(py::object self) {
  return pyrt::call_method(self, pyrt::name<"_get_capability_property">(), base_CapabilityType().attr("VECTOR"));
}

py::object with_vector(py::object self, py::object em_invoker, py::object index_name) {
  // None and "" both select the store's own index: with a store on "docs", passing "" registers on
  // "docs", while passing "other" registers on "other".
  const bool named = !index_name.is_none() && pyrt::truth(index_name);
  // Looked up on the base class with self passed explicitly; going through self.with_vector would
  // find this override again and recurse without end.
  return base_BaseDataStore().attr("with_vector")(
      self, py::arg("em_invoker") = em_invoker,
      py::arg("index_name") = named ? index_name : py::object(self.attr("index_name")),
      py::arg("client") = self.attr("client"));
}

py::object init_vector(py::object self, py::kwargs kwargs) {
  // The required keywords are read before the encryption hook runs, so a missing one raises
  // without calling it. When several are missing, the error names the first in this order.
  py::object index_name = required_keyword(kwargs, "index_name");
  py::object client = required_keyword(kwargs, "client");
  py::object em_invoker = required_keyword(kwargs, "em_invoker");
  // Called through self, so a subclass that overrides the hook decides which encryption the new
  // capability receives.
  py::object encryption = pyrt::call_method(self, pyrt::name<"_initialize_encryption_capability">());
  // An absent batch size is passed on as None, so the constructor can't tell it from an explicit
  // None.
  py::object batch = kwargs.contains("default_batch_size") ? py::object(kwargs["default_batch_size"]) : py::none();
  return vector_capability_class()(py::arg("index_name") = index_name, py::arg("client") = client,
                             py::arg("em_invoker") = em_invoker, py::arg("encryption") = encryption,
                             py::arg("default_batch_size") = batch);
}

}  // namespace

// Has external linkage, unlike the functions above, because the header offers it to other
// capability hooks too.
py::object required_keyword(const py::kwargs& kwargs, const char* name) {
  return vorn::datastore::kwargs::required(kwargs, name);
}

void add_vector_registration(pyrt::ClassBuilder& cls) {
  using pyrt::arg;
  // The None default of index_name makes it optional for Python callers and is what with_vector
  // turns into the store's index; em_invoker has no default and must be given.
  cls.property("vector", &vector, "The registered vector capability.", pyrt::result_type{"RedisVectorCapability"})
      .method("with_vector", &with_vector, arg("em_invoker", "BaseEMInvoker"), arg("index_name", "str | None") = py::none(),
              pyrt::result_type{"RedisDataStore"},
              "Register the vector capability on ``index_name`` (the store's when None or empty)\n"
              "and the store's client, embedding with ``em_invoker``; replaces an earlier one.\n"
              "Returns the store. On the store's own index it shares the search index with the\n"
              "full-text capability: whichever operates first creates it, the other adds the\n"
              "fields it needs.")
      .method("_initialize_vector_capabilities", &init_vector, arg("kwargs", "Any"),
              pyrt::result_type{"RedisVectorCapability"},
              "A new vector capability from the keywords ``index_name``, ``client`` and\n"
              "``em_invoker`` (KeyError naming a missing one) and ``default_batch_size`` when\n"
              "given, with the store's encryption.");
}

}  // namespace vorn::datastore::redis
