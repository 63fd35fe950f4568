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
// `namespace_` is true (neither None nor empty).
py::object open_session(py::handle token, py::handle namespace_);

// GET <base_url>/v1/auth/token/lookup-self with the status check. An error of
// the requests family becomes OpenBaoAuthenticationError, chained to it; any
// other error passes unchanged.
void verify_token(py::handle session, const std::string& base_url, py::handle timeout);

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
