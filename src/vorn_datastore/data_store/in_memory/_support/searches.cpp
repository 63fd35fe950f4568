// The engine's reads (engine.hpp): a query's filters and options, the rows
// it selects, listings and counts, fuzzy and vector rankings with their
// scored copies, and the lookups of one field's text with their counted hits.
#include "vorn_datastore/data_store/in_memory/_support/engine.hpp"
#include "vorn_datastore/data_store/in_memory/_support/engine_parts.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "pyrt/compat.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/text.hpp"
#include "pyrt/vectors.hpp"
#include "core/in_memory/parallel.hpp"
#include "vorn_datastore/core/filters/_support/native.hpp"

namespace vorn::datastore::in_memory {

// --- queries ---------------------------------------------------------------------------

// A limit or offset: an integer, not negative.
std::size_t count_of(py::handle value, const char* what) {
  const long long n = pyrt::to_integer(value, what);
  if (n < 0) throw py::value_error(std::string(what) + " must not be negative, got " + std::to_string(n) + ".");
  return static_cast<std::size_t>(n);
}

mem::ListOptions to_list_options(py::handle options) {
  mem::ListOptions out;
  py::object order = options.attr(pyrt::name<"order">());
  if (!order.is_none()) {
    for (py::handle spec : order) {
      std::string field = utf8(py::str(spec.attr(pyrt::name<"field">())));
      py::object direction = spec.attr(pyrt::name<"direction">());
      py::object nulls = spec.attr(pyrt::name<"nulls">());
      const bool desc = PyUnicode_Check(direction.ptr()) && utf8(direction) == "desc";
      const bool first = PyUnicode_Check(nulls.ptr()) && utf8(nulls) == "first";
      out.order.emplace_back(field, desc, first);
    }
  }
  py::object limit = options.attr(pyrt::name<"limit">());
  if (!limit.is_none()) out.limit = count_of(limit, "limit");
  py::object offset = options.attr(pyrt::name<"offset">());
  if (!offset.is_none()) out.offset = count_of(offset, "offset");
  return out;
}

Query make_query(py::handle filters, py::handle options) {
  Query q;
  if (!filters.is_none()) {
    q.tree = to_native_filter(filters, pyrt::Integers::Any);  // big integers compare exactly
    translating([&] { q.filter.emplace(*q.tree); });
  }
  if (!options.is_none()) q.options = to_list_options(options);
  return q;
}

std::vector<double> query_vector_values(py::handle vector) {
  const pyrt::VectorRows rows(py::make_tuple(vector), "the query vector must be a sequence of numbers");
  std::vector<double> out(rows.dim());
  if (rows.type() == pyrt::VectorRows::Type::kFloat32) {
    const auto* data = static_cast<const float*>(rows.data());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = data[i];
  } else {
    const auto* data = static_cast<const double*>(rows.data());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = data[i];
  }
  return out;
}

// --- selection and listings ------------------------------------------------------------

std::vector<std::uint32_t> Engine::candidates(const Query& query, IndexState* index) {
  if (!index || !query.tree || !index_trusted_) return table_.positions();
  Lock ilock(index->mu);
  return table_.candidates(&*query.tree, &*query.filter, &index->eq);
}

std::vector<std::size_t> Engine::select(const Query& query, IndexState* index, std::vector<const mem::Row*>& rows,
                                        std::vector<std::uint32_t>& positions, bool apply_options, bool want_rows) {
  // Clauses on "id" go through the table's id lookup, before any index.
  bool decided = false;
  std::vector<std::uint32_t> narrowed;
  const std::vector<std::uint32_t>* from = &narrowed;  // the rows to filter, in order
  mem::ChunkTable::IdNarrowing by_ids;
  if (query.tree && query.filter) by_ids = table_.by_ids(*query.tree, *query.filter);
  if (by_ids.applies) {
    narrowed = std::move(by_ids.positions);
    decided = by_ids.exact;
  } else if (index && query.tree && index_trusted_) {
    // An index that narrows nothing leaves every row to the scan, read in place.
    std::optional<std::vector<std::uint32_t>> found;
    {
      Lock ilock(index->mu);
      found = table_.index_candidates(&*query.tree, query.filter ? &*query.filter : nullptr, &index->eq);
    }
    if (found)
      narrowed = std::move(*found);
    else
      from = &table_.positions();
  } else {
    from = &table_.positions();  // every row: read in place
  }
  std::vector<std::size_t> selection;
  translating([&] {
    if (query.filter && !decided) {
      std::vector<std::size_t> found;
      std::optional<std::vector<std::uint32_t>> direct;
      {
        std::optional<py::gil_scoped_release> nogil;
        if (from->size() >= kReleaseGilRows) nogil.emplace();
        // Every row to read: a text the filter asks for may name fewer.
        if (from == &table_.positions()) direct = mem::filter_text_postings(table_, *query.filter);
        if (!direct) found = mem::filter_positions(table_, *from, *query.filter);
      }
      // Only the matching rows go on: the steps after read no other row.
      if (direct) {
        positions = std::move(*direct);
      } else {
        positions.resize(found.size());
        for (std::size_t j = 0; j < found.size(); ++j) positions[j] = (*from)[found[j]];
      }
    } else if (from == &narrowed) {
      positions = std::move(narrowed);
    } else {
      positions = *from;
    }
    if (want_rows || (apply_options && query.options)) {
      rows.reserve(positions.size());
      for (std::uint32_t p : positions) rows.push_back(&table_.at(p).row);
    }
    selection.resize(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) selection[i] = i;
    if (apply_options && query.options) mem::apply_options(rows, selection, *query.options);
  });
  return selection;
}

py::list Engine::chunks_at(const std::vector<std::uint32_t>& positions, const std::vector<std::size_t>& selection) {
  const std::size_t n = selection.size();
  py::list out(n);
  // Each chunk's entry and then its object are far apart in memory: both are
  // asked for ahead, so that their misses overlap.
  auto payload = [&](std::size_t i) { return static_cast<PyObject*>(table_.at(positions[selection[i]]).payload); };
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 2 * kListPrefetchAhead < n)
      __builtin_prefetch(&table_.at(positions[selection[i + 2 * kListPrefetchAhead]]).payload);
    if (i + kListPrefetchAhead < n) __builtin_prefetch(payload(i + kListPrefetchAhead), 1);
    PyObject* chunk = payload(i);
    Py_INCREF(chunk);
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), chunk);
  }
  return out;
}

