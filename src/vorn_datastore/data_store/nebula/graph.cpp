// vorn_datastore.data_store.nebula.graph: NebulaGraphCapability, the graph
// capability over a NebulaGraph connection pool owned by the store. Every
// statement takes a session of its own: "USE <space>", the operation wait
// (the one await), the statement, one release on every path. The client's
// calls are blocking and run on the loop's thread. Statements are plain
// text: every name is checked and every value written in as an escaped
// literal; a statement the engine rejects raises on the row path.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/cypher/where.hpp"
#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_core/schema/graph.hpp"
#include "vorn_datastore/core/capabilities/_support/graph_args.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/core/capabilities/graph_capability.hpp"
#include "vorn_datastore/data_store/_support/cypher/translator.hpp"
#include "vorn_datastore/data_store/nebula/graph.hpp"
#include "vorn_datastore/data_store/nebula/literal.hpp"
#include "vorn_datastore/data_store/nebula/traversal.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
using pyrt::arg;
using vorn::datastore::cypher::check_identifier;
using Kind = vorn::datastore::cypher::IdentifierKind;
using vorn::datastore::nebula::quoted_display;

namespace {

// These are references to objects defined elsewhere, so the code below uses whatever class they
// hold at the time of a call and keeps no copy of its own.
pyrt::Exported& graph_BaseGraphCapability = vorn::datastore::capabilities::graph_capability_base;
pyrt::Exported& core_Node = vorn::core_lib::node_class;
pyrt::Exported& core_Edge = vorn::core_lib::edge_class;
// loaded on first use, from the client's own module
pyrt::Lazy nebula_ValueWrapper{"nebula3.data.DataObject", "ValueWrapper"};
pyrt::Lazy nebula_Null{"nebula3.data.DataObject", "Null"};

// Becomes the class attribute `_WRITE_KEYWORDS`, which the read guard looks up on the class, so a
// subclass can replace it. Dropping a word here does not let it through: `check_segment` still
// requires a verb from `kReadVerbs`.
constexpr std::array<const char*, 8> kWriteKeywords{"DELETE", "DROP",   "CREATE", "ALTER",
                                                    "INSERT", "UPDATE", "UPSERT", "REBUILD"};
// The statements `retrieve` runs: reads only. Every other verb (a write, an
// administrative statement, a session change) is refused.
constexpr std::array<std::string_view, 18> kReadVerbs{"MATCH", "OPTIONAL", "GO",     "FETCH", "LOOKUP", "FIND",
                                                      "GET",   "SHOW",     "DESCRIBE", "DESC", "YIELD", "RETURN",
                                                      "UNWIND", "WITH",    "ORDER",  "LIMIT", "GROUP", "SAMPLE"};
pyrt::Lazy unicodedata_category{"unicodedata", "category"};

std::string text(py::handle name) { return std::string(pyrt::utf8(name, "A name")); }

// --- the statement core -------------------------------------------------------

// The space goes into "USE <space>" as it is: only a plain name.
void check_space(py::handle self) {
  // A value that is not a str gives a null pointer, and so does a str that has no UTF-8 form, such
  // as one with a lone surrogate. The encoding error is cleared so that both end in the same
  // ValueError as a malformed name.
  py::object space = self.attr(pyrt::name<"space">());
  Py_ssize_t size = 0;
  const char* data = PyUnicode_Check(space.ptr()) ? PyUnicode_AsUTF8AndSize(space.ptr(), &size) : nullptr;
  if (!data) PyErr_Clear();
  if (!data || !vorn::core::cypher::is_graph_identifier(std::string_view(data, static_cast<std::size_t>(size))))
    throw py::value_error("Invalid space: " + pyrt::shown_repr(space));
}

// None and an empty mapping pass, so callers that hand over empty parameters by habit are not
// refused. Anything non-empty is an error rather than being dropped silently.
void refuse_parameters(py::handle parameters) {
  if (!parameters.is_none() && pyrt::truth(parameters))
    throw py::value_error(
        "parameters are not supported: NebulaGraph statements take no bound parameters; write the values "
        "into the statement.");
}

// The pool and the account are read from the instance for each session, so a reassigned attribute
// takes effect with the next statement. The caller owes one release for each session taken here.
py::object take_session(py::handle self) {
  return self.attr(pyrt::name<"connection_pool">())
      .attr(pyrt::name<"get_session">())(self.attr(pyrt::name<"user">()), self.attr(pyrt::name<"password">()));
}

void release(py::handle session) { session.attr(pyrt::name<"release">())(); }

// On a way out with an error: the session goes back, and the first error is
// the one that leaves.
void release_after_error(py::handle session) noexcept {
  // Both handlers are empty on purpose: the function is noexcept, so an exception that got out of
  // it would end the process instead of reaching the caller.
  try {
    release(session);
  } catch (py::error_already_set&) {
  } catch (...) {
  }
}

// Hands back the client's result without judging it. Whether a rejected statement raises, gives
// False or leads to another statement is decided by the caller through `succeeded`.
py::object execute(py::handle session, py::handle statement) {
  return session.attr(pyrt::name<"execute">())(statement);
}

bool succeeded(py::handle result) { return pyrt::truth(result.attr(pyrt::name<"is_succeeded">())()); }

// The error is set as a Python RuntimeError and thrown as `error_already_set`, so it passes
// through the C++ handlers that release the session and still arrives in Python with its type.
[[noreturn]] void raise_failed(py::handle result) {
  py::object message = result.attr(pyrt::name<"error_msg">())();
  PyErr_SetString(PyExc_RuntimeError, ("Nebula query failed: " + pyrt::shown(message)).c_str());
  throw py::error_already_set();
}

// Result rows of an accepted statement: one dict per record, column name to
// the record's value wrapper at the same position (a later column of the
// same name wins).
py::list rows_of(py::handle result) {
  py::list rows;
  // `PySequence_Fast` gives a list or tuple that can be indexed directly and holds a reference of
  // its own, so the pointers taken from it stay valid as long as `keys` lives.
  py::object keys = py::reinterpret_steal<py::object>(
      PySequence_Fast(result.attr(pyrt::name<"keys">())().ptr(), "keys() must give the column names"));
  if (!keys) throw py::error_already_set();
  const Py_ssize_t width = PySequence_Fast_GET_SIZE(keys.ptr());
  // A statement without columns gives an empty list, and its records are not iterated.
  if (width == 0) return rows;
  PyObject** names = PySequence_Fast_ITEMS(keys.ptr());
  py::iterator records = py::iter(result);
  for (py::handle record : records) {
    py::object values = py::reinterpret_steal<py::object>(
        PySequence_Fast(record.attr(pyrt::name<"values">())().ptr(), "values() must give the record's values"));
    if (!values) throw py::error_already_set();
    // The loop below reads `items[i]` without a bounds check, so a short record has to be refused
    // here. Surplus values are dropped. With the columns a, b, a and the values 1, 2, 3 the row
    // becomes a = 3, b = 2.
    if (PySequence_Fast_GET_SIZE(values.ptr()) < width) throw py::value_error("a record has fewer values than columns");
    PyObject** items = PySequence_Fast_ITEMS(values.ptr());
    py::dict row;
    for (Py_ssize_t i = 0; i < width; ++i)
      if (PyDict_SetItem(row.ptr(), names[i], items[i]) < 0) throw py::error_already_set();
    if (PyList_Append(rows.ptr(), row.ptr()) < 0) throw py::error_already_set();
  }
  return rows;
}

// Looks `_use_space` up on the instance, so an override in a subclass runs. The result still has
// to be awaited by the caller.
py::object use_space_call(py::handle self, py::handle session) {
  return pyrt::call_method(self, pyrt::name<"_use_space">(), session);
}

// A statement in a session of its own; `want_rows`: the rows (raising for a
// rejected statement), else the success flag.
pyrt::Task statement_in_session(py::object self, py::object statement, bool want_rows) {
  // The name is checked before a session is borrowed, so a bad space costs nothing and sends
  // nothing.
  check_space(self);
  pyrt::Held<> session = take_session(self);
  {
    py::object selecting = use_space_call(self, session);
    // A failure of the USE statement or of the wait comes back as a value here, so the session can
    // be given back first and the error raised again afterwards.
    pyrt::Held<pyrt::Outcome> selected = co_await pyrt::try_await(std::move(selecting));
    if (!selected) {
      release_after_error(session);
      selected.raise();
    }
  }
  py::object out;
  try {
    py::object result = execute(session, statement);
    if (!want_rows) {
      out = py::bool_(succeeded(result));
    } else {
      if (!succeeded(result)) raise_failed(result);
      // The rows are copied into Python dicts while the session is still held; the release comes
      // after the whole result has been read.
      out = rows_of(result);
    }
  } catch (...) {
    release_after_error(session);
    throw;
  }
  // Placed after the try block, so a failing release raises its own error and is not followed by a
  // second release of the same session.
  release(session);
  co_return out;
}

// Runs whatever it is given, without the read guard; that check belongs to `retrieve`.
pyrt::Task run_(py::object self, py::object query) { co_return co_await statement_in_session(self, query, true); }

// Asks for the success flag instead of rows: a rejected statement gives False here, where `run_`
// would raise. Errors thrown by the client itself still pass through.
pyrt::Task execute_write_(py::object self, py::object query) {
  co_return co_await statement_in_session(self, query, false);
}

pyrt::Task use_space(py::object self, py::object session) {
  // Checked here as well as in the callers, because `_use_space` is a method that can be called by
  // itself and writes the space into the statement unquoted.
  check_space(self);
  {
    py::str use(std::string("USE ") + text(self.attr(pyrt::name<"space">())));
    execute(session, use);
  }
  // The wait is called through the instance, so a subclass can shorten or replace it for every
  // statement that selects the space this way.
  py::object waiting = pyrt::call_method(self, pyrt::name<"_wait_process">());
  co_await pyrt::await_(std::move(waiting));
  co_return py::none();
}

// The sleep suspends only this task, and others may run meanwhile. With a wait of 0
// `asyncio.sleep` still yields to the loop once.
pyrt::Task wait_process(py::object self) {
  py::object sleeping = pyrt::stdlib::asyncio_sleep()(self.attr(pyrt::name<"operation_wait_time">()));
  co_await pyrt::await_(std::move(sleeping));
  co_return py::none();
}

// --- the read guard -------------------------------------------------------------

// ValueError when the code point at q[i] (outside quotes) is a control or a
// format character; ASCII blanks and line breaks pass. Returns its length.
std::size_t check_character(std::string_view q, std::size_t i) {
  const auto lead = static_cast<unsigned char>(q[i]);
  char32_t cp = lead;
  std::size_t length = 1;
  if (lead >= 0x80) {
    // The lead byte tells the length of the UTF-8 sequence, and the shifted mask keeps its payload
    // bits: 0x1F, 0x0F or 0x07 for two, three or four bytes. For E2 80 8B the length is 3, the
    // lead gives 2, and the next bytes make it 0x80 and then 0x200B.
    length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // Keeps the loop below from reading past the end of the text if a sequence is cut short.
    length = std::min(length, q.size() - i);
    cp = lead & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(q[i + k]) & 0x3F);
  }
  bool refused = false;
  if (cp < 0x80) {
    refused = (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\v' && cp != '\f' && cp != '\r') || cp == 0x7F;
  } else if (cp <= 0x9F) {
    // The range from 0x80 to 0x9F holds the second block of control characters, so no table lookup
    // is needed for it.
    refused = true;
  } else {
    // Beyond Latin control codes the Unicode category decides. "Cf" is the category of format
    // characters, which are mostly invisible; U+200B belongs to it and is refused, while ordinary
    // letters of any script pass.
    py::object character = py::reinterpret_steal<py::object>(PyUnicode_FromOrdinal(static_cast<int>(cp)));
    if (!character) throw py::error_already_set();
    refused = pyrt::equals_ascii(unicodedata_category()(character), "Cf");
  }
  if (refused) {
    char code[16];
    // Pads to at least four digits, as in U+0007 or U+200B. The longest possible code, U+10FFFF,
    // fits the buffer with its terminator.
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
    throw py::value_error(std::string("retrieve() does not allow control or format characters outside quotes: ") +
                          code + ".");
  }
  return length;
}

// The statement's segments after each ';' or '|' outside quotes, backquotes
// and comments ('#', '//' and '/* */' to their ends; '--' too when
// `dash_comments`), comments dropped. Every character outside quotes is
// checked by `check_character`.
std::vector<std::string> segments(std::string_view q, bool dash_comments) {
  // Starts with one empty segment, so `out.back()` is valid from the first character on, and an
  // empty statement gives one empty segment.
  std::vector<std::string> out(1);
  std::size_t i = 0;
  const std::size_t n = q.size();
  // Walks over a comment without copying it, but still checks its characters: only quoted text is
  // exempt from that check.
  auto skip_checked = [&](std::size_t end) {
    while (i < end) i += check_character(q, i);
  };
  while (i < n) {
    const char c = q[i];
    if (c == '"' || c == '\'' || c == '`') {
      // Quoted text is copied whole, quotes included, so a ';' or '|' inside does not split. A
      // backslash skips the next character in '"' and '\'' strings but not in backquotes, so an
      // escaped quote does not end the string. The skip can step past the end, which is why the
      // next position is capped at `n`; an unclosed quote takes all the rest.
      const std::size_t start = i++;
      while (i < n && q[i] != c) i += (q[i] == '\\' && c != '`') ? 2 : 1;
      i = std::min(i + 1, n);
      out.back().append(q.substr(start, i - start));
    } else if (c == '#' || (c == '/' && i + 1 < n && q[i + 1] == '/') ||
               (dash_comments && c == '-' && i + 1 < n && q[i + 1] == '-')) {
      // The comment ends before its line break, which the next round handles as an ordinary
      // character. Without a line break it runs to the end of the text.
      const std::size_t end = q.find('\n', i);
      skip_checked(end == std::string_view::npos ? n : end);
      out.back() += ' ';
    } else if (c == '/' && i + 1 < n && q[i + 1] == '*') {
      const std::size_t end = q.find("*/", i + 2);
      skip_checked(end == std::string_view::npos ? n : end + 2);
      out.back() += ' ';
    } else if (c == ';' || c == '|') {
      // Each separator opens a new segment, so "||" leaves an empty one in between, which
      // `check_segment` accepts; the text after it has to begin with a read verb of its own.
      out.emplace_back();
      ++i;
    } else {
      // A character of several bytes is copied in one piece. The bytes looked for above are all
      // ASCII and do not occur inside a UTF-8 sequence, so testing byte by byte is enough.
      const std::size_t length = check_character(q, i);
      out.back().append(q.substr(i, length));
      i += length;
    }
  }
  return out;
}

// The same blanks and line breaks that `check_character` lets through, so an ASCII separator it
// accepts also separates words for `check_segment`.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
// '$' counts as a word character so that a variable such as "$v" is read as one word. The cast is
// needed because `isalnum` is undefined for negative char values, which UTF-8 bytes can be.
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

std::string ascii_upper(std::string_view word) {
  std::string out(word);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

[[noreturn]] void refuse_word(const std::string& word) {
  throw py::value_error("retrieve() does not allow write statements. Got '" + word +
                        "'. Use query() for mutations.");
}

// A segment is refused unless it is empty or, looking through PROFILE and
// EXPLAIN (with their FORMAT option and an opening brace) and a variable
// assignment ("$v = ..."), it begins with a read statement: anything the
// class's `_WRITE_KEYWORDS` names, and every other verb (the administrative
// ones included), is refused.
void check_segment(const std::string& segment, py::handle keywords) {
  // `i` moves forward over the prefixes that are allowed before a verb, and the loop starts again
  // after each one, so prefixes may follow one another: "$v = GO ..." goes round twice, first for
  // the variable and then for GO.
  std::size_t i = 0;
  const std::size_t n = segment.size();
  auto skip_blanks = [&] {
    while (i < n && is_blank(segment[i])) ++i;
  };
  while (true) {
    skip_blanks();
    // The segment ended before any verb, so it was empty, blank or a bare prefix, and nothing is
    // left to refuse.
    if (i == n) return;
    // Two readings of the same start: the token runs to the next blank, the verb only over word
    // characters. "MATCH(n)" has the token "MATCH(N)" and the verb "MATCH"; the keyword set is
    // asked for the token and the read list for the verb, so "DROP(x)" fails by the second even
    // though the first misses it.
    std::size_t token_end = i;
    while (token_end < n && !is_blank(segment[token_end])) ++token_end;
    const std::string token = ascii_upper(std::string_view(segment).substr(i, token_end - i));
    // Works with any container a subclass puts in `_WRITE_KEYWORDS`. A result of -1 means that the
    // lookup itself failed, and that error is passed on.
    const int listed = PySequence_Contains(keywords.ptr(), py::str(token).ptr());
    if (listed < 0) throw py::error_already_set();
    if (listed) refuse_word(token);
    std::size_t verb_end = i;
    while (verb_end < n && is_word_char(segment[verb_end])) ++verb_end;
    const std::string verb = ascii_upper(std::string_view(segment).substr(i, verb_end - i));
    if (!verb.empty() && verb[0] == '$') {  // "$v = <statement>"
      i = verb_end;
      skip_blanks();
      // A variable is accepted only as the target of an assignment. "$v = DROP ..." moves past the
      // '=' and is refused in the next round, for DROP.
      if (i == n || segment[i] != '=') refuse_word(token);
      ++i;
      continue;
    }
    if (verb == "PROFILE" || verb == "EXPLAIN") {
      i = verb_end;
      skip_blanks();
      std::size_t option_end = i;
      while (option_end < n && is_word_char(segment[option_end])) ++option_end;
      // Looks ahead for FORMAT without moving `i`, so any other word stays in place for the next
      // round. In EXPLAIN FORMAT="row" DELETE ... the option is stepped over up to its closing
      // quote, and the next round then refuses DELETE.
      if (ascii_upper(std::string_view(segment).substr(i, option_end - i)) == "FORMAT") {
        i = option_end;
        skip_blanks();
        if (i == n || segment[i] != '=') refuse_word(token);
        ++i;
        skip_blanks();
        if (i == n || (segment[i] != '"' && segment[i] != '\'')) refuse_word(token);
        const std::size_t close = segment.find(segment[i], i + 1);
        if (close == std::string::npos) refuse_word(token);
        i = close + 1;
        skip_blanks();
      }
      // Only an opening brace is stepped over. Further statements within the braces follow a ';'
      // and so arrive as segments of their own.
      if (i < n && segment[i] == '{') ++i;
      continue;
    }
    // An empty verb, as when the segment begins with a bracket, equals none of the entries and
    // falls through to the refusal.
    for (std::string_view read : kReadVerbs)
      if (verb == read) return;
    refuse_word(token);
  }
}

py::object validate_read_query(py::object cls, py::object query) {
  const std::string_view q = pyrt::utf8(query, "The statement", PyExc_TypeError);
  // Taken from the class the method is called on, so a subclass's own set applies.
  py::object keywords = cls.attr(pyrt::name<"_WRITE_KEYWORDS">());
  // The statement has to pass both with "--" as ordinary text, as in the pattern (a)--(b), and
  // with "--" opening a comment. The readings can differ in where quotes begin and end, and so in
  // which ';' or '|' separates statements; a write visible in either one is refused.
  for (bool dash : {false, true})
    for (const std::string& segment : segments(q, dash)) check_segment(segment, keywords);
  return py::none();
}

// Both checks come before a session is taken, so a refused call sends nothing. The guard is looked
// up on the instance's type, which lets a subclass replace it, and the statement is sent as it was
// given: the segments serve only for checking.
pyrt::Task retrieve(py::object self, py::object query, py::object parameters) {
  refuse_parameters(parameters);
  pyrt::call_method(py::type::of(self), pyrt::name<"_validate_read_query">(), query);
  co_return co_await statement_in_session(self, query, true);
}

// Shares the row path with `retrieve` but skips the read guard, so the upserts can write through
// it.
pyrt::Task query_(py::object self, py::object query, py::object parameters) {
  refuse_parameters(parameters);
  co_return co_await statement_in_session(self, query, true);
}

py::object unwrap(py::object, py::object value) { return vorn::datastore::nebula::unwrap_value(value); }

py::object init(py::object self, py::object connection_pool, py::object space, py::object user, py::object password,
                py::object operation_wait_time) {
  vorn::datastore::nebula::keep_settings(self, connection_pool, space, user, password, operation_wait_time);
  return py::none();
}

py::str repr(py::object self) { return vorn::datastore::nebula::settings_repr(self); }

// --- schema and upserts ------------------------------------------------------------

py::str infer_type(py::object value) {
  // Compares exact types, so None, containers and subclasses of int or float all come out as
  // "string". For example True gives "bool", 3 gives "int64" and 2.5 gives "double".
  PyTypeObject* t = Py_TYPE(value.ptr());
  if (t == &PyBool_Type) return py::str("bool");
  if (t == &PyLong_Type) return py::str("int64");
  if (t == &PyFloat_Type) return py::str("double");
  return py::str("string");
}

// A value of a SET list: NULL for None; a bool as True or False; an int or a
// float (or a subclass) as its own number; anything else, text included, as
// the string literal of its display text (the "string" type it was given).
void append_set_value(std::string& out, py::handle value) {
  // The bool test has to come before the int test, since bool is a subclass of int in Python and
  // True would otherwise be written as a number.
  PyObject* v = value.ptr();
  if (v == Py_None)
    out += "NULL";
  else if (PyBool_Check(v))
    out += v == Py_True ? "True" : "False";
  else if (PyLong_Check(v) || PyFloat_Check(v))
    vorn::datastore::nebula::append_literal(out, value);
  else
    out += quoted_display(value);
}

// For n = 3 and ok = True this gives "n = 3, ok = True", in the order of the mapping. Keys are
// written unquoted, so they must have been checked as identifiers beforehand. An empty mapping
// gives an empty string, which callers have to avoid after SET.
std::string set_list(py::handle properties) {
  std::string out;
  pyrt::for_each_item(properties, [&](py::object key, py::object value) {
    if (!out.empty()) out += ", ";
    out += text(key) + " = ";
    append_set_value(out, value);
  });
  return out;
}

// For the schema T and the key n this gives "T.n AS n". The alias makes the result column carry
// the bare key, which is how `column` finds it in the row later.
std::string yield_list(const std::string& schema, py::handle properties) {
  std::string out;
  pyrt::for_each_item(properties, [&](py::object key, py::object) {
    if (!out.empty()) out += ", ";
    const std::string k = text(key);
    out += schema + "." + k + " AS " + k;
  });
  return out;
}

bool is_edge_schema(py::handle schema_type) {
  if (pyrt::equals_ascii(schema_type, "TAG")) return false;
  if (pyrt::equals_ascii(schema_type, "EDGE")) return true;
  throw py::value_error("schema_type must be 'TAG' or 'EDGE', not " + pyrt::shown_repr(schema_type));
}

// All names are checked before a session is taken. DESCRIBE then decides whether there is anything
// to do, and a missing schema is created and waited for within the same session. An existing one
// is left as it is, whether or not its properties match the ones given.
pyrt::Task create_schema(py::object self, py::object schema_name, py::object properties, py::object schema_type) {
  const bool edge = is_edge_schema(schema_type);
  check_identifier(schema_name, edge ? Kind::EdgeType : Kind::Tag);
  pyrt::for_each_item(properties, [](py::object key, py::object) { check_identifier(key, Kind::PropertyKey); });
  check_space(self);
  const std::string kind = edge ? "EDGE" : "TAG";
  const std::string name = text(schema_name);
  // For the tag T with n = 3 and ok = True the text becomes "CREATE TAG IF NOT EXISTS T(n int64,
  // ok bool)"; without properties the brackets stay empty.
  std::string create = "CREATE " + kind + " IF NOT EXISTS " + name + "(";
  {
    // A flag is needed here because `create` already holds text, so testing it for emptiness, as
    // `set_list` does, would not tell the first property from the others.
    bool first = true;
    pyrt::for_each_item(properties, [&](py::object key, py::object value) {
      if (!first) create += ", ";
      first = false;
      // The type comes from the instance's `_infer_type`, so a subclass can map values
      // differently; what it returns goes into the statement as it is.
      create += text(key) + " " + text(pyrt::call_method(self, pyrt::name<"_infer_type">(), value));
    });
  }
  create += ")";
  pyrt::Held<> session = take_session(self);
  {
    py::object selecting = use_space_call(self, session);
    pyrt::Held<pyrt::Outcome> selected = co_await pyrt::try_await(std::move(selecting));
    if (!selected) {
      release_after_error(session);
      selected.raise();
    }
  }
  try {
    py::object described = execute(session, py::str("DESCRIBE " + kind + " " + name));
    // A failed DESCRIBE is not an error here; it is taken to mean that the schema is absent. When
    // it succeeds, the method returns without the second wait.
    if (succeeded(described)) {
      release(session);
      co_return py::none();
    }
    py::object created = execute(session, py::str(create));
    if (!succeeded(created)) {
      py::object message = created.attr(pyrt::name<"error_msg">())();
      PyErr_SetString(PyExc_RuntimeError,
                      ("Failed to create schema " + create + " because " + pyrt::shown(message)).c_str());
      throw py::error_already_set();
    }
  } catch (...) {
    release_after_error(session);
    throw;
  }
  {
    // NebulaGraph applies a new schema asynchronously, so a write sent at once could meet an
    // unknown tag or edge type. The session is held during the wait and goes back on either
    // outcome.
    py::object waiting = pyrt::call_method(self, pyrt::name<"_wait_process">());
    pyrt::Held<pyrt::Outcome> waited = co_await pyrt::try_await(std::move(waiting));
    if (!waited) {
      release_after_error(session);
      waited.raise();
    }
  }
  release(session);
  co_return py::none();
}

// --- the statement paths of the upserts, deletions and listings ----------------------
// Through the instance's own methods, so that a subclass's override runs. The
// capability reads through `retrieve`, writes through `query` and deletes
// through `_execute_write`; the store-per-engine store sends everything
// through its `query`.

pyrt::Task read_rows(py::object self, bool capability, py::str statement) {
  py::object call = capability ? pyrt::call_method(self, pyrt::name<"retrieve">(), statement)
                               : pyrt::call_method(self, pyrt::name<"query">(), statement);
  co_return co_await pyrt::await_(std::move(call));
}

pyrt::Task write_rows(py::object self, py::str statement) {
  py::object call = pyrt::call_method(self, pyrt::name<"query">(), statement);
  co_return co_await pyrt::await_(std::move(call));
}

// A deletion. The capability's goes through the instance's `_execute_write`
// and answers its success flag; the store's goes through its `query`: True
// once the engine took it, RuntimeError "Nebula query failed: ..." when it
// refused it.
pyrt::Task delete_with(py::object self, bool capability, py::str statement) {
  if (capability) {
    py::object call = pyrt::call_method(self, pyrt::name<"_execute_write">(), statement);
    co_return co_await pyrt::await_(std::move(call));
  }
  // The rows are not needed: a refused statement has already raised on the way, so reaching the
  // next line means that it was accepted.
  co_await write_rows(self, statement);
  co_return py::bool_(true);
}

// None and an empty list both give None, which callers read as "not found".
py::object first_row(py::handle rows) {
  if (!pyrt::truth(rows)) return py::none();
  return rows[py::int_(0)];
}

// row[key] when the row has that column, else null.
py::object column(py::handle row, py::handle key) {
  // A missing column gives a null object, not None, so callers can tell it from a column that
  // holds None. The lookup returns a borrowed reference and sets an error only when it fails,
  // hence the separate test.
  PyObject* got = PyDict_GetItemWithError(row.ptr(), key.ptr());
  if (!got && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(got);
}

// Runs in a fixed order: create the tag, write the vertex, read it back, build the node from what
// was read. `args` holds the label, the identifier key, its value and the properties, in that
// order.
pyrt::Task upsert_node_resolved(py::object self, py::object args, py::object on_miss, bool capability) {
  pyrt::Held<> l = args[py::int_(0)], key = args[py::int_(1)], value = args[py::int_(2)], props = args[py::int_(3)];
  // The identifier goes in first, so the mapping has at least one entry and neither the SET list
  // nor the YIELD list built from it is empty.
  pyrt::Held<py::dict> full;
  full[key] = value;
  if (!props.is_none() && pyrt::truth(props))
    pyrt::for_each_item(props, [&](py::object k, py::object v) { full[k] = v; });
  {
    py::object creating = pyrt::call_method(self, pyrt::name<"_create_schema">(), l, full, py::str("TAG"));
    // Has to finish before the upsert, which needs the tag to exist. `create_schema` also checks
    // the label and every key, which are written unquoted into the statements below.
    co_await pyrt::await_(std::move(creating));
  }
  const std::string tag = text(l);
  // The vertex id is the display text of the value as a string literal, so the number 7 and the
  // text "7" address the same vertex.
  const std::string vid = quoted_display(value);
  {
    py::str upsert("UPSERT VERTEX ON " + tag + " " + vid + " SET " + set_list(full));
    co_await write_rows(self, std::move(upsert));
  }
  py::str fetch("FETCH PROP ON " + tag + " " + vid + " YIELD " + yield_list(tag, full));
  pyrt::Held<> rows = co_await read_rows(self, capability, std::move(fetch));
  py::object row = first_row(rows);
  if (row.is_none()) co_return on_miss;
  py::object stored_id = column(row, key);
  // The stored identifier is preferred and turned into text; the given value is used only when the
  // row lacks that column.
  py::object id = stored_id ? py::str(vorn::datastore::nebula::unwrap_value(stored_id)) : py::str(value);
  py::dict metadata;
  // The identifier is left out because it already serves as the node's id. A property without a
  // column in the row is skipped, not set to None.
  pyrt::for_each_item(full, [&](py::object k, py::object) {
    if (k.equal(key)) return;
    py::object got = column(row, k);
    if (got) metadata[k] = vorn::datastore::nebula::unwrap_value(got);
  });
  co_return core_Node()(py::arg("id") = id, py::arg("type") = l, py::arg("metadata") = metadata);
}

// Same order of steps as for a node. Positions 0 and 3 of `args`, the two node keys, are not used,
// because an edge is addressed by the ids of its ends alone.
pyrt::Task upsert_relationship_resolved(py::object self, py::object args, py::object edge, py::object on_miss,
                                        bool capability) {
  pyrt::Held<> svalue = args[py::int_(1)], rel = args[py::int_(2)], tvalue = args[py::int_(4)], props = args[py::int_(5)];
  const bool has_props = !props.is_none() && pyrt::truth(props);
  // Stays empty when there are no properties, and the edge type is then created without any.
  pyrt::Held<py::dict> written;
  if (has_props) pyrt::for_each_item(props, [&](py::object k, py::object v) { written[k] = v; });
  {
    py::object creating = pyrt::call_method(self, pyrt::name<"_create_schema">(), rel, written, py::str("EDGE"));
    co_await pyrt::await_(std::move(creating));
  }
  const std::string type = text(rel);
  const std::string ends = quoted_display(svalue) + "->" + quoted_display(tvalue);
  // With nothing to set, the SET list of an UPSERT would be empty, so a plain INSERT is sent.
  // There is nothing to read back either, and the caller's own `edge` is returned, whatever it
  // was.
  if (!has_props) {
    {
      py::str insert("INSERT EDGE " + type + "() VALUES " + ends + ":()");
      co_await write_rows(self, std::move(insert));
    }
    co_return edge;
  }
  {
    py::str upsert("UPSERT EDGE ON " + type + " " + ends + " SET " + set_list(written));
    co_await write_rows(self, std::move(upsert));
  }
  py::str fetch("FETCH PROP ON " + type + " " + ends + " YIELD " + yield_list(type, written));
  pyrt::Held<> rows = co_await read_rows(self, capability, std::move(fetch));
  py::object row = first_row(rows);
  if (row.is_none()) co_return on_miss;
  py::dict metadata;
  pyrt::for_each_item(written, [&](py::object k, py::object) {
    py::object got = column(row, k);
    if (got) metadata[k] = vorn::datastore::nebula::unwrap_value(got);
  });
  // The ends are the values passed in, not ids read from the engine; only the metadata comes from
  // the stored edge.
  co_return core_Edge()(py::arg("type") = rel, py::arg("source_id") = svalue, py::arg("target_id") = tvalue,
                        py::arg("metadata") = metadata);
}

pyrt::Task upsert_node(py::object self, py::object node, py::object label, py::object identifier_key,
                       py::object identifier_value, py::object properties) {
  // Brings the separate arguments and the `node` object into one tuple before anything is sent, so
  // the shared upsert deals with a single form. A read-back that finds nothing gives None here,
  // while the store's path passes an `on_miss` of its own.
  py::tuple args = vorn::datastore::capabilities::resolve_upsert_node_args(label, identifier_key, identifier_value,
                                                                           properties, node, 1);
  pyrt::Task upserting = upsert_node_resolved(std::move(self), std::move(args), py::none(), true);
  co_return co_await std::move(upserting);
}

pyrt::Task upsert_relationship(py::object self, py::object edge, py::object node_source_key,
                               py::object node_source_value, py::object relation, py::object node_target_key,
                               py::object node_target_value, py::object properties) {
  // `edge` is used twice: to fill in the arguments here, and as the return value when there are no
  // properties to write.
  py::tuple args = vorn::datastore::capabilities::resolve_upsert_relationship_args(
      node_source_key, node_source_value, relation, node_target_key, node_target_value, properties, edge, 1);
  pyrt::Task upserting = upsert_relationship_resolved(std::move(self), std::move(args), edge, py::none(), true);
  co_return co_await std::move(upserting);
}

// --- deletions and listings ------------------------------------------------------------

// The vertex leaves only with its last tag: another label's vertex of the same
// id keeps its data and its edges.
pyrt::Task delete_tagged(py::object self, py::object label, py::object identifier_value, bool capability) {
  check_identifier(label, Kind::Tag);
  const std::string vid = quoted_display(identifier_value);
  std::vector<std::string> tags;
  {
    // Asks for all tags of the vertex, not just the given one, because the choice between removing
    // a tag and removing the vertex depends on the others. No row means no such vertex, and
    // nothing is deleted.
    py::str fetch("FETCH PROP ON * " + vid + " YIELD tags(vertex) AS tags");
    pyrt::Held<> rows = co_await read_rows(self, capability, std::move(fetch));
    py::object row = first_row(rows);
    if (row.is_none()) co_return py::bool_(false);
    py::object got = column(row, py::str("tags"));
    if (!got) co_return py::bool_(false);
    py::object plain = vorn::datastore::nebula::unwrap_value(got);
    if (!plain.is_none())
      vorn::datastore::cypher::each_of(plain, "a vertex's tags must be a list", [&](py::object tag) {
        // The list may hold wrapped values, since unwrapping the list does not have to unwrap its
        // elements; `unwrap_value` leaves plain ones as they are.
        tags.push_back(pyrt::shown(vorn::datastore::nebula::unwrap_value(tag)));
      });
  }
  const std::string name = text(label);
  bool tagged = false, others = false;
  // Each tag sets one of the two flags. For the label A, the tags A and B set both and only the
  // tag is deleted; A alone leaves `others` false and the vertex goes with its edges; B alone
  // leaves `tagged` false and nothing is sent.
  for (const std::string& t : tags) (t == name ? tagged : others) = true;
  if (!tagged) co_return py::bool_(false);
  py::str statement(others ? "DELETE TAG " + name + " FROM " + vid : "DELETE VERTEX " + vid + " WITH EDGE");
  co_return co_await delete_with(self, capability, std::move(statement));
}

// The identifier key plays no part, since the vertex is addressed by its id.
pyrt::Task delete_node(py::object self, py::object label, py::object identifier_key, py::object identifier_value) {
  (void)identifier_key;
  co_return co_await delete_tagged(std::move(self), std::move(label), std::move(identifier_value), true);
}

pyrt::Task delete_nodes(py::object self, py::object properties, py::object label) {
  (void)self, (void)properties, (void)label;
  PyErr_SetString(PyExc_NotImplementedError, "delete_nodes is not yet implemented for NebulaGraphCapability.");
  throw py::error_already_set();
  // Not reached, but needed: a `co_return` in the body makes this function a coroutine, so the
  // error belongs to the task instead of being thrown by the call that creates it.
  co_return py::none();
}

// Deletes without looking first, unlike `delete_fetched_edge`, so the flag says that the engine
// accepted the statement, not that an edge was there. No rank is written, which in nGQL means rank
// 0.
pyrt::Task delete_relationship(py::object self, py::object node_source_key, py::object node_source_value,
                               py::object relation, py::object node_target_key, py::object node_target_value) {
  (void)node_source_key, (void)node_target_key;
  check_identifier(relation, Kind::EdgeType);
  py::str statement("DELETE EDGE " + text(relation) + " " + quoted_display(node_source_value) + "->" +
                    quoted_display(node_target_value));
  co_return co_await delete_with(self, true, std::move(statement));
}

pyrt::Task list_vertices(py::object self, py::object label, bool capability) {
  std::string statement = "MATCH (v) RETURN v";
  // An empty label counts as none and lists every vertex. A given one is written into the pattern
  // unquoted and so has to be a plain name.
  if (!label.is_none() && pyrt::truth(label)) {
    check_identifier(label, Kind::Tag);
    statement = "MATCH (v:" + text(label) + ") RETURN v";
  }
  co_return co_await read_rows(self, capability, py::str(statement));
}

pyrt::Task get_nodes(py::object self, py::object label) {
  co_return co_await list_vertices(std::move(self), std::move(label), true);
}

// Either filter may be absent, and an empty one counts as absent, which gives four forms of the
// statement. The relation is compared as a string literal, so unlike a label in `list_vertices` it
// needs no identifier check.
pyrt::Task list_edges(py::object self, py::object source_value, py::object relation, bool capability) {
  const bool source = !source_value.is_none() && pyrt::truth(source_value);
  const bool typed = !relation.is_none() && pyrt::truth(relation);
  std::string statement = "MATCH (v1)-[e]->(v2)";
  if (source && typed)
    statement += " WHERE id(v1) == " + quoted_display(source_value) + " AND type(e) == " + quoted_display(relation);
  else if (source)
    statement += " WHERE id(v1) == " + quoted_display(source_value);
  else if (typed)
    statement += " WHERE type(e) == " + quoted_display(relation);
  statement += " RETURN v1, e, v2";
  co_return co_await read_rows(self, capability, py::str(statement));
}

pyrt::Task get_relationships(py::object self, py::object source_value, py::object relation) {
  co_return co_await list_edges(std::move(self), std::move(source_value), std::move(relation), true);
}

// The edge leaves only when a FETCH finds it first: whether it was there and
// the engine accepted the deletion.
pyrt::Task delete_fetched_edge(py::object self, py::object relation, py::object source_value,
                               py::object target_value, bool capability) {
  check_identifier(relation, Kind::EdgeType);
  const std::string ends = quoted_display(source_value) + "->" + quoted_display(target_value);
  const std::string type = text(relation);
  {
    py::str fetch("FETCH PROP ON " + type + " " + ends + " YIELD rank(edge) AS rank");
    pyrt::Held<> rows = co_await read_rows(self, capability, std::move(fetch));
    // No row means that the edge does not exist, so the answer is False and no deletion is sent.
    if (!pyrt::truth(rows)) co_return py::bool_(false);
  }
  // Names the same ends as the FETCH above and, like it, no rank, so both statements address the
  // same edge.
  py::str statement("DELETE EDGE " + type + " " + ends);
  co_return co_await delete_with(self, capability, std::move(statement));
}

}  // namespace

namespace vorn::datastore::nebula {

namespace {
// the client library, loaded by the first construction
pyrt::Lazy nebula_Config{"nebula3.Config", "Config"};
pyrt::Lazy nebula_ConnectionPool{"nebula3.gclient.net", "ConnectionPool"};
}  // namespace

// The pool size has to be set on the configuration before `init` receives it. The client takes a
// list of addresses, and exactly one is given. The caller becomes the owner of the pool and has to
// close it.
py::object open_pool(py::handle url, py::handle port, py::handle max_size) {
  py::object config = nebula_Config()();
  config.attr("max_connection_pool_size") = max_size;
  py::object pool = nebula_ConnectionPool()();
  py::list addresses;
  addresses.append(py::make_tuple(url, port));
  pool.attr("init")(addresses, config);
  return pool;
}

// Used by the store and the capability alike, so both carry the same five attributes. The
// functions that check the space, take a session or wait read them by these names and therefore
// work on either object.
void keep_settings(py::handle self, py::handle pool, py::handle space, py::handle user, py::handle password,
                   py::handle operation_wait_time) {
  self.attr("connection_pool") = pool;
  self.attr("space") = space;
  self.attr("user") = user;
  self.attr("password") = password;
  self.attr("operation_wait_time") = operation_wait_time;
}

// Uses the name of the instance's own type, so a subclass shows its own name.
py::str settings_repr(py::handle self) {
  return py::str("{}(space={!r}, user={!r}, operation_wait_time={!r})")
      .format(py::type::of(self).attr("__qualname__"), self.attr("space"), self.attr("user"),
              self.attr("operation_wait_time"));
}

// From here on, thin entry points give other source files access to the functions above, which
// have internal linkage. The leading `::` refers to those functions at global scope.
void check_space_of(py::handle self) { ::check_space(self); }
void refuse_statement_parameters(py::handle parameters) { ::refuse_parameters(parameters); }
py::object session_of(py::handle self) { return ::take_session(self); }
void release_session(py::handle session) { ::release(session); }
py::object execute_in(py::handle session, py::handle statement) { return ::execute(session, statement); }
bool result_succeeded(py::handle result) { return ::succeeded(result); }
void raise_rejected(py::handle result) { ::raise_failed(result); }

pyrt::Task use_space_of(py::object self, py::object session) { return ::use_space(std::move(self), std::move(session)); }
pyrt::Task wait_process_of(py::object self) { return ::wait_process(std::move(self)); }
pyrt::Task create_schema_of(py::object self, py::object schema_name, py::object properties, py::object schema_type) {
  return ::create_schema(std::move(self), std::move(schema_name), std::move(properties), std::move(schema_type));
}
py::str infer_property_type(py::object value) { return ::infer_type(std::move(value)); }
// The `false` passed here and in the functions below selects the store's route, on which reads and
// deletions go through its `query`. `args` must already be resolved into the order that
// `upsert_node_resolved` expects.
pyrt::Task upsert_resolved_node(py::object self, py::object args, py::object on_miss) {
  return ::upsert_node_resolved(std::move(self), std::move(args), std::move(on_miss), false);
}
pyrt::Task upsert_resolved_relationship(py::object self, py::object args, py::object edge, py::object on_miss) {
  return ::upsert_relationship_resolved(std::move(self), std::move(args), std::move(edge), std::move(on_miss), false);
}
pyrt::Task delete_tagged_vertex(py::object self, py::object label, py::object identifier_value) {
  return ::delete_tagged(std::move(self), std::move(label), std::move(identifier_value), false);
}
pyrt::Task delete_edge_if_found(py::object self, py::object relation, py::object source_value,
                                py::object target_value) {
  return ::delete_fetched_edge(std::move(self), std::move(relation), std::move(source_value),
                               std::move(target_value), false);
}
pyrt::Task list_nodes(py::object self, py::object label) {
  return ::list_vertices(std::move(self), std::move(label), false);
}
pyrt::Task list_relationships(py::object self, py::object source_value, py::object relation) {
  return ::list_edges(std::move(self), std::move(source_value), std::move(relation), false);
}

pyrt::Task run_statement(py::object self, py::object statement) { return run_(std::move(self), std::move(statement)); }

pyrt::Task execute_write(py::object self, py::object statement) {
  return execute_write_(std::move(self), std::move(statement));
}

py::object unwrap_value(py::handle value) {
  // A value that is not a wrapper comes back unchanged, so unwrapping an already plain value does
  // no harm, and callers need not know which kind they hold.
  const int is = PyObject_IsInstance(value.ptr(), nebula_ValueWrapper().ptr());
  if (is < 0) throw py::error_already_set();
  if (!is) return py::reinterpret_borrow<py::object>(value);
  py::object plain = value.attr(pyrt::name<"cast">())();
  // a stored NULL reads back as None, not as the client's null marker
  const int null = PyObject_IsInstance(plain.ptr(), nebula_Null().ptr());
  if (null < 0) throw py::error_already_set();
  return null ? py::none() : plain;
}

}  // namespace vorn::datastore::nebula

PYRT_MODULE("vorn_datastore.data_store.nebula.graph", "The NebulaGraph graph capability.") {
  // The words are collected in a set and then frozen, so code that shares the class attribute
  // cannot add to it or remove from it in place.
  py::set made;
  for (const char* word : kWriteKeywords) made.add(py::str(word));
  py::frozenset keywords(made);
  pyrt::ClassBuilder cls(m, "NebulaGraphCapability",
                         "Graph capability over a NebulaGraph connection pool owned by the store. Each\n"
                         "statement takes a session of its own: \"USE <space>\", a wait of\n"
                         "``operation_wait_time`` seconds, the statement, one release on every path.\n"
                         "Tags and edge types are created on first write from the value types and never\n"
                         "altered; tags, edge types, property keys and the space must match\n"
                         "^[A-Za-z_][A-Za-z0-9_]*$ (ValueError, nothing sent); values are written in as\n"
                         "escaped literals. A statement the engine rejects raises RuntimeError\n"
                         "\"Nebula query failed: <message>\" on the row path. The client's calls block.");
  cls.base(graph_BaseGraphCapability())
      .annotate("connection_pool", "ConnectionPool")
      .annotate("space", "str")
      .annotate("user", "str")
      .annotate("password", "str")
      .annotate("operation_wait_time", "int")
      .attr("_WRITE_KEYWORDS", keywords, "ClassVar[frozenset[str]]")
      .method("__init__", &init, arg("connection_pool", "ConnectionPool"), arg("space", "str"), arg("user", "str"),
              arg("password", "str"), arg("operation_wait_time", "int") = py::int_(5), pyrt::result_type{"None"},
              "Keep the pool (its owner closes it), the space and the account; nothing is sent.")
      .method("__repr__", &repr, pyrt::result_type{"str"}, "The space, the user and the wait; never the password.")
      .override(hooks::graph::upsert_node, &upsert_node,
                "Create the tag when absent (typed from the values), UPSERT the vertex (the id as a\n"
                "string) with the identifier and ``properties``, and read it back; the stored Node,\n"
                "None when the read-back finds nothing. RuntimeError when the engine refuses.")
      .override(hooks::graph::upsert_relationship, &upsert_relationship,
                "Create the edge type when absent and UPSERT the edge from the source to the target\n"
                "id with ``properties`` (no properties: a plain insert, and the given ``edge`` back);\n"
                "the Edge as read back, None when it is not found.")
      .override(hooks::graph::delete_node, &delete_node,
                "Take ``label`` off the vertex ``identifier_value``: the whole vertex and its edges\n"
                "when it is its only tag. False when the vertex lacks the tag; otherwise the\n"
                "engine's success flag.",
                {pyrt::differ::result("bool")})
      .override(hooks::graph::delete_nodes, &delete_nodes,
                "Not offered: NotImplementedError when awaited.")
      .override(hooks::graph::delete_relationship, &delete_relationship,
                "Delete the ``relation`` edge from the source to the target id; the engine's\n"
                "success flag.",
                {pyrt::differ::result("bool")})
      .method("_execute_write", &execute_write_, arg("query", "str"), pyrt::result_type{"bool"},
              "Run a statement for its effect; whether the engine accepted it.")
      .classmethod("_validate_read_query", &validate_read_query, arg("query", "str"), pyrt::result_type{"None"},
                   "ValueError unless every part of the statement (after ';' or '|', outside quotes\n"
                   "and comments) is empty or begins with a read statement (MATCH, GO, FETCH, LOOKUP,\n"
                   "FIND, GET, SHOW, DESCRIBE, YIELD, ...), looking through PROFILE and EXPLAIN and a\n"
                   "variable assignment; a first word in ``_WRITE_KEYWORDS`` is refused too. A control\n"
                   "or format character outside quotes is a ValueError.")
      .override(hooks::graph::retrieve, &retrieve,
                "Run a read statement (refused when any part begins with a write word); the rows.\n"
                "ValueError for non-empty ``parameters``: values go into the statement.")
      .override(hooks::graph::query, &query_,
                "Run any statement; the rows. ValueError for non-empty ``parameters``.")
      .method("_run", &run_, arg("query", "str"), pyrt::result_type{"list[dict[str, Any]]"},
              "One statement in a session of its own; the rows, each column to the client's value\n"
              "wrapper. RuntimeError \"Nebula query failed: <message>\" when it is rejected.")
      .method("get_nodes", &get_nodes, arg("label", "str | None") = py::none(),
              pyrt::result_type{"list[dict[str, Any]]"}, "Every vertex (of tag ``label`` when given), as rows of \"v\".")
      .method("get_relationships", &get_relationships, arg("source_value", "str | None") = py::none(),
              arg("relation", "str | None") = py::none(), pyrt::result_type{"list[dict[str, Any]]"},
              "Every edge (from ``source_value``, of type ``relation``, when given), as rows of\n"
              "\"v1\", \"e\", \"v2\".")
      .method("_create_schema", &create_schema, arg("schema_name", "str"), arg("properties", "dict[str, Any]"),
              arg("schema_type", "str") = py::str("TAG"), pyrt::result_type{"None"},
              "Create the tag or edge type unless DESCRIBE finds it, one property per key typed\n"
              "from its value, then wait once more. RuntimeError \"Failed to create schema ...\".")
      .staticmethod("_infer_type", &infer_type, arg("value", "Any"), pyrt::result_type{"str"},
                    "\"bool\", \"int64\", \"double\" by exact type; \"string\" for anything else.")
      .method("_use_space", &use_space, arg("session", "Session"), pyrt::result_type{"None"},
              "\"USE <space>\" in ``session``, then the wait.")
      .method("_wait_process", &wait_process, pyrt::result_type{"None"},
              "Sleep ``operation_wait_time`` seconds on the event loop.")
      .method("_unwrap_value", &unwrap, arg("value_wrapper", "Any"), pyrt::result_type{"Any"},
              "A client value wrapper's cast(); anything else unchanged.");
  cls.method("traverse_graph", &vorn::datastore::nebula::traverse_graph, arg("node_properties", "dict[str, Any]"),
             arg("extracted_node_properties", "list[str] | None") = py::none(),
             arg("extracted_relationship_properties", "list[str] | None") = py::none(),
             arg("depth", "int") = py::int_(3), pyrt::result_type{"tuple[list[dict[str, Any]], list[dict[str, Any]]]"},
             "From every vertex whose properties equal ``node_properties`` (any tag), walk 1 to\n"
             "``depth`` steps over every edge type in both directions, one GO statement per\n"
             "start vertex; (nodes, relationships) as records, each id once, the first record\n"
             "of an id winning. ValueError \"node_properties cannot be empty\", \"depth must be at\n"
             "least 1\" or for a bad property key, before anything is sent; a rejected statement\n"
             "raises RuntimeError \"Nebula query failed: ...\".");
  // Adds the traversal's further methods to this class, in the variant meant for the capability;
  // it has to run before `finish` completes the class.
  vorn::datastore::nebula::register_traversal_steps<vorn::datastore::nebula::kCapabilityTraversal>(cls);
  // Sets the class that the store's `_initialize_graph_capabilities` constructs through
  // `graph_capability_class`.
  cls.finish(vorn::datastore::nebula::graph_capability_class);
  pyrt::set_exports(m, {"NebulaGraphCapability"});
}
