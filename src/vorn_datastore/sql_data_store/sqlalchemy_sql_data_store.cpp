// vorn_datastore.sql_data_store.sqlalchemy_sql_data_store: the relational
// store on SQLAlchemy sessions, with chosen "table.column" fields encrypted
// at rest and raw read-only SQL answered as a data frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <thread>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/sql/statement_scan.hpp"
#include "pyrt/call.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/text.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/optional.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/encryptor/aes_gcm_encryptor.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/sql_data_store/adapter/sqlalchemy_adapter.hpp"
#include "vorn_datastore/sql_data_store/constants.hpp"
#include "vorn_datastore/sql_data_store/sql_data_store.hpp"

namespace py = pybind11;
namespace sds = vorn::datastore::sql_data_store;
namespace hooks = vorn::datastore::hooks;

namespace {

using vorn::datastore::handles::core_LoggerManager;

pyrt::Lazy sa_text{pyrt::optional::sqlalchemy, "text"};
pyrt::Lazy sa_select{pyrt::optional::sqlalchemy, "select"};
pyrt::Lazy sa_desc{pyrt::optional::sqlalchemy, "desc"};
pyrt::Lazy sa_SQLAlchemyError{pyrt::optional::sqlalchemy, "exc.SQLAlchemyError"};
pyrt::Lazy pd_DataFrame{pyrt::optional::pandas, "DataFrame"};
pyrt::Lazy pd_isna{pyrt::optional::pandas, "isna"};
pyrt::Lazy pd_Series{pyrt::optional::pandas, "Series"};
pyrt::Lazy sa_inspect{pyrt::optional::sqlalchemy, "inspect"};
pyrt::Lazy sa_ColumnProperty{"sqlalchemy.orm", "ColumnProperty"};
pyrt::Lazy sa_event{pyrt::optional::sqlalchemy, "event"};
pyrt::Lazy sa_StatementError{pyrt::optional::sqlalchemy, "exc.StatementError"};
pyrt::Lazy ThreadPoolExecutor{"concurrent.futures", "ThreadPoolExecutor"};

constexpr long kDefaultPoolSize = 10;
constexpr long kDefaultMaxOverflow = 10;
constexpr long kDefaultMaxWorkers = 4;
constexpr long kDefaultBatchSize = 100;

// Messages and log lines of this module.
constexpr const char* kNotInitialized = "SQL database adapter is not initialized.";
constexpr const char* kInvalidField = "Invalid encrypted table field format: ";
constexpr const char* kInvalidFieldTail = ". Expected format: table_name.column_name";
constexpr const char* kMixedRows = "All rows must be instances of the same model class.";
constexpr const char* kDeleteNeedsFilters =
    "Delete operation requires filters to prevent accidental deletion of all records";
constexpr const char* kUpdateNeedsFilters =
    "Update operation requires filters to prevent accidental update of all records";
constexpr const char* kEncryptedFilterTail =
    ". Encrypted fields might use non-deterministic encryption and cannot be used for filtering.Use "
    "non-encrypted fields (like 'id') for ";
constexpr const char* kNotOneSelect = "Raw SQL query must be one SELECT or WITH statement";
constexpr const char* kSelectInto = "Raw SQL query must not store its result (SELECT ... INTO)";

// Stores are built one at a time: the adapter's class attributes are
// process-wide, and each store takes the engine and session its own call made.
std::mutex construction;

bool truthy(py::handle value) {
  const int t = PyObject_IsTrue(value.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

py::object equals(py::handle left, py::handle right) {
  PyObject* made = PyObject_RichCompare(left.ptr(), right.ptr(), Py_EQ);
  if (!made) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

// --- the text of a failure, without the values it was run with -------------------------------

// The texts of the bound values of a failed statement (a toolkit error
// keeps them in `params`, also when the engine hides them from its text).
void bound_texts(py::handle params, int depth, std::vector<std::string>& out) {
  if (params.is_none() || depth > 3) return;
  if (PyDict_Check(params.ptr())) {
    for (auto item : py::reinterpret_borrow<py::dict>(params)) bound_texts(item.second, depth + 1, out);
  } else if (PyList_Check(params.ptr()) || PyTuple_Check(params.ptr())) {
    for (py::handle item : params) bound_texts(item, depth + 1, out);
  } else {
    PyObject* text = PyObject_Str(params.ptr());
    if (!text) {
      PyErr_Clear();
      return;
    }
    py::object owned = py::reinterpret_steal<py::object>(text);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) {
      PyErr_Clear();
      return;
    }
    if (size > 0) out.emplace_back(data, static_cast<std::size_t>(size));
  }
}

// Removes the bound values from the text of a failure, keeping the names
// (columns, attributes, keys, parameters) around them: the toolkit's
// "[parameters: ...]" block, the values of a server's DETAIL line
// ("Key (email)=(...)"), and every quoted text of the server's own message
// that holds a bound value ("Duplicate entry '...'", "... integer: \"...\"").
// The statement itself ("[SQL: ...]") holds placeholders and stays.
std::string scrub(std::string text, const std::vector<std::string>& values) {
  for (std::size_t at; (at = text.find("[parameters: ")) != std::string::npos;) {
    const std::size_t next = text.find("\n(Background", at);
    text.erase(at, next == std::string::npos ? std::string::npos : next + 1 - at);
  }
  for (std::size_t at = 0; (at = text.find("DETAIL:", at)) != std::string::npos;) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::size_t open = text.find(")=(", at);
    if (open != std::string::npos && open < end) {
      const std::size_t close = text.rfind(')', end);
      if (close != std::string::npos && close > open + 2) text.replace(open + 3, close - open - 3, "?");
    }
    at = std::min(text.find('\n', at), text.size());
  }
  std::size_t statement = text.find("[SQL: ");
  if (statement == std::string::npos) statement = text.size();
  auto holds_value = [&](std::string_view quoted) {
    for (const std::string& value : values)
      if (quoted.find(value) != std::string_view::npos) return true;
    return false;
  };
  std::string head;
  for (std::size_t i = 0; i < statement; ++i) {
    const char c = text[i];
    head.push_back(c);
    if (c != '\'' && c != '"') continue;
    const std::size_t close = text.find(c, i + 1);
    if (close == std::string::npos || close >= statement) {
      if (holds_value(std::string_view(text).substr(i + 1, statement - i - 1))) {
        head.push_back('?');
        i = statement;
        break;
      }
      continue;
    }
    const std::string_view inner = std::string_view(text).substr(i + 1, close - i - 1);
    head.append(holds_value(inner) ? std::string_view("?") : inner);
    head.push_back(c);
    i = close;
  }
  text = head + text.substr(statement);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The store's error rule: a toolkit error gets the operation's message, any
// other ordinary error the unexpected one; logged alone, raised as a
// RuntimeError chained to it. Interrupts and exits pass unchanged.
// Called from inside a catch block.
[[noreturn]] void report(py::handle self, const char* toolkit_message, py::error_already_set& error) {
  const char* prefix = nullptr;
  if (error.matches(sa_SQLAlchemyError()))
    prefix = toolkit_message;
  else if (error.matches(PyExc_Exception))
    prefix = sds::kUnexpectedErrorMsg;
  else
    throw;
  std::vector<std::string> values;
  if (error.matches(sa_StatementError())) bound_texts(py::getattr(error.value(), "params", py::none()), 0, values);
  const std::string message = std::string(prefix) + ": " + scrub(pyrt::shown(error.value()), values);
  self.attr("logger").attr("error")(message);
  pyrt::raise_from(PyExc_RuntimeError, message, error);
}

template <typename F>
py::object guarded(py::handle self, const char* toolkit_message, F&& body) {
  try {
    return body();
  } catch (py::error_already_set& error) {
    report(self, toolkit_message, error);
  } catch (py::builtin_exception& native) {
    native.set_error();
    py::error_already_set error;
    report(self, toolkit_message, error);
  }
}

// Runs `body(session)` in the calling thread's session of the store and
// closes the session however the body ends.
template <typename F>
py::object in_session(py::handle self, F&& body) {
  py::object session = self.attr("db")();
  try {
    py::object out = body(session);
    session.attr("close")();
    return out;
  } catch (...) {
    try {
      session.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
}

// --- encrypted-column settings ------------------------------------------------------------------

void validate_fields(py::object, py::object fields) {
  for (py::handle entry : fields) {
    const int has_dot = PySequence_Contains(entry.ptr(), py::str(".").ptr());
    if (has_dot < 0) throw py::error_already_set();
    if (!has_dot)
      throw py::value_error(std::string(kInvalidField) + pyrt::shown(entry) + kInvalidFieldTail);
  }
}

bool should_encrypt(py::object self) {
  return !self.attr("encryptor").is_none() && truthy(self.attr("encrypted_table_fields"));
}

py::list fields_for_table(py::object self, py::object table_name) {
  py::list out;
  py::object fields = self.attr("encrypted_table_fields");
  if (!truthy(fields)) return out;
  const std::string prefix = pyrt::shown(table_name) + ".";
  for (py::handle entry : fields) {
    const std::string text = pyrt::shown(entry);
    if (text.compare(0, prefix.size(), prefix) == 0) out.append(py::str(text.substr(text.find('.') + 1)));
  }
  return out;
}

bool field_encrypted(py::object self, py::object table_name, py::object field_name) {
  py::str joined = py::str("{}.{}").format(table_name, field_name);
  const int found = PySequence_Contains(self.attr("encrypted_table_fields").ptr(), joined.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

// Refuses equality conditions on encrypted columns (their ciphertext differs
// for equal plain texts): `operation` is "read", "update" or "delete".
void refuse_encrypted_conditions(py::object self, py::object table_name, py::object filters, const char* operation,
                                 const char* purpose) {
  if (!should_encrypt(self) || !truthy(filters)) return;
  py::object conditions = filters.attr("conditions");
  if (!truthy(conditions)) return;
  py::list named;
  for (py::handle key : conditions) {
    if (pyrt::call_method(self, pyrt::name<"_is_field_encrypted_for_table">(), table_name, key).cast<bool>())
      named.append(key);
  }
  if (named.empty()) return;
  throw py::value_error(std::string("Cannot ") + operation + " by filters with encrypted fields: " +
                        pyrt::shown_repr(named) + kEncryptedFilterTail + purpose + " conditions.");
}

// The names a condition may use: the model's mapped column attributes (and
// their synonyms). Anything else on the class (`__tablename__`, `metadata`,
// a method) compares in Python and would select every row.
void refuse_unmapped_conditions(py::object model_class, py::object filters) {
  if (!truthy(filters)) return;
  py::object conditions = filters.attr("conditions");
  if (!truthy(conditions)) return;
  py::object mapper = sa_inspect()(model_class, py::arg("raiseerr") = false);
  if (mapper.is_none()) throw py::value_error("Filter conditions need a mapped model class, not " + pyrt::shown_repr(model_class));
  py::object columns = mapper.attr("column_attrs");
  py::object synonyms = mapper.attr("synonyms");
  for (py::handle key : conditions) {
    const bool named = PyUnicode_Check(key.ptr()) &&
                       (pyrt::contains(columns, py::reinterpret_borrow<py::object>(key)) ||
                        pyrt::contains(synonyms, py::reinterpret_borrow<py::object>(key)));
    if (!named)
      throw py::value_error("Filter condition " + pyrt::shown_repr(key) + " names no mapped column of " +
                            pyrt::shown(model_class.attr("__name__")));
  }
}

// --- encryption of new records ------------------------------------------------------------------

// What the calling thread wrote into a caller's record, so a failure can put
// the plain value back.
struct Written {
  py::object row;
  py::object name;
  py::object plain;
};
using Undo = std::vector<Written>;

void restore(Undo& undo) {
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    if (PyObject_SetAttr(it->row.ptr(), it->name.ptr(), it->plain.ptr()) != 0) PyErr_Clear();
  }
  undo.clear();
}

// Writes each task's ciphertexts (a mapping per record) into its record, in
// order, remembering the plain values.
void process_futures(py::object futures, py::object rows, Undo& undo) {
  for (py::handle pair : futures) {
    py::object result = pair[py::int_(0)].attr("result")();
    py::object index = pair[py::int_(1)];
    py::object row = rows[index];
    for (auto item : py::reinterpret_borrow<py::dict>(result)) {
      py::object name = py::reinterpret_borrow<py::object>(item.first);
      undo.push_back({row, name, py::getattr(row, name)});
      py::setattr(row, name, item.second);
    }
  }
}

void process_encryption_futures(py::object, py::object futures, py::object rows) {
  Undo written;
  process_futures(futures, rows, written);
}

// One value to encrypt: where it goes, its plain value, and (for the native
// cipher) its UTF-8 bytes and the str its stored form is written into.
struct Pending {
  py::object row;
  py::object name;
  py::object plain;
  py::object utf8;    // the bytes of a text that is not ASCII, kept while it is sealed
  py::object stored;  // the result
};

// What a worker seals without the GIL: plain pointers only.
struct Seal {
  const std::uint8_t* data;
  std::size_t size;
  char* out;
};
struct SealBatch {
  const vorn::core::crypto::AesGcm* cipher;
  std::vector<Seal> seals;
};

void seal_range(const SealBatch& batch, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    const Seal& s = batch.seals[i];
    batch.cipher->encrypt_to_base64(s.data, s.size, s.out);
  }
}

// Seals the batch in `slices` contiguous slices, with the GIL released for
// the whole batch: the calling thread seals the first slice while native
// worker threads seal the others (they start without the handshake a Python
// thread needs, which under load costs more than a slice). The first
// failure is raised once every worker has finished.
void seal_in_slices(const SealBatch& batch, std::size_t slices) {
  const std::size_t count = batch.seals.size();
  std::vector<std::exception_ptr> failures(slices);
  {
    py::gil_scoped_release released;
    std::vector<std::thread> workers;
    workers.reserve(slices - 1);
    auto slice = [&](std::size_t k) {
      try {
        seal_range(batch, count * k / slices, count * (k + 1) / slices);
      } catch (...) {
        failures[k] = std::current_exception();
      }
    };
    for (std::size_t k = 1; k < slices; ++k) {
      try {
        workers.emplace_back(slice, k);
      } catch (...) {  // no thread to be had: the calling thread seals the slice
        slice(k);
      }
    }
    slice(0);
    for (std::thread& worker : workers) worker.join();
  }
  for (std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

// The pool task of any other encryptor: the ciphertexts of one slice of
// plain values, by the encryptor's own `encrypt`.
py::list encrypt_values(py::object encryptor, py::list values) {
  py::list out(values.size());
  std::size_t i = 0;
  for (py::handle value : values) {
    py::object made = pyrt::call_method(encryptor, pyrt::name<"encrypt">(), value);
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i++), made.release().ptr());
  }
  return out;
}

py::object values_task() {
  static PyObject* values = pyrt::native_function("_encrypt_values", &encrypt_values, pyrt::arg("encryptor", "Any"),
                                                  pyrt::arg("values", "list[Any]"), pyrt::result_type{"list[str]"})
                                .release()
                                .ptr();
  return py::reinterpret_borrow<py::object>(values);
}

// Each worker gets at least this much text to seal (or this many values for
// an encryptor of unknown cost): below it, a thread costs more than it saves.
constexpr std::size_t kSliceBytes = 256 * 1024;

// Runs `slices` tasks (one per contiguous slice of `count` items) on a pool of
// as many threads and waits for all of them. `submit(pool, begin, end)` returns the slice's future; `done(i,
// result)` takes the results in slice order.
template <typename Submit, typename Done>
void run_slices(std::size_t count, std::size_t slices, Submit&& submit, Done&& done) {
  py::object pool = ThreadPoolExecutor()(py::arg("max_workers") = slices);
  try {
    std::vector<py::object> futures;
    for (std::size_t k = 0; k < slices; ++k) futures.push_back(submit(pool, count * k / slices, count * (k + 1) / slices));
    for (std::size_t k = 0; k < slices; ++k) done(count * k / slices, futures[k].attr("result")());
  } catch (...) {
    // every worker has stopped touching the batch before it is freed
    try {
      pool.attr("shutdown")(py::arg("wait") = true);
    } catch (py::error_already_set&) {
    }
    throw;
  }
  pool.attr("shutdown")(py::arg("wait") = true);
}

// Encrypts the configured columns of `rows` in place. The values are read
// first; they are encrypted in slices, one task per worker (at most four,
// the native cipher sealing its slice without the GIL), and only then
// written into the records. A record object listed twice is encrypted once.
// On failure every record written so far is put back, unless `undo` is the
// caller's (it restores).
py::object encrypt_model_fields(py::object self, py::list rows, Undo* undo) {
  const std::size_t n = rows.size();
  if (n == 0) return rows;
  py::handle model_cls = reinterpret_cast<PyObject*>(Py_TYPE(rows[0].ptr()));
  for (py::handle row : rows)
    if (reinterpret_cast<PyObject*>(Py_TYPE(row.ptr())) != model_cls.ptr()) throw py::value_error(kMixedRows);
  py::list encrypted = pyrt::call_method(self, pyrt::name<"_get_encrypted_fields_for_table">(),
                                         model_cls.attr("__tablename__"));
  py::list existing;
  for (py::handle name : encrypted)
    if (py::hasattr(rows[0], name)) existing.append(name);
  const std::size_t max_workers = std::min<std::size_t>(kDefaultMaxWorkers, n);

  py::object encryptor = self.attr("encryptor");
  py::object owner;
  const vorn::core::crypto::AesGcm* cipher = vorn::datastore::encryptor::native_cipher(encryptor, owner);

  // Read every value to encrypt; nothing is written yet.
  std::vector<Pending> pending;
  pending.reserve(n * py::len(existing));
  SealBatch batch{cipher, {}};
  std::size_t total = 0;
  std::unordered_set<PyObject*> seen;
  for (py::handle row_handle : rows) {
    if (!seen.insert(row_handle.ptr()).second) continue;
    py::object row = py::reinterpret_borrow<py::object>(row_handle);
    for (py::handle name : existing) {
      py::object value = py::getattr(row, name);
      if (value.is_none()) continue;
      Pending item{row, py::reinterpret_borrow<py::object>(name), value, {}, {}};
      if (cipher) {
        const char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyUnicode_Check(value.ptr()) && PyUnicode_IS_ASCII(value.ptr())) {
          data = static_cast<const char*>(PyUnicode_DATA(value.ptr()));
          size = PyUnicode_GET_LENGTH(value.ptr());
        } else if (PyUnicode_Check(value.ptr())) {
          PyObject* bytes = PyUnicode_AsUTF8String(value.ptr());
          if (bytes) {
            item.utf8 = py::reinterpret_steal<py::object>(bytes);
            data = PyBytes_AS_STRING(bytes);
            size = PyBytes_GET_SIZE(bytes);
          } else {
            PyErr_Clear();
          }
        }
        if (data) {
          const std::size_t length = vorn::core::crypto::AesGcm::stored_length(static_cast<std::size_t>(size));
          PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
          if (!out) throw py::error_already_set();
          item.stored = py::reinterpret_steal<py::object>(out);
          batch.seals.push_back({reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size),
                                 reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(out))});
          total += static_cast<std::size_t>(size);
        } else {
          // not a text the cipher takes: the encryptor's own call gives its error
          item.stored = pyrt::call_method(encryptor, pyrt::name<"encrypt">(), value);
        }
      }
      pending.push_back(std::move(item));
    }
  }

  if (cipher) {
    const std::size_t count = batch.seals.size();
    const std::size_t slices = std::clamp<std::size_t>(total / kSliceBytes, 1, std::max<std::size_t>(1, max_workers));
    if (slices <= 1)
      pyrt::without_gil_if_large(total, [&] { seal_range(batch, 0, count); });
    else
      seal_in_slices(batch, std::min(slices, count));
  } else if (!pending.empty()) {
    const std::size_t count = pending.size();
    const std::size_t slices =
        std::clamp<std::size_t>(count / static_cast<std::size_t>(kDefaultBatchSize), 1, max_workers);
    auto values_of = [&](std::size_t begin, std::size_t end) {
      py::list values(end - begin);
      for (std::size_t i = begin; i < end; ++i)
        PyList_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i - begin), pending[i].plain.inc_ref().ptr());
      return values;
    };
    auto take = [&](std::size_t begin, py::object made) {
      std::size_t i = begin;
      for (py::handle value : made) pending[i++].stored = py::reinterpret_borrow<py::object>(value);
    };
    if (slices <= 1) {
      take(0, encrypt_values(encryptor, values_of(0, count)));
    } else {
      py::object task = values_task();
      run_slices(
          count, slices,
          [&](py::object& pool, std::size_t begin, std::size_t end) {
            return pool.attr("submit")(task, encryptor, values_of(begin, end));
          },
          take);
    }
  }

