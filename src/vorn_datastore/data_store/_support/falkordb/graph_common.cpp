// The FalkorDB graph code both families share (see graph_common.hpp).
#include "vorn_datastore/data_store/_support/falkordb/graph_common.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "core/cypher/where.hpp"
#include "pyrt/call.hpp"
#include "pyrt/closure.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/text.hpp"
#include "vorn_core/schema/graph.hpp"
#include "vorn_datastore/data_store/_support/cypher/translator.hpp"

namespace vorn::datastore::falkordb {

namespace {

// Builds Cypher statements for FalkorDB graphs, runs them and turns the replies into plain rows,
// node and edge records and traversal results. Names cannot be sent as parameters, so the
// statement builders check them and write them into the text, while values travel in a parameter
// dict that `execute` renders to built-in types. The column aliases in the RETURN parts are the
// contract with the row readers further down: renaming one means changing both. Traversal runs
// from argument check to statement to fold, and the helpers in between rely on that check. The
// deferred client and its forwarding function share one state dict, which holds what is needed to
// make the real client and later the client itself.
pyrt::Exported& core_Node = vorn::core_lib::node_class;
pyrt::Exported& core_Edge = vorn::core_lib::edge_class;
pyrt::Lazy asyncio_to_thread{"asyncio", "to_thread"};
pyrt::Lazy asyncio_ensure_future{"asyncio", "ensure_future"};
pyrt::Lazy asyncio_shield{"asyncio", "shield"};
pyrt::Lazy inspect_signature{"inspect", "signature"};

// Answers false instead of raising, so each caller words its own ValueError. The size is passed
// along with the data, so a name with an embedded NUL is judged whole and not just up to the NUL.
bool is_identifier(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
  if (!data) {
    PyErr_Clear();  // lone surrogates: no identifier
    return false;
  }
  return vorn::core::cypher::is_graph_identifier(std::string_view(data, static_cast<size_t>(size)));
}

// Converts without judging: a name that ends up in a statement must have passed check_name before
// it gets here.
std::string text(py::handle name) { return std::string(pyrt::utf8(name, "A name")); }

// Calls f(element) for each element of any iterable (read once into a list or tuple).
template <class F>
void each(py::handle iterable, const char* what, F&& f) {
  // PySequence_Fast hands back a list or tuple as it is and reads other iterables once into a new
  // list. For something that cannot be iterated, `what` is the text of the TypeError.
  py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(iterable.ptr(), what));
  if (!fast) throw py::error_already_set();
  pyrt::for_each_element(fast, std::forward<F>(f));
}

// row[key] when the row holds the key (`found` tells), for dict rows and other mappings.
py::object lookup(py::handle row, const char* key, bool& found) {
  py::str k(key);
  if (PyDict_Check(row.ptr())) {
    // This call returns null both for a missing key and for a failure, so the error indicator has
    // to be asked as well. The reference is borrowed, hence the borrow below.
    PyObject* v = PyDict_GetItemWithError(row.ptr(), k.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    found = v != nullptr;
    return found ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
  }
  const int has = PySequence_Contains(row.ptr(), k.ptr());
  if (has < 0) throw py::error_already_set();
  found = has == 1;
  return found ? py::object(row[k]) : py::object(py::none());
}

// The fallback stands in for a missing key, not for a None value: a row {"n": None} gives None
// whatever the fallback is.
py::object lookup_or(py::handle row, const char* key, py::object fallback) {
  bool found = false;
  py::object got = lookup(row, key, found);
  return found ? got : fallback;
}

py::object first_row(py::handle rows) {
  if (rows.is_none() || !pyrt::truth(rows)) return py::none();
  return rows[py::int_(0)];
}

constexpr const char* kIntegerRange =
    "an integer must lie in the signed 64-bit range (-9223372036854775808 to 9223372036854775807)";

[[noreturn]] void cannot_send(const std::string& why) { throw py::value_error("Cannot send parameter: " + why); }

// Returns a value built from exact built-in types, or raises ValueError for what cannot be sent.
// The order of the tests matters: bool is a subclass of int, so it has to be caught before the
// integer branch. `path` is shared by the whole recursion, and each container is entered in it
// while its elements are rendered.
py::object render_value(py::handle value, pyrt::CycleGuard& path) {
  PyObject* v = value.ptr();
  if (v == Py_None || PyBool_Check(v)) return py::reinterpret_borrow<py::object>(value);
  if (PyLong_Check(v)) {
    // the engine clamps integers beyond 64 bits into range: refused, not changed
    int overflow = 0;
    // An integer out of range sets `overflow` and raises nothing, so both have to be looked at.
    // 9223372036854775807 passes, while 9223372036854775808 sets the flag and is refused.
    PyLong_AsLongLongAndOverflow(v, &overflow);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (overflow) cannot_send(kIntegerRange);
    if (PyLong_CheckExact(v)) return py::reinterpret_borrow<py::object>(value);
    // the built-in value of an int subclass, whatever its own methods say
    PyObject* plain = PyLong_Type.tp_as_number->nb_int(v);
    if (!plain) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(plain);
  }
  if (PyFloat_Check(v)) {
    // Reads the stored double directly, without calling a subclass's `__float__`. Making a new
    // float from it turns a subclass into a plain float, and NaN and the infinities are refused
    // first.
    const double d = PyFloat_AS_DOUBLE(v);
    if (!std::isfinite(d)) cannot_send("a float must be finite, not " + pyrt::shown_repr(value));
    return py::reinterpret_steal<py::object>(PyFloat_FromDouble(d));
  }
  if (PyUnicode_Check(v)) {
    if (PyUnicode_CheckExact(v)) return py::reinterpret_borrow<py::object>(value);
    PyObject* plain = PyUnicode_FromObject(v);
    if (!plain) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(plain);
  }
  if (PyBytes_Check(v)) {
    // Bytes are sent as text: b"abc" arrives as "abc". The decoding error is cleared so that the
    // ValueError below replaces it.
    PyObject* decoded = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v), "strict");
    if (!decoded) {
      PyErr_Clear();
      cannot_send("bytes must be UTF-8 text");
    }
    return py::reinterpret_steal<py::object>(decoded);
  }
  // Scalars have returned by now, so they use up no recursion depth; nested lists and maps do.
  pyrt::RecursionGuard guard(" while rendering query parameters");
  if (PyList_Check(v) || PyTuple_Check(v)) {
    // Tuples come out as lists too. The entry lasts until the branch returns, which covers the
    // rendering of all the elements.
    pyrt::CycleGuard::Entry entry(path, value);
    py::list out;
    pyrt::for_each_element(value, [&](py::object item) { out.append(render_value(item, path)); });
    return out;
  }
  if (PyDict_Check(v)) {
    pyrt::CycleGuard::Entry entry(path, value);
    py::dict out;
    // The key is rendered before its text is examined, so the checks see the same exact str that
    // is stored. Keys need not be identifiers, so "first name" passes. A backtick quotes names in
    // Cypher, and one inside a key could end such a quoted name early.
    pyrt::for_each_item(value, [&](py::object key, py::object item) {
      if (!PyUnicode_Check(key.ptr())) cannot_send("a map key must be text, not " + pyrt::shown_repr(key));
      py::object plain = render_value(key, path);
      const std::string k = text(plain);
      if (k.empty()) cannot_send("a map key must not be empty");
      if (k.find('`') != std::string::npos) cannot_send("a map key must not hold a backtick: " + pyrt::shown_repr(key));
      out[plain] = render_value(item, path);
    });
    return out;
  }
  cannot_send("values of type " + std::string(Py_TYPE(v)->tp_name) +
              " cannot be sent (None, bool, int, float, str, bytes, lists and maps can)");
}

