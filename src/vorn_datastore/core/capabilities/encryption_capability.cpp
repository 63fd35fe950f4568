// vorn_datastore.core.capabilities.encryption_capability: field-level
// encryption of chunks ("content" and metadata paths) and of update values,
// through any encryptor.
#include <string>
#include <vector>

#include <structmember.h>

#include "pyrt/call.hpp"
#include "pyrt/compat.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/module.hpp"
#include "pyrt/records.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/core/capabilities/encryption_capability.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/exceptions.hpp"
#include "vorn_inference/schema.hpp"

namespace py = pybind11;

namespace {

using vorn::datastore::handles::core_Chunk;
using vorn::datastore::handles::core_LoggerManager;
pyrt::Exported& inference_Vector = vorn::inference::vector_type;
using pyrt::stdlib::abc_Mapping;
pyrt::Exported& errors_EncryptionError = vorn::datastore::errors::encryption_error_class;
pyrt::Exported& errors_DecryptionError = vorn::datastore::errors::decryption_error_class;
pyrt::Exported& errors_DatastoreDebugInfo = vorn::datastore::errors::datastore_debug_info_type;

constexpr const char* kContent = "content";
constexpr const char* kMetadataPrefix = "metadata.";

py::object fields_of(py::handle self) { return self.attr(pyrt::name<"_encrypted_fields">()); }

bool contains(py::handle collection, py::handle item) {
  const int r = PySequence_Contains(collection.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

bool is_mapping(py::handle value) {
  PyObject* o = value.ptr();
  if (PyDict_Check(o)) return true;
  // the plain values of metadata, none of them a mapping, without the
  // abstract class's (slow) instance check
  if (o == Py_None || PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o) ||
      PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyBytes_CheckExact(o))
    return false;
  return pyrt::isinstance(value, abc_Mapping());
}

py::dict copy_of(py::handle mapping) {
  py::dict copy;
  if (PyDict_Merge(copy.ptr(), mapping.ptr(), 1) < 0) throw py::error_already_set();
  return copy;
}

// --- construction and properties ---------------------------------------------------------

void init(py::object self, py::object encryptor, py::object encrypted_fields) {
  self.attr("encryptor") = encryptor;
  // The caller's collection itself, so later changes to it take effect; an
  // empty or absent one becomes a new empty set.
  if (encrypted_fields.is_none() || !pyrt::truth(encrypted_fields)) encrypted_fields = py::set();
  self.attr("_encrypted_fields") = encrypted_fields;
  py::object manager = core_LoggerManager()();
  self.attr("_logger") = manager.attr("get_logger")(py::type::of(self).attr("__name__"));
}

bool is_enabled(py::object self) { return pyrt::truth(fields_of(self)); }

py::object encryption_config(py::object self) { return fields_of(self); }

py::object encrypt_field(py::object self, py::object value) {
  return pyrt::call_method(self.attr(pyrt::name<"encryptor">()), pyrt::name<"encrypt">(), value);
}

py::object decrypt_field(py::object self, py::object value) {
  return pyrt::call_method(self.attr(pyrt::name<"encryptor">()), pyrt::name<"decrypt">(), value);
}

bool should_encrypt_metadata_field(py::object self, py::object metadata_key) {
  py::str path = pyrt::concat({py::str(kMetadataPrefix), pyrt::str_of(metadata_key)});
  return contains(fields_of(self), path);
}

// --- metadata ----------------------------------------------------------------------------

py::object transform_metadata_dict(py::object self, py::object metadata, py::object transform_func,
                                   py::object parent_key) {
  if (metadata.is_none() || !pyrt::truth(metadata) || !pyrt::truth(fields_of(self))) return metadata;
  pyrt::RecursionGuard guard(" while transforming metadata");
  const py::str parent = pyrt::str_of(parent_key);
  const bool no_parent = PyUnicode_GET_LENGTH(parent.ptr()) == 0;
  py::dict result;
  py::object items = metadata.attr("items")();
  for (py::handle item : items) {
    py::object key = py::reinterpret_borrow<py::object>(item[py::int_(0)]);
    py::object value = py::reinterpret_borrow<py::object>(item[py::int_(1)]);
    py::object path = no_parent ? key : pyrt::concat({parent, py::str("."), pyrt::str_of(key)});
    if (is_mapping(value)) {
      result[key] = pyrt::call_method(self, pyrt::name<"_transform_metadata_dict">(), value, transform_func, path);
    } else if (!value.is_none() &&
               pyrt::truth(pyrt::call_method(self, pyrt::name<"_should_encrypt_metadata_field">(), path))) {
      result[key] = transform_func(pyrt::str_of(value));
    } else {
      result[key] = value;
    }
  }
  return result;
}

// A configured metadata value is encrypted as text and decrypts to text, so
// a number or a list there would come back as another type: only text (or
// None, which stays None) is accepted at a configured path.
void refuse_non_text(py::handle self, py::handle metadata, const py::str& parent) {
  if (metadata.is_none() || !pyrt::truth(metadata)) return;
  pyrt::RecursionGuard guard(" while checking metadata");
  py::object items = metadata.attr("items")();
  for (py::handle item : items) {
    py::object key = py::reinterpret_borrow<py::object>(item[py::int_(0)]);
    py::object value = py::reinterpret_borrow<py::object>(item[py::int_(1)]);
    const py::str path = PyUnicode_GET_LENGTH(parent.ptr()) == 0 ? pyrt::str_of(key)
                                                                 : pyrt::concat({parent, py::str("."), pyrt::str_of(key)});
    if (is_mapping(value)) {
      refuse_non_text(self, value, path);
    } else if (!value.is_none() && !PyUnicode_Check(value.ptr()) &&
               pyrt::truth(pyrt::call_method(self, pyrt::name<"_should_encrypt_metadata_field">(), path))) {
      throw py::value_error("Encrypted field '" + std::string(kMetadataPrefix) + pyrt::shown(path) +
                            "' must hold text or None, got " + pyrt::type_name(value) + ".");
    }
  }
}

void check_metadata_text(py::handle self, py::handle metadata) {
  if (pyrt::truth(fields_of(self))) refuse_non_text(self, metadata, py::str(""));
}

py::object encrypt_metadata_dict(py::object self, py::object metadata) {
  check_metadata_text(self, metadata);
  return pyrt::call_method(self, pyrt::name<"_transform_metadata_dict">(), metadata,
                           self.attr(pyrt::name<"encrypt_field">()));
}

py::object decrypt_metadata_dict(py::object self, py::object metadata) {
  return pyrt::call_method(self, pyrt::name<"_transform_metadata_dict">(), metadata,
                           self.attr(pyrt::name<"decrypt_field">()));
}

// --- the capability's own steps, run natively -------------------------------------------

// The overridable steps of a chunk's encryption and decryption. When the
// instance's class keeps the base's own (and the instance replaces none),
// a chunk is processed in one native pass: its metadata walked once (checked
// and rebuilt), the content and the chosen values then sealed, the new chunk
// made directly. A subclass that overrides any of these steps gets the
// general path, which calls each step by name as before.
enum Step : int {
  kEncryptSingle, kDecryptSingle, kEncryptField, kDecryptField, kEncryptMetadata, kDecryptMetadata,
  kTransformMetadata, kShouldEncrypt, kStepCount
};
constexpr const char* kStepNames[kStepCount] = {
    "_encrypt_single_chunk", "_decrypt_single_chunk", "encrypt_field",           "decrypt_field",
    "_encrypt_metadata_dict", "_decrypt_metadata_dict", "_transform_metadata_dict", "_should_encrypt_metadata_field"};
PyObject* base_steps[kStepCount] = {};  // the class's own functions, set when the class is made
PyObject* step_names[kStepCount] = {};

bool own_step(py::handle self, Step step) {
  if (!base_steps[step]) return false;
  if (pyrt::compat::type_lookup(Py_TYPE(self.ptr()), step_names[step]) != base_steps[step]) return false;
  PyObject** dict = pyrt::compat::instance_dict_slot(self.ptr());
  if (!dict || !*dict) return true;
  PyObject* replaced = PyDict_GetItemWithError(*dict, step_names[step]);
  if (!replaced && PyErr_Occurred()) throw py::error_already_set();
  return replaced == nullptr;
}

// Which steps of one direction the instance keeps as the base's.
struct OwnSteps {
  bool single = false;    // _encrypt_single_chunk / _decrypt_single_chunk
  bool field = false;     // encrypt_field / decrypt_field
  bool metadata = false;  // the metadata dict step, the transformation and the path test
};

OwnSteps own_steps(py::handle self, bool encrypt) {
  OwnSteps own;
  own.single = own_step(self, encrypt ? kEncryptSingle : kDecryptSingle);
  own.field = own_step(self, encrypt ? kEncryptField : kDecryptField);
  own.metadata = own_step(self, encrypt ? kEncryptMetadata : kDecryptMetadata) &&
                 own_step(self, kTransformMetadata) && own_step(self, kShouldEncrypt);
  return own;
}

// How a chunk is made without validation, learned from the first one that
// validation made for each kind of call (its set of given fields, copied for
// every chunk so that it iterates as a validated chunk's does). Made directly
// only from values validation keeps as they are: a text id, text or absent
// content, a dict of the caller's own making with text keys, and no score or
// a float one.
struct DirectChunk {
  bool read = false;
  bool direct = false;
  PyObject* given = nullptr;
  // where the three validation values sit in a record (their member slots)
  Py_ssize_t given_at = 0, extra_at = 0, private_at = 0;
};
DirectChunk direct_forms[2];  // [0]: id, content, metadata; [1]: the same and score

void learn_chunk_form(DirectChunk& form, py::handle made) {
  form.read = true;
  auto* type = reinterpret_cast<PyTypeObject*>(core_Chunk().ptr());
  if (type->tp_new != PyBaseObject_Type.tp_new || !type->tp_alloc || Py_TYPE(made.ptr()) != type) return;
  py::object given = py::getattr(made, "__pydantic_fields_set__", py::none());
  py::object extra = py::getattr(made, "__pydantic_extra__", py::int_(0));
  py::object private_values = py::getattr(made, "__pydantic_private__", py::int_(0));
  py::object post_init = py::getattr(py::handle(reinterpret_cast<PyObject*>(type)), "__pydantic_post_init__", py::int_(0));
  PyObject** fields = pyrt::compat::instance_dict_slot(made.ptr());
  if (!PySet_CheckExact(given.ptr()) || !extra.is_none() || !private_values.is_none() || !post_init.is_none() ||
      !fields || !*fields || !PyDict_CheckExact(*fields) || PyDict_GET_SIZE(*fields) != 4)
    return;
  auto slot_of = [type](const char* name) -> Py_ssize_t {
    PyObject* descr = pyrt::compat::type_lookup(type, py::str(name).ptr());
    if (!descr || Py_TYPE(descr) != &PyMemberDescr_Type) return 0;
    PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
    if (member->type != T_OBJECT_EX || (member->flags & READONLY)) return 0;
    return member->offset;
  };
  form.given_at = slot_of("__pydantic_fields_set__");
  form.extra_at = slot_of("__pydantic_extra__");
  form.private_at = slot_of("__pydantic_private__");
  if (!form.given_at || !form.extra_at || !form.private_at) return;
  form.given = given.release().ptr();
  form.direct = true;
}

void put_slot(PyObject* record, Py_ssize_t at, PyObject* value) {
  PyObject** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(record) + at);
  Py_XSETREF(*slot, value);  // takes the reference
}

bool text_keys(PyObject* dict) {
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(dict, &pos, &k, &v))
    if (!PyUnicode_CheckExact(k)) return false;
  return true;
}