  // Write the ciphertexts into the records.
  Undo local;
  Undo& written = undo ? *undo : local;
  written.reserve(written.size() + pending.size());
  try {
    for (Pending& item : pending) {
      written.push_back({item.row, item.name, item.plain});
      if (PyObject_SetAttr(item.row.ptr(), item.name.ptr(), item.stored.ptr()) != 0) {
        written.pop_back();
        throw py::error_already_set();
      }
    }
  } catch (...) {
    if (!undo) restore(local);
    throw;
  }
  return rows;
}

py::object encrypt_model_fields_method(py::object self, py::list rows) { return encrypt_model_fields(self, rows, nullptr); }

// Any mapping is read once, through its items, into the new dict.
py::dict encrypt_update_values(py::object self, py::object update_values, py::object table_name) {
  py::dict out;
  py::object encryptor = self.attr("encryptor");
  py::list items(update_values.attr("items")());
  for (py::handle pair : items) {
    py::object key = pair[py::int_(0)];
    py::object value = pair[py::int_(1)];
    if (!value.is_none() &&
        pyrt::call_method(self, pyrt::name<"_is_field_encrypted_for_table">(), table_name, key).cast<bool>())
      value = pyrt::call_method(encryptor, pyrt::name<"encrypt">(), value);
    out[key] = value;
  }
  return out;
}

