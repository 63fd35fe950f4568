// The client factory's decisions for both engines: authentication, TLS keys,
// the use_ssl guard and the refused combinations, one table row each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/elastic/client_plan.hpp"

namespace el = vorn::core::elastic;
using el::Auth;
using el::Engine;

namespace {

// One row of the table. The defaults describe a plan without authentication, warning or TLS keys,
// so a row spells out only what differs. A non-empty error turns the row into an expected throw,
// and auth, warn, tls and drop_use_ssl are then not compared.
struct PlanCase {
  const char* name;
  el::ClientArgs args;
  Auth auth = Auth::None;
  bool warn = false;
  std::vector<std::string> tls{};
  bool drop_use_ssl = false;
  std::string error{};
  bool type_error = false;
};

// These two helpers set just the engine and the URL, and the remaining arguments keep the defaults
// of ClientArgs.
el::ClientArgs es(std::string url) { return {Engine::Elasticsearch, std::move(url)}; }
el::ClientArgs os(std::string url) { return {Engine::OpenSearch, std::move(url)}; }
template <class F>
el::ClientArgs with(el::ClientArgs a, F f) {
  f(a);
  return a;
}

// Compared as a whole string, so a change of wording in the planner must be repeated here.
const std::string kTls = "Elasticsearch enables TLS via an https:// URL, not the use_ssl connection parameter. Use an "
                         "https:// URL for Elasticsearch TLS.";

// Authentication needs both username and password. The pair becomes BasicAuth for Elasticsearch
// and HttpAuth for OpenSearch, while one of them alone gives None plus a warning. An API key wins
// over the pair on Elasticsearch and is refused on OpenSearch. The row with both cloud_id and
// api_key fixes the order of the OpenSearch checks: cloud_id is reported first.
std::vector<PlanCase> cases() {
  return {
      {"es_plain_http", es("http://h:9200")},
      {"es_https", es("https://h"), Auth::None, false, {"verify_certs", "ssl_show_warn"}},
      {"os_https", os("https://h"), Auth::None, false, {"verify_certs", "ssl_show_warn", "use_ssl"}},
      {"capital_scheme_is_not_https", es("HTTPS://h")},
      {"es_basic", with(es("http://h"), [](auto& a) { a.username = a.password = true; }), Auth::BasicAuth},
      {"os_http_auth", with(os("http://h"), [](auto& a) { a.username = a.password = true; }), Auth::HttpAuth},
      {"api_key_wins", with(es("http://h"), [](auto& a) { a.api_key = a.username = a.password = true; }),
       Auth::ApiKey},
      {"user_alone_warns", with(es("http://h"), [](auto& a) { a.username = true; }), Auth::None, true},
      {"password_alone_warns", with(os("http://h"), [](auto& a) { a.password = true; }), Auth::None, true},
      {"cloud_id_alone", with(es(""), [](auto& a) { a.cloud_id = true; })},
      {"no_target", es(""), Auth::None, false, {}, false,
       "Please provide either `url` or `cloud_id` when `client` is not supplied."},
      {"os_cloud_id", with(os("http://h"), [](auto& a) { a.cloud_id = true; }), Auth::None, false, {}, false,
       "cloud_id parameter is not supported by OpenSearch client. Use hosts parameter instead."},
      {"os_cloud_id_before_api_key", with(os("http://h"), [](auto& a) { a.cloud_id = a.api_key = true; }),
       Auth::None, false, {}, false,
       "cloud_id parameter is not supported by OpenSearch client. Use hosts parameter instead."},
      {"os_api_key", with(os("http://h"), [](auto& a) { a.api_key = true; }), Auth::None, false, {}, false,
       "api_key parameter is not supported by OpenSearch client. Use http_auth parameter instead."},
      {"os_no_target", os(""), Auth::None, false, {}, false,
       "Please provide either `url` or `cloud_id` when `client` is not supplied."},
      {"es_use_ssl_on_http", with(es("http://h"), [](auto& a) { a.use_ssl = true; }), Auth::None, false, {}, true,
       kTls},
      {"es_use_ssl_false_dropped", with(es("http://h"), [](auto& a) { a.use_ssl = false; }), Auth::None, false, {},
       true},
      {"es_use_ssl_on_https_dropped", with(es("https://h"), [](auto& a) { a.use_ssl = true; }), Auth::None, false,
       {"verify_certs", "ssl_show_warn"}, true},
      {"es_use_ssl_with_cloud_id", with(es(""), [](auto& a) { a.cloud_id = true, a.use_ssl = true; }), Auth::None,
       false, {}, true},
      {"os_use_ssl_kept", with(os("https://h"), [](auto& a) { a.use_ssl = false; }), Auth::None, false,
       {"verify_certs", "ssl_show_warn", "use_ssl"}},
      {"repeated_request_timeout", with(es("http://h"), [](auto& a) { a.param_keys = {"request_timeout"}; }),
       Auth::None, false, {}, false, "got multiple values for keyword argument 'request_timeout'", true},
      {"repeated_hosts", with(os("http://h"), [](auto& a) { a.param_keys = {"max_retries", "hosts"}; }), Auth::None,
       false, {}, false, "got multiple values for keyword argument 'hosts'", true},
      {"es_repeated_cloud_id", with(es("http://h"), [](auto& a) { a.param_keys = {"cloud_id"}; }), Auth::None, false,
       {}, false, "got multiple values for keyword argument 'cloud_id'", true},
      {"os_cloud_id_param_passes", with(os("http://h"), [](auto& a) { a.param_keys = {"cloud_id"}; })},
  };
}

class ClientPlanTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ClientPlanTable, Decides) {
  const PlanCase& c = GetParam();
  if (!c.error.empty()) {
    try {
      el::plan_client(c.args);
      ADD_FAILURE() << "expected an error";
    } catch (const el::ClientError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
      // Separates the repeated-argument rows, which expect true, from the other refusals, which
      // expect false.
      EXPECT_EQ(e.type_error(), c.type_error);
    }
    // Without this return an error row would go on to call plan_client outside the try block.
    return;
  }
  el::ClientPlan plan = el::plan_client(c.args);
  EXPECT_EQ(plan.auth, c.auth);
  EXPECT_EQ(plan.warn_invalid_auth, c.warn);
  // Vector equality includes order, so the keys must come out as verify_certs, ssl_show_warn, then
  // use_ssl.
  EXPECT_EQ(plan.tls_true, c.tls);
  EXPECT_EQ(plan.drop_use_ssl, c.drop_use_ssl);
  // Derived from the engine instead of being a table column: the flag is expected for
  // Elasticsearch even in rows that give no cloud_id.
  EXPECT_EQ(plan.pass_cloud_id, c.args.engine == Engine::Elasticsearch);
}

// GoogleTest builds test names from these strings, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Factory, ClientPlanTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientPlan, EngineNames) {
  EXPECT_EQ(el::engine_from_name("elasticsearch"), Engine::Elasticsearch);
  EXPECT_EQ(el::engine_from_name("opensearch"), Engine::OpenSearch);
  // The lookup is case-sensitive, and an unknown name gives an empty result rather than a default
  // engine.
  EXPECT_FALSE(el::engine_from_name("Elasticsearch"));
  EXPECT_STREQ(el::auth_keyword(Auth::HttpAuth), "http_auth");
}

}  // namespace
