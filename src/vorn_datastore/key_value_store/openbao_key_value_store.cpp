// vorn_datastore.key_value_store.openbao_key_value_store: secrets in the KV
// version 2 engine of an OpenBao server, over HTTP (requests). Every operation
// is one request through the store's one session, then the status check.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/_support/openbao/session.hpp"
#include "vorn_datastore/key_value_store/key_value_store.hpp"

namespace py = pybind11;
namespace openbao = vorn::datastore::openbao;

namespace {

// Implements a versioned secret store whose Python methods each turn into one HTTP request. A
// method first builds its address with url_of, then packs query, body or headers into a dict and
// hands both to request, which adds the session and time-out held on the instance. The settings
// live as plain Python attributes and are read afresh on each call, so an attribute changed after
// construction affects the next request. The module block at the end binds these free functions to
// the Python class; each takes the instance as its first argument.
pyrt::Exported& BaseKeyValueStore = vorn::datastore::key_value_store::base_key_value_store_class;
pyrt::Exported& Metadata = vorn::datastore::key_value_store::metadata_record;
pyrt::Exported& Secret = vorn::datastore::key_value_store::secret_record;

// A PATCH on a KV version 2 secret must carry this media type; patch sets it explicitly because
// the JSON encoding of requests would otherwise label the body application/json.
constexpr const char* kMergePatch = "application/merge-patch+json";

// <base_url>/v1/<mount point><segment><path>. The mount point and the path
// are percent-encoded with their "/" kept (a nested path addresses a nested
// secret), and '.' or '..' segments are refused, so no caller-given name can
// send the token to another endpoint of the server.
std::string url_of(py::handle self, const char* segment, py::handle path) {
  // Read from the instance and checked again here although init_store already checked it, because
  // Python code may have assigned a new mount point since construction.
  py::object mount_point = self.attr(pyrt::name<"mount_point">());
  openbao::check_segments(mount_point, "mount_point", true);
  openbao::check_segments(path, "path", true);
  return openbao::text_attr(self, pyrt::name<"base_url">()) + "/v1/" + openbao::path_piece(mount_point, "/") +
         segment + openbao::path_piece(path, "/");
}

// The value is passed on as the Python object the caller gave, so the number is not converted or
// range-checked here.
py::object timeout_of(py::handle self) { return self.attr(pyrt::name<"timeout">()); }

py::object session_of(py::handle self) { return self.attr(pyrt::name<"session">()); }

// One request of the store: no redirect, 2xx only, the store's time-out for
// each wait and as the deadline of the whole request.
py::object request(py::handle self, const char* method, const std::string& url, py::dict extra = py::dict()) {
  // The entries of extra are named as requests names its keyword arguments: params, json and
  // headers are the ones used in this store. A failed status raises inside send, so callers may
  // read the reply without testing it.
  return openbao::send(session_of(self), method, url, timeout_of(self), extra);
}

// Reads one field of an optional options object. A missing object and a field set to None both
// come back as None, so callers need a single test; an object without the field raises
// AttributeError.
py::object option(py::handle options, const char* name) {
  return options.is_none() ? py::none() : py::object(options.attr(name));
}

void init_store(py::object self, py::object base_url, py::object token, py::object mount_point, py::object namespace_,
                py::object timeout) {
  // Checked before anything is stored or opened, so a refused mount point leaves no session behind
  // that would need closing.
  openbao::check_segments(mount_point, "mount_point", true);
  self.attr("base_url") = base_url.attr("rstrip")("/");
  self.attr("token") = token;
  self.attr("mount_point") = mount_point;
  self.attr("namespace") = namespace_;
  self.attr("timeout") = timeout;
  py::object session = openbao::open_session(token, namespace_);
  self.attr("session") = session;
  // Must stay last: the token check reads session, base_url, timeout and token from the instance,
  // so all of them have to be set by now. The session is passed along so that it can be closed
  // when the check fails.
  openbao::verify_or_close(self, session);
}

// Bound in Python as _verify_authentication. It sends the token the instance holds now through the
// existing session, with the same time-out as the other operations.
void verify_authentication(py::object self) {
  openbao::verify_token(session_of(self), openbao::text_attr(self, pyrt::name<"base_url">()), timeout_of(self),
                        self.attr(pyrt::name<"token">()));
}

// Uses the mapping's own get, so the fallback applies to an absent key only. A key that is present
// with a null value yields None, and an empty string stays an empty string.
py::object get_or(py::handle mapping, const char* key, py::handle fallback) {
  return mapping.attr("get")(key, fallback);
}

py::object read_secret(py::object self, py::object path, py::object options) {
  const std::string url = url_of(self, "/data/", path);
  py::object version = option(options, "version");
  py::dict extra;
  // Without a version no query is sent and the server answers with the latest one; version 3 adds
  // "?version=3". The test is against None, so a version of 0 is still sent.
  if (!version.is_none()) extra["params"] = py::dict(py::arg("version") = version);
  py::object reply = request(self, "GET", url, extra);
  // The reply nests two levels of "data": the outer one is the server's general envelope, the
  // inner one holds the secret's own key-value pairs next to its "metadata". Dropping either
  // lookup would return the wrong layer.
  py::object result = pyrt::call_method(reply, pyrt::name<"json">())[py::str("data")];
  py::object data = result[py::str("data")];
  py::object raw = result[py::str("metadata")];
  // The first call on the record yields the Python class and the second builds the instance. The
  // version is required, so a reply without it raises KeyError, while the other four fields fall
  // back to None or False when absent.
  py::object metadata = Metadata()(py::arg("version") = raw[py::str("version")],
                                   py::arg("created_time") = get_or(raw, "created_time", py::none()),
                                   py::arg("deletion_time") = get_or(raw, "deletion_time", py::none()),
                                   py::arg("destroyed") = get_or(raw, "destroyed", py::bool_(false)),
                                   py::arg("custom_metadata") = get_or(raw, "custom_metadata", py::none()));
  return Secret()(py::arg("data") = data, py::arg("metadata") = metadata);
}

// Shared by write and patch, since both endpoints take the same shape. Data {"a": "1"} with cas 4
// gives {"data": {"a": "1"}, "options": {"cas": 4}}.
py::dict write_body(py::handle data, py::handle cas) {
  py::dict body;
  body["data"] = data;
  // A cas of 0 is not None and is therefore sent; on a KV version 2 write it means that the secret
  // must not exist yet. Testing for truth instead would turn that into an unconditional write.
  if (!cas.is_none()) body["options"] = py::dict(py::arg("cas") = cas);
  return body;
}

void write_secret(py::object self, py::object path, py::object data, py::object options) {
  const std::string url = url_of(self, "/data/", path);
  py::dict extra;
  extra["json"] = write_body(data, option(options, "cas"));
  // The reply is dropped, so the caller does not learn the new version number. Errors still
  // surface, as request raises on a refused write, including one whose check-and-set version does
  // not match.
  request(self, "POST", url, extra);
}

// The check-and-set version of a patch: the interface's `cas` (0 means none,
// as in the interface's own patch) or the `cas` of `options`, not both.
py::object patch_cas(py::handle options, py::handle cas) {
  py::object from_options = option(options, "cas");
  // cas=3 counts as given, while cas=0 and cas=None do not and leave the choice to the options. So
  // cas=0 with options.cas=5 yields 5, and cas=3 with options.cas=5 raises. An options.cas of 0
  // also clashes with cas=3, because only None means absent there.
  const bool given = !cas.is_none() && !py::int_(0).equal(cas);
  if (given && !from_options.is_none())
    throw py::value_error("Give the check-and-set version either as cas or in options, not both.");
  // Borrowing adds a reference of its own, so the returned object stays alive independently of the
  // caller's handle.
  return given ? py::reinterpret_borrow<py::object>(cas) : from_options;
}

void patch(py::object self, py::object path, py::object data, py::object options, py::object cas) {
  // Settled before the address is built and before any request, so conflicting versions raise
  // ValueError without touching the server.
  py::object version = patch_cas(options, cas);
  const std::string url = url_of(self, "/data/", path);
  py::dict headers;
  headers["Content-Type"] = kMergePatch;
  py::dict extra;
  extra["json"] = write_body(data, version);
  extra["headers"] = headers;
  // The merge happens on the server within this one request, so no separate read is needed and no
  // other writer can slip in between a read and a write. Keys that are absent from data keep their
  // current values.
  request(self, "PATCH", url, extra);
}

// Common body of delete, undelete and destroy, which differ only in the address segment. The path
// is checked before the versions are iterated, so a refused path does not consume a caller's
// generator.
void post_versions(py::handle self, const char* segment, py::handle path, py::handle versions) {
  const std::string url = url_of(self, segment, path);
  py::dict body;
  // A real list is needed because the JSON encoder rejects sets and generators. PySequence_List
  // returns a new reference, hence the steal, or null with a Python error set, as for an argument
  // that cannot be iterated.
  py::object listed = py::reinterpret_steal<py::object>(PySequence_List(versions.ptr()));  // any iterable
  if (!listed) throw py::error_already_set();
  body["versions"] = listed;
  py::dict extra;
  extra["json"] = body;
  request(self, "POST", url, extra);
}

// Sent as a POST to the delete endpoint because the version list travels in the body; an HTTP
// DELETE on the data address would affect the latest version alone. The trailing underscore avoids
// the C++ keyword.
void delete_(py::object self, py::object path, py::object versions) { post_versions(self, "/delete/", path, versions); }
void undelete(py::object self, py::object path, py::object versions) {
  post_versions(self, "/undelete/", path, versions);
}
void destroy(py::object self, py::object path, py::object versions) {
  post_versions(self, "/destroy/", path, versions);
}

// Keys are listed under the metadata address, not the data one, with the server's own LIST verb.
// In the result a name ending in "/" stands for a deeper level that can be listed in turn.
py::object list_keys(py::object self, py::object path) {
  const std::string url = url_of(self, "/metadata/", path);
  py::object reply = request(self, "LIST", url);
  py::object answer = pyrt::call_method(reply, pyrt::name<"json">());
  // Each level has its own fallback, so an answer without "data" and one whose "data" lacks "keys"
  // both give an empty list.
  return get_or(get_or(answer, "data", py::dict()), "keys", py::list());
}

std::string repr(py::object self) {
  // The token never shows, whatever its length.
  return "OpenBaoKeyValueStore(base_url=" + openbao::text_attr(self, pyrt::name<"base_url">()) +
         ", token=****, mount_point=" + openbao::text_attr(self, pyrt::name<"mount_point">()) + ")";
}

}  // namespace

