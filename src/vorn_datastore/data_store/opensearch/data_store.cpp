// vorn_datastore.data_store.opensearch.data_store: the OpenSearch data store
// (the shared Elastic-like store on the OpenSearch client).
#include "pyrt/module.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/store.hpp"
#include "vorn_datastore/data_store/opensearch/_support/engine.hpp"

namespace py = pybind11;
namespace el = vorn::datastore::elastic;
using pyrt::arg;

namespace {

pyrt::Lazy fulltext_Capability{"vorn_datastore.data_store.opensearch.fulltext", "OpenSearchFulltextCapability"};

const el::Store kStore{vorn::datastore::opensearch::kEngine,
                       "opensearch",
                       "OPENSEARCH",
                       "opensearchpy",
                       "AsyncOpenSearch",
                       fulltext_Capability,
                       {"FULLTEXT", "HYBRID", "VECTOR"},
                       true};

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.opensearch.data_store", "The OpenSearch data store.") {
  using M = el::StoreMethods<kStore>;
  const py::object none = py::none();
  py::object default_timeout = py::module_::import("vorn_datastore.constants").attr("DEFAULT_REQUEST_TIMEOUT");
  pyrt::ClassBuilder cls(m, "OpenSearchDataStore",
                         "Data store on one OpenSearch index and one asynchronous client.\n\n"
                         "The store makes its client from ``url`` and the credentials unless one is given;\n"
                         "every capability it registers uses that client and, unless the registration names\n"
                         "another, the store's index. ``close`` closes the client only when the store made it.");
  cls.base(el::store_detail::BaseDataStore())
      .annotate("client", "AsyncOpenSearch")
      .annotate("_url", "str | None")
      .method("__init__", &M::init, arg("index_name", "str"), arg("client", "AsyncOpenSearch | None") = none,
              arg("url", "str | None") = none, arg("cloud_id", "str | None") = none,
              arg("api_key", "str | None") = none, arg("username", "str | None") = none,
              arg("password", "str | None") = none, arg("request_timeout", "int") = default_timeout,
              arg("connection_params", "dict[str, Any] | None") = none, pyrt::result_type{"None"},
              "Use ``client`` as it is (never closed by the store), or make one from ``url``, a user\n"
              "name with its password (HTTP basic authentication), the request time-out and\n"
              "further client keywords ``connection_params``, which win over the derived ones\n"
              "(an https URL derives ``verify_certs``, ``ssl_show_warn`` and ``use_ssl``). Sends\n"
              "nothing.\n\n"
              "Raises:\n"
              "    ImportError: the opensearch-py client library is not installed.\n"
              "    TypeError: ``client`` is not an AsyncOpenSearch.\n"
              "    ValueError: a ``cloud_id`` or an ``api_key`` (OpenSearch has neither), or no URL.");
  el::add_store_methods<kStore>(cls, "OpenSearchFulltextCapability");
  cls.finish(M::cls);
  pyrt::set_exports(m, {"OpenSearchDataStore"});
}
