// vorn_datastore.core.capabilities.fulltext_capability: the full-text
// capability base. Each public operation is one traced call of a back-end
// hook: create batches and encrypts chunks for `_create`; retrieve and
// retrieve_fuzzy check their filters and options, await their hook and
// decrypt what it returns.
#include <optional>
#include <vector>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/core/capabilities/fulltext_capability.hpp"
#include "vorn_datastore/core/capabilities/_support/at_once.hpp"
#include "vorn_datastore/core/capabilities/_support/operation.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/core/capabilities/_support/not_implemented.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
using pyrt::arg;
using vorn::datastore::capabilities::not_implemented;
using vorn::datastore::capabilities::Operation;
using vorn::datastore::capabilities::SpanFacts;
using O = py::object;

namespace {

// Wraps the hooks of a full-text back end in traced operations that encrypt on the way in and
// decrypt on the way out. A create becomes a list, opens a span, resolves its batch size and sends
// each batch through the encrypting step to `_create`; both retrieves check filters and options,
// await their hook and decrypt the result. Two pieces of state are shared: this handle, filled
// once when the module is built and needed by create, and the list of at-once servers, which other
// modules fill and retrieve consults before taking the traced path.
py::handle own_step;  // BaseFulltextCapability._create_with_encryption

// Declared types, as the stub writes them.
using namespace vorn::datastore::capabilities::declared;

// --- create ----------------------------------------------------------------------

pyrt::Task create_with_encryption(py::object self, py::object chunks, py::kwargs kwargs) {
  // Many chunks are sealed in slices, the loop running between them.
  pyrt::Held<> stored;
  // Without active encryption `_encrypt_chunks` is still called by name, so a subclass override
  // takes effect, but in one call that does not suspend.
  if (vorn::datastore::capabilities::active_encryption(self).is_none())
    stored = pyrt::call_method(self, pyrt::name<"_encrypt_chunks">(), chunks);
  else
    stored = co_await vorn::datastore::capabilities::transform_in_slices(self, pyrt::name<"_encrypt_chunks">(), chunks);
  // The stored chunks go in positionally and the caller's keyword arguments follow, so
  // back-end-specific options reach `_create` as given.
  pyrt::Held<> pending = pyrt::call_method_star(self, pyrt::name<"_create">(), py::handle(), kwargs, {stored});
  co_await pyrt::await_(std::move(pending));
  co_return py::none();
}

// Runs inside the span that create opens, which is why the batch size is resolved here: the
// operation that records it exists only from this point.
pyrt::Task run_create(Operation op, py::object self, py::object chunks, py::object batch_size, py::object kwargs) {
  pyrt::Held<> resolved = pyrt::call_method(self, pyrt::name<"_resolve_batch_size">(), batch_size);
  // Recorded before the first batch, so the size is already set if a later batch fails.
  op.set_batch_size(resolved);
  // The last three arguments describe one and the same step: the name to look up on the instance,
  // the function this class registered under that name, and its C++ body. They have to be changed
  // together.
  co_await vorn::datastore::capabilities::run_batches(self, chunks, resolved, kwargs,
                                                      pyrt::name<"_create_with_encryption">(), own_step,
                                                      &create_with_encryption);
  co_return py::none();
}

pyrt::Task create(py::object self, py::object data, py::object batch_size, py::kwargs kwargs) {
  // A single chunk or an iterable becomes a list first, because the length is needed below and an
  // iterator could be walked only once.
  pyrt::Held<py::list> chunks = vorn::datastore::capabilities::chunk_list(data);
  // Returns before a span is opened or a batch size resolved: create([], batch_size=-1) ends here
  // without the size being looked at.
  if (py::len(chunks) == 0) co_return py::none();
  SpanFacts facts;
  // Counts chunks, not batches: 250 chunks stored 100 at a time are reported as 250.
  facts.input_count = py::int_(py::len(chunks));
  facts.batched = true;
  // The first self is for the tracing wrapper; the second starts the arguments that run_create
  // receives after its Operation.
  co_await vorn::datastore::capabilities::observed<&run_create>(self, "CREATE", std::move(facts), self, chunks, batch_size, kwargs);
  co_return py::none();
}

// --- retrieve, retrieve_fuzzy --------------------------------------------------------

pyrt::Task run_retrieve(Operation, py::object self, py::object filters, py::object options, py::object kwargs) {
  // Checked before the hook is called, so a refused filter or option never reaches the back end,
  // yet inside the span, so the refusal happens within the traced operation.
  vorn::datastore::capabilities::validate_query(self, filters, options, "retrieve");
  // Filters and options are passed by position even when they are None, so every `_retrieve` must
  // accept both.
  pyrt::Held<> pending = pyrt::call_method_star(self, pyrt::name<"_retrieve">(), py::handle(), kwargs, {filters, options});
  pyrt::Held<> chunks = co_await pyrt::await_(std::move(pending));
  co_return pyrt::call_method(self, pyrt::name<"_decrypt_chunks">(), chunks);
}

pyrt::Task run_retrieve_fuzzy(Operation, py::object self, py::object query, py::object max_distance,
                              py::object filters, py::object options, py::object kwargs) {
  vorn::datastore::capabilities::validate_query(self, filters, options, "retrieve_fuzzy");
  // The hook receives these four by position, so their order is part of the contract with back
  // ends. Only filters and options were checked above; query and max_distance arrive as the caller
  // gave them.
  pyrt::Held<> pending = pyrt::call_method_star(self, pyrt::name<"_retrieve_fuzzy">(), py::handle(), kwargs,
                                              {query, max_distance, filters, options});
  pyrt::Held<> chunks = co_await pyrt::await_(std::move(pending));
  co_return pyrt::call_method(self, pyrt::name<"_decrypt_chunks">(), chunks);
}

// The classes whose retrieves may be served at once, with their servers.
struct AtOnce {
  // Compared by identity; serve_retrieve_at_once takes the reference that keeps this pointer
  // valid.
  PyTypeObject* cls;
  vorn::datastore::capabilities::RetrieveAtOnce serve;
};
std::vector<AtOnce>& at_once_servers() {
  // Created on first use, so another module may register during its own initialisation, and never
  // destroyed, so no static destructor runs on it at exit.
  static auto* servers = new std::vector<AtOnce>();
  return *servers;
}

// Wraps a result that is already there in a Task, so callers await retrieve in the same way on
// both paths.
pyrt::Task served(py::object chunks) { co_return chunks; }

// Not a coroutine itself: the at-once attempt runs during the call, before anything is awaited,
// and either path hands back a Task.
pyrt::Task retrieve(py::object self, py::object filters, py::object options, py::kwargs kwargs) {
  for (const AtOnce& server : at_once_servers()) {
    // Only the exact class matches. An instance of a subclass takes the full path, so its own
    // `_retrieve` or `_decrypt_chunks` is not bypassed.
    if (Py_TYPE(self.ptr()) != server.cls) continue;
    // The server's chunks are returned as they are: no span, filter check or decryption is added
    // here, so a server must deliver what the full path would have returned. An empty optional
    // means it declines this call, and the full path runs.
    if (std::optional<py::object> chunks = server.serve(self, filters, options, kwargs))
      return served(std::move(*chunks));
    // A class has one server: after a refusal the search stops, so a second entry for the same
    // class is never consulted.
    break;
  }
  // Filters and options appear twice, once for the tracing wrapper and once among the arguments of
  // run_retrieve.
  return vorn::datastore::capabilities::observed_query<&run_retrieve>(self, "RETRIEVE", filters, options,
          self, filters, options, kwargs);
}

pyrt::Task retrieve_fuzzy(py::object self, py::object query, py::object max_distance, py::object filters,
                          py::object options, py::kwargs kwargs) {
  return vorn::datastore::capabilities::observed_query<&run_retrieve_fuzzy>(self, "RETRIEVE_FUZZY", filters, options,
          self, query, max_distance, filters, options, kwargs);
}

}  // namespace

