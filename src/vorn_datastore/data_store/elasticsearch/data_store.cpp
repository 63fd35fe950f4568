// vorn_datastore.data_store.elasticsearch.data_store: the Elasticsearch data
// store. It holds one client (its own or the caller's) and one index, builds
// the capabilities it registers on them, counts documents and translates
// filters; requests live in the capabilities and the shared Elastic core.
// What it shares with the OpenSearch store is _elastic_core/_support/store.hpp.
#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/store.hpp"
#include "vorn_datastore/data_store/elasticsearch/_support/engine.hpp"
#include "vorn_datastore/data_store/elasticsearch/capabilities.hpp"

namespace py = pybind11;
namespace el = vorn::datastore::elastic;

namespace {

using vorn::datastore::elasticsearch::fulltext_capability_class;
using vorn::datastore::elasticsearch::hybrid_capability_class;
using vorn::datastore::elasticsearch::vector_capability_class;

// Describes the Elasticsearch store in one constant and lets the shared store templates make the
// methods from it. kStore is a template argument, so StoreMethods<kStore> and the el::add_
// functions below are instantiated for this store. It names the engine, the client class, the
// three capability classes and the capabilities the store can register. The module body then adds
// the base, the constructor and the methods to one class builder, and finishing the class comes
// last.
const el::Store kStore{vorn::datastore::elasticsearch::kEngine,
                       "elasticsearch",
                       "ELASTICSEARCH",
                       "elasticsearch",
                       "AsyncElasticsearch",
                       fulltext_capability_class,
                       vector_capability_class,
                       hybrid_capability_class,
                       {"FULLTEXT", "VECTOR", "HYBRID"},
                       false,
                       nullptr};
using M = el::StoreMethods<kStore>;

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.elasticsearch.data_store", "The Elasticsearch data store.") {
  pyrt::ClassBuilder cls(m, "ElasticsearchDataStore",
                         "Data store on one Elasticsearch index and one asynchronous client.\n\n"
                         "The store makes its client from ``url`` or ``cloud_id`` and the credentials\n"
                         "unless one is given; every capability it registers uses that client and, unless\n"
                         "the registration names another, the store's index. ``close`` closes the client\n"
                         "only when the store made it.");
  // annotate gives only the type of client; the value belongs to the instance.
  cls.base(el::store_detail::base_BaseDataStore())
      .annotate("client", "AsyncElasticsearch");
  // The shared constructor is bound to this store through kStore, while the annotation of client
  // and the documentation are passed as text, since they name this client.
  el::add_store_init<kStore>(
      cls, "AsyncElasticsearch | None",
      "Use ``client`` as it is (never closed by the store), or make one from ``url`` or\n"
      "``cloud_id``, an API key or a user name with its password, the request time-out\n"
      "and further client keywords ``connection_params``. Sends nothing.\n\n"
      "Raises:\n"
      "    ImportError: the elasticsearch client library is not installed.\n"
      "    TypeError: ``client`` is not an AsyncElasticsearch.\n"
      "    ValueError: neither a client, a URL nor a cloud id; TLS asked for by a\n"
      "        connection parameter instead of an https URL.");
  // The text names the capability class in the method signatures; the class itself is reached
  // through kStore.
  el::add_store_methods<kStore>(cls, "ElasticsearchFulltextCapability");
  // The entries are positional: two capability class names, the type of the retrieval strategy,
  // then the documentation of the registration and of the capability's construction. The function
  // behind with_vector is passed separately, as a member of StoreMethods<kStore>.
  el::add_vector_and_hybrid<kStore>(
      cls,
      {"ElasticsearchVectorCapability", "ElasticsearchHybridCapability", "AsyncRetrievalStrategy | None",
       "Register the vector capability on ``index_name`` (the store's index when None or\n"
       "empty): content under ``query_field``, vectors under ``vector_query_field``; replaces\n"
       "an earlier one.",
       "A new vector capability from the keywords ``index_name``, ``client``, ``em_invoker``,\n"
       "``query_field`` and ``vector_query_field`` (KeyError naming a missing one), with\n"
       "``retrieval_strategy`` and ``distance_strategy`` when given and the store's encryption."},
      &M::with_vector);
  // These four methods name their parameters where the base takes keyword arguments, and each
  // difference is stated on the builder before the class is finished.
  cls.states_difference("with_fulltext", "its own named parameters in place of the keyword arguments the base hands on");
  cls.states_difference("with_vector", "its own named parameters in place of the keyword arguments the base hands on");
  cls.states_difference("with_hybrid", "its own named parameters in place of the keyword arguments the base hands on");
  cls.states_difference("_initialize_vector_capabilities", "its own named parameters in place of the keyword arguments the base hands on");
  // Must follow the base, the methods and the stated differences, because it completes the class
  // from what the builder has collected. M::cls belongs to StoreMethods<kStore>, the template the
  // methods come from.
  cls.finish(M::cls);
  pyrt::set_exports(m, {"ElasticsearchDataStore"});
}