// The operation on the handle, made (not yet awaited); an error as an outcome.
pyrt::Outcome command(py::handle graph, bool read_only, py::handle statement, py::handle params) {
  // Both the attribute lookup and the call happen inside outcome_of, so an error raised before
  // there is anything to await reaches `execute` the same way as one raised by the awaited reply.
  return outcome_of([&]() -> py::object {
    py::object fn = graph.attr(read_only ? "ro_query" : "query");
    return fn(statement, py::arg("params") = params);
  });
}

pyrt::Outcome shaped(py::handle result) {
  // Catches shaping errors as well, such as a row that does not fit its header, so `execute`
  // reports them like a failed query.
  return outcome_of([&]() -> py::object { return shape_rows(result); });
}

// For var "n" and {"age": 3} this returns " SET n.age = $p_age" and adds p_age = 3 to `params`.
// The "p_" prefix keeps a property called id, src or dst from overwriting the parameter that finds
// the node. The caller must have checked the keys and made sure there is at least one, since an
// empty mapping would leave a bare SET.
std::string set_list(py::handle properties, py::dict& params, const char* var) {
  std::string out;
  pyrt::for_each_item(properties, [&](py::object key, py::object value) {
    const std::string k = text(key);
    if (!out.empty()) out += ", ";
    out += std::string(var) + "." + k + " = $p_" + k;
    params[py::str("p_" + k)] = value;
  });
  return " SET " + out;
}

bool has_entries(py::handle mapping) { return !mapping.is_none() && pyrt::truth(mapping); }

// A returned record's identifier as text: the records take text, and the
// write has already been committed.
py::object identifier_text(py::handle value) {
  // An exact str is passed on unchanged; other values go through str(), so an integer identifier
  // 42 becomes "42".
  if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  return py::str(value);
}

