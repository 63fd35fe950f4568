// vorn_datastore.data_store._elastic_core.client_factory: makes or checks the
// asynchronous client of either engine. The decisions (authentication, TLS
// keys, refused combinations) are core/elastic/client_plan.hpp; this module
// loads the client library and applies the plan to the caller's values.
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "core/elastic/client_plan.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/records.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/_elastic_core/client_factory.hpp"
#include "vorn_core/utils/imports.hpp"

namespace py = pybind11;
namespace el = vorn::core::elastic;

namespace {

// Turns an engine name and connection values into an asynchronous client, or checks a client the
// caller already holds. The name is first resolved to a client class, which imports that engine's
// library; a given client is then only tested against the class and handed back. Otherwise the
// values are reduced to an engine, a URL and presence flags, the plan computed from these selects
// the keywords, and the keywords are filled from the caller's original objects. The module body
// has to run first, because it sets the logger that create_client uses without a check.
constexpr const char* kModule = "vorn_datastore.data_store._elastic_core.client_factory";


py::handle logger;  // the module logger, made when the module loads (kept for the process)

// A text argument counts as supplied when present and not empty.
bool supplied(py::handle value) { return !value.is_none() && pyrt::truth(value); }

// A str-based enum member passes PyUnicode_Check like plain text. Text that fails the UTF-8 test
// skips the lookup and ends in the same ValueError as an unknown name or a non-string.
el::Engine engine_of(py::handle engine) {
  if (PyUnicode_Check(engine.ptr()) && pyrt::is_utf8(engine))
    if (auto e = el::engine_from_name(std::string(pyrt::utf8(engine)))) return *e;
  throw py::value_error("Unsupported engine type: " + pyrt::shown(engine));
}

// Gives the pair of engine name and client class. The import happens here and not on module load,
// so only the chosen engine's library has to be installed.
py::tuple resolve_engine(py::object engine) {
  const el::Engine e = engine_of(engine);
  if (e == el::Engine::Elasticsearch) {
    vorn::core_lib::check_optional_packages(py::str("elasticsearch"), py::str("elasticsearch"));
    return py::make_tuple("elasticsearch", py::module_::import("elasticsearch").attr("AsyncElasticsearch"));
  }
  // The import name is opensearchpy while the second argument is opensearch; in the branch above
  // both are the same word.
  vorn::core_lib::check_optional_packages(py::str("opensearchpy"), py::str("opensearch"));
  return py::make_tuple("opensearch", py::module_::import("opensearchpy").attr("AsyncOpenSearch"));
}


}  // namespace

py::object vorn::datastore::elastic::create_client(py::object engine, py::object client, py::object url,
                                                 py::object cloud_id, py::object api_key, py::object username,
                                                 py::object password, py::object request_timeout,
                                                 py::object connection_params) {
  // Resolved even when a client is given, since that client is tested against this class. An
  // unknown engine therefore fails before any other argument is looked at.
  py::object cls = resolve_engine(engine)[1];
  if (!client.is_none()) {
    // The result has three cases: 1 for an instance (a subclass counts), 0 for none, and -1 with a
    // Python exception already set.
    const int ok = PyObject_IsInstance(client.ptr(), cls.ptr());
    if (ok < 0) throw py::error_already_set();
    if (!ok)
      throw py::type_error("`client` must be an instance of " + pyrt::shown(cls.attr("__name__")) + ", got " +
                           pyrt::shown(py::type::of(client).attr("__name__")));
    return client;
  }

  el::ClientArgs args;
  args.engine = engine_of(engine);
  // Only the URL reaches the plan as text. The next four are reduced to presence flags, so the
  // plan knows that a password exists but not what it is, and "" counts as absent.
  if (supplied(url)) args.url = std::string(pyrt::utf8(url, "url"));
  args.cloud_id = supplied(cloud_id);
  args.api_key = supplied(api_key);
  args.username = supplied(username);
  args.password = supplied(password);
  const bool has_params = supplied(connection_params);
  if (has_params) {
    for (py::handle key : connection_params) {
      // A key that is not a string is not reported to the plan, but it stays in connection_params
      // and is merged into the keywords further down.
      if (!PyUnicode_Check(key.ptr())) continue;
      const std::string name(pyrt::utf8(key));
      args.param_keys.push_back(name);
      // The plan needs the value of this key as well as its presence; it is read by Python truth,
      // so 0 and None count as false.
      if (name == "use_ssl") args.use_ssl = pyrt::truth(connection_params[key]);
    }
  }
  el::ClientPlan plan;
  // A refused combination arrives as a C++ exception and becomes a TypeError or ValueError. The
  // TypeError text starts with the class name and "()", like Python's own message for a bad call.
  try {
    plan = el::plan_client(args);
  } catch (const el::ClientError& e) {
    if (e.type_error()) throw py::type_error(pyrt::shown(cls.attr("__name__")) + "() " + e.what());
    throw py::value_error(e.what());
  }
  if (plan.warn_invalid_auth) logger.attr("warning")("Authentication format invalid. Skipping authentication.");

  // Filled in rising order of precedence: derived values, TLS flags, then connection_params. A TLS
  // key set to True below ends as False if the caller's dictionary holds it as False.
  py::dict kwargs;
  // The key is present even without a URL, then as None. The list holds the caller's own url
  // object, not the text made for the plan.
  kwargs["hosts"] = args.url.empty() ? py::object(py::none()) : py::object([&] {
    py::list hosts;
    hosts.append(url);
    return hosts;
  }());
  if (plan.pass_cloud_id) kwargs["cloud_id"] = cloud_id;
  kwargs["request_timeout"] = request_timeout;
  switch (plan.auth) {
    case el::Auth::ApiKey:
      kwargs["api_key"] = api_key;
      break;
    case el::Auth::BasicAuth:
    case el::Auth::HttpAuth:
      // Both kinds of login send the same (username, password) pair; only the keyword differs.
      kwargs[el::auth_keyword(plan.auth)] = py::make_tuple(username, password);
      break;
    default:
      break;
  }
  for (const std::string& key : plan.tls_true) kwargs[py::str(key)] = py::bool_(true);
  if (has_params)
    for (auto item : py::reinterpret_borrow<py::dict>(py::dict(connection_params))) kwargs[item.first] = item.second;
  // Has to follow the merge of connection_params, which can bring the key in. The contains test
  // keeps PyDict_DelItemString from leaving a KeyError set.
  if (plan.drop_use_ssl && kwargs.contains("use_ssl")) PyDict_DelItemString(kwargs.ptr(), "use_ssl");
  return cls(**kwargs);
}