// The new chunk: made directly when its form is known and its values are
// kept by validation as they are (`owned`: `metadata` is a dict made here,
// held by nothing else), else through the record's constructor.
py::object new_chunk(py::handle id, py::handle content, py::handle metadata, py::handle score, bool keep_score,
                     bool owned) {
  DirectChunk& form = direct_forms[keep_score ? 1 : 0];
  const bool plain = owned && form.direct && PyUnicode_CheckExact(id.ptr()) &&
                     (content.is_none() || PyUnicode_CheckExact(content.ptr())) && PyDict_CheckExact(metadata.ptr()) &&
                     text_keys(metadata.ptr()) && (!keep_score || score.is_none() || PyFloat_CheckExact(score.ptr()));
  if (plain) {
    auto* type = reinterpret_cast<PyTypeObject*>(core_Chunk().ptr());
    py::object made = py::reinterpret_steal<py::object>(type->tp_alloc(type, 0));
    if (!made) throw py::error_already_set();
    py::object values = py::reinterpret_steal<py::object>(_PyDict_NewPresized(4));
    if (!values || PyDict_SetItem(values.ptr(), pyrt::name<"id">().ptr(), id.ptr()) < 0 ||
        PyDict_SetItem(values.ptr(), pyrt::name<"content">().ptr(), content.ptr()) < 0 ||
        PyDict_SetItem(values.ptr(), pyrt::name<"metadata">().ptr(), metadata.ptr()) < 0 ||
        PyDict_SetItem(values.ptr(), pyrt::name<"score">().ptr(), keep_score ? score.ptr() : Py_None) < 0)
      throw py::error_already_set();
    PyObject* given = PySet_New(form.given);
    if (!given) throw py::error_already_set();
    // The set of given field names holds texts only, so it is never part of
    // a cycle: the collector is not made to follow it (a create of many
    // chunks would otherwise give it a thousand more containers to walk).
    PyObject_GC_UnTrack(given);
    put_slot(made.ptr(), form.given_at, given);
    put_slot(made.ptr(), form.extra_at, Py_NewRef(Py_None));
    put_slot(made.ptr(), form.private_at, Py_NewRef(Py_None));
    PyObject** dict = pyrt::compat::instance_dict_slot(made.ptr());
    if (dict) {
      Py_XSETREF(*dict, values.release().ptr());
    } else if (PyObject_GenericSetAttr(made.ptr(), pyrt::name<"__dict__">().ptr(), values.ptr()) < 0) {
      throw py::error_already_set();
    }
    return made;
  }
  py::object made;
  if (keep_score) {
    static py::handle kw = py::make_tuple("id", "content", "metadata", "score").release();
    made = pyrt::call_kw(core_Chunk(), kw, id, content, metadata, score);
  } else {
    static py::handle kw = py::make_tuple("id", "content", "metadata").release();
    made = pyrt::call_kw(core_Chunk(), kw, id, content, metadata);
  }
  if (!form.read && owned && PyUnicode_CheckExact(id.ptr()) && (content.is_none() || PyUnicode_CheckExact(content.ptr())))
    learn_chunk_form(form, made);
  return made;
}