// None or an empty list selects everything: "properties(n)" for var "n". The names ["name", "age"]
// give "{ name: n.name, age: n.age }". They are written unchecked here, because check_traversal is
// the place that judges them.
std::string selection(py::handle names, const char* var) {
  if (names.is_none() || !pyrt::truth(names)) return std::string("properties(") + var + ")";
  std::string out;
  each(names, "property names must be a list of texts", [&](py::object name) {
    if (!out.empty()) out += ", ";
    out += text(name) + ": " + var + "." + text(name);
  });
  return "{ " + out + " }";
}

// --- the client that waits for its first command ------------------------------

// The real client, made once: concurrent first commands share one making
// (each waits shielded, so a cancelled caller leaves it running for the
// others); a failed making is forgotten, and the next command tries again.
pyrt::Task forward(py::object db, py::object state, py::object args, py::object kwargs) {
  // Once the client exists, the rest of this block is skipped and the command goes straight to it.
  pyrt::Held<> real = state.attr("get")("client");
  if (real.is_none()) {
    pyrt::Held<> pending = state.attr("get")("pending");
    if (pending.is_none()) {
      // The class is called in a worker thread, so a constructor that blocks does not hold up the
      // event loop. `ensure_future` turns the coroutine, which could be awaited just once, into a
      // task that several callers can wait on.
      py::object make = asyncio_to_thread()(state["class"], py::arg("connection_pool") = state["pool"],
                                            **py::dict(state["options"]));
      pending = asyncio_ensure_future()(make);
      // Stored before the first await. No other coroutine of the loop can run between the look-up
      // above and this line, so a second command finds this making and joins it.
      state["pending"] = pending;
    }
    py::object waiting = asyncio_shield()(pending);
    // The error is kept as an outcome so that the pending entry can be cleared before it is raised
    // again.
    pyrt::Held<pyrt::Outcome> got = co_await pyrt::try_await(std::move(waiting));
    // Compared by identity: a waiter that resumes late may find the entry gone, or a newer making
    // in its place, and that one must stay.
    if (state.attr("get")("pending").is(pending)) state.attr("pop")("pending");
    if (!got) got.raise();
    // Several waiters can resume from the same making. The first to get here stores the client and
    // fills the placeholder, and the others use what it stored.
    if (!state.contains("client")) {
      state["client"] = got.value;
      // the placeholder becomes the client it stands for (the handles made
      // from it keep forwarding through this function)
      db.attr("__dict__").attr("update")(got.value.attr("__dict__"));
    }
    real = state["client"];
  }
  py::object call = pyrt::call_method_star(real, pyrt::name<"execute_command">(), args, kwargs);
  co_return co_await pyrt::await_(std::move(call));
}

// The body of the closure that deferred_client installs: captures[0] is the placeholder and
// captures[1] the state dict. In the vectorcall layout the keyword values follow the positional
// ones, so f(1, 2, x=3) arrives with n = 2, args[2] = 3 and kwnames = ("x",).
PyObject* forward_body(PyObject* const* captures, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  try {
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    // The arguments are borrowed for the length of this call, but the coroutine runs on after it,
    // so they are moved into a tuple and a dict that own references.
    py::tuple positional(n);
    for (Py_ssize_t i = 0; i < n; ++i) positional[i] = py::reinterpret_borrow<py::object>(args[i]);
    py::dict named;
    if (kwnames)
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
        named[PyTuple_GET_ITEM(kwnames, i)] = py::reinterpret_borrow<py::object>(args[n + i]);
    return pyrt::detail::wrap_task(forward(py::reinterpret_borrow<py::object>(captures[0]),
                                           py::reinterpret_borrow<py::object>(captures[1]), positional, named))
        .ptr();
  } catch (py::error_already_set& e) {
    // A Python error is handed back to the interpreter as the error indicator plus a null result,
    // as the C calling convention requires.
    e.restore();
    return nullptr;
  }
}

}  // namespace

// The gate for names written into statement text. The message shows the name's repr, so odd
// characters and non-text values stay recognisable.
void check_name(py::handle name, py::handle kind) {
  if (is_identifier(name)) return;
  throw py::value_error("Invalid " + pyrt::shown(kind) + ": " + pyrt::shown_repr(name));
}

void check_name(py::handle name, const char* kind) { check_name(name, py::str(kind)); }

void check_property_keys(py::handle properties, py::handle kind) {
  pyrt::for_each_item(properties, [&](py::object key, py::object) { check_name(key, kind); });
}

// None and empty parameters both give an empty dict. Parameter names are held to a stricter rule
// than map keys inside values: they must be identifiers, because the statement refers to them as
// $name.
py::dict render_params(py::handle parameters) {
  py::dict out;
  if (parameters.is_none() || !pyrt::truth(parameters)) return out;
  pyrt::CycleGuard path;
  pyrt::for_each_item(parameters, [&](py::object name, py::object value) {
    if (!is_identifier(name)) throw py::value_error("Invalid parameter name: " + pyrt::shown_repr(name));
    out[render_value(name, path)] = render_value(value, path);
  });
  return out;
}