PYRT_MODULE("vorn_datastore.data_store._elastic_core.client_factory",
            "Creates or checks the asynchronous client of an Elasticsearch-like engine.") {
  // release() gives up the owning reference without dropping it, so the logger stays alive for the
  // bare handle.
  logger = py::module_::import("vorn_core.utils").attr("LoggerManager")().attr("get_logger")(kModule).release();
  pyrt::module_attr(m, "_logger", py::reinterpret_borrow<py::object>(logger), "logging.Logger",
                    "The module logger (the factory's only state).");
  vorn::datastore::elastic::engine_type_enum.set(
      pyrt::make_str_enum(m, "EngineType", {{"ELASTICSEARCH", "elasticsearch"}, {"OPENSEARCH", "opensearch"}},
                          "The Elasticsearch-like engines."));
  // the client classes by name: naming them imports neither library
  pyrt::type_alias(m, "ElasticLikeClient",
                   pyrt::t::union_of({py::str("AsyncElasticsearch"), py::str("AsyncOpenSearch")}));
  const py::object none = py::none();
  pyrt::def(m, "_resolve_engine", &resolve_engine, pyrt::arg("engine", "EngineType | str"),
            pyrt::result_type{"tuple[str, type]"},
            "The canonical engine name and its asynchronous client class; checks that the\n"
            "client library can be used (its installation extra named otherwise).");
  // Read once on load: rebinding the constant later does not change the default of create_client.
  py::object default_timeout = py::module_::import("vorn_datastore.constants").attr("DEFAULT_REQUEST_TIMEOUT");
  using pyrt::arg;
  pyrt::def(m, "create_client", &vorn::datastore::elastic::create_client, arg("engine", "EngineType | str"),
            arg("client", "ElasticLikeClient | None") = none, arg("url", "str | None") = none,
            arg("cloud_id", "str | None") = none, arg("api_key", "str | None") = none,
            arg("username", "str | None") = none, arg("password", "str | None") = none,
            arg("request_timeout", "int") = default_timeout, arg("connection_params", "dict[str, Any] | None") = none,
            pyrt::result_type{"ElasticLikeClient"},
            "A ready asynchronous client of ``engine``.\n\n"
            "A given ``client`` is checked to be the engine's client class and returned\n"
            "unchanged (every other argument is then ignored). Otherwise a new client is\n"
            "built from ``url`` or ``cloud_id`` (Elasticsearch only), an API key\n"
            "(Elasticsearch only) or a user name with its password, and TLS settings for\n"
            "an https URL; ``connection_params`` are further client keywords laid over\n"
            "the derived ones. Elasticsearch never receives \"use_ssl\" (TLS follows the\n"
            "URL). No request is sent.\n\n"
            "Raises:\n"
            "    ValueError: an unsupported engine or a refused combination of arguments.\n"
            "    TypeError: ``client`` of the wrong class, or ``connection_params`` repeating\n"
            "        ``hosts``, ``request_timeout`` or (Elasticsearch) ``cloud_id``.");
  pyrt::set_exports(m, {"EngineType", "create_client"});
}