py::list Engine::list(const Query& query, IndexState* index) {
  auto lock = synced();
  std::vector<const mem::Row*> rows;
  std::vector<std::uint32_t> positions;
  auto selection = select(query, index, rows, positions, true, false);
  return chunks_at(positions, selection);
}

bool Engine::scans_columns(const Query& query) {
  if (!query.filter) return false;
  Lock lock(mu_);
  return query.filter->columns_apply(query.filter->bind(table_));
}

std::optional<py::list> Engine::list_at_most(const Query& query, IndexState* index, std::size_t max_found,
                                             std::size_t max_ordered, Found* found) {
  auto lock = synced();
  std::vector<const mem::Row*> rows;
  std::vector<std::uint32_t> positions;
  auto selection = select(query, index, rows, positions, false, false);
  const bool ordered = query.options && !query.options->order.empty();
  if (selection.size() > (ordered ? max_ordered : max_found)) {
    if (found) *found = Found{table_.changes(), std::move(positions), std::move(selection)};
    return std::nullopt;
  }
  return options_then_chunks(query, positions, selection);
}

py::list Engine::options_then_chunks(const Query& query, const std::vector<std::uint32_t>& positions,
                                     std::vector<std::size_t>& selection) {
  if (query.options) {
    std::vector<const mem::Row*> rows;
    rows.reserve(positions.size());
    for (std::uint32_t p : positions) rows.push_back(&table_.at(p).row);
    translating([&] { mem::apply_options(rows, selection, *query.options); });
  }
  return chunks_at(positions, selection);
}

py::list Engine::list_found(const Query& query, IndexState* index, Found& found) {
  auto lock = synced();
  if (table_.changes() != found.changes) {
    std::vector<const mem::Row*> rows;
    std::vector<std::uint32_t> positions;
    auto selection = select(query, index, rows, positions, true, false);
    return chunks_at(positions, selection);
  }
  Found taken = std::move(found);
  found.changes = 0;  // no table's value: a second listing from it scans
  return options_then_chunks(query, taken.positions, taken.selection);
}