// Turns a result into a list of new dicts, in one of three ways: dict rows are copied, rows with a
// header are keyed by column name, and rows without one are keyed by position. A missing or empty
// `result_set` gives an empty list.
py::list shape_rows(py::handle result) {
  py::list out;
  py::object rows = py::getattr(result, "result_set", py::none());
  if (rows.is_none() || !pyrt::truth(rows)) return out;
  py::object header = py::getattr(result, "header", py::none());
  if (header.is_none() || !pyrt::truth(header)) header = py::getattr(result, "columns", py::none());
  py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(rows.ptr(), "result_set must be a sequence"));
  if (!fast) throw py::error_already_set();
  // The type of the first row decides for the whole result. If it is a dict, the later rows are
  // merged into new dicts as well and so have to be mappings.
  if (PyDict_Check(PySequence_Fast_GET_ITEM(fast.ptr(), 0))) {
    pyrt::for_each_element(fast, [&](py::object row) {
      PyObject* copy = PyDict_New();
      if (!copy) throw py::error_already_set();
      py::object hold = py::reinterpret_steal<py::object>(copy);
      if (PyDict_Merge(copy, row.ptr(), 1) < 0) throw py::error_already_set();
      out.append(hold);
    });
    return out;
  }
  if (!header.is_none() && pyrt::truth(header)) {
    std::vector<py::object> names;
    each(header, "header must be a sequence", [&](py::object entry) {
      // A header entry may be a list or tuple with the name in second place, or the name itself:
      // [1, "age"] and "age" both give "age".
      const bool pair = (PyList_Check(entry.ptr()) || PyTuple_Check(entry.ptr())) && py::len(entry) > 1;
      names.push_back(py::str(pair ? py::object(entry[py::int_(1)]) : entry));
    });
    Py_ssize_t index = 0;
    pyrt::for_each_element(fast, [&](py::object row) {
      py::object values = py::reinterpret_steal<py::object>(PySequence_Fast(row.ptr(), "a row must be a sequence"));
      if (!values) throw py::error_already_set();
      const Py_ssize_t width = PySequence_Fast_GET_SIZE(values.ptr());
      // The loop below takes its bound from the row and indexes `names` with it, so unequal
      // lengths would read past the end of `names` or silently drop columns. A row of 2 values
      // under 3 names is refused with its index.
      if (width != static_cast<Py_ssize_t>(names.size())) {
        const std::string message = "FalkorDB query returned row " + std::to_string(index) + " with " +
                                    std::to_string(width) + " columns, but header has " +
                                    std::to_string(names.size()) + " columns";
        PyErr_SetString(PyExc_RuntimeError, message.c_str());
        throw py::error_already_set();
      }
      // Two columns with the same name collapse into one key, and the later value wins. Statements
      // therefore need distinct aliases.
      py::dict shaped_row;
      for (Py_ssize_t i = 0; i < width; ++i)
        if (PyDict_SetItem(shaped_row.ptr(), names[static_cast<size_t>(i)].ptr(),
                           PySequence_Fast_GET_ITEM(values.ptr(), i)) < 0)
          throw py::error_already_set();
      out.append(shaped_row);
      ++index;
    });
    return out;
  }
  // Without a header the keys are positions written as text and start again in every row: [7, "a"]
  // becomes {"0": 7, "1": "a"}.
  pyrt::for_each_element(fast, [&](py::object row) {
    py::dict shaped_row;
    Py_ssize_t i = 0;
    each(row, "a row must be a sequence", [&](py::object value) { shaped_row[py::str(std::to_string(i++))] = value; });
    out.append(shaped_row);
  });
  return out;
}

// Parameters are rendered outside the outcome handling, so a ValueError about an unsendable value
// reaches the caller as it is. Errors from making the call, awaiting it or shaping the rows come
// out as a RuntimeError with the original error as its cause.
pyrt::Task execute(py::object graph, py::object statement, py::object parameters, bool read_only) {
  pyrt::Held<> params = render_params(parameters);
  pyrt::Held<pyrt::Outcome> got = command(graph, read_only, statement, params);
  // Each stage runs only if the one before succeeded, so `got` ends up with either the shaped rows
  // or the first error.
  if (got) {
    py::object call = std::move(got.value);
    got = co_await pyrt::try_await(std::move(call));
  }
  if (got) got = shaped(got.value);
  if (got) co_return got.value;
  if (!got.matches(PyExc_Exception)) got.raise();  // cancellation and exits pass as they are
  pyrt::raise_from(PyExc_RuntimeError, "FalkorDB query failed: " + pyrt::shown(got.error), got.error);
}