// The plain values of one column: texts are decrypted (by the native cipher
// when the encryptor is the AES-GCM one), missing cells stay as they are.
py::list decrypt_values(py::object values, const vorn::core::crypto::AesGcm* cipher, py::object encryptor) {
  py::list out;
  for (py::handle cell : values) {
    if (PyUnicode_Check(cell.ptr())) {
      out.append(cipher ? py::object(vorn::datastore::encryptor::decrypt_with(*cipher, cell))
                        : pyrt::call_method(encryptor, pyrt::name<"decrypt">(), cell));
    } else if (cell.is_none() || truthy(pd_isna()(cell))) {
      out.append(cell);
    } else {
      out.append(pyrt::call_method(encryptor, pyrt::name<"decrypt">(), cell));
    }
  }
  return out;
}

py::object decrypt_dataframe(py::object self, py::object df, py::object table_name) {
  py::list encrypted = pyrt::call_method(self, pyrt::name<"_get_encrypted_fields_for_table">(), table_name);
  py::list chosen;
  for (py::handle label : df.attr("columns")) {
    const int found = PySequence_Contains(encrypted.ptr(), label.ptr());
    if (found < 0) throw py::error_already_set();
    if (found) chosen.append(label);
  }
  if (chosen.empty()) return df;
  py::object encryptor = self.attr("encryptor");
  py::object owner;
  const vorn::core::crypto::AesGcm* cipher = vorn::datastore::encryptor::native_cipher(encryptor, owner);
  for (py::handle label : chosen) {
    py::object column = df[label];
    py::object plain = decrypt_values(column.attr("to_list")(), cipher, encryptor);
    df[label] = pd_Series()(plain, py::arg("index") = column.attr("index"), py::arg("dtype") = "object",
                            py::arg("name") = label);
  }
  return df;
}