void vorn::datastore::capabilities::serve_retrieve_at_once(py::handle cls, RetrieveAtOnce serve) {
  Py_INCREF(cls.ptr());  // kept for the life of the process, as the class itself is
  // The cast is unchecked, so cls must be a type object.
  at_once_servers().push_back({reinterpret_cast<PyTypeObject*>(cls.ptr()), serve});
}

PYRT_MODULE("vorn_datastore.core.capabilities.fulltext_capability", "The full-text capability base.") {
  const py::object none = py::none();
  pyrt::ClassBuilder cls(m, "BaseFulltextCapability",
                         "Base of every full-text capability: storing chunks and finding them by\n"
                         "metadata filters or by fuzzy text match.\n\n"
                         "Back ends implement ``_create``, ``_retrieve`` and ``_retrieve_fuzzy`` (and\n"
                         "``_update``, ``_delete``, ``_clear``), which only see chunks as stored:\n"
                         "encrypted when the capability's encryption is on.");
  // The template arguments of each hook leave out self: `_retrieve` is called with filters,
  // options and keywords, hence O, O, kwargs. They must agree with the calls made in the run
  // functions above.
  vorn::datastore::capabilities::capability_base(cls, "FULLTEXT")
      .abstract_hook(hooks::fulltext::create, &not_implemented<O, py::kwargs>)
      .abstract_hook(hooks::fulltext::retrieve, &not_implemented<O, O, py::kwargs>)
      .abstract_hook(hooks::fulltext::retrieve_fuzzy, &not_implemented<O, O, O, O, py::kwargs>)
      .method("create", &create, arg("data", "Chunk | Iterable[Chunk]"), arg("batch_size", "int | None") = none,
              arg("kwargs", "Any"), pyrt::result_type{"None"},
              "Store one chunk or an iterable of chunks, in batches (the request's size, else\n"
              "the capability's default, else one batch), each encrypted and handed to\n"
              "``_create`` in input order inside one span. Nothing to store returns at once.")
      .method("retrieve", &retrieve, arg("filters", kFilters) = none, arg("options", kOptions) = none,
              arg("kwargs", "Any"), pyrt::result_type{kChunks},
              "Check filters and options against the query features, await ``_retrieve`` and\n"
              "return its chunks decrypted, inside one span.")
      .method("retrieve_fuzzy", &retrieve_fuzzy, arg("query", "str"), arg("max_distance", "int") = 2,
              arg("filters", kFilters) = none, arg("options", kOptions) = none, arg("kwargs", "Any"),
              pyrt::result_type{kChunks},
              "Check filters and options, await ``_retrieve_fuzzy`` with the query and the\n"
              "largest edit distance, and return its chunks decrypted, inside one span.")
      .method("_create_with_encryption", &create_with_encryption, arg("chunks", kChunks), arg("kwargs", "Any"),
              pyrt::result_type{"None"}, "Encrypt one batch (when encryption is on) and hand it to ``_create``.");
  py::object made = cls.finish(vorn::datastore::capabilities::fulltext_capability_base);
  // Read from the class's own `__dict__`, which gives the stored function itself rather than the
  // result of attribute lookup. It exists only after finish, and release hands its reference to
  // the static handle for good, so nothing touches Python when statics are destroyed.
  own_step = py::object(made.attr("__dict__")["_create_with_encryption"]).release();
}