// --- statements -------------------------------------------------------------------

void refuse_null_identifier(py::handle properties, py::handle identifier_key) {
  // In Cypher, setting a property to null removes it. With the key "code", {"code": None} is
  // refused, while {"name": None} passes and just removes the name.
  if (!has_entries(properties)) return;
  bool none = false;
  pyrt::for_each_item(properties, [&](py::object key, py::object value) {
    if (value.is_none() && key.equal(identifier_key)) none = true;
  });
  if (none)
    throw py::value_error("properties must not set the identifier key " + pyrt::shown_repr(identifier_key) +
                          " to None: the node would lose its identifier.");
}

// MERGE finds the node by its key or creates it, and SET then applies in both cases, leaving
// properties that are not given untouched. Label "City", key "code" and {"name": "Oslo"} give
// "MERGE (n:City {code: $id}) SET n.name = $p_name RETURN n" with the parameters id and p_name.
Statement node_upsert(py::handle label, py::handle key, py::handle value, py::handle given) {
  check_name(label, "label");
  check_name(key, "property key");
  // read once: the keys checked are the keys written
  py::object properties = vorn::datastore::cypher::plain_mapping(given, "properties");
  const bool set = has_entries(properties);
  if (set) {
    check_property_keys(properties, py::str("property key"));
    refuse_null_identifier(properties, key);
  }
  Statement s;
  s.params["id"] = value;
  s.text = "MERGE (n:" + text(label) + " {" + text(key) + ": $id})";
  if (set) s.text += set_list(properties, s.params, "n");
  s.text += " RETURN n";
  return s;
}

// Both end nodes must exist already: if either MATCH finds nothing there is no row, nothing is
// created, and edge_of_rows returns None. The ends are matched by key and value without a label,
// so nodes of any label qualify. The properties belong to the relationship, which is why the None
// check on the identifier key is not needed here.
Statement relationship_upsert(py::handle skey, py::handle svalue, py::handle relation, py::handle tkey,
                              py::handle tvalue, py::handle given) {
  check_name(skey, "property key");
  check_name(tkey, "property key");
  check_name(relation, "relationship");
  py::object properties = vorn::datastore::cypher::plain_mapping(given, "properties");
  const bool set = has_entries(properties);
  if (set) check_property_keys(properties, py::str("property key"));
  Statement s;
  s.params["src"] = svalue;
  s.params["dst"] = tvalue;
  s.text = "MATCH (a {" + text(skey) + ": $src}), (b {" + text(tkey) + ": $dst})\nMERGE (a)-[r:" + text(relation) +
           "]->(b)";
  if (set) s.text += set_list(properties, s.params, "r");
  s.text += " RETURN type(r) AS rel_type, properties(r) AS rel_props, a." + text(skey) + " AS src_id, b." +
            text(tkey) + " AS tgt_id";
  return s;
}

// DETACH removes the node's relationships along with it. `counted` goes into count() unchecked, so
// it must be a fixed text of the program and not caller input. When nothing matches the count is
// 0, which deleted_of_rows reads as false.
Statement node_delete(py::handle label, py::handle key, py::handle value, const char* counted) {
  check_name(label, "label");
  check_name(key, "property key");
  Statement s;
  s.params["id"] = value;
  s.text = "MATCH (n:" + text(label) + " {" + text(key) + ": $id}) DETACH DELETE n RETURN count(" + counted + ") AS deleted";
  return s;
}

// Removes all relationships of this type that run from a to b, and leaves both nodes and any
// relationship in the other direction in place.
Statement relationship_delete(py::handle skey, py::handle svalue, py::handle relation, py::handle tkey,
                              py::handle tvalue, const char* counted) {
  check_name(skey, "property key");
  check_name(tkey, "property key");
  check_name(relation, "relationship");
  Statement s;
  s.params["src"] = svalue;
  s.params["dst"] = tvalue;
  s.text = "MATCH (a {" + text(skey) + ": $src})-[r:" + text(relation) + "]->(b {" + text(tkey) +
           ": $dst})\nDELETE r\nRETURN count(" + counted + ") AS deleted";
  return s;
}

// When the class still has the built-in `_execute_query` (`native`), the statement runs directly
// through `execute`, as a write. A subclass that overrides it gets the call through `self`
// instead, so its version is honoured. The look-up is on the type, so an attribute set on an
// instance does not count as an override here. The caller has to await the result.
py::object start(py::handle self, PyObject* native, const char* graph_attr, Statement&& s) {
  py::object found = py::type::of(self).attr(py::str("_execute_query"));
  if (found.ptr() == native)
    return py::reinterpret_steal<py::object>(
        pyrt::detail::wrap_task(execute(self.attr(graph_attr), py::str(s.text), s.params, false)));
  return pyrt::call_method(self, pyrt::name<"_execute_query">(), py::str(s.text), s.params);
}