// --- raw SQL: one reading statement ---------------------------------------------------------------

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Accepts one SELECT or WITH statement (a trailing semicolon allowed) that
// stores nothing with INTO. Comments, quoted text and dollar-quoted bodies
// are found by the shared statement scanner under its strict rules: forms
// read differently by the engines (a backslash in quotes, nested or
// executable comments, what does not close) are refused rather than guessed.
// A quoted text before the first word or after the semicolon is refused.
vorn::core::sql::Dialect dialect_of(const std::string& name) {
  using vorn::core::sql::Dialect;
  if (name == "postgresql") return Dialect::postgresql;
  if (name == "mysql" || name == "mariadb") return Dialect::mysql;
  if (name == "sqlite") return Dialect::sqlite;
  return Dialect::generic;
}

void check_read_only(std::string_view sql, vorn::core::sql::Dialect dialect) {
  using vorn::core::sql::Region;
  std::string first;
  bool ended = false;
  const char* refusal = nullptr;
  auto refuse = [&](const char* message) {
    refusal = message;
    return false;
  };
  const bool scanned = vorn::core::sql::scan_statement(
      sql, {.strict = true, .backtick_quotes = true, .dialect = dialect},
      [&](std::string_view code) {
        for (std::size_t i = 0; i < code.size();) {
          const char c = code[i];
          if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
          } else if (ended) {
            if (c != ';') return refuse(kNotOneSelect);
            ++i;
          } else if (c == ';') {
            ended = true;
            ++i;
          } else if (word_char(c)) {
            std::string word;
            for (; i < code.size() && word_char(code[i]); ++i)
              word.push_back(static_cast<char>(code[i] >= 'a' && code[i] <= 'z' ? code[i] - 32 : code[i]));
            if (first.empty()) {
              if (word != "SELECT" && word != "WITH") return refuse(kNotOneSelect);
              first = word;
            } else if (word == "INTO") {
              return refuse(kSelectInto);
            }
          } else {
            if (first.empty() && c != '(') return refuse(kNotOneSelect);
            ++i;
          }
        }
        return true;
      },
      [&](Region kind, std::string_view) {
        if (kind == Region::line_comment || kind == Region::block_comment) return true;
        return ended || first.empty() ? refuse(kNotOneSelect) : true;
      });
  if (refusal) throw py::value_error(refusal);
  if (!scanned || first.empty()) throw py::value_error(kNotOneSelect);
}

