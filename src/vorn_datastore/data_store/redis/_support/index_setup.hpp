// The search index of a Redis store, shared by its capabilities: the key form
// of its chunk hashes, the creation of the index (adopting one that another
// writer made first), the addition of fields an adopted index lacks, and a
// per-process count of changes to each index's field list.
//
// Key form: every chunk hash of the index "docs" lives under "docs::<id>", and
// the index covers exactly that prefix, so an index named "docs:old" (keys
// "docs:old::<id>") is never reached through "docs".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "pyrt/task.hpp"

namespace vorn::datastore::redis {

namespace py = pybind11;

// "<index>::", the prefix of every chunk key of the index.
std::string key_prefix(std::string_view index_name);

// The SCAN pattern of exactly the keys under key_prefix: the name with the
// glob characters * ? [ ] \ escaped, then "::*".
std::string clear_pattern(std::string_view index_name);

// One field of an index schema as FT.CREATE / FT.ALTER take it: the name, the
// type (TEXT, TAG, NUMERIC, VECTOR, ...) and the words after the type (for a
// vector field: FLAT 6 TYPE FLOAT32 DIM <n> DISTANCE_METRIC COSINE).
struct SchemaField {
  std::string name;
  std::string type;
  std::vector<std::string> options;
};
using Schema = std::vector<SchemaField>;

// The schema field of a field configuration's name and type: the name with
// every "." replaced by "_"; NUMERIC for "numeric", TAG for "tag" (any case),
// TEXT for anything else.
SchemaField metadata_schema_field(std::string_view name, std::string_view type);

// Sends FT.CREATE <index> ON HASH PREFIX 1 <index>:: STOPWORDS 0 SCHEMA
// <fields...> (without stop words, text equality on a value such as "a" or
// "the" finds it).
// Resolves to True when this call created the index and to False when the
// server answered that the index already exists (a concurrent first writer
// made it: adopt it). Every other error propagates.
pyrt::Task create_index(py::object client, std::string index_name, Schema schema);

// The names of the index's schema fields (FT.INFO attributes), in order.
pyrt::Task index_field_names(py::object client, std::string index_name);

// Adds, with one FT.ALTER <index> SCHEMA ADD ..., the fields of `schema` whose
// names the index does not hold yet; resolves to the list of names added (an
// empty list sends no FT.ALTER). An ALTER refused because a concurrent writer
// added the same field meanwhile is retried once with what is still missing.
// A change is noted (note_schema_changed).
pyrt::Task add_missing_fields(py::object client, std::string index_name, Schema schema);

// A count per index name of the changes this process made to its field list
// (FT.ALTER). A capability that caches the index's fields keeps the count it
// read them at and reads them again once the count moved.
std::uint64_t schema_generation(std::string_view index_name);
void note_schema_changed(std::string_view index_name);

}  // namespace vorn::datastore::redis