// `resolved` holds label, key, value and properties, in that order. The first three are held
// across the await because node_of_rows needs them as fallbacks once the rows are back.
pyrt::Task merge_node(py::object self, PyObject* native, const char* graph_attr, py::tuple resolved) {
  pyrt::Held<> l = resolved[0], key = resolved[1], value = resolved[2];
  py::object call = start(self, native, graph_attr, node_upsert(l, key, value, resolved[3]));
  pyrt::Held<> rows = co_await pyrt::await_(std::move(call));
  co_return node_of_rows(rows, l, key, value);
}

// `resolved` holds source key, source value, relationship, target key, target value and
// properties, in that order; swapping two of them would raise no error here.
pyrt::Task merge_relationship(py::object self, PyObject* native, const char* graph_attr, py::tuple resolved) {
  pyrt::Held<> svalue = resolved[1], rel = resolved[2], tvalue = resolved[4];
  py::object call =
      start(self, native, graph_attr, relationship_upsert(resolved[0], svalue, rel, resolved[3], tvalue, resolved[5]));
  pyrt::Held<> rows = co_await pyrt::await_(std::move(call));
  co_return edge_of_rows(rows, rel, svalue, tvalue);
}

// Returns None when there is no row or no node in it. With key "code", a stored node labelled City
// with {"code": 7, "name": "Oslo"} becomes id "7", type "City" and metadata {"name": "Oslo"}: the
// identifier is taken out of the metadata. The given label and value are used when the node has no
// labels or lacks the key.
py::object node_of_rows(py::handle rows, py::handle label, py::handle key, py::handle value) {
  py::object row = first_row(rows);
  if (row.is_none()) return py::none();
  py::object stored = lookup_or(row, "n", py::none());
  if (stored.is_none()) return py::none();
  py::object labels = py::getattr(stored, "labels", py::list());
  py::object properties = py::getattr(stored, "properties", py::dict());
  py::object type = (labels.is_none() || !pyrt::truth(labels)) ? py::reinterpret_borrow<py::object>(label)
                                                                : py::object(labels[py::int_(0)]);
  py::object id = py::reinterpret_borrow<py::object>(value);
  py::dict metadata;
  if (!properties.is_none())
    pyrt::for_each_item(properties, [&](py::object k, py::object v) {
      if (k.equal(key))
        id = v;
      else
        metadata[k] = v;
    });
  return core_Node()(py::arg("id") = identifier_text(id), py::arg("type") = type, py::arg("metadata") = metadata);
}

// The given relationship and end values fill in for columns the row lacks. The properties are
// merged into a new dict, so the record does not share one with the row.
py::object edge_of_rows(py::handle rows, py::handle relation, py::handle svalue, py::handle tvalue) {
  py::object row = first_row(rows);
  if (row.is_none()) return py::none();
  py::object rel_props = lookup_or(row, "rel_props", py::none());
  py::dict metadata;
  if (has_entries(rel_props) && PyDict_Merge(metadata.ptr(), rel_props.ptr(), 1) < 0) throw py::error_already_set();
  return core_Edge()(py::arg("type") = lookup_or(row, "rel_type", py::reinterpret_borrow<py::object>(relation)),
                     py::arg("source_id") = identifier_text(lookup_or(row, "src_id", py::reinterpret_borrow<py::object>(svalue))),
                     py::arg("target_id") = identifier_text(lookup_or(row, "tgt_id", py::reinterpret_borrow<py::object>(tvalue))),
                     py::arg("metadata") = metadata);
}

bool deleted_of_rows(py::handle rows) {
  py::object row = first_row(rows);
  if (row.is_none()) return false;
  py::object deleted = lookup_or(row, "deleted", py::int_(0));
  // The comparison goes through Python and can fail, for instance on a None count; -1 reports that
  // and must not be taken for true.
  const int above = PyObject_RichCompareBool(deleted.ptr(), py::int_(0).ptr(), Py_GT);
  if (above < 0) throw py::error_already_set();
  return above == 1;
}

// --- traversal --------------------------------------------------------------------

py::tuple where_clause_and_params(py::handle node_properties) {
  // {"name": "a", "age": 3} gives "start.name = $name AND start.age = $age" and the same two
  // parameters. An empty mapping would give an empty clause after WHERE, and the keys are written
  // as they are, so check_traversal has to come first. The bare names cannot clash, as
  // traverse_statement adds no parameters of its own.
  std::string where;
  py::dict params;
  pyrt::for_each_item(node_properties, [&](py::object key, py::object value) {
    const std::string k = text(key);
    if (!where.empty()) where += " AND ";
    where += "start." + k + " = $" + k;
    params[key] = value;
  });
  return py::make_tuple(py::str(where), params);
}

