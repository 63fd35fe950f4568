// How a client of an Elasticsearch-like engine is built from a URL or cloud
// id and credentials: which authentication and TLS settings derive from the
// arguments, which checks refuse a combination. The binding applies the plan
// to the caller's values (client_factory.cpp); this part holds the decisions.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vorn::core::elastic {

enum class Engine { Elasticsearch, OpenSearch };

// "elasticsearch" / "opensearch", exactly (case-sensitive).
std::optional<Engine> engine_from_name(const std::string& name);

class ClientError : public std::invalid_argument {
 public:
  // `type_error`: the binding raises TypeError, else ValueError.
  ClientError(bool type_error, const std::string& message) : std::invalid_argument(message), type_error_(type_error) {}
  bool type_error() const { return type_error_; }

 private:
  bool type_error_;
};

// The arguments that decide the plan: whether each text argument was
// supplied (present and not empty), the URL, and the connection parameters'
// keys with the truth of "use_ssl" when present.
struct ClientArgs {
  Engine engine = Engine::Elasticsearch;
  std::string url;  // empty: not supplied
  bool cloud_id = false;
  bool api_key = false;
  bool username = false;
  bool password = false;
  std::vector<std::string> param_keys{};
  std::optional<bool> use_ssl{};  // truth of connection_params["use_ssl"], when given
};

enum class Auth { None, ApiKey, BasicAuth, HttpAuth };

struct ClientPlan {
  Auth auth = Auth::None;
  bool warn_invalid_auth = false;             // exactly one of user name and password
  std::vector<std::string> tls_true;          // derived TLS keys set to true
  bool drop_use_ssl = false;                  // remove "use_ssl" after the merge
  bool pass_cloud_id = false;                 // the constructor takes cloud_id
};

// The keyword an authentication kind is passed under ("api_key", ...).
const char* auth_keyword(Auth auth);

// Raises ClientError for a refused combination, in the order of the checks.
ClientPlan plan_client(const ClientArgs& args);

}  // namespace vorn::core::elastic