std::vector<std::string> Engine::list_ids(const Query& query, IndexState* index) {
  auto lock = synced();
  std::vector<const mem::Row*> rows;
  std::vector<std::uint32_t> positions;
  auto selection = select(query, index, rows, positions, true);
  std::vector<std::string> ids;
  ids.reserve(selection.size());
  for (std::size_t i : selection) ids.push_back(rows[i]->id.text());
  return ids;
}

std::size_t Engine::count(const Query& query, IndexState* index) {
  auto lock = synced();
  if (!query.tree) return table_.size();
  if (query.filter) {
    const mem::ChunkTable::IdNarrowing by_ids = table_.by_ids(*query.tree, *query.filter, false);
    if (by_ids.exact && by_ids.excluded_only) return table_.size() - by_ids.excluded;
    if (by_ids.exact) return by_ids.positions.size();
  }
  std::vector<const mem::Row*> rows;
  std::vector<std::uint32_t> positions;
  return select(query, index, rows, positions, false, false).size();
}

std::size_t Engine::rows_to_read(const Query& query, bool counting) {
  Lock lock(mu_);
  const std::size_t all = std::max<std::size_t>(table_.size(), static_cast<std::size_t>(PyDict_Size(store_.ptr())));
  if (!query.tree || !query.filter) return counting ? 0 : all;
  const mem::ChunkTable::IdNarrowing by_ids = table_.by_ids(*query.tree, *query.filter, false);
  if (counting && by_ids.exact) return 0;
  if (!by_ids.applies || by_ids.excluded_only) return all;
  return by_ids.positions.size();
}

py::list Engine::fuzzy(const Query& query, IndexState* index, py::handle text, long long max_distance) {
  const std::u32string q = mem::to_code_points(utf8(text));
  auto lock = synced();
  std::vector<const mem::Row*> rows;
  std::vector<std::uint32_t> positions;
  auto selection = select(query, index, rows, positions, true);
  std::vector<std::size_t> ranked;
  if (selection.size() >= kReleaseGilRows / 4) {
    py::gil_scoped_release nogil;  // the ranking reads native rows only
    ranked = mem::fuzzy_rank(rows, selection, q, max_distance);
  } else {
    ranked = mem::fuzzy_rank(rows, selection, q, max_distance);
  }
  py::list out(ranked.size());
  for (std::size_t i = 0; i < ranked.size(); ++i)
    out[i] = py::reinterpret_borrow<py::object>(static_cast<PyObject*>(table_.at(positions[ranked[i]]).payload));
  return out;
}

// --- vector rankings -------------------------------------------------------------------

namespace {

// Cosine of the query with the chunk's own vector list in double precision,
// or nullopt when the list is no longer one of plain numbers of that length.
std::optional<double> exact_cosine(py::handle chunk, const std::vector<double>& q, double qn) {
  py::object metadata = chunk.attr(pyrt::name<"metadata">());
  if (!PyDict_Check(metadata.ptr())) return std::nullopt;
  PyObject* list = PyDict_GetItemWithError(metadata.ptr(), pyrt::name<"vector">().ptr());
  if (list && !PyList_Check(list) && vector_buffer(list)) {
    py::object held = py::reinterpret_borrow<py::object>(list);  // (the exporter's code may drop the dict's)
    const FloatBuffer buffer(list);
    if (!buffer.held || buffer.size != q.size()) {
      PyErr_Clear();
      return std::nullopt;
    }
    double dot = 0, nn = 0;
    for (std::size_t i = 0; i < q.size(); ++i) {
      const double x = buffer.value(i);
      dot += x * q[i];
      nn += x * x;
    }
    if (qn == 0.0 || nn == 0.0) return 0.0;
    return std::clamp(dot / (std::sqrt(qn) * std::sqrt(nn)), -1.0, 1.0);
  }
  if (!list || !PyList_Check(list) || static_cast<std::size_t>(PyList_GET_SIZE(list)) != q.size()) {
    PyErr_Clear();
    return std::nullopt;
  }
  double dot = 0, nn = 0;
  for (std::size_t i = 0; i < q.size(); ++i) {
    PyObject* item = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i));
    double x;
    if (PyFloat_CheckExact(item))
      x = PyFloat_AS_DOUBLE(item);
    else if (PyLong_CheckExact(item)) {
      x = PyLong_AsDouble(item);
      if (x == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
      }
    } else
      return std::nullopt;  // no Python code runs here
    dot += x * q[i];
    nn += x * x;
  }
  if (qn == 0.0 || nn == 0.0) return 0.0;
  return std::clamp(dot / (std::sqrt(qn) * std::sqrt(nn)), -1.0, 1.0);
}
}  // namespace