// The variables "n" and "r" must match those that traverse_statement binds.
py::tuple properties_selection(py::handle extracted_node_properties, py::handle extracted_relationship_properties) {
  return py::make_tuple(py::str(selection(extracted_node_properties, "n")),
                        py::str(selection(extracted_relationship_properties, "r")));
}

// Depth 2 gives "[*1..2]", followed in either direction. Each path is unwound into one row per
// relationship, so a node or relationship turns up in several rows and fold_rows has to remove the
// repeats. The depth becomes part of the text, so it should be the integer that check_traversal
// returns.
py::str traverse_statement(py::handle where_clause, py::handle node_selection, py::handle rel_selection,
                           py::handle depth) {
  return py::str("MATCH (start)\nWHERE " + text(where_clause) + "\nMATCH path = (start)-[*1.." +
                 std::string(py::str(depth)) +
                 "]-(n)\nUNWIND relationships(path) AS r\nRETURN\n    id(n) AS node_id,\n    labels(n) AS labels,\n    " +
                 text(node_selection) +
                 " AS node_props,\n    id(r) AS rel_id,\n    type(r) AS rel_type,\n    id(startNode(r)) AS start_node,\n"
                 "    id(endNode(r)) AS end_node,\n    " +
                 text(rel_selection) + " AS rel_props");
}

namespace {

// The column and record keys of the fold, made once (kept for the life of the process).
struct FoldKeys {
  PyObject *node_id, *labels, *node_props, *rel_id, *rel_type, *start_node, *end_node, *rel_props, *id, *properties,
      *type;
};

const FoldKeys& fold_keys() {
  static const FoldKeys keys = [] {
    auto intern = [](const char* k) {
      PyObject* made = PyUnicode_InternFromString(k);
      if (!made) throw py::error_already_set();
      return made;
    };
    // The values are matched to the fields of FoldKeys by position. All have the same type, so the
    // compiler would not notice a swap.
    return FoldKeys{intern("node_id"),    intern("labels"),   intern("node_props"), intern("rel_id"),
                    intern("rel_type"),   intern("start_node"), intern("end_node"), intern("rel_props"),
                    intern("id"),         intern("properties"), intern("type")};
  }();
  return keys;
}

// row[key] as a new reference, or null when the row lacks the key (no error set).
PyObject* column(PyObject* row, PyObject* key) {
  if (PyDict_Check(row)) {
    PyObject* v = PyDict_GetItemWithError(row, key);
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return nullptr;
    }
    // The dict look-up lends its reference while PyObject_GetItem below gives one away. Taking one
    // here makes both branches alike, so callers can steal the result.
    Py_INCREF(v);
    return v;
  }
  const int has = PySequence_Contains(row, key);
  if (has < 0) throw py::error_already_set();
  if (!has) return nullptr;
  PyObject* v = PyObject_GetItem(row, key);
  if (!v) throw py::error_already_set();
  return v;
}

// record[key] = row's column, or `fallback` (a new object made on demand) when the row lacks it.
template <class Fallback>
void copy_column(PyObject* record, PyObject* key, PyObject* row, PyObject* column_key, Fallback fallback) {
  // A null column becomes an empty object, which tests false and brings in the fallback. A column
  // that is present but None is kept as None.
  py::object value = py::reinterpret_steal<py::object>(column(row, column_key));
  if (!value) value = fallback();
  if (PyDict_SetItem(record, key, value.ptr()) < 0) throw py::error_already_set();
}