PYRT_MODULE("vorn_datastore.key_value_store.openbao_key_value_store",
            "A versioned secret store on OpenBao's KV version 2 engine.") {
  // Makes the base class reachable as an attribute of this module, although the export list at the
  // end names the store alone.
  m.attr("BaseKeyValueStore") = BaseKeyValueStore();
  // Python names differ from the C++ ones in places: read_secret is read, write_secret is write,
  // list_keys is list. Arguments after kw_only must be named by the caller, so a call such as
  // delete(path, [1]) raises TypeError and versions=[1] is required.
  pyrt::ClassBuilder(m, "OpenBaoKeyValueStore",
                     "Secrets in the KV version 2 engine of an OpenBao server.\n\n"
                     "Every operation is one HTTP request through one session (the token header\n"
                     "and, when a namespace is set, the namespace header go with each); the\n"
                     "store's time-out bounds each wait and the whole request. Redirects are\n"
                     "never followed (a 3xx is an error) and only 2xx replies are accepted;\n"
                     "nothing is cached, retried or logged. The mount point and paths are percent-encoded into request\n"
                     "paths (\"/\" kept: a nested path is a nested secret); '.' and '..'\n"
                     "segments are refused. Construction proves the token valid. Needs the\n"
                     "``requests`` package (extra ``crypto``).")
      .base(BaseKeyValueStore())
      .annotate("base_url", "str")
      .annotate("token", "str")
      .annotate("mount_point", "str")
      .annotate("namespace", "str | None")
      .annotate("timeout", "int")
      .annotate("session", "requests.Session")
      .method("__init__", &init_store, pyrt::arg("base_url", "str"), pyrt::arg("token", "str"), pyrt::arg("mount_point", "str"),
              pyrt::arg("namespace", "str | None") = py::none(), pyrt::arg("timeout", "int") = 30,
              py::doc("Open a session to the server and check the token.\n\n"
                      "Args:\n"
                      "    base_url: The server's address; trailing \"/\" are removed.\n"
                      "    token: The access token (sent as X-Vault-Token, never shown).\n"
                      "    mount_point: The mount path of the KV version 2 engine.\n"
                      "    namespace: The OpenBao namespace (X-Vault-Namespace), or None.\n"
                      "    timeout: Seconds each request may wait, and may take in all.\n\n"
                      "Raises:\n"
                      "    ValueError: ``mount_point`` holds a '.' or '..' path segment.\n"
                      "    OpenBaoAuthenticationError: The token check failed (refused, redirected, or no\n"
                      "        reply in time); the token never appears in its message."), pyrt::result_type{"None"})
      .method("read", &read_secret, pyrt::arg("path", "str"), py::kw_only(), pyrt::arg("options", "ReadOption | None") = py::none(),
              py::doc("Read the current version of the secret at ``path``, or the version\n"
                      "``options.version`` names.\n\n"
                      "Raises:\n"
                      "    requests.RequestException: The request failed or was refused."), pyrt::result_type{"Secret"})
      .method("write", &write_secret, pyrt::arg("path", "str"), pyrt::arg("data", "Mapping[str, str]"), py::kw_only(), pyrt::arg("options", "WriteOption | None") = py::none(),
              py::doc("Write ``data`` as the whole content of a new version (check-and-set with\n"
                      "``options.cas``)."), pyrt::result_type{"None"})
      .method("delete", &delete_, pyrt::arg("path", "str"), py::kw_only(), pyrt::arg("versions", "Iterable[int]"),
              py::doc("Soft-delete the listed versions."), pyrt::result_type{"None"})
      .method("undelete", &undelete, pyrt::arg("path", "str"), py::kw_only(), pyrt::arg("versions", "Iterable[int]"),
              py::doc("Restore the listed soft-deleted versions."), pyrt::result_type{"None"})
      .method("destroy", &destroy, pyrt::arg("path", "str"), py::kw_only(), pyrt::arg("versions", "Iterable[int]"),
              py::doc("Destroy the listed versions for good."), pyrt::result_type{"None"})
      .method("list", &list_keys, pyrt::arg("path", "str"),
              py::doc("The names of the child keys at ``path`` (an empty list when the answer\n"
                      "holds none)."), pyrt::result_type{"list[str]"})
      .method("patch", &patch, pyrt::arg("path", "str"), pyrt::arg("data", "Mapping[str, str]"), py::kw_only(), pyrt::arg("options", "WriteOption | None") = py::none(),
              pyrt::arg("cas", "int | None") = py::none(),
              py::doc("Have the server merge ``data`` into the current version and write a new\n"
                      "version, in one JSON merge-patch request, checked and set against ``cas``\n"
                      "(the interface's argument; 0 or None for none) or ``options.cas``.\n\n"
                      "Raises:\n"
                      "    ValueError: Both ``cas`` and ``options.cas`` are given."), pyrt::result_type{"None"})
      .method("_verify_authentication", &verify_authentication,
              py::doc("Check the token with a self-lookup; OpenBaoAuthenticationError when refused."), pyrt::result_type{"None"})
      .method("__repr__", &repr, pyrt::result_type{"str"})
      .finish();
  pyrt::set_exports(m, {"OpenBaoKeyValueStore"});
}