// Beneath the screen, the statement goes to the server in a form that holds
// one statement only. SQLite's driver runs one statement per call; asyncpg
// and pg8000 prepare every statement. psycopg sends a statement without
// parameters as a simple query (several statements allowed), so the raw read
// is prepared there (the extended protocol: one statement). MySQL drivers
// that connect with multi-statements on have them turned off around the read.
constexpr const char* kOneStatement = "vorn_one_statement";

py::object one_statement_execute(py::object cursor, py::object statement, py::object parameters, py::object context) {
  py::object options = context.attr("execution_options");
  if (!truthy(options.attr("get")(kOneStatement, false))) return py::none();
  cursor.attr("execute")(statement, parameters, py::arg("prepare") = true);
  return py::bool_(true);
}

py::object one_statement_listener() {
  static PyObject* made =
      pyrt::native_function("_one_statement_execute", &one_statement_execute, pyrt::arg("cursor", "Any"),
                            pyrt::arg("statement", "str"), pyrt::arg("parameters", "Any"), pyrt::arg("context", "Any"),
                            pyrt::result_type{"bool | None"})
          .release()
          .ptr();
  return py::reinterpret_borrow<py::object>(made);
}

// The option values of COM_SET_OPTION.
constexpr int kMultiStatementsOn = 0;
constexpr int kMultiStatementsOff = 1;
constexpr long kClientMultiStatements = 1L << 16;

// Turns a MySQL connection's multi-statements on or off; false when the
// connection never had them on (nothing to do).
bool set_multi_statements(py::object raw, const std::string& driver, int option) {
  if (driver == "mysqldb") {
    raw.attr("set_server_option")(option);
    return true;
  }
  if (!py::hasattr(raw, "client_flag") || (py::int_(raw.attr("client_flag")).cast<long>() & kClientMultiStatements) == 0)
    return false;
  constexpr int kComSetOption = 27;
  const char payload[2] = {static_cast<char>(option), 0};
  raw.attr("_execute_command")(kComSetOption, py::bytes(payload, 2));
  raw.attr("_read_packet")();
  return true;
}

// The frame of a result's rows. The rows go to pandas as plain tuples: a
// `Row` is neither a list nor a tuple, so pandas would probe each one for a
// `dtype` attribute (a slow key miss in SQLAlchemy, and a wrong reading of a
// column named "dtype") before making the very same tuples itself.
py::object result_frame(py::object result) {
  py::list keys(result.attr("keys")());
  py::list rows(result.attr("fetchall")());
  const Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* row = PyList_GET_ITEM(rows.ptr(), i);
    if (PyTuple_Check(row)) continue;
    PyObject* plain = PySequence_Tuple(row);
    if (!plain) throw py::error_already_set();
    PyList_SET_ITEM(rows.ptr(), i, plain);  // steals `plain`
    Py_DECREF(row);
  }
  return pd_DataFrame()(py::arg("data") = rows, py::arg("columns") = keys);
}