// A metadata value that one pass found to transform: where it goes in the
// rebuilt mapping, and the value as read.
struct Leaf {
  py::object target;
  py::object key;
  py::object value;
};

// Whether "metadata.<path>" is configured (the base path test).
bool configured_path(py::handle fields, py::handle path) {
  py::str name = pyrt::concat({pyrt::name<"metadata.">(), pyrt::str_of(path)});
  return contains(fields, name);
}

// The base transformation of a non-empty `mapping` in one pass: a new dict
// with every nested non-empty mapping rebuilt the same way (an empty one
// kept as it is), each configured leaf that is not None recorded in `leaves`
// (its value kept in place until it is sealed). When encrypting, a configured
// value that is not text is refused here, before anything is sealed.
//
// `memo` keeps the answers of the path test for top-level text keys during
// one list call (the configured fields are read once per call).
py::dict rebuild(py::handle fields, py::handle mapping, py::handle parent, bool encrypt, std::vector<Leaf>& leaves,
                 py::handle memo) {
  pyrt::RecursionGuard guard(" while transforming metadata");
  const bool top = !parent;
  py::dict result;
  pyrt::for_each_item(mapping, [&](py::object key, py::object value) {
    py::object path = top ? key : py::object(pyrt::concat({parent, pyrt::name<".">(), pyrt::str_of(key)}));
    if (is_mapping(value)) {
      if (pyrt::truth(value))
        result[key] = rebuild(fields, value, path, encrypt, leaves, memo);
      else
        result[key] = value;
      return;
    }
    result[key] = value;
    if (value.is_none()) return;
    bool configured;
    if (top && memo && PyUnicode_CheckExact(key.ptr())) {
      PyObject* known = PyDict_GetItemWithError(memo.ptr(), key.ptr());
      if (!known && PyErr_Occurred()) throw py::error_already_set();
      if (known) {
        configured = known == Py_True;
      } else {
        configured = configured_path(fields, path);
        if (PyDict_SetItem(memo.ptr(), key.ptr(), configured ? Py_True : Py_False) < 0) throw py::error_already_set();
      }
    } else {
      configured = configured_path(fields, path);
    }
    if (!configured) return;
    if (encrypt && !PyUnicode_Check(value.ptr()))
      throw py::value_error("Encrypted field '" + std::string(kMetadataPrefix) + pyrt::shown(path) +
                            "' must hold text or None, got " + pyrt::type_name(value) + ".");
    leaves.push_back(Leaf{result, key, value});
  });
  return result;
}