py::list Engine::similar(const Query& query, IndexState* index, std::vector<double> exact,
                         std::optional<std::size_t> k, std::size_t offset) {
  std::vector<float> vector(exact.begin(), exact.end());
  std::vector<std::pair<py::object, double>> best;
  {
    auto lock = synced();
    std::vector<const mem::Row*> rows;
    std::vector<std::uint32_t> selected;
    const std::optional<std::size_t> keep = k ? std::optional(*k + offset) : std::nullopt;
    std::vector<mem::Scored> scored;
    const std::vector<std::uint32_t>* at = &selected;  // the candidates' positions
    if (!query.tree) {
      // Every stored row, in order: ranked in place (no list of them made).
      at = &table_.positions();
      translating([&] {
        std::optional<py::gil_scoped_release> nogil;
        if (at->size() >= kReleaseGilRows / 4) nogil.emplace();
        scored = mem::similarity(table_, vector, keep);
      });
    } else {
      // Without ordering or paging the selection is every row of `rows`, in order.
      select(query, index, rows, selected, false);
      translating([&] {
        std::optional<py::gil_scoped_release> nogil;
        if (rows.size() >= kReleaseGilRows / 4) nogil.emplace();
        scored = mem::similarity(rows, &table_, vector, keep);
      });
    }
    const std::vector<std::uint32_t>& positions = *at;
    if (scored.empty()) return py::list();
    if (query.options && !query.options->order.empty())
      throw py::value_error("order is not supported for vector similarity retrieval.");
    const std::size_t start = k ? std::min(offset, scored.size()) : 0;
    for (std::size_t i = start; i < scored.size(); ++i) {
      const std::uint32_t pos = positions[scored[i].index];
      best.emplace_back(py::reinterpret_borrow<py::object>(static_cast<PyObject*>(table_.at(pos).payload)),
                        scored[i].score);
    }
  }
  // Copies once the lock is released (model_copy runs Python code).
  return scored_copies(best, exact);
}

namespace {

// Cache hints for the vector lists of the chunks a search returns: the
// lists first, then their item arrays, then the floats, so that the misses
// overlap instead of following one another (after a scan of the whole
// matrix none of them is in the cache). Reads only; calls no Python code.
void hint_vector_lists(const std::vector<std::pair<py::object, double>>& best) {
  std::vector<PyObject*> lists;
  lists.reserve(best.size());
  for (const auto& [chunk, score] : best) {
    PyObject* fields = chunk_field_in_place(chunk.ptr(), pyrt::name<"metadata">().ptr());
    if (!fields || !PyDict_CheckExact(fields)) continue;
    PyObject* list = PyDict_GetItemWithError(fields, pyrt::name<"vector">().ptr());
    if (!list) {
      PyErr_Clear();
      continue;
    }
    if (PyList_CheckExact(list)) lists.push_back(list);
  }
  for (PyObject* list : lists) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    PyObject** items = pyrt::compat::list_items(list);
    for (Py_ssize_t i = 0; i < n; i += 8) __builtin_prefetch(items + i);
  }
  for (PyObject* list : lists) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i) __builtin_prefetch(PyList_GET_ITEM(list, i));
  }
}

