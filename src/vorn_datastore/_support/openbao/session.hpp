// What every OpenBao client of the package shares: the requests session with
// the token (and namespace) headers, the token check that turns a refusal into
// OpenBaoAuthenticationError, and the percent-encoding of names put into
// request paths. `requests` is imported on first use (extra "crypto").
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace vorn::datastore::openbao {

namespace py = pybind11;

// requests.RequestException (imports requests, with the install hint).
py::handle request_exception();
// Whether requests can be imported, without raising.
bool requests_available();

// A new requests session carrying X-Vault-Token, and X-Vault-Namespace when
// `namespace_` is true (neither None nor empty). Its connections take part in
// the deadline of `send`.
py::object open_session(py::handle token, py::handle namespace_);

// One request through `session` (`kwargs` go to `session.request`):
// - no redirect is followed, so the token header never goes to a host a
//   reply names: a 3xx, like any status outside 2xx that the status check
//   lets through, raises requests.HTTPError naming it; 4xx and 5xx raise the
//   status check's own HTTPError;
// - `timeout` (seconds, a number) bounds each wait and, as a deadline, the
//   whole request, reply body included: a server that trickles its answer
//   is cut off and requests.Timeout raised. A timeout that is not a number
//   (None) is handed to requests as it is, with no deadline.
py::object send(py::handle session, const char* method, const std::string& url, py::handle timeout,
                py::dict kwargs = py::dict());

// GET <base_url>/v1/auth/token/lookup-self through `send`: only a 2xx reply
// passes. An error of the requests family becomes OpenBaoAuthenticationError,
// chained to it; any other error passes unchanged. The token (`token`) is
// masked as "****" in every message, including the cause's.
void verify_token(py::handle session, const std::string& base_url, py::handle timeout, py::handle token);

// Runs the token check of `self` (its `_verify_authentication`); when it
// fails, closes `session` (no client results) and re-raises.
void verify_or_close(py::handle self, py::handle session);

// ValueError "<what> must not contain the path segments '.' or '..'" when
// `value` (split at "/" when `nested`) holds such a segment.
void check_segments(py::handle value, const char* what, bool nested);

// `value` percent-encoded for a URL path; characters of `safe` stay as they are.
std::string path_piece(py::handle value, const char* safe);

// str(getattr(self, name))
std::string text_attr(py::handle self, py::handle name);

}  // namespace vorn::datastore::openbao