// --- single chunks ---------------------------------------------------------------------------

struct Direction {
  const char* verb;          // "encrypt" / "decrypt"
  const char* error_name;    // "EncryptionError" / "DecryptionError"
  pyrt::Exported* error_type;
  bool keep_score;
};
const Direction kEncrypt{"encrypt", "EncryptionError", &errors_EncryptionError, false};
const Direction kDecrypt{"decrypt", "DecryptionError", &errors_DecryptionError, true};

// Logs `message` at error level and raises the direction's error with the
// debug information, chained to `cause`.
[[noreturn]] void fail(py::handle self, const Direction& d, const std::string& message,
                       const py::error_already_set& cause, py::handle chunk_id, const char* stage,
                       py::object fields) {
  self.attr(pyrt::name<"_logger">()).attr("error")(message);
  py::dict info;
  info["class_name"] = d.error_name;
  info["error_type"] = pyrt::type_name(cause.value());
  info["original_message"] = py::str(cause.value());
  info["chunk_id"] = chunk_id;
  info["stage"] = stage;
  if (fields) info["fields"] = fields;
  py::object debug_info = errors_DatastoreDebugInfo()(**info);
  py::object error = (*d.error_type)()(message, py::arg("debug_info") = debug_info);
  pyrt::raise_from(error, cause);
}