// Runs the statement in a read-only transaction that is always rolled back.
py::object run_read_only(py::object self, py::object sql, py::object params) {
  py::object statement = sa_text()(sql);
  return in_session(self, [&](py::object session) -> py::object {
    py::object connection = session.attr("connection")();
    const std::string dialect = pyrt::shown(connection.attr("dialect").attr("name"));
    const std::string driver = pyrt::shown(connection.attr("dialect").attr("driver"));
    const bool sqlite = dialect == "sqlite";
    const bool mysql = dialect == "mysql" || dialect == "mariadb";
    if (dialect == "postgresql" && driver == "psycopg") {
      py::object engine = connection.attr("engine");
      py::object listener = one_statement_listener();
      if (!truthy(sa_event().attr("contains")(engine, "do_execute", listener)))
        sa_event().attr("listen")(engine, "do_execute", listener);
      py::dict options;
      options[kOneStatement] = true;
      statement = statement.attr("execution_options")(**options);
    }
    if (sqlite)
      connection.attr("exec_driver_sql")("PRAGMA query_only = ON");
    else if (dialect == "postgresql" || mysql)
      session.attr("execute")(sa_text()("SET TRANSACTION READ ONLY"));
    py::object raw = mysql ? py::object(connection.attr("connection").attr("dbapi_connection")) : py::object(py::none());
    bool single = mysql && set_multi_statements(raw, driver, kMultiStatementsOff);
    auto restore = [&] {
      if (sqlite) connection.attr("exec_driver_sql")("PRAGMA query_only = OFF");
      if (single) {
        single = false;
        set_multi_statements(raw, driver, kMultiStatementsOn);
      }
    };
    try {
      py::object result = session.attr("execute")(statement, truthy(params) ? params : py::object(py::dict()));
      py::object frame = result_frame(result);
      restore();
      session.attr("rollback")();
      return frame;
    } catch (...) {
      try {
        restore();
        session.attr("rollback")();
      } catch (py::error_already_set&) {
        // closing the session discards the connection's transaction
      }
      throw;
    }
  });
}

// --- the store ----------------------------------------------------------------------------------------

void init(py::object self, py::object engine_or_url, py::object pool_size, py::object max_overflow,
          py::object autoflush, py::object encryptor, py::object encrypted_table_fields, py::kwargs kwargs) {
  // The settings are checked before anything is built or replaced.
  py::object fields = truthy(encrypted_table_fields) ? encrypted_table_fields : py::list();
  pyrt::call_method(self, pyrt::name<"_validate_encrypted_table_fields">(), fields);

  const bool owns_engine = py::isinstance<py::str>(engine_or_url);
  py::dict args;
  args["engine_or_url"] = engine_or_url;
  args["pool_size"] = pool_size;
  args["max_overflow"] = max_overflow;
  args["autoflush"] = autoflush;
  for (auto item : kwargs) args[item.first] = item.second;
  // Failures logged by the store must not carry the statement's values.
  if (owns_engine && !args.contains("hide_parameters")) args["hide_parameters"] = true;

  py::object db, engine;
  {
    std::unique_lock<std::mutex> lock(construction, std::defer_lock);
    {
      py::gil_scoped_release released;
      lock.lock();
    }
    py::object adapter = sds::sqlalchemy_adapter_class()();
    adapter.attr("initialize")(**args);
    db = adapter.attr("db");
    if (db.is_none()) throw py::value_error(kNotInitialized);
    engine = adapter.attr("engine");
  }
  self.attr("db") = db;
  self.attr("engine") = engine;
  self.attr("logger") = core_LoggerManager()().attr("get_logger")(py::type::of(self).attr("__name__"));
  self.attr("encryptor") = encryptor;
  self.attr("encrypted_table_fields") = fields;
  self.attr("_owns_engine") = py::bool_(owns_engine);
}

void close_store(py::object self) {
  self.attr("db").attr("remove")();
  if (truthy(self.attr("_owns_engine"))) self.attr("engine").attr("dispose")();
}

pyrt::Task run_query(py::object self, py::object query, py::object params) {
  if (!py::isinstance<py::str>(query)) throw py::type_error("query must be a str");
  const std::string dialect = pyrt::shown(self.attr("engine").attr("dialect").attr("name"));
  check_read_only(pyrt::utf8(query, "query"), dialect_of(dialect));
  py::object frame = guarded(self, sds::kQueryErrorMsg, [&] { return run_read_only(self, query, params); });
  co_return frame;
}

bool own_encrypt_hook(py::handle self) {
  py::object mine = pyrt::import("vorn_datastore.sql_data_store.sqlalchemy_sql_data_store")
                        .attr("SQLAlchemySQLDataStore")
                        .attr("_encrypt_model_fields");
  py::object theirs = py::type::of(self).attr("_encrypt_model_fields");
  return theirs.is(mine);
}

void create_records(py::object self, py::object model) {
  py::list rows = py::isinstance<py::list>(model) ? py::reinterpret_borrow<py::list>(model) : py::list();
  if (!py::isinstance<py::list>(model)) rows.append(model);
  Undo written;
  guarded(self, sds::kCreateErrorMsg, [&] {
    try {
      return in_session(self, [&](py::object session) -> py::object {
        if (truthy(pyrt::call_method(self, pyrt::name<"_should_encrypt">()))) {
          // The store's own hook keeps what it wrote, so a failed commit puts
          // the plain values back; a subclass's hook is called as it is.
          if (own_encrypt_hook(self))
            encrypt_model_fields(self, rows, &written);
          else
            pyrt::call_method(self, pyrt::name<"_encrypt_model_fields">(), rows);
        }
        session.attr("add_all")(rows);
        // The caller's records stay readable after the commit (their ids
        // included): this commit does not expire them.
        py::object expire = session.attr("expire_on_commit");
        session.attr("expire_on_commit") = py::bool_(false);
        try {
          session.attr("commit")();
        } catch (...) {
          session.attr("expire_on_commit") = expire;
          throw;
        }
        session.attr("expire_on_commit") = expire;
        return py::none();
      });
    } catch (...) {
      // The caller's records hold their plain values again, so a retry
      // encrypts each value once.
      restore(written);
      throw;
    }
  });
}