// Whether chunk.model_copy(update=...) is the model base's own copy for
// records of the chunk class (no override, no extra or private values), so
// that scored_copy may make it directly.
bool copies_made_directly() {
  static int known = -1;  // worked out once under the interpreter's lock
  if (known < 0) {
    py::handle cls = vorn::core_lib::chunk_class();
    py::object base = py::module_::import("pydantic").attr("BaseModel");
    known = records_built_directly() && cls.attr("model_copy").is(base.attr("model_copy")) &&
            cls.attr("__copy__").is(base.attr("__copy__"));
  }
  return known != 0;
}

// The value of an attribute slot of `record` (new reference); None when unset.
py::object slot_value(PyObject* record, py::handle name) {
  PyObject* v = PyObject_GenericGetAttr(record, name.ptr());
  if (v) return py::reinterpret_steal<py::object>(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

// chunk.model_copy(update={"score": score}): for a record of exactly the
// chunk class without extra or private values, made as the model base's
// copy makes it (a new record, a copy of the field dict with the score set,
// a copy of the set of fields given plus "score"), without running it.
py::object scored_copy(const py::object& chunk, double score) {
  PyObject* c = chunk.ptr();
  if (copies_made_directly() && exact_chunk(c)) {
    PyObject** slot = pyrt::compat::instance_dict_slot(c);
    if (slot && *slot && PyDict_CheckExact(*slot)) {
      py::object extra = slot_value(c, pyrt::name<"__pydantic_extra__">());
      py::object private_values = slot_value(c, pyrt::name<"__pydantic_private__">());
      py::object given = slot_value(c, pyrt::name<"__pydantic_fields_set__">());
      if (extra.is_none() && private_values.is_none() && PySet_CheckExact(given.ptr())) {
        py::object fields = py::reinterpret_steal<py::object>(PyDict_Copy(*slot));
        if (!fields) throw py::error_already_set();
        py::object value = py::float_(score);
        py::object now_given = py::reinterpret_steal<py::object>(PySet_New(given.ptr()));
        if (!now_given || PyDict_SetItem(fields.ptr(), pyrt::name<"score">().ptr(), value.ptr()) < 0 ||
            PySet_Add(now_given.ptr(), pyrt::name<"score">().ptr()) < 0)
          throw py::error_already_set();
        return chunk_record_with(fields, now_given);
      }
    }
  }
  py::dict update;
  update[pyrt::name<"score">()] = py::float_(score);
  return chunk.attr(pyrt::name<"model_copy">())(py::arg("update") = update);
}
}  // namespace

py::list Engine::scored_copies(std::vector<std::pair<py::object, double>>& best, const std::vector<double>& exact) {
  // Scores in double precision, then copies.
  hint_vector_lists(best);
  double qn = 0;
  for (double x : exact) qn += x * x;
  for (auto& [chunk, score] : best)
    if (auto precise = exact_cosine(chunk, exact, qn)) score = *precise;
  std::stable_sort(best.begin(), best.end(), [](const auto& a, const auto& b) {
    return !std::isnan(a.second) && (std::isnan(b.second) || a.second > b.second);
  });
  py::list out(best.size());
  for (std::size_t i = 0; i < best.size(); ++i) out[i] = scored_copy(best[i].first, best[i].second);
  return out;
}

// A ranking of every stored row handed to the scan pool: made on the loop
// thread with the engine's lock taken, its parts run by the pool's threads,
// and the thread that ends the last part turns the slices' best rows into
// table positions, notes the table's change count, releases the lock and
// signals. Nothing in it is a Python object: a cancelled search leaves it
// to finish on its own.
struct RankingJob {
  Engine* engine = nullptr;  // kept alive by the awaiting side until `wake` is signalled
  EngineMutex* lock = nullptr;
  std::unique_ptr<mem::TableRanking> ranking;
  std::shared_ptr<pyrt::Wake> wake;
  std::vector<double> exact;                  // the query as given
  std::optional<std::size_t> k;
  std::size_t offset = 0;
  bool ordered = false;                       // the options ask for an order (refused once rows score)
  // Set by the last part, read once `wake` is signalled:
  std::vector<std::pair<std::uint32_t, double>> found;  // positions and float32 scores, best first, paged
  bool any_scored = false;
  std::exception_ptr error;
  std::uint64_t changes = 0;
};

std::shared_ptr<RankingJob> Engine::start_similar(const Query& query, std::vector<double> exact,
                                                  std::optional<std::size_t> k, std::size_t offset,
                                                  std::shared_ptr<pyrt::Wake> wake) {
  if (query.tree || !wake) return nullptr;
  // Taken only when free, and only over a table known to be in step with
  // the dict: anything else is similar()'s to do.
  std::unique_lock<EngineMutex> lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return nullptr;
  const std::uint64_t version = dict_version(store_.ptr());
  if (!synced_once_ || version == 0 || version != version_) return nullptr;
  auto job = std::make_shared<RankingJob>();
  job->engine = this;
  job->lock = &mu_;
  job->wake = std::move(wake);
  job->k = k;
  job->offset = offset;
  job->ordered = query.options && !query.options->order.empty();
  const std::optional<std::size_t> keep = k ? std::optional(*k + offset) : std::nullopt;
  job->ranking = std::make_unique<mem::TableRanking>(table_, std::vector<float>(exact.begin(), exact.end()), keep);
  job->exact = std::move(exact);
  const std::size_t parts = job->ranking->parts();
  const bool started = mem::start_parts(
      parts, [job = job.get()](std::size_t p) { job->ranking->run(p); },
      [job](std::exception_ptr error) noexcept {
        // The last part's thread, the lock still held: the table is as the parts read it.
        const mem::ChunkTable& table = job->engine->table_;
        try {
          if (error) std::rethrow_exception(error);
          const std::vector<mem::Scored> scored = job->ranking->finish();
          job->any_scored = !scored.empty();
          const std::vector<std::uint32_t>& positions = table.positions();
          const std::size_t start = job->k ? std::min(job->offset, scored.size()) : 0;
          job->found.reserve(scored.size() - start);
          for (std::size_t i = start; i < scored.size(); ++i)
            job->found.emplace_back(positions[scored[i].index], scored[i].score);
        } catch (...) {
          job->error = std::current_exception();
        }
        job->changes = table.changes();
        job->ranking.reset();
        std::shared_ptr<pyrt::Wake> wake = job->wake;
        job->lock->unlock();
        wake->signal();
      });
  if (!started) return nullptr;
  lock.release();  // the job's now
  return job;
}

std::optional<py::list> Engine::finish_similar(RankingJob& job) {
  if (job.engine != this) return std::nullopt;  // the owner's store was replaced meanwhile
  if (job.error) translating([&] { std::rethrow_exception(job.error); });
  if (!job.any_scored) return py::list();
  if (job.ordered) throw py::value_error("order is not supported for vector similarity retrieval.");
  std::vector<std::pair<py::object, double>> best;
  {
    // Taken only when free: on the loop's thread, waiting would hold the loop.
    std::unique_lock<EngineMutex> lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || table_.changes() != job.changes) return std::nullopt;
    best.reserve(job.found.size());
    for (const auto& [pos, score] : job.found)
      best.emplace_back(py::reinterpret_borrow<py::object>(static_cast<PyObject*>(table_.at(pos).payload)), score);
  }
  return scored_copies(best, job.exact);
}

