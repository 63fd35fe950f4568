// vorn_datastore.data_store.postgresql.data_store: the SQL data store for
// PostgreSQL, with JSONB filters and a pgvector vector capability on the
// same table.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/_support/kwargs.hpp"
#include "vorn_datastore/data_store/sql/classes.hpp"
#include "vorn_datastore/data_store/postgresql/classes.hpp"
#include "vorn_core/utils/imports.hpp"

namespace py = pybind11;

namespace {
namespace postgresql_data_store {

using vorn::datastore::handles::base_BaseDataStore;
using vorn::datastore::handles::base_CapabilityType;
// Builds the Python class for the PostgreSQL store on top of the SQL data store, which it extends
// with a vector capability that shares the store's table. The constructor checks for pgvector,
// keeps the two embedding settings on the object and leaves the engine and table to the SQL
// store's constructor. The builder methods forward to the base classes, with_vector adding the
// store's own engine, table and embedding settings. The two _initialize methods turn such keyword
// arguments into capability objects, and the fulltext and vector properties look up the registered
// ones by capability type.
pyrt::Exported& sql_SQLDataStore = vorn::datastore::sql::data_store_class;
pyrt::Exported& fulltext_Capability = vorn::datastore::postgresql::fulltext_capability_class;
pyrt::Exported& vector_Capability = vorn::datastore::postgresql::vector_capability_class;

pyrt::ClassRef store_class;

// Keyword arguments that match no named parameter arrive in engine_kwargs and go on unchanged to
// the SQL store's constructor, so this class does not interpret them.
void init(py::object self, py::object engine_or_url, py::object pool_size, py::object max_overflow,
          py::object table_name, py::object embedding_column, py::object embedding_dimension, py::kwargs engine_kwargs) {
  // The package check comes first, so when it raises, the object has no settings yet and the SQL
  // store's constructor has not run.
  py::list packages;
  packages.append("pgvector");
  vorn::core_lib::check_optional_packages(packages, py::str("postgres"));
  // The embedding settings stay on the store because the SQL constructor below is not given them;
  // with_vector reads them back later. Both must keep these attribute names.
  self.attr("embedding_column") = embedding_column;
  self.attr("embedding_dimension") = embedding_dimension;
  // The parent constructor is called through the class with self passed explicitly, as a Python
  // subclass would call it by name. It must run before with_vector, which reads engine and
  // table_name from the object, and neither is set in this function.
  sql_SQLDataStore().attr("__init__")(self, engine_or_url, py::arg("pool_size") = pool_size,
                                      py::arg("max_overflow") = max_overflow, py::arg("table_name") = table_name,
                                      **engine_kwargs);
}

// Builds a new list on each call, so a caller that changes the result does not affect later reads.
py::list supported_capabilities(py::object) {
  py::list out;
  out.append(base_CapabilityType().attr("FULLTEXT"));
  out.append(base_CapabilityType().attr("VECTOR"));
  return out;
}

// Shared by the two property getters: kind is the name of a CapabilityType member, for example
// "VECTOR", and the lookup itself is left to _get_capability_property on the object. A name that
// is not a member raises AttributeError here.
py::object capability(py::object self, const char* kind) {
  return pyrt::call_method(self, pyrt::name<"_get_capability_property">(), base_CapabilityType().attr(kind));
}
py::object fulltext(py::object self) { return capability(self, "FULLTEXT"); }
py::object vector(py::object self) { return capability(self, "VECTOR"); }

// Adds no behaviour to the SQL store's builder; the class registers it again so that its signature
// states PostgreSQLDataStore as the result.
py::object with_fulltext(py::object self) { return sql_SQLDataStore().attr("with_fulltext")(self); }

py::object with_encryption(py::object self, py::object encryptor, py::object fields) {
  return sql_SQLDataStore().attr("with_encryption")(self, py::arg("encryptor") = encryptor, py::arg("fields") = fields);
}

// Registers vector search without making the caller repeat what the store already knows. The four
// settings added here are the ones init_vector requires, so a name changed in one place must
// change in the other.
py::object with_vector(py::object self, py::object em_invoker, py::kwargs kwargs) {
  // Without this check the copy loop below would let a caller's value silently replace the store's
  // own: table_name="other" would point the capability at another table. It is refused with the
  // message Python gives for a repeated argument.
  for (const char* filled : {"em_invoker", "engine", "table_name", "embedding_column", "embedding_dimension"})
    if (kwargs.contains(filled))
      throw py::type_error(std::string("with_vector() got multiple values for keyword argument '") + filled + "'");
  // The arguments are gathered in a new dict, so the caller's kwargs are left as they were.
  py::dict all;
  all["em_invoker"] = em_invoker;
  all["engine"] = self.attr("engine");
  all["table_name"] = self.attr("table_name");
  all["embedding_column"] = self.attr("embedding_column");
  all["embedding_dimension"] = self.attr("embedding_dimension");
  // What remains cannot collide with the entries above, so this loop only adds keys, such as
  // default_batch_size.
  for (auto item : kwargs) all[item.first] = item.second;
  return base_BaseDataStore().attr("with_vector")(self, **all);
}

// Reads an optional keyword argument, giving None when it is absent. An explicit None and a
// missing argument therefore look the same to the capability.
py::object option(const py::kwargs& kwargs, const char* name) {
  return kwargs.contains(name) ? py::object(kwargs[name]) : py::none();
}

using vorn::datastore::kwargs::required;

// The encryption capability is obtained first and handed to the constructor. Keyword arguments
// other than engine, table_name and default_batch_size are not passed on.
py::object init_fulltext(py::object self, py::kwargs kwargs) {
  py::object encryption = self.attr("_initialize_encryption_capability")();
  return fulltext_Capability()(py::arg("engine") = required(kwargs, "engine"),
                               py::arg("table_name") = required(kwargs, "table_name"),
                               py::arg("encryption") = encryption,
                               py::arg("default_batch_size") = option(kwargs, "default_batch_size"));
}

// Works as init_fulltext does, with the two embedding settings and the invoker added. Calling it
// directly, without with_vector, means supplying all four required settings in kwargs.
py::object init_vector(py::object self, py::object em_invoker, py::kwargs kwargs) {
  py::object encryption = self.attr("_initialize_encryption_capability")();
  return vector_Capability()(py::arg("engine") = required(kwargs, "engine"),
                             py::arg("table_name") = required(kwargs, "table_name"),
                             py::arg("embedding_column") = required(kwargs, "embedding_column"),
                             py::arg("embedding_dimension") = required(kwargs, "embedding_dimension"),
                             py::arg("em_invoker") = em_invoker, py::arg("encryption") = encryption,
                             py::arg("default_batch_size") = option(kwargs, "default_batch_size"));
}

PYRT_MODULE("vorn_datastore.data_store.postgresql.data_store", "The PostgreSQL data store.") {
  using pyrt::arg;
  // The translator class is needed as a value now, because it becomes a class attribute below;
  // importing its module builds it.
  py::object translator =
      py::module_::import("vorn_datastore.data_store.postgresql.query_translator").attr("PostgreSQLQueryTranslator");
  // Running the full-text module finishes its class into the exported handle that init_fulltext
  // calls.
  pyrt::import("vorn_datastore.data_store.postgresql.fulltext");
  const py::object none = py::none();
  pyrt::ClassBuilder cls(m, "PostgreSQLDataStore",
                         "The SQL data store on one PostgreSQL table: full-text with JSONB-aware filters,\n"
                         "and vector search on a pgvector column (``embedding_column``, of\n"
                         "``embedding_dimension`` components) that the vector capability adds to the table\n"
                         "on first use. A URL gets the asyncpg driver.");
  // The defaults here are what a store built from a URL alone gets: table "chunks" and column
  // "embedding" with 1536 components. The order of the arguments must follow the parameters of
  // init, since they are matched by position.
  cls.base(sql_SQLDataStore())
      .attr("query_translator_class", translator, "ClassVar[type[PostgreSQLQueryTranslator]]")
      .annotate("embedding_column", "str")
      .annotate("embedding_dimension", "int")
      .method("__init__", &init, arg("engine_or_url", "AsyncEngine | str | URL"), arg("pool_size", "int") = 10,
              arg("max_overflow", "int") = 10, arg("table_name", "str") = "chunks",
              arg("embedding_column", "str") = "embedding", arg("embedding_dimension", "int") = 1536,
              arg("engine_kwargs", "Any"),
              "Check that pgvector is installed, keep the embedding settings, then build the SQL store.")
      .property("supported_capabilities", &supported_capabilities, "Full-text, then vector (a new list on each read).",
                pyrt::result_type{"list[CapabilityType]"})
      .property("fulltext", &fulltext, "The registered full-text capability.",
                pyrt::result_type{"PostgreSQLFulltextCapability"})
      .property("vector", &vector, "The registered vector capability.", pyrt::result_type{"PostgreSQLVectorCapability"})
      .method("with_fulltext", &with_fulltext, pyrt::result_type{"PostgreSQLDataStore"},
              "Register the full-text capability on this store's engine and table.")
      .method("with_encryption", &with_encryption, arg("encryptor", "BaseEncryptor"),
              arg("fields", "set[str] | list[str]"), pyrt::result_type{"PostgreSQLDataStore"},
              "Encrypt ``fields`` in every registered capability.")
      .method("with_vector", &with_vector, arg("em_invoker", "BaseEMInvoker"), arg("kwargs", "Any"),
              pyrt::result_type{"PostgreSQLDataStore"},
              "Register the vector capability with this store's engine, table and embedding settings\n"
              "(``default_batch_size`` is read from ``kwargs``; repeating one of those is a TypeError).")
      .method("_initialize_fulltext_capabilities", &init_fulltext, arg("kwargs", "Any"),
              pyrt::result_type{"PostgreSQLFulltextCapability"}, "A full-text capability on ``engine`` and ``table_name``.")
      .method("_initialize_vector_capabilities", &init_vector, arg("em_invoker", "BaseEMInvoker"), arg("kwargs", "Any"),
              pyrt::result_type{"PostgreSQLVectorCapability"}, "A vector capability with the given settings.");
  cls.states_difference("with_fulltext", "takes no arguments, as the SQL store's own builder");
  cls.finish(store_class);
  pyrt::set_exports(m, {"PostgreSQLDataStore"});
}

}  // namespace postgresql_data_store
}  // namespace