py::object read_records(py::object self, py::object model_class, py::object filters, py::object options) {
  py::object table_name = model_class.attr("__tablename__");
  refuse_encrypted_conditions(self, table_name, filters, "read", "read");
  refuse_unmapped_conditions(model_class, filters);
  return guarded(self, sds::kReadErrorMsg, [&] {
    return in_session(self, [&](py::object session) -> py::object {
      py::object columns = options.is_none() ? py::object(py::none()) : py::object(options.attr("columns"));
      py::object order_by = options.is_none() ? py::object(py::none()) : py::object(options.attr("order_by"));
      py::object limit = options.is_none() ? py::object(py::none()) : py::object(options.attr("limit"));
      py::list selected;
      py::list keys;
      if (truthy(columns)) {
        for (py::handle name : columns) {
          selected.append(py::getattr(model_class, name));
          keys.append(name);
        }
      } else {
        // every column of the table in table order, through the attribute
        // it is mapped to (whose name may differ from the column's)
        py::object mapper = sa_inspect()(model_class);
        for (py::handle column : model_class.attr("__table__").attr("columns")) {
          py::object property = mapper.attr("get_property_by_column")(column);
          selected.append(py::getattr(model_class, property.attr("key")));
          keys.append(property.attr("key"));
        }
      }
      // Plain columns are read through the session's connection, each
      // labelled with its attribute's name (the frame's column names), which
      // spares the ORM's per-row loading; anything else goes through the
      // session as an ORM query.
      bool columns_only = true;
      for (py::handle attribute : selected) {
        py::object property = py::getattr(attribute, "property", py::none());
        if (!pyrt::isinstance(property, sa_ColumnProperty())) {
          columns_only = false;
          break;
        }
      }
      if (columns_only)
        for (std::size_t i = 0; i < py::len(selected); ++i)
          selected[i] = selected[i].attr("label")(keys[i]);
      py::object statement = sa_select()(*selected);
      if (truthy(filters)) {
        py::list criteria;
        for (auto item : py::reinterpret_borrow<py::dict>(filters.attr("conditions")))
          criteria.append(equals(py::getattr(model_class, item.first), item.second));
        if (!criteria.empty()) statement = statement.attr("where")(*criteria);
      }
      if (truthy(order_by)) {
        py::object column = py::getattr(model_class, order_by);
        statement = statement.attr("order_by")(truthy(options.attr("order_desc")) ? sa_desc()(column) : column);
      }
      if (truthy(limit)) statement = statement.attr("limit")(limit);
      py::object result = columns_only ? session.attr("connection")().attr("execute")(statement)
                                       : session.attr("execute")(statement);
      py::object frame = result_frame(result);
      if (should_encrypt(self))
        return pyrt::call_method(self, pyrt::name<"_decrypt_dataframe">(), frame, model_class.attr("__tablename__"));
      return frame;
    });
  });
}

py::object condition_query(py::object session, py::object model_class, py::object filters) {
  py::object query = session.attr("query")(model_class);
  if (!truthy(filters)) return query;
  for (auto item : py::reinterpret_borrow<py::dict>(filters.attr("conditions")))
    query = query.attr("filter")(equals(py::getattr(model_class, item.first), item.second));
  return query;
}

bool has_conditions(py::object filters) {
  if (!truthy(filters)) return false;
  py::object conditions = py::getattr(filters, "conditions", py::none());
  return truthy(conditions);
}

void update_records(py::object self, py::object model_class, py::object update_values, py::object filters,
            py::object allow_update_all, py::kwargs kwargs) {
  py::object table_name = model_class.attr("__tablename__");
  if (!truthy(allow_update_all) && !has_conditions(filters)) throw py::value_error(kUpdateNeedsFilters);
  refuse_encrypted_conditions(self, table_name, filters, "update", "update");
  refuse_unmapped_conditions(model_class, filters);
  guarded(self, sds::kUpdateErrorMsg, [&] {
    return in_session(self, [&](py::object session) -> py::object {
      py::object query = condition_query(session, model_class, filters);
      py::object values = should_encrypt(self) ? pyrt::call_method(self, pyrt::name<"_encrypt_update_values">(),
                                                                   update_values, table_name)
                                               : update_values;
      query.attr("update")(values, **kwargs);
      session.attr("commit")();
      return py::none();
    });
  });
}

void delete_records(py::object self, py::object model_class, py::object filters, py::object allow_delete_all,
            py::kwargs kwargs) {
  if (!truthy(allow_delete_all) && !has_conditions(filters)) throw py::value_error(kDeleteNeedsFilters);
  if (should_encrypt(self) && has_conditions(filters))
    refuse_encrypted_conditions(self, model_class.attr("__tablename__"), filters, "delete", "deletion");
  refuse_unmapped_conditions(model_class, filters);
  guarded(self, sds::kDeleteErrorMsg, [&] {
    return in_session(self, [&](py::object session) -> py::object {
      py::object query = condition_query(session, model_class, has_conditions(filters) ? filters : py::object(py::none()));
      query.attr("delete")(**kwargs);
      session.attr("commit")();
      return py::none();
    });
  });
}

}  // namespace