// --- lookups ---------------------------------------------------------------------------

py::object Engine::first_with_text(const mem::FieldPath& path, std::string_view text, FoundRow* row) {
  thread_local std::string key;  // its room kept from call to call
  key.assign(text);
  std::optional<Lock> held;
  std::unique_ptr<Lock> lock = locked_in_step(held) ? nullptr : synced();
  const std::vector<std::uint32_t>* rows = table_.mutable_column(path).rows_with(key);
  if (!rows || rows->empty()) return py::none();
  // The postings are in no order: the first stored is the lowest position.
  std::uint32_t first = (*rows)[0];
  for (std::uint32_t p : *rows) first = std::min(first, p);
  const mem::ChunkTable::Entry& entry = table_.at(first);
  if (row) {
    row->position = first;
    row->changes = table_.changes();
    row->id = entry.row.id;  // the row's own text, held (no copy of the characters)
  }
  return py::reinterpret_borrow<py::object>(static_cast<PyObject*>(entry.payload));
}

bool Engine::count_found(py::handle chunk, const FoundRow& found, py::handle metadata, py::handle count_key,
                         py::handle time_key, py::handle now, IndexState* index) {
  if (!PyDict_Check(metadata.ptr()) || PyDict_Size(metadata.ptr()) == 0) return false;
  // Python code (the counter's addition) runs with no lock held.
  PyObject* counted = PyDict_GetItemWithError(metadata.ptr(), count_key.ptr());
  if (!counted && PyErr_Occurred()) throw py::error_already_set();
  py::object next = py::reinterpret_steal<py::object>(
      counted ? PyNumber_Add(counted, py::int_(1).ptr()) : PyLong_FromLong(1));
  if (!next) throw py::error_already_set();
  if (PyDict_SetItem(metadata.ptr(), count_key.ptr(), next.ptr()) < 0 ||
      PyDict_SetItem(metadata.ptr(), time_key.ptr(), now.ptr()) < 0)
    throw py::error_already_set();
  // The dict as these two writes left it (0: the interpreter keeps no tag).
  const std::uint64_t written = dict_version(metadata.ptr());
  std::pair<std::string_view, mem::Datum> members[2] = {{pyrt::utf8(count_key), to_datum(next)},
                                                        {pyrt::utf8(time_key), to_datum(now)}};
  std::optional<mem::Row> row;
  std::vector<void*> dropped;
  {
    std::optional<Lock> held;
    std::unique_ptr<Lock> lock = locked_in_step(held) ? nullptr : synced();
    const std::string& id = found.id.text();
    // The row found is still at its position while the table is unchanged.
    const std::optional<std::uint32_t> position =
        table_.changes() == found.changes ? std::optional<std::uint32_t>(found.position) : table_.position_of(id);
    if (!position || table_.at(*position).payload != chunk.ptr()) return false;  // removed or replaced meanwhile: not written
    // As count_in_place: a row made again from the record when another
    // thread changed the two members meanwhile (waiting for the lock lets
    // other threads run).
    bool in_step = written != 0 && dict_version(metadata.ptr()) == written;
    if (!in_step) {
      PyObject* current = PyDict_GetItemWithError(metadata.ptr(), count_key.ptr());
      if (!current && PyErr_Occurred()) throw py::error_already_set();
      PyObject* current_time = PyDict_GetItemWithError(metadata.ptr(), time_key.ptr());
      if (!current_time && PyErr_Occurred()) throw py::error_already_set();
      in_step = current == next.ptr() && current_time == now.ptr();
    }
    const bool set_in_place = in_step && table_.set_metadata_members_at(*position, members);
    if (!set_in_place) {
      row = to_row(chunk);
      std::vector<const mem::Row*> rows{&*row};
      table_.reserve(rows);
      Py_INCREF(chunk.ptr());
      if (void* old = table_.put(std::move(*row), chunk.ptr())) dropped.push_back(old);
    }
    if (index && !index->eq.fields().empty()) {
      Lock ilock(index->mu);
      index->eq.index(id, set_in_place ? table_.at(*position).row : table_.find(id)->row);
    }
  }
  release(dropped);
  return true;
}

bool Engine::count_in_place(py::handle id, py::handle count_key, py::handle time_key, py::handle now,
                            IndexState* index) {
  if (!PyUnicode_Check(id.ptr())) return false;
  const std::string key = utf8(id);
  py::object chunk;
  FoundRow found;
  {
    auto lock = synced();
    const std::optional<std::uint32_t> position = table_.position_of(key);
    if (!position) return false;
    const mem::ChunkTable::Entry& entry = table_.at(*position);
    chunk = py::reinterpret_borrow<py::object>(static_cast<PyObject*>(entry.payload));
    found.position = *position;
    found.changes = table_.changes();
    found.id = entry.row.id;
  }
  // Python code (the counter's addition) runs with no lock held.
  py::object metadata = chunk.attr(pyrt::name<"metadata">());
  if (!PyDict_Check(metadata.ptr()) || PyDict_Size(metadata.ptr()) == 0) return false;
  count_found(chunk, found, metadata, count_key, time_key, now, index);  // false only when replaced meanwhile
  return true;
}

}  // namespace vorn::datastore::in_memory