// The general path: every step called by name, so that a subclass's own
// steps decide.
py::object general_chunk(py::object self, py::object chunk, const Direction& d) {
  py::object chunk_id = chunk.attr("id");
  // Absent content stays absent: its text form "None" would come back as
  // content that was never stored.
  py::object content = chunk.attr("content");
  if (!content.is_none()) content = pyrt::str_of(content);
  py::object source_metadata = chunk.attr("metadata");
  py::dict metadata = source_metadata.is_none() ? py::dict() : copy_of(source_metadata);
  const std::string verb = d.verb;
  // A value that could not be read back as written is refused before the
  // encryptor is called, as a plain ValueError.
  if (!d.keep_score) check_metadata_text(self, metadata);

  if (!content.is_none() && contains(fields_of(self), py::str(kContent))) {
    try {
      content = pyrt::call_method(self, verb == "encrypt" ? pyrt::name<"encrypt_field">() : pyrt::name<"decrypt_field">(),
                                  content);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      const std::string message = "Failed to " + verb + " content field for chunk " +
                                  pyrt::shown(chunk_id) + ": " +
                                  pyrt::shown(e.value()) + ".";
      fail(self, d, message, e, chunk_id, "content", py::object());
    }
  }

  py::object new_metadata;
  try {
    new_metadata = pyrt::call_method(
        self, verb == "encrypt" ? pyrt::name<"_encrypt_metadata_dict">() : pyrt::name<"_decrypt_metadata_dict">(),
        metadata);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::list failed;
    // the hook is the subclass's code: the keys are held while it runs
    pyrt::for_each_item(metadata, [&](py::object key, py::object) {
      if (pyrt::truth(pyrt::call_method(self, pyrt::name<"_should_encrypt_metadata_field">(), key)))
        failed.append(key);
    });
    std::string field_info;
    if (py::len(failed) > 0) {
      py::list shown;
      for (py::handle key : failed) shown.append(pyrt::str_of(key));
      field_info = " (fields: " + pyrt::shown(py::str(", ").attr("join")(shown)) + ")";
    }
    const std::string message = "Failed to " + verb + " metadata for chunk " + pyrt::shown(chunk_id) +
                                field_info + ": " + pyrt::shown(e.value()) + ".";
    fail(self, d, message, e, chunk_id, "metadata", failed);
  }

  return new_chunk(chunk_id, content, new_metadata, d.keep_score ? py::object(chunk.attr("score")) : py::none(),
                   d.keep_score, false);
}


// What one list call reads once: the configured fields, which steps are the
// base's, and what seals one text.
struct Pass {
  py::object fields;
  bool content = false;  // "content" is configured
  py::dict memo;         // the path test's answers for top-level metadata keys
  OwnSteps own;
  py::object seal;  // encryptor.encrypt / decrypt, or the instance's own field step
};

Pass pass_of(py::handle self, const Direction& d) {
  Pass p;
  const bool encrypt = !d.keep_score;
  p.fields = fields_of(self);
  p.content = contains(p.fields, pyrt::name<"content">());
  p.own = own_steps(self, encrypt);
  if (p.own.field)
    p.seal = self.attr(pyrt::name<"encryptor">()).attr(encrypt ? pyrt::name<"encrypt">() : pyrt::name<"decrypt">());
  else
    p.seal = self.attr(encrypt ? pyrt::name<"encrypt_field">() : pyrt::name<"decrypt_field">());
  return p;
}

// The pass's sealing step called with one text.
py::object seal(const Pass& p, py::handle text) {
  PyObject* args[] = {text.ptr()};
  PyObject* sealed = PyObject_Vectorcall(p.seal.ptr(), args, 1, nullptr);
  if (!sealed) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(sealed);
}

// A chunk in one native pass (the base's steps): the same checks, calls of
// the encryptor in the same order (content first, then the chosen metadata
// values in mapping order), the same errors and the same new chunk.
// A field of a chunk of exactly the Chunk class: from its own values (where
// the class keeps its fields; it defines no attribute of these names), else
// by the attribute look-up.
py::object chunk_field(py::handle chunk, py::handle name, bool exact) {
  if (exact) {
    PyObject** dict = pyrt::compat::instance_dict_slot(chunk.ptr());
    if (dict && *dict && PyDict_CheckExact(*dict)) {
      PyObject* found = PyDict_GetItemWithError(*dict, name.ptr());
      if (found) return py::reinterpret_borrow<py::object>(found);
      if (PyErr_Occurred()) throw py::error_already_set();
    }
  }
  return pyrt::record_attr(chunk, name, exact);
}