PYRT_MODULE("vorn_datastore.sql_data_store.sqlalchemy_sql_data_store",
            "The relational data store on SQLAlchemy, with encrypted columns.") {
  using pyrt::arg;
  py::object none = py::none();
  // The records the operations take, as the module's own names (the package
  // offers other records under the same names).
  py::module_ types = pyrt::import("vorn_datastore.sql_data_store.types");
  m.attr("QueryFilter") = types.attr("QueryFilter");
  m.attr("QueryOptions") = types.attr("QueryOptions");
  pyrt::module_attr(m, "DEFAULT_POOL_SIZE", py::int_(kDefaultPoolSize), "int", "Default connections kept by the pool.");
  pyrt::module_attr(m, "DEFAULT_MAX_OVERFLOW", py::int_(kDefaultMaxOverflow), "int",
                    "Default connections the pool may open beyond its size.");
  pyrt::module_attr(m, "DEFAULT_MAX_WORKERS", py::int_(kDefaultMaxWorkers), "int",
                    "Most worker threads that encrypt new records.");
  pyrt::module_attr(m, "DEFAULT_BATCH_SIZE", py::int_(kDefaultBatchSize), "int",
                    "Fewest values per worker task when the encryptor is not the native AES-GCM one.");

  pyrt::ClassBuilder cls(m, "SQLAlchemySQLDataStore",
                         "A relational store on SQLAlchemy sessions.\n\n"
                         "Records of mapped classes are created, read, updated and deleted with the\n"
                         "configured \"table_name.column_name\" columns encrypted at rest; raw SQL is\n"
                         "answered as a data frame in a read-only transaction. Each store has its own\n"
                         "engine (disposed by ``close`` when the store made it) and thread-scoped\n"
                         "session.");
  cls.base(sds::base_sql_data_store_class())
      .annotate("db", "scoped_session[Any]", "The store's thread-scoped session.")
      .annotate("engine", "Engine", "The store's engine.")
      .annotate("logger", "Logger", "The logger named after the store's class.")
      .annotate("encryptor", "BaseEncryptor | None", "The encryptor of the configured columns.")
      .annotate("encrypted_table_fields", "list[str]", "The encrypted columns, as \"table_name.column_name\".")
      .method("__init__", &init, arg("engine_or_url", "Engine | str"), arg("pool_size", "int") = kDefaultPoolSize,
              arg("max_overflow", "int") = kDefaultMaxOverflow, arg("autoflush", "bool") = true,
              arg("encryptor", "BaseEncryptor | None") = none, arg("encrypted_table_fields", "list[str] | None") = none,
              py::doc("Build the store.\n\n"
                      "The encrypted-column settings are checked first; then the adapter makes\n"
                      "this store's engine and session (a URL's engine hides statement\n"
                      "parameters in its errors). Further keyword arguments reach the adapter's\n"
                      "``initialize``.\n\n"
                      "Raises:\n    ValueError: An entry has no full stop, or the adapter made no session."),
              pyrt::result_type{"None"})
      .method("close", &close_store,
              py::doc("Remove the store's sessions and dispose of its engine when the store made it."),
              pyrt::result_type{"None"})
      .override(hooks::sql_store::query, &run_query,
                "Run one SELECT or WITH statement with ``params`` bound by name and return its\n"
                "rows as a data frame. The statement runs in a read-only transaction that is\n"
                "always rolled back; encrypted values come back as stored.\n\n"
                "Raises:\n    ValueError: Not one reading statement, or a SELECT ... INTO.\n"
                "    RuntimeError: The statement failed.")
      .override(hooks::sql_store::create, &create_records,
                "Insert one mapped record or a list of them, encrypting the configured\n"
                "columns first. On failure the records hold their plain values again and\n"
                "nothing is stored.\n\n"
                "Raises:\n    RuntimeError: The insert or the encryption failed.",
                {pyrt::differ::remove("kwargs"), pyrt::differ::insert(pyrt::param("model", "Any"))})
      .override(hooks::sql_store::read, &read_records,
                "Select rows of ``model_class`` matching the equality conditions, shaped by\n"
                "``options``, with the configured columns decrypted.\n\n"
                "Raises:\n    ValueError: A condition names an encrypted column.\n"
                "    RuntimeError: The read failed.",
                {pyrt::differ::remove("kwargs"), pyrt::differ::insert(pyrt::param("model_class", "type[Any]"), "filters")})
      .override(hooks::sql_store::update, &update_records,
                "Write ``update_values`` (encrypted where configured) into the matching rows\n"
                "in one statement; without conditions only when ``allow_update_all`` is true.\n\n"
                "Raises:\n    ValueError: No conditions and not allowed, or a condition names an\n"
                "        encrypted column.\n    RuntimeError: The update failed.",
                {pyrt::differ::insert(pyrt::param("model_class", "type[Any]"), "update_values"),
                 pyrt::differ::insert(pyrt::param("allow_update_all", "bool", false))})
      .override(hooks::sql_store::delete_, &delete_records,
                "Delete the matching rows in one statement; without conditions only when\n"
                "``allow_delete_all`` is true.\n\n"
                "Raises:\n    ValueError: No conditions and not allowed, or a condition names an\n"
                "        encrypted column.\n    RuntimeError: The deletion failed.",
                {pyrt::differ::insert(pyrt::param("model_class", "type[Any]"), "filters")})
      .method("_validate_encrypted_table_fields", &validate_fields, arg("encrypted_table_fields", "list[str]"),
              py::doc("Raise ValueError at the first entry without a full stop."), pyrt::result_type{"None"})
      .method("_should_encrypt", &should_encrypt,
              py::doc("Whether an encryptor is set and columns are configured."), pyrt::result_type{"bool"})
      .method("_get_encrypted_fields_for_table", &fields_for_table, arg("table_name", "str"),
              py::doc("The configured column names of the table, in configured order."), pyrt::result_type{"list[str]"})
      .method("_is_field_encrypted_for_table", &field_encrypted, arg("table_name", "str"), arg("field_name", "str"),
              py::doc("Whether \"table_name.field_name\" is configured."), pyrt::result_type{"bool"})
      .method("_encrypt_model_fields", &encrypt_model_fields_method, arg("rows", "list[Any]"),
              py::doc("Encrypt the configured columns of the records in place, in slices on at\n"
                      "most four threads (the AES-GCM encryptor's without the GIL); the values\n"
                      "are written once all are encrypted, and the same list is returned.\n"
                      "On failure no record keeps a ciphertext."),
              pyrt::result_type{"list[Any]"})
      .method("_process_encryption_futures", &process_encryption_futures, arg("futures", "list[tuple[Future[dict[str, str]], int]]"),
              arg("rows", "list[Any]"), py::doc("Write each task's ciphertexts into its record, in order."),
              pyrt::result_type{"None"})
      .method("_encrypt_update_values", &encrypt_update_values, arg("update_values", "dict[str, Any]"),
              arg("table_name", "str"), py::doc("A new mapping with the configured columns' values encrypted."),
              pyrt::result_type{"dict[str, Any]"})
      .method("_decrypt_dataframe", &decrypt_dataframe, arg("df", "DataFrame"), arg("table_name", "str"),
              py::doc("Decrypt the configured columns of the frame in place; missing cells stay."),
              pyrt::result_type{"DataFrame"})
      .finish();
}
