// vorn_datastore.data_store.chroma.query_translator: a filter tree becomes the
// three parts of a Chroma request. Clauses on "id" become an id list, clauses
// on "content" a where-document filter, every other clause a where filter;
// the whole tree is separated (and every refusal raised) before anything is
// translated.
//
// What the request cannot express is refused before any request: an id clause
// under NOT (a request can only keep listed ids), an OR group whose entries
// fall into two or more of the three parts (the parts restrict together), and
// a nested group that would hand two or more content filters to a different
// condition than its own. An id part that admits no id (an empty IN, ids that
// do not intersect) is an empty list: the request matches nothing.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/chroma/query.hpp"
#include "vorn_datastore/data_store/chroma/query_translator.hpp"

namespace py = pybind11;
using pyrt::arg;

namespace {

using vorn::datastore::handles::schema_FilterClause;
using vorn::datastore::handles::schema_QueryFilter;
using vorn::datastore::handles::schema_FilterOperator;
using vorn::datastore::handles::schema_FilterCondition;
pyrt::Exported& query_Components = vorn::datastore::chroma::query_components_class;

// Set once during module setup and used by `separation_record`. A bare handle has no destructor,
// so nothing touches the reference count when the process ends.
py::handle SeparationResult;  // the FilterSeparationResult class

enum class Cond { And, Or, Not };
// The first eight members have to stay in this order, because `op_member` uses their integer
// values as indexes into its name table. `Other` stands for an operator text that the table in
// `op_of` does not know.
enum class Op { EQ, NE, GT, LT, GTE, LTE, IN, NIN, ANY, ALL, ARRAY_CONTAINS, TEXT_CONTAINS, EXISTS, FUZZY, Other };

// One bit for each request part. `separate` collects them in `Separation::parts` and tests whether
// more than one is set.
constexpr unsigned kIds = 1, kContent = 2, kMetadata = 4;

// Sets the Python error first, since `error_already_set` picks up the pending one. The
// `[[noreturn]]` mark lets callers end a branch with this call and leave out a return.
[[noreturn]] void not_implemented(const std::string& message) {
  PyErr_SetString(PyExc_NotImplementedError, message.c_str());
  throw py::error_already_set();
}

// Matches on the text of the condition. `separate` calls this before it reads the entries, so an
// unknown condition is reported ahead of any problem inside the group.
Cond cond_of(py::handle condition) {
  if (pyrt::equals_ascii(condition, "and")) return Cond::And;
  if (pyrt::equals_ascii(condition, "or")) return Cond::Or;
  if (pyrt::equals_ascii(condition, "not")) return Cond::Not;
  throw py::value_error("Unknown filter condition: " + pyrt::shown_repr(condition));
}

// An unknown operator gives `Op::Other` and does not raise here, so each caller can refuse it with
// a message that fits its own kind of clause.
Op op_of(py::handle op) {
  static const std::pair<const char*, Op> table[] = {
      {"==", Op::EQ},   {"!=", Op::NE},   {">", Op::GT},    {"<", Op::LT},
      {">=", Op::GTE},  {"<=", Op::LTE},  {"in", Op::IN},   {"nin", Op::NIN},
      {"any", Op::ANY}, {"all", Op::ALL}, {"array_contains", Op::ARRAY_CONTAINS},
      {"text_contains", Op::TEXT_CONTAINS}, {"exists", Op::EXISTS}, {"fuzzy", Op::FUZZY}};
  for (const auto& [text, value] : table)
    if (pyrt::equals_ascii(op, text)) return value;
  return Op::Other;
}

// Equality and inequality are left out on purpose: the type check and the date-time conversion in
// `comparison` apply to the four ordering operators alone.
bool is_range(Op op) { return op == Op::GT || op == Op::LT || op == Op::GTE || op == Op::LTE; }

std::string debug_form(py::handle member) { return pyrt::shown_repr(member); }

// Turns an operator back into its Python enum member. Valid for the first eight values of `Op`
// only: LTE is 5 and names[5] is "LTE", while ANY is 8 and lies past the end of the table.
// `not_clause` passes nothing outside that range.
py::object op_member(Op op) {
  static const char* names[] = {"EQ", "NE", "GT", "LT", "GTE", "LTE", "IN", "NIN"};
  return schema_FilterOperator().attr(names[static_cast<int>(op)]);
}

bool is_clause(py::handle entry) { return pyrt::isinstance(entry, schema_FilterClause()); }
bool is_group(py::handle entry) { return pyrt::isinstance(entry, schema_QueryFilter()); }

py::object key_of(py::handle clause) { return clause.attr(pyrt::name<"key">()); }
py::object op_obj(py::handle clause) { return clause.attr(pyrt::name<"operator">()); }
py::object value_of(py::handle clause) { return clause.attr(pyrt::name<"value">()); }
py::object entries_of(py::handle group) { return group.attr(pyrt::name<"filters">()); }
py::object condition_of(py::handle group) { return group.attr(pyrt::name<"condition">()); }

// Python's str(value): the text form of ids and content values.
py::str text_form(py::handle value) { return pyrt::str_of(value); }

// This overload takes a Python key and serves field names; the one below takes a C string and
// serves operators. Nested, they build a leaf: field "year", operator "$gt" and value 2020 give
// {"year": {"$gt": 2020}}.
py::dict one(py::handle key, py::handle value) {
  py::dict out;
  if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
  return out;
}
py::dict one(const char* key, py::handle value) {
  py::dict out;
  if (PyDict_SetItemString(out.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
  return out;
}

py::object new_group(py::list entries, py::handle condition) {
  // The keyword names are built once and kept for the life of the process; `release` gives up
  // ownership so that no destructor runs at exit. Their order has to match the order of the values
  // in the call below.
  static py::handle names = py::make_tuple("filters", "condition").release();
  return pyrt::call_kw(schema_QueryFilter(), names, entries, condition);
}

// --- id values ---------------------------------------------------------------------------------

bool id_scalar(py::handle v) { return PyUnicode_Check(v.ptr()) || PyLong_Check(v.ptr()); }

// Gives a list on success and never None, so an empty IN stays apart from "no id clause". EQ with
// 7 gives ["7"], IN with [1, "b"] gives ["1", "b"], and IN with [] gives []. Repeated ids are kept
// at this stage.
py::object extract_id_values(py::handle clause) {
  py::object op = op_obj(clause);
  const Op kind = op_of(op);
  if (kind != Op::EQ && kind != Op::IN)
    not_implemented("ChromaDB does not support id operator " + debug_form(op) + "; only EQ and IN are allowed.");
  py::object value = value_of(clause);
  py::list out;
  if (kind == Op::EQ) {
    if (!id_scalar(value))
      throw py::value_error("ID value must be str or int, got " + pyrt::type_name(value) +
                            ". ChromaDB requires string IDs.");
    out.append(text_form(value));
    return out;
  }
  // A tuple or another iterable is refused too; only a list is accepted for IN.
  if (!PyList_Check(value.ptr())) throw py::type_error("Operator IN requires list value, got " + pyrt::type_name(value));
  // The first pass checks the items and the second converts them, so a bad item raises before any
  // text form is made.
  pyrt::for_each_element(value, [&](py::object item) {
    if (!id_scalar(item)) throw py::value_error("All ID values must be str or int. ChromaDB requires string IDs.");
  });
  pyrt::for_each_element(value, [&](py::object item) { out.append(text_form(item)); });
  return out;
}

// Combines the ids found so far with those of one more entry, under the group's condition. None on
// either side means "no id clause", whereas an empty list means "no id admitted". Current ["a",
// "b"] and incoming ["b", "c"] give ["b"] under AND and ["a", "b", "c"] under OR.
py::object merge_id_values(py::handle current, py::handle incoming, py::handle condition) {
  // This test has to come before the condition is looked at. A NOT group that holds a nested group
  // without ids arrives here with None, and it must pass and not be refused as a NOT merge.
  if (incoming.is_none()) return py::reinterpret_borrow<py::object>(current);
  const Cond cond = cond_of(condition);
  if (cond == Cond::Not)
    throw py::value_error("Unsupported FilterCondition: " + debug_form(condition) + " for id values merge.");
  const Py_ssize_t incoming_size = PyObject_Length(incoming.ptr());
  if (incoming_size < 0) throw py::error_already_set();
  if (incoming_size == 0) {
    // The union with no id keeps the ids; every other meeting with the empty
    // set admits no id.
    if (!current.is_none() && cond == Cond::Or) return py::reinterpret_borrow<py::object>(current);
    // An empty list and not None, because None would lift the id restriction altogether. Under OR
    // the list can still grow: [] followed by ["a"] gives ["a"].
    return py::list();
  }
  // The first id list of a group is taken as it stands. Repeated ids are dropped once a second
  // list is merged with it.
  if (current.is_none()) return py::reinterpret_borrow<py::object>(incoming);
  // The set serves the membership test of the AND branch. The result itself is built from the
  // lists, so its order is predictable: ids in the order of `current`, then, under OR, those that
  // only `incoming` has.
  py::set in_incoming(py::reinterpret_borrow<py::object>(incoming));
  py::list current_list(py::reinterpret_borrow<py::object>(current));
  py::list incoming_list(py::reinterpret_borrow<py::object>(incoming));
  py::set seen;
  py::list out;
  // Adds an id on its first appearance only; `seen` answers that question without a scan of `out`.
  auto keep = [&](py::object id) {
    if (!pyrt::contains(seen, id)) {
      seen.add(id);
      out.append(id);
    }
  };
  if (cond == Cond::And) {
    pyrt::for_each_element(current_list, [&](py::object id) {
      if (pyrt::contains(in_incoming, id)) keep(id);
    });
  } else {
    pyrt::for_each_element(current_list, keep);
    pyrt::for_each_element(incoming_list, keep);
  }
  return out;
}

// --- separation --------------------------------------------------------------------------------

struct Separation {
  // None until an id clause is met. An empty list is a real restriction that matches nothing, so
  // the two must not be treated alike.
  py::object ids = py::none();
  py::list documents;
  py::list metadata;
  py::object condition;
  unsigned parts = 0;  // which of the three parts the group restricts
};

enum class Category { Id, Content, Metadata };

// The match is on the whole key, so "metadata.id" counts as metadata. Its prefix is removed later
// by `strip_prefix`, which makes the prefixed form the way to filter on a metadata field named
// "id" or "content".
Category category_of(py::handle clause) {
  py::object key = key_of(clause);
  if (pyrt::equals_ascii(key, "id")) return Category::Id;
  if (pyrt::equals_ascii(key, "content")) return Category::Content;
  return Category::Metadata;
}

// Runs during separation, before any leaf is built. A negated search also arrives here as
// TEXT_CONTAINS, because the negation sits in the group around the clause and not in its operator.
void check_content_clause(py::handle clause) {
  py::object op = op_obj(clause);
  if (op_of(op) != Op::TEXT_CONTAINS)
    not_implemented("Unsupported content filter operator: " + debug_form(op) +
                    ". Only TEXT_CONTAINS (substring match) is supported for content filters in ChromaDB. Use "
                    "not_(text_contains()) for substring exclusion.");
}

// Under AND or OR the nested filters are handed up as a flat list and their own condition is
// dropped. That keeps the meaning because `separate` has already refused two or more filters under
// a differing AND or OR parent, and a single filter means the same under either. A NOT has to
// survive the move, so its one filter is wrapped in a new NOT group.
py::list nested_document_filters(const Separation& nested) {
  py::list out;
  const Py_ssize_t count = PyList_GET_SIZE(nested.documents.ptr());
  if (count == 0) return out;
  if (cond_of(nested.condition) == Cond::Not) {
    // Only one negated filter can be handed up. The count is of content filters alone; metadata
    // clauses in the same group are not part of it.
    if (count != 1)
      not_implemented("ChromaDB's where_document only supports NOT with a single TEXT_CONTAINS filter. Found " +
                      std::to_string(count) + " content filters in NOT condition.");
    py::list single;
    single.append(nested.documents[0]);
    out.append(new_group(single, schema_FilterCondition().attr("NOT")));
    return out;
  }
  return py::list(nested.documents);
}

// Unlike content filters, these are not flattened. They go up as one group that keeps its own
// condition, since where filters can nest and `metadata_entries` recurses into groups. An OR group
// of two clauses under AND thus stays an OR group.
py::list nested_metadata_filters(const Separation& nested) {
  py::list out;
  if (PyList_GET_SIZE(nested.metadata.ptr()) == 0) return out;
  out.append(new_group(nested.metadata, nested.condition));
  return out;
}

// Walks the tree depth first and sorts the clauses into the three parts. A nested group is
// separated first, and its results are then folded into those of the group around it. Nothing is
// translated here: the lists hold the original clauses, and groups where a condition has to be
// kept.
Separation separate(py::handle group, bool under_not) {
  pyrt::RecursionGuard guard(" while separating a filter");
  Separation result;
  result.condition = condition_of(group);
  const Cond cond = cond_of(result.condition);
  // Once set, the flag stays set for everything below, so an id clause is refused under a double
  // NOT as well.
  under_not = under_not || cond == Cond::Not;
  py::object entries = entries_of(group);
  pyrt::for_each_element(entries, [&](py::object entry) {
    if (is_group(entry)) {
      Separation nested = separate(entry, under_not);
      const Cond nested_cond = cond_of(nested.condition);
      const Py_ssize_t nested_docs = PyList_GET_SIZE(nested.documents.ptr());
      // Flattening would lose the nested condition, so two or more content filters are refused
      // when an AND group sits in an OR group or the reverse. NOT is left out of this test because
      // the count is checked elsewhere: a nested NOT in `nested_document_filters`, and an
      // outermost NOT in `content_not_group`.
      if (nested_docs >= 2 && nested_cond != Cond::Not && cond != Cond::Not && nested_cond != cond)
        not_implemented("ChromaDB's where_document cannot combine a nested " + debug_form(nested.condition) +
                        " group of " + std::to_string(nested_docs) + " content filters under " +
                        debug_form(result.condition) + ".");
      result.documents.attr("extend")(nested_document_filters(nested));
      result.metadata.attr("extend")(nested_metadata_filters(nested));
      // The nested ids are already combined under the nested condition and now meet this group's.
      // For AND over id IN ["a", "b"] and an OR of id "b" and id "c", the nested list is ["b",
      // "c"] and the result is ["b"].
      result.ids = merge_id_values(result.ids, nested.ids, result.condition);
      // The nested group's parts count for this group too, so an OR sees a mixture that lies
      // deeper in the tree.
      result.parts |= nested.parts;
      return;
    }
    switch (category_of(entry)) {
      case Category::Id:
        // The test comes before the ids are extracted, so under NOT this refusal is raised
        // whatever the operator or value of the clause.
        if (under_not) not_implemented("ChromaDB cannot negate id filters: an id clause under NOT is not supported.");
        result.ids = merge_id_values(result.ids, extract_id_values(entry), result.condition);
        // The bit is set even when the clause admits no id, so an empty IN still counts as an id
        // restriction in the OR test below.
        result.parts |= kIds;
        break;
      case Category::Content:
        check_content_clause(entry);
        result.documents.append(entry);
        result.parts |= kContent;
        break;
      case Category::Metadata:
        result.metadata.append(entry);
        result.parts |= kMetadata;
        break;
    }
  });
  // `parts & (parts - 1)` clears the lowest set bit, so the result is nonzero when at least two
  // parts are restricted. Ids with metadata give 5, and 5 & 4 is 4, which is refused; metadata
  // alone gives 4, and 4 & 3 is 0, which passes. The test waits until the loop is done because
  // each entry can add a bit.
  if (cond == Cond::Or && (result.parts & (result.parts - 1)) != 0)
    not_implemented(
        "ChromaDB cannot express an OR across id, content and metadata conditions: a request restricts by "
        "its id list, its where filter and its where_document filter together.");
  return result;
}

// The Python form of a separation. `parts` is not carried over, since its only use is the OR test
// inside `separate`. The names have to stay in step with the order of the values passed.
py::object separation_record(const Separation& s) {
  static py::handle names =
      py::make_tuple("id_values", "document_filters", "metadata_filters", "condition").release();
  return pyrt::call_kw(SeparationResult, names, s.ids, s.documents, s.metadata, s.condition);
}

// The way back from a Python record, for the methods that take one. `parts` stays 0 here, which is
// enough because the two functions that receive the result read only the lists and the condition.
Separation separation_of(py::handle record) {
  Separation s;
  s.ids = record.attr("id_values");
  s.documents = py::list(record.attr("document_filters"));
  s.metadata = py::list(record.attr("metadata_filters"));
  s.condition = record.attr("condition");
  return s;
}

// --- where filter ------------------------------------------------------------------------------

py::str strip_prefix(py::handle key) {
  // The length has to match the literal compared below. Only one prefix is removed:
  // "metadata.year" becomes "year", and "metadata.metadata.x" becomes "metadata.x".
  static constexpr Py_ssize_t kLen = 9;  // "metadata."
  if (PyUnicode_Check(key.ptr()) && PyUnicode_GET_LENGTH(key.ptr()) >= kLen) {
    PyObject* head = PyUnicode_Substring(key.ptr(), 0, kLen);
    if (!head) throw py::error_already_set();
    // Takes ownership of the new substring so that it is freed on every path out, including the
    // throw below.
    py::object held = py::reinterpret_steal<py::object>(head);
    if (PyUnicode_CompareWithASCIIString(head, "metadata.") == 0) {
      PyObject* rest = PyUnicode_Substring(key.ptr(), kLen, PyUnicode_GET_LENGTH(key.ptr()));
      if (!rest) throw py::error_already_set();
      return py::reinterpret_steal<py::str>(rest);
    }
  }
  // Reached for a key without the prefix, which comes back with its text unchanged, and for a key
  // that is not a string, which is turned into its text form.
  return pyrt::str_of(key);
}

// EQ gives a null pointer like the other operators without a case, because equality is written
// without an operator. Callers have to deal with EQ before they use the result.
const char* chroma_op(Op op) {
  switch (op) {
    case Op::NE: return "$ne";
    case Op::GT: return "$gt";
    case Op::LT: return "$lt";
    case Op::GTE: return "$gte";
    case Op::LTE: return "$lte";
    case Op::IN: return "$in";
    case Op::NIN: return "$nin";
    default: return nullptr;
  }
}

// Builds the leaf for equality, inequality and the four range operators. The key "metadata.year"
// with GT and 2020 gives {"year": {"$gt": 2020}}; with EQ it gives {"year": 2020}.
py::dict comparison(py::handle key, py::handle value_in, py::handle op) {
  const Op kind = op_of(op);
  py::object value = py::reinterpret_borrow<py::object>(value_in);
  if (is_range(kind)) {
    PyObject* v = value.ptr();
    if (!(PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v)))
      throw py::type_error("Operator " + pyrt::shown(op) + " requires numeric or string value, got " +
                           pyrt::type_name(value));
  }
  py::str field = strip_prefix(key);
  // Only range operators convert date-time texts, because an order over time needs numbers. The
  // same text under EQ or NE is sent unchanged. A text that is no date-time also stays text.
  if (is_range(kind)) value = vorn::datastore::chroma::convert_datetime_value_for_chromadb(value);
  // Equality has to leave here, as `chroma_op` has no string for it.
  if (kind == Op::EQ) return one(field, value);
  return one(field, one(chroma_op(kind), value));
}

// The list is passed on as it is, without a check of its items. Operators other than IN and NIN
// end in a refusal, so the function returns from one place only.
py::dict array_leaf(py::handle key, py::handle value, py::handle op) {
  py::str field = strip_prefix(key);
  const Op kind = op_of(op);
  if (kind == Op::IN || kind == Op::NIN) {
    if (!PyList_Check(value.ptr()))
      throw py::type_error(std::string("Operator ") + (kind == Op::IN ? "IN" : "NIN") + " requires list value, got " +
                           pyrt::type_name(value));
    return one(field, one(chroma_op(kind), value));
  }
  if (kind == Op::ARRAY_CONTAINS)
    not_implemented(debug_form(op) +
                    " (array membership) is not supported by ChromaDB. ChromaDB does not support array metadata "
                    "fields.");
  not_implemented("Operator " + debug_form(op) + " not implemented");
}

py::dict metadata_clause(py::handle clause) {
  py::object op = op_obj(clause);
  const Op kind = op_of(op);
  // Tested before the value is read, so that an "exists" clause with a None value gets this
  // message and not the one about a missing value.
  if (kind == Op::EXISTS)
    not_implemented(
        "Operator 'exists' is not supported by this ChromaDB version. The installed ChromaDB client rejects "
        "'$exists' in where filters.");
  py::object value = value_of(clause);
  if (value.is_none()) throw py::value_error("Filter value cannot be None for operator " + pyrt::shown(op));
  py::object key = key_of(clause);
  // Operators without a case here, TEXT_CONTAINS among them, reach the default branch and are
  // refused on a metadata key.
  switch (kind) {
    case Op::EQ: case Op::NE: case Op::GT: case Op::LT: case Op::GTE: case Op::LTE:
      return comparison(key, value, op);
    case Op::IN: case Op::NIN: case Op::ARRAY_CONTAINS:
      return array_leaf(key, value, op);
    case Op::ANY: case Op::ALL:
      not_implemented("Operator " + debug_form(op) +
                      " is not directly supported by ChromaDB. Consider using alternative filter combinations.");
    case Op::FUZZY:
      not_implemented(
          "Operator 'fuzzy' is not supported by ChromaDB. Consider using TEXT_CONTAINS for substring matching or "
          "implement fuzzy logic at the application layer.");
    default:
      not_implemented("Operator " + debug_form(op) + " not implemented");
  }
}

// The where filter gets no NOT of its own; the clause is rewritten with the opposite operator. NOT
// over year > 2020 becomes {"year": {"$lte": 2020}}, and NOT over year != 2020 becomes the plain
// equality {"year": 2020}.
py::dict not_clause(py::handle clause) {
  py::object op = op_obj(clause);
  const Op kind = op_of(op);
  Op inverse;
  // These pairs have to agree with OPERATOR_INVERSE in the chroma.query module. The default branch
  // does not return, so `inverse` has a value whenever the code below runs.
  switch (kind) {
    case Op::EQ: inverse = Op::NE; break;
    case Op::NE: inverse = Op::EQ; break;
    case Op::GT: inverse = Op::LTE; break;
    case Op::LT: inverse = Op::GTE; break;
    case Op::GTE: inverse = Op::LT; break;
    case Op::LTE: inverse = Op::GT; break;
    case Op::IN: inverse = Op::NIN; break;
    case Op::NIN: inverse = Op::IN; break;
    default: not_implemented("Operator " + debug_form(op) + " not implemented");
  }
  // `comparison` and `array_leaf` take the Python operator, which they also show in their
  // messages, so the inverse is turned back into an enum member. A type error therefore names the
  // inverse operator and not the one the caller wrote.
  py::object inverse_op = op_member(inverse);
  if (inverse == Op::IN || inverse == Op::NIN) return array_leaf(key_of(clause), value_of(clause), inverse_op);
  return comparison(key_of(clause), value_of(clause), inverse_op);
}

// Builds the where filter of one group by recursion. An empty list of entries gives None, which
// means no filter.
py::object metadata_entries(py::handle entries, py::handle condition) {
  pyrt::RecursionGuard guard(" while translating a filter");
  const Py_ssize_t size = PyObject_Length(entries.ptr());
  if (size < 0) throw py::error_already_set();
  if (size == 0) return py::none();
  py::list retained;
  pyrt::for_each_element(entries, [&](py::object entry) {
    if (is_group(entry)) {
      py::object nested = metadata_entries(entries_of(entry), condition_of(entry));
      // A nested group that yields no filter is skipped, so no None ends up in the list of an
      // "$and" or "$or".
      if (!nested.is_none()) retained.append(nested);
    } else {
      // Clauses are translated under NOT as well, although that leaf is not used in the result. An
      // operator or value that cannot be translated is therefore refused here, before the NOT
      // branch looks at the clause.
      retained.append(metadata_clause(entry));
    }
  });
  const Py_ssize_t n = PyList_GET_SIZE(retained.ptr());
  switch (cond_of(condition)) {
    case Cond::And:
    case Cond::Or:
      // A lone filter is returned without a wrapper, because Chroma requires at least two entries
      // under "$and" or "$or".
      if (n == 1) return retained[0];
      return one(cond_of(condition) == Cond::And ? "$and" : "$or", retained);
    case Cond::Not: {
      if (n != 1) throw py::value_error("NOT condition must have exactly one filter, got " + std::to_string(n));
      // Goes back to the original entry and not to `retained`, because the inverse is chosen from
      // the clause's operator, which a finished leaf no longer shows in that form. A nested group
      // is refused even when it holds a single clause, so a double NOT on metadata is refused too.
      PyObject* raw = PySequence_GetItem(entries.ptr(), 0);
      if (!raw) throw py::error_already_set();
      py::object first = py::reinterpret_steal<py::object>(raw);
      if (is_clause(first)) return not_clause(first);
      not_implemented(
          "ChromaDB does not support NOT conditions with nested filters. Consider using alternative filter "
          "combinations.");
    }
  }
  return py::none();
}

// The entry point for the Python method, which may pass None. `translate` calls `metadata_entries`
// directly with the separated list.
py::object metadata_filter(py::handle query_filter) {
  if (query_filter.is_none()) return py::none();
  return metadata_entries(entries_of(query_filter), condition_of(query_filter));
}

// --- where-document filter ---------------------------------------------------------------------

const char* contains_op() { return "$contains"; }

// Does not check the operator; in `translate` that was done by `check_content_clause` during
// separation. A list is refused because its text form, brackets and quotes included, would
// otherwise become the search text. Another value is searched by its text form, so 5 becomes
// {"$contains": "5"}.
py::dict content_clause(py::handle clause) {
  py::object value = value_of(clause);
  if (PyList_Check(value.ptr()))
    throw py::type_error("Content filter operator " + debug_form(op_obj(clause)) +
                         " requires a single string value, not a list. For content substring matching, use "
                         "TEXT_CONTAINS with a single string.");
  return one(contains_op(), text_form(value));
}

// Translates a NOT group but does not look at its condition, so the caller has to make sure that
// the group is one. A clause on "draft" gives {"$not_contains": "draft"}.
py::dict content_not_group(py::handle group) {
  py::object entries = entries_of(group);
  const Py_ssize_t n = PyObject_Length(entries.ptr());
  if (n < 0) throw py::error_already_set();
  if (n != 1)
    not_implemented("ChromaDB's where_document only supports NOT with a single TEXT_CONTAINS filter. Found " +
                    std::to_string(n) + " filters in NOT condition.");
  // The sequence call returns a new reference, which is taken over first and tested for null
  // afterwards.
  py::object entry = py::reinterpret_steal<py::object>(PySequence_GetItem(entries.ptr(), 0));
  if (!entry) throw py::error_already_set();
  // A group in this place would be a negation within a negation, for which no leaf is built.
  if (!is_clause(entry))
    not_implemented("ChromaDB's where_document only supports NOT with a single TEXT_CONTAINS FilterClause. Found " +
                    pyrt::type_name(entry) + " in NOT condition.");
  py::object value = value_of(entry);
  if (PyList_Check(value.ptr()))
    throw py::type_error(
        "Content filter operator TEXT_CONTAINS requires a single string value, not a list. For content substring "
        "matching, use TEXT_CONTAINS with a single string.");
  return one("$not_contains", text_form(value));
}

// As with the where filter, a single leaf goes out without a wrapper. Two leaves for "a" and "b"
// under OR give {"$or": [{"$contains": "a"}, {"$contains": "b"}]}. A condition other than OR gives
// "$and"; `content_filter` has dealt with NOT before it calls this.
py::object combine_documents(py::list translated, py::handle condition) {
  if (PyList_GET_SIZE(translated.ptr()) == 1) return translated[0];
  return one(cond_of(condition) == Cond::Or ? "$or" : "$and", translated);
}

// Takes the flat list made by `separate` with the condition of the outermost group. None or an
// empty list gives None, so the request carries no where-document filter.
py::object content_filter(py::handle filters, py::handle condition) {
  if (filters.is_none()) return py::none();
  const Py_ssize_t n = PyObject_Length(filters.ptr());
  if (n < 0) throw py::error_already_set();
  if (n == 0) return py::none();
  py::list entries(py::reinterpret_borrow<py::object>(filters));
  // The bare list is wrapped in a NOT group again, so the rule of exactly one clause is enforced
  // by the same code as for nested groups.
  if (cond_of(condition) == Cond::Not)
    return content_not_group(new_group(entries, schema_FilterCondition().attr("NOT")));
  py::list translated;
  pyrt::for_each_element(entries, [&](py::object entry) {
    // Any group in the list is translated as a negation. This holds in `translate` because
    // `nested_document_filters` flattens AND and OR groups and wraps only NOT.
    translated.append(is_group(entry) ? content_not_group(entry) : content_clause(entry));
  });
  return combine_documents(translated, condition);
}

// --- entry -------------------------------------------------------------------------------------

py::object components(py::handle where, py::handle where_document, py::handle ids) {
  // The names have to stay in step with the order of the three values below, which is also the
  // order of the record's constructor.
  static py::handle names = py::make_tuple("where_condition", "where_document", "id_values").release();
  return pyrt::call_kw(query_Components(), names, where, where_document, ids);
}

// Splits the tree first and then translates each part under the condition of the outermost group.
// AND over id IN ["a", "b"], metadata.year > 2020 and content containing "cat" gives the ids ["a",
// "b"], the where filter {"year": {"$gt": 2020}} and the where-document filter {"$contains":
// "cat"}. Parts without a clause stay None. The instance argument is not used.
py::object translate(py::object, py::object filters) {
  if (filters.is_none()) return components(py::none(), py::none(), py::none());
  const Py_ssize_t size = PyObject_Length(entries_of(filters).ptr());
  if (size < 0) throw py::error_already_set();
  // A group without entries restricts nothing and ends here, before its condition is examined.
  if (size == 0) return components(py::none(), py::none(), py::none());
  // Runs over the whole tree first, so id clauses, content operators and mixed OR groups are
  // checked before the first leaf is built. The operators and values of metadata clauses are
  // checked in the next step, by `metadata_entries`.
  Separation s = separate(filters, false);
  py::object where = py::none();
  if (PyList_GET_SIZE(s.metadata.ptr()) > 0) where = metadata_entries(s.metadata, s.condition);
  py::object where_document = content_filter(s.documents, s.condition);
  // The ids go into the record as separated, so an empty list is kept and not turned into None.
  return components(where, where_document, s.ids);
}

// --- the methods -------------------------------------------------------------------------------

py::object m_separate(py::object, py::object filters) { return separation_record(separate(filters, false)); }
// The ids are extracted first, so a bad operator or value is reported ahead of a bad condition. No
// enclosing group is known here: a NOT condition is refused by `merge_id_values` with a value
// error, and not by the id check in `separate`.
py::object m_process_id_clause(py::object, py::object clause, py::object current_ids, py::object condition) {
  return merge_id_values(current_ids, extract_id_values(clause), condition);
}
// Returns the same clause object, so the call serves as a check alone.
py::object m_process_content_clause(py::object, py::object clause) {
  check_content_clause(clause);
  return clause;
}
py::object m_extract_id_values(py::object, py::object clause) { return extract_id_values(clause); }
py::object m_merge_id_values(py::object, py::object current, py::object incoming, py::object condition) {
  return merge_id_values(current, incoming, condition);
}
// The last argument is accepted but not read; the condition comes from the separation record. The
// same holds for the metadata method below.
py::list m_nested_documents(py::object, py::object nested_result, py::object) {
  return nested_document_filters(separation_of(nested_result));
}
py::list m_nested_metadata(py::object, py::object nested_result, py::object) {
  return nested_metadata_filters(separation_of(nested_result));
}
py::object m_metadata_filter(py::object, py::object query_filter) { return metadata_filter(query_filter); }
py::dict m_metadata_clause(py::object, py::object clause) { return metadata_clause(clause); }
py::dict m_comparison(py::object, py::object key, py::object value, py::object op) {
  return comparison(key, value, op);
}
py::dict m_array(py::object, py::object key, py::object value, py::object op) { return array_leaf(key, value, op); }
py::dict m_not_clause(py::object, py::object clause) { return not_clause(clause); }
py::str m_strip(py::object, py::object key) { return strip_prefix(key); }
py::object m_content_filter(py::object, py::object filters, py::object condition) {
  return content_filter(filters, condition);
}
py::dict m_content_clause(py::object, py::object clause) { return content_clause(clause); }
py::dict m_content_query_filter(py::object, py::object query_filter) { return content_not_group(query_filter); }
// The argument is turned into a list first, so another iterable of leaves works too.
py::object m_combine(py::object, py::object translated, py::object condition) {
  return combine_documents(py::list(translated), condition);
}

// FilterSeparationResult
py::object sep_init(py::object self, py::object id_values, py::object document_filters, py::object metadata_filters,
                    py::object condition) {
  // Stores the four objects without a copy, so the record shares its lists with whoever passed
  // them in.
  self.attr("id_values") = id_values;
  self.attr("document_filters") = document_filters;
  self.attr("metadata_filters") = metadata_filters;
  self.attr("condition") = condition;
  return py::none();
}
// The common base of equality and printed form. A new field has to be added here, to the format
// text, and to the name tuple in `separation_record`.
py::tuple sep_fields(py::handle self) {
  return py::make_tuple(self.attr("id_values"), self.attr("document_filters"), self.attr("metadata_filters"),
                        self.attr("condition"));
}
py::object sep_eq(py::object self, py::object other) {
  // Only records of exactly the same type are compared by their fields; for others Python is left
  // to decide, as in `ChromaQueryComponents`.
  if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  return py::bool_(sep_fields(self).equal(sep_fields(other)));
}
py::str sep_repr(py::object self) {
  py::tuple f = sep_fields(self);
  return py::str("FilterSeparationResult(id_values={!r}, document_filters={!r}, metadata_filters={!r}, "
                 "condition={!r})")
      .format(f[0], f[1], f[2], f[3]);
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.chroma.query_translator",
            "Translation of filters into the id, where and where-document parts of a Chroma request.") {
  // Loaded for its effect: it creates the class of the record that `translate` returns. The
  // dependency runs one way during setup, because chroma.query uses the translator only when a
  // function is called.
  pyrt::import("vorn_datastore.data_store.chroma.query");
  const py::object none = py::none();
  pyrt::ClassBuilder sep(m, "FilterSeparationResult",
                         "A filter group split into the three parts of a Chroma request: the ids its id\n"
                         "clauses admit (None without id clauses, an empty list when none is admitted),\n"
                         "its content filters, its metadata filters, and its condition.");
  // `__hash__` is set to None because the record compares by fields that can change, which makes
  // instances unhashable.
  sep.annotate("id_values", "list[str] | None")
      .annotate("document_filters", "list[FilterClause | QueryFilter]")
      .annotate("metadata_filters", "list[FilterClause | QueryFilter]")
      .annotate("condition", "FilterCondition")
      .method("__init__", &sep_init, arg("id_values", "list[str] | None"),
              arg("document_filters", "list[FilterClause | QueryFilter]"),
              arg("metadata_filters", "list[FilterClause | QueryFilter]"), arg("condition", "FilterCondition"),
              pyrt::result_type{"None"}, "Keep the four fields as given.")
      .method("__eq__", &sep_eq, arg("other", "object"), pyrt::result_type{"bool"}, "Equal fields.")
      .method("__repr__", &sep_repr, pyrt::result_type{"str"}, "The record with its fields.")
      .attr("__hash__", none, "ClassVar[None]");
  // The reference is released into the bare handle, which keeps the class alive for the rest of
  // the process. `separation_record` depends on this assignment.
  SeparationResult = sep.finish().release();

  const char* group = "QueryFilter";
  pyrt::ClassBuilder cls(m, "ChromaQueryTranslator",
                         "Turns a ``QueryFilter`` into ``ChromaQueryComponents``: an id list from the\n"
                         "clauses on \"id\", a where-document filter from the clauses on \"content\", and a\n"
                         "where filter from every other clause. Keeps no state; one instance serves any\n"
                         "number of callers.");
  // The underscored methods give Python access to the single steps. `translate` itself calls the
  // C++ functions and not these methods, so a Python subclass that overrides one of them does not
  // change what `translate` returns.
  cls.method("translate", &translate, arg("filters", "QueryFilter | None") = none,
             pyrt::result_type{"ChromaQueryComponents"},
             "The three request parts of ``filters`` (all None for None or a group without\n"
             "entries). Refusals (not-implemented, value and type errors) come before any part is\n"
             "built.")
      .method("_separate_filters", &m_separate, arg("filters", group), pyrt::result_type{"FilterSeparationResult"},
              "Split a group into id values, content filters and metadata filters.")
      .method("_process_id_clause", &m_process_id_clause, arg("clause", "FilterClause"),
              arg("current_ids", "list[str] | None"), arg("condition", "FilterCondition"),
              pyrt::result_type{"list[str] | None"}, "The ids so far combined with the clause's ids.")
      .method("_process_content_clause", &m_process_content_clause, arg("clause", "FilterClause"),
              pyrt::result_type{"FilterClause"}, "The clause itself; only TEXT_CONTAINS is accepted on content.")
      .method("_extract_id_values_from_clause", &m_extract_id_values, arg("clause", "FilterClause"),
              pyrt::result_type{"list[str] | None"}, "The ids an EQ or IN clause on \"id\" names, as text.")
      .method("_merge_id_values", &m_merge_id_values, arg("current_ids", "list[str] | None"),
              arg("new_ids", "list[str] | None"), arg("condition", "FilterCondition"),
              pyrt::result_type{"list[str] | None"},
              "Two id lists combined: the intersection under AND, the union under OR.")
      .method("_extract_nested_document_filters", &m_nested_documents,
              arg("nested_result", "FilterSeparationResult"), arg("nested_filter", group),
              pyrt::result_type{"list[FilterClause | QueryFilter]"},
              "A nested group's content filters as they join the enclosing group's.")
      .method("_extract_nested_metadata_filters", &m_nested_metadata,
              arg("nested_result", "FilterSeparationResult"), arg("nested_filter", group),
              pyrt::result_type{"list[QueryFilter]"},
              "A nested group's metadata filters as one group with its condition (or nothing).")
      .method("_translate_metadata_filter", &m_metadata_filter, arg("query_filter", "QueryFilter | None"),
              pyrt::result_type{"dict[str, Any] | None"}, "The where filter of a group of metadata filters.")
      .method("_translate_metadata_clause", &m_metadata_clause, arg("clause", "FilterClause"),
              pyrt::result_type{"dict[str, Any]"}, "The where leaf of one metadata clause.")
      .method("_translate_comparison_operator", &m_comparison, arg("key", "str"), arg("value", "Any"),
              arg("operator", "FilterOperator"), pyrt::result_type{"dict[str, Any]"},
              "An equality or comparison leaf (date-time texts become epoch seconds in ranges).")
      .method("_translate_array_operator", &m_array, arg("key", "str"), arg("value", "Any"),
              arg("operator", "FilterOperator"), pyrt::result_type{"dict[str, Any]"}, "An IN or NIN leaf.")
      .method("_translate_not_clause", &m_not_clause, arg("clause", "FilterClause"),
              pyrt::result_type{"dict[str, Any]"}, "A negated clause as the leaf of its inverse operator.")
      .method("_strip_metadata_prefix", &m_strip, arg("key", "str"), pyrt::result_type{"str"},
              "The key without one leading \"metadata.\".")
      .method("_translate_content_filter", &m_content_filter, arg("filters", "list[FilterClause | QueryFilter]"),
              arg("condition", "FilterCondition"), pyrt::result_type{"dict[str, Any] | None"},
              "The where-document filter of a list of content filters.")
      .method("_translate_content_clause", &m_content_clause, arg("clause", "FilterClause"),
              pyrt::result_type{"dict[str, Any]"}, "A substring leaf.")
      .method("_translate_content_query_filter", &m_content_query_filter, arg("query_filter", group),
              pyrt::result_type{"dict[str, Any]"}, "A negated substring leaf from a NOT group of one clause.")
      .method("_combine_where_document_filters", &m_combine, arg("translated_filters", "list[dict[str, Any]]"),
              arg("condition", "FilterCondition"), pyrt::result_type{"dict[str, Any]"},
              "One leaf as it is; several under \"$and\" or \"$or\".");
  // Fills the handle through which `extract_chroma_query_components` in chroma.query creates its
  // translator.
  cls.finish(vorn::datastore::chroma::query_translator_class);
  pyrt::set_exports(m, {"ChromaQueryTranslator", "FilterSeparationResult"});
}