py::object own_chunk(py::handle self, py::handle chunk, const Direction& d, const Pass& p) {
  const bool exact = Py_TYPE(chunk.ptr()) == reinterpret_cast<PyTypeObject*>(core_Chunk().ptr());
  py::object chunk_id = chunk_field(chunk, pyrt::name<"id">(), exact);
  // Absent content stays absent: its text form "None" would come back as
  // content that was never stored.
  py::object content = chunk_field(chunk, pyrt::name<"content">(), exact);
  if (!content.is_none()) content = pyrt::str_of(content);
  py::object source = chunk_field(chunk, pyrt::name<"metadata">(), exact);
  const std::string verb = d.verb;
  std::vector<Leaf> leaves;
  // Empty (or no) metadata gives a new empty mapping; any other is rebuilt,
  // a value that could not be read back as written refused before the
  // encryptor is called, as a plain ValueError.
  py::dict metadata = (source.is_none() || !pyrt::truth(source))
                          ? py::dict()
                          : rebuild(p.fields, source, py::handle(), !d.keep_score, leaves, p.memo);

  if (!content.is_none() && p.content) {
    try {
      content = seal(p, content);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      const std::string message = "Failed to " + verb + " content field for chunk " + pyrt::shown(chunk_id) + ": " +
                                  pyrt::shown(e.value()) + ".";
      fail(self, d, message, e, chunk_id, "content", py::object());
    }
  }

  try {
    for (const Leaf& leaf : leaves) {
      py::object sealed = seal(p, pyrt::str_of(leaf.value));
      if (PyDict_SetItem(leaf.target.ptr(), leaf.key.ptr(), sealed.ptr()) < 0) throw py::error_already_set();
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::list failed;
    pyrt::for_each_item(source, [&](py::object key, py::object) {
      if (configured_path(p.fields, key)) failed.append(key);
    });
    std::string field_info;
    if (py::len(failed) > 0) {
      py::list shown;
      for (py::handle key : failed) shown.append(pyrt::str_of(key));
      field_info = " (fields: " + pyrt::shown(py::str(", ").attr("join")(shown)) + ")";
    }
    const std::string message = "Failed to " + verb + " metadata for chunk " + pyrt::shown(chunk_id) + field_info +
                                ": " + pyrt::shown(e.value()) + ".";
    fail(self, d, message, e, chunk_id, "metadata", failed);
  }
  py::object score = d.keep_score ? chunk_field(chunk, pyrt::name<"score">(), exact) : py::none();
  return new_chunk(chunk_id, content, metadata, score, d.keep_score, true);
}

py::object process_chunk(py::object self, py::object chunk, const Direction& d) {
  const Pass p = pass_of(self, d);
  if (p.own.metadata) return own_chunk(self, chunk, d, p);
  return general_chunk(self, chunk, d);
}

py::object encrypt_single_chunk(py::object self, py::object chunk) { return process_chunk(self, chunk, kEncrypt); }
py::object decrypt_single_chunk(py::object self, py::object chunk) { return process_chunk(self, chunk, kDecrypt); }

// --- chunk lists ---------------------------------------------------------------------------------

py::object process_chunks(py::object self, py::object chunks, const Direction& d, py::handle method,
                          const char* done) {
  if (!pyrt::truth(fields_of(self))) return chunks;
  py::list result;
  const Pass p = pass_of(self, d);
  if (p.own.single && p.own.metadata) {
    for (py::handle chunk : chunks) result.append(own_chunk(self, chunk, d, p));
  } else if (p.own.single) {
    for (py::handle chunk : chunks) result.append(general_chunk(self, py::reinterpret_borrow<py::object>(chunk), d));
  } else {
    for (py::handle chunk : chunks) result.append(pyrt::call_method(self, method, chunk));
  }
  if (py::len(result) > 0)
    self.attr(pyrt::name<"_logger">()).attr("debug")(std::string(done) + " " + std::to_string(py::len(result)) +
                                                     " chunks.");
  return result;
}

py::object encrypt_chunks(py::object self, py::object chunks) {
  return process_chunks(self, chunks, kEncrypt, pyrt::name<"_encrypt_single_chunk">(), "Encrypted");
}
py::object decrypt_chunks(py::object self, py::object chunks) {
  return process_chunks(self, chunks, kDecrypt, pyrt::name<"_decrypt_single_chunk">(), "Decrypted");
}

// --- update values ---------------------------------------------------------------------------------

py::object encrypt_update_values(py::object self, py::object update_values, py::object content_field_name) {
  const bool content_configured = contains(fields_of(self), py::str(kContent));
  py::dict copy = copy_of(update_values);
  py::str content_key(kContent);
  const bool enabled = pyrt::truth(fields_of(self));
  if (copy.contains(content_key)) {
    py::object value = copy[content_key];
    PyDict_DelItem(copy.ptr(), content_key.ptr());
    if (enabled && !value.is_none()) {  // None means "keep the content" to the back ends
      value = pyrt::str_of(value);
      if (content_configured) value = pyrt::call_method(self, pyrt::name<"encrypt_field">(), value);
    }
    copy[content_field_name] = value;
  }
  if (!enabled) return copy;
  py::str metadata_key("metadata");
  if (copy.contains(metadata_key)) {
    py::object metadata = copy[metadata_key];
    if (is_mapping(metadata))
      copy[metadata_key] = pyrt::call_method(self, pyrt::name<"_encrypt_metadata_dict">(), metadata);
  }
  // Back ends that take the other top-level keys as metadata (direct
  // metadata updates) must receive them encrypted like the same keys under
  // "metadata"; they keep their places in the mapping.
  py::dict direct;
  for (auto entry : copy) {
    py::handle key = entry.first;
    if (PyUnicode_Check(key.ptr())) {
      if (pyrt::equals_ascii(key, kContent) || pyrt::equals_ascii(key, "metadata") || pyrt::equals_ascii(key, "vector"))
        continue;
    }
    if (py::reinterpret_borrow<py::object>(key).equal(content_field_name)) continue;
    direct[key] = entry.second;
  }
  if (py::len(direct) > 0) {
    py::object sealed = pyrt::call_method(self, pyrt::name<"_encrypt_metadata_dict">(), direct);
    for (auto entry : direct) copy[entry.first] = sealed[entry.first];
  }
  return copy;
}

// --- plaintext embeddings --------------------------------------------------------------------------

pyrt::Task encrypt_embedded_chunks(py::object self, py::object chunks, py::object em_invoker) {
  if (chunks.is_none() || !pyrt::truth(chunks)) co_return py::list();
  if (!pyrt::truth(fields_of(self))) {
    self.attr(pyrt::name<"_logger">())
        .attr("debug")("Encryption is disabled, skipping plaintext embedding preparation.");
    co_return py::list();
  }
  pyrt::Held<py::list> texts;
  for (py::handle chunk : chunks) texts.append(pyrt::str_of(chunk.attr("content")));
  py::object pending_307 = pyrt::call_method(em_invoker, pyrt::name<"invoke">(), texts);
  pyrt::Held<> embeddings = co_await pyrt::await_(std::move(pending_307));
  const Py_ssize_t expected = py::len(texts);
  const Py_ssize_t got = (embeddings.is_none() || !pyrt::truth(embeddings)) ? 0 : py::len(embeddings);
  if (got == 0 || got != expected)
    throw std::runtime_error("Failed to generate embeddings: expected " + std::to_string(expected) + ", got " +
                             std::to_string(got));
  py::list pairs;
  Py_ssize_t i = 0;
  for (py::handle chunk : chunks) {
    py::object embedding = embeddings[py::int_(i++)];
    pairs.append(py::make_tuple(chunk, inference_Vector()(embedding)));
  }
  co_return pairs;
}

// --- free functions ----------------------------------------------------------------------------------

bool enabled(py::handle encryption) {
  return !encryption.is_none() && pyrt::truth(encryption.attr(pyrt::name<"is_enabled">()));
}

py::object encrypt_chunks_if_enabled(py::object encryption, py::object chunks) {
  return enabled(encryption) ? pyrt::call_method(encryption, pyrt::name<"encrypt_chunks">(), chunks) : chunks;
}
py::object decrypt_chunks_if_enabled(py::object encryption, py::object chunks) {
  return enabled(encryption) ? pyrt::call_method(encryption, pyrt::name<"decrypt_chunks">(), chunks) : chunks;
}
py::object encrypt_update_values_if_enabled(py::object encryption, py::object update_values) {
  return enabled(encryption) ? pyrt::call_method(encryption, pyrt::name<"encrypt_update_values">(), update_values)
                             : update_values;
}

}  // namespace

