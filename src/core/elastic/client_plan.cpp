/*
 * Decides from plain flags and strings how a client is to be configured, without creating one.
 * `plan_client` first refuses unusable combinations, then picks authentication, derives TLS keys
 * from the URL and finally checks the connection parameters. A refusal at any stage throws
 * ClientError, so the caller gets either a complete plan or none.
 */
#include "core/elastic/client_plan.hpp"

#include <algorithm>

namespace vorn::core::elastic {
namespace {

// Searching backwards from position 0 can match only at the start. The test is case-sensitive.
bool starts_https(const std::string& url) { return url.rfind("https://", 0) == 0; }

}  // namespace

std::optional<Engine> engine_from_name(const std::string& name) {
  if (name == "elasticsearch") return Engine::Elasticsearch;
  if (name == "opensearch") return Engine::OpenSearch;
  return std::nullopt;
}

const char* auth_keyword(Auth auth) {
  switch (auth) {
    case Auth::ApiKey:
      return "api_key";
    case Auth::BasicAuth:
      return "basic_auth";
    case Auth::HttpAuth:
      return "http_auth";
    default:
      return "";
  }
}

ClientPlan plan_client(const ClientArgs& a) {
  const bool opensearch = a.engine == Engine::OpenSearch;
  if (opensearch && a.cloud_id)
    throw ClientError(false, "cloud_id parameter is not supported by OpenSearch client. Use hosts parameter instead.");
  if (opensearch && a.api_key)
    throw ClientError(false, "api_key parameter is not supported by OpenSearch client. Use http_auth parameter instead.");
  if (a.url.empty() && !a.cloud_id)
    throw ClientError(false, "Please provide either `url` or `cloud_id` when `client` is not supplied.");

  ClientPlan plan;
  // An API key wins over a user name and password, and no warning is raised if one of those is
  // missing. With neither supplied, the authentication stays None.
  if (a.api_key)
    plan.auth = Auth::ApiKey;
  else if (a.username && a.password)
    plan.auth = opensearch ? Auth::HttpAuth : Auth::BasicAuth;
  else if (a.username != a.password)
    plan.warn_invalid_auth = true;

  // A cloud id without a URL derives no TLS keys.
  if (!a.url.empty() && starts_https(a.url)) {
    plan.tls_true = {"verify_certs", "ssl_show_warn"};
    if (opensearch) plan.tls_true.emplace_back("use_ssl");
  }

  if (!opensearch) {
    plan.pass_cloud_id = true;
    const bool derived = std::find(plan.tls_true.begin(), plan.tls_true.end(), "use_ssl") != plan.tls_true.end();
    plan.drop_use_ssl = a.use_ssl.has_value() || derived;
    // Only a true `use_ssl` beside a URL that is not https is refused. A false value passes with
    // any URL and is merely marked for removal, as is a true one with https or a cloud id alone.
    if (a.use_ssl.value_or(false) && !a.url.empty() && !starts_https(a.url))
      throw ClientError(false,
                        "Elasticsearch enables TLS via an https:// URL, not the use_ssl connection parameter. Use an "
                        "https:// URL for Elasticsearch TLS.");
  }

  // Keys of the connection parameters that repeat an explicit keyword are
  // refused as a repeated keyword argument would be.
  for (const std::string& key : a.param_keys)
    if (key == "hosts" || key == "request_timeout" || (!opensearch && key == "cloud_id"))
      throw ClientError(true, "got multiple values for keyword argument '" + key + "'");
  return plan;
}

}  // namespace vorn::core::elastic