// index[id] = a new record {"id": id, ...fill(record)} for the row's `id_column`,
// unless the row lacks it, it is None or the index has it already.
template <class Fill>
void add_once(py::dict& index, PyObject* row, PyObject* id_column, PyObject* id_key, Fill fill) {
  py::object id = py::reinterpret_steal<py::object>(column(row, id_column));
  if (!id || id.is_none()) return;
  // The first row with an id settles its record; later rows with the same id are ignored. Ids
  // serve as dict keys and so must be hashable.
  const int seen = PyDict_Contains(index.ptr(), id.ptr());
  if (seen < 0) throw py::error_already_set();
  if (seen) return;
  py::dict record;
  if (PyDict_SetItem(record.ptr(), id_key, id.ptr()) < 0) throw py::error_already_set();
  fill(record.ptr());
  if (PyDict_SetItem(index.ptr(), id.ptr(), record.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

// Returns the nodes and the relationships as two lists, in the order in which their ids first
// appear. Two rows with node_id 5 and rel_id 1 and 2 give one node and two relationships.
py::tuple fold_rows(py::handle rows) {
  const FoldKeys& k = fold_keys();
  py::dict nodes, relationships;
  // The fallbacks are functions rather than ready objects, so that every record gets its own list
  // or dict and a change to one does not show in another.
  auto empty_list = [] { return py::object(py::list()); };
  auto empty_dict = [] { return py::object(py::dict()); };
  auto none = [] { return py::object(py::none()); };
  each(rows, "rows must be a list of mappings", [&](py::object row_object) {
    PyObject* row = row_object.ptr();
    add_once(nodes, row, k.node_id, k.id, [&](PyObject* record) {
      copy_column(record, k.labels, row, k.labels, empty_list);
      copy_column(record, k.properties, row, k.node_props, empty_dict);
    });
    add_once(relationships, row, k.rel_id, k.id, [&](PyObject* record) {
      copy_column(record, k.type, row, k.rel_type, none);
      copy_column(record, k.start_node, row, k.start_node, none);
      copy_column(record, k.end_node, row, k.end_node, none);
      copy_column(record, k.properties, row, k.rel_props, empty_dict);
    });
  });
  PyObject* node_list = PyDict_Values(nodes.ptr());
  if (!node_list) throw py::error_already_set();
  py::object hold = py::reinterpret_steal<py::object>(node_list);
  PyObject* rel_list = PyDict_Values(relationships.ptr());
  if (!rel_list) throw py::error_already_set();
  return py::make_tuple(hold, py::reinterpret_steal<py::object>(rel_list));
}

// Returns the depth as the integer to write into the statement; callers should use that and not
// the value they passed in. Names that are None or empty need no check, as they select all
// properties.
py::object check_traversal(py::handle node_properties, py::handle extracted_node_properties,
                           py::handle extracted_relationship_properties, py::handle depth) {
  if (node_properties.is_none() || !pyrt::truth(node_properties))
    throw py::value_error("node_properties cannot be empty");
  const int below = PyObject_RichCompareBool(depth.ptr(), py::int_(1).ptr(), Py_LT);
  if (below < 0) throw py::error_already_set();
  if (below) throw py::value_error("depth must be at least 1");
  py::str kind("property key");
  check_property_keys(node_properties, kind);
  for (py::handle names : {extracted_node_properties, extracted_relationship_properties})
    if (!names.is_none() && pyrt::truth(names))
      each(names, "property names must be a list of texts", [&](py::object name) { check_name(name, kind); });
  // the depth goes into the text: only a true integer
  py::object d = py::reinterpret_steal<py::object>(PyNumber_Index(depth.ptr()));
  if (!d) throw py::error_already_set();
  // Compared again because this is the number that gets written: the object's own comparison above
  // may have answered differently from the integer it yields.
  const int plain_below = PyObject_RichCompareBool(d.ptr(), py::int_(1).ptr(), Py_LT);
  if (plain_below < 0) throw py::error_already_set();
  if (plain_below) throw py::value_error("depth must be at least 1");
  return d;
}

TraversalArgs plain_traversal_args(py::handle node_properties, py::handle extracted_node_properties,
                                   py::handle extracted_relationship_properties) {
  const char* names = "property names must be a list of texts";
  TraversalArgs out;
  // None and empty mappings are passed on as given, so that check_traversal can refuse them with
  // its own message.
  out.node_properties = (node_properties.is_none() || !pyrt::truth(node_properties))
                            ? py::reinterpret_borrow<py::object>(node_properties)
                            : vorn::datastore::cypher::plain_mapping(node_properties, "node_properties");
  out.node_names = vorn::datastore::cypher::plain_names(extracted_node_properties, names);
  out.relationship_names = vorn::datastore::cypher::plain_names(extracted_relationship_properties, names);
  return out;
}

// --- client -----------------------------------------------------------------------

py::object deferred_client(py::handle client_class, py::handle pool, py::dict options) {
  // `forward` passes `connection_pool` itself, so a second one among the options would otherwise
  // clash only when the first command runs.
  if (options.contains("connection_pool"))
    throw py::type_error("FalkorDB() got multiple values for keyword argument 'connection_pool'");
  // the options the client does not take fail now, as the client's own call would
  inspect_signature()(client_class).attr("bind")(py::arg("connection_pool") = pool, **options);
  // Calling `__new__` alone gives an object of the right class without running its `__init__`. It
  // lacks the attributes set there until `forward` copies them over from the real client.
  py::object db = client_class.attr("__new__")(client_class);
  // The closure keeps this dict across commands, and `forward` adds "pending" and "client" to it
  // under way.
  py::dict state;
  state["class"] = client_class;
  state["pool"] = pool;
  state["options"] = options;
  // Set on the instance, so it hides the class's own method: a command sent through the
  // placeholder goes to `forward`, and the first one sets off the making of the client.
  db.attr("execute_command") = pyrt::closure(&forward_body, {db, state});
  return db;
}

}  // namespace vorn::datastore::falkordb