PYRT_MODULE("vorn_datastore.core.capabilities.encryption_capability",
            "Field-level encryption of chunks and update values.") {
  pyrt::ClassBuilder cls(m, "EncryptionCapability",
                         "Encrypts the chosen fields of chunks on the way in and decrypts them on the\n"
                         "way out, through one encryptor.\n\n"
                         "Field names are \"content\" and \"metadata.<path>\" (keys joined with \".\"),\n"
                         "compared exactly. Only content and metadata values are ever encrypted;\n"
                         "content is encrypted as its text form, while a configured metadata value\n"
                         "must be text or None (anything else is refused with ValueError, as it\n"
                         "could not be read back as written). Chunk failures raise\n"
                         "EncryptionError / DecryptionError with debug information.");
  cls.annotate("encryptor", "BaseEncryptor")
      .method("__init__", &init, pyrt::arg("encryptor", "BaseEncryptor"), pyrt::arg("encrypted_fields", "Collection[str] | None"),
             "Use ``encryptor`` for the field names in ``encrypted_fields`` (the collection\n"
             "itself is kept; empty or None means no field).", pyrt::result_type{"None"})
      .property("is_enabled", &is_enabled, "Whether any field is configured.", pyrt::result_type{"bool"})
      .property("encryption_config", &encryption_config, "The configured field names (the collection itself).", pyrt::result_type{"Collection[str]"})
      .method("encrypt_chunks", &encrypt_chunks, pyrt::arg("chunks", "list[Chunk]"),
              "New chunks with the configured fields encrypted; the list itself when disabled.", pyrt::result_type{"list[Chunk]"})
      .method("decrypt_chunks", &decrypt_chunks, pyrt::arg("chunks", "list[Chunk]"),
              "New chunks (scores kept) with the configured fields decrypted; the list itself when disabled.", pyrt::result_type{"list[Chunk]"})
      .method("encrypt_embedded_chunks", &encrypt_embedded_chunks, pyrt::arg("chunks", "list[Chunk]"), pyrt::arg("em_invoker", "BaseEMInvoker"),
              "Embed the plaintext of the chunks with one invoker call: (chunk, Vector) pairs,\n"
              "chunks not yet encrypted. Empty when there are no chunks or encryption is off.", pyrt::result_type{"list[tuple[Chunk, Vector]]"})
      .method("encrypt_update_values", &encrypt_update_values, pyrt::arg("update_values", "Mapping[str, Any]"),
              pyrt::arg("content_field_name", "str") = kContent,
              "A new mapping: content moved under ``content_field_name`` (as text, encrypted\n"
              "when configured) and configured metadata values encrypted, under \"metadata\"\n"
              "and as other top-level keys (direct metadata updates) alike.", pyrt::result_type{"dict[str, Any]"})
      .method("encrypt_field", &encrypt_field, pyrt::arg("value", "str"), "The encryptor's ciphertext of ``value``.", pyrt::result_type{"str"})
      .method("decrypt_field", &decrypt_field, pyrt::arg("value", "str"), "The encryptor's plaintext of ``value``.", pyrt::result_type{"str"})
      .method("_should_encrypt_metadata_field", &should_encrypt_metadata_field, pyrt::arg("metadata_key", "str"),
              "Whether \"metadata.<metadata_key>\" is configured.", pyrt::result_type{"bool"})
      .method("_transform_metadata_dict", &transform_metadata_dict, pyrt::arg("metadata", "Mapping[str, Any]"), pyrt::arg("transform_func", "Callable[[str], str]"),
              pyrt::arg("parent_key", "str") = "",
              "A new mapping with the configured leaves transformed (nested mappings walked);\n"
              "the input itself when it or the field set is empty.", pyrt::result_type{"Mapping[str, Any]"})
      .method("_encrypt_metadata_dict", &encrypt_metadata_dict, pyrt::arg("metadata", "Mapping[str, Any]"),
              "Metadata with configured values encrypted.", pyrt::result_type{"Mapping[str, Any]"})
      .method("_decrypt_metadata_dict", &decrypt_metadata_dict, pyrt::arg("metadata", "Mapping[str, Any]"),
              "Metadata with configured values decrypted.", pyrt::result_type{"Mapping[str, Any]"})
      .method("_encrypt_single_chunk", &encrypt_single_chunk, pyrt::arg("chunk", "Chunk"), "A new, encrypted chunk.", pyrt::result_type{"Chunk"})
      .method("_decrypt_single_chunk", &decrypt_single_chunk, pyrt::arg("chunk", "Chunk"),
              "A new, decrypted chunk with the input's score.", pyrt::result_type{"Chunk"});
  py::object made = cls.finish(vorn::datastore::capabilities::encryption_capability_class);
  py::object own = made.attr("__dict__");
  for (int step = 0; step < kStepCount; ++step) {
    step_names[step] = PyUnicode_InternFromString(kStepNames[step]);
    base_steps[step] = py::object(own[py::handle(step_names[step])]).release().ptr();
  }

  pyrt::def(m, "encrypt_chunks_if_enabled", &encrypt_chunks_if_enabled, pyrt::arg("encryption", "EncryptionCapability | None"), pyrt::arg("chunks", "list[Chunk]"),
            "``encryption.encrypt_chunks(chunks)`` when encryption is given and enabled, else ``chunks``.", pyrt::result_type{"list[Chunk]"});
  pyrt::def(m, "decrypt_chunks_if_enabled", &decrypt_chunks_if_enabled, pyrt::arg("encryption", "EncryptionCapability | None"), pyrt::arg("chunks", "list[Chunk]"),
            "``encryption.decrypt_chunks(chunks)`` when encryption is given and enabled, else ``chunks``.", pyrt::result_type{"list[Chunk]"});
  pyrt::def(m, "encrypt_update_values_if_enabled", &encrypt_update_values_if_enabled, pyrt::arg("encryption", "EncryptionCapability | None"),
            pyrt::arg("update_values", "Mapping[str, Any]"),
            "``encryption.encrypt_update_values(update_values)`` when encryption is given and enabled, else "
            "``update_values``.", pyrt::result_type{"Mapping[str, Any]"});
}
