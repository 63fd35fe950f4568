// vorn_datastore.constants: the shared defaults, key names and small
// enumerations, published from the native definitions.
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/constants/constants.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/constants.hpp"

namespace py = pybind11;
namespace c = vorn::core::constants;

namespace {

// The view is passed with its length because a string_view need not end in a zero byte; building
// the str from data() alone could read past its end.
py::str text(std::string_view s) { return py::str(s.data(), s.size()); }

// One row of a holder() table. The value is a view and owns nothing, so the characters it points
// to must outlive the holder() call. A row with two entries leaves doc at nullptr, which means the
// member gets no docstring.
struct HeldText {
  const char* name;
  std::string_view value;
  const char* doc = nullptr;
};

// A plain holder of named text constants: no base, no iteration, no lookup.
void holder(py::module_& m, const char* name, const char* doc, std::initializer_list<HeldText> members) {
  // The members are walked twice because the two steps need different objects: values go onto the
  // builder before finish(), while docstrings are attached to the finished class that finish()
  // returns.
  pyrt::ClassBuilder cls(m, name, doc);
  for (const HeldText& member : members) cls.attr(member.name, text(member.value));
  py::object made = cls.finish();
  // Rows without a doc are skipped here, so for CHUNK_KEYS, whose rows carry names and values
  // alone, this pass changes nothing.
  for (const HeldText& member : members)
    if (member.doc) pyrt::document(made, member.name, member.doc);
}

}  // namespace

PYRT_MODULE("vorn_datastore.constants", "Contains constants used throughout the vorn_datastore package.") {
  // Values assigned without text() rely on pybind11's own conversion to a Python object. The names
  // on the left are what Python code imports, so renaming one breaks importers even though the C++
  // constant is unchanged.
  m.attr("DEFAULT_TOP_K") = c::kDefaultTopK;
  m.attr("DEFAULT_FETCH_K") = c::kDefaultFetchK;
  m.attr("DEFAULT_REQUEST_TIMEOUT") = c::kDefaultRequestTimeout;
  m.attr("SIMILARITY_SCORE") = text(c::kSimilarityScore);
  m.attr("DEFAULT_FUZZY_MATCH_MAX_DISTANCE") = c::kDefaultFuzzyMatchMaxDistance;
  m.attr("DEFAULT_REDIS_QUERY_BATCH_SIZE") = c::kDefaultRedisQueryBatchSize;
  m.attr("DEFAULT_REDIS_FILTER_QUERY_NUM_RESULTS") = c::kDefaultRedisFilterQueryNumResults;
  m.attr("REDIS_DEFAULT_HOST") = text(c::kRedisDefaultHost);
  m.attr("REDIS_DEFAULT_PORT") = c::kRedisDefaultPort;
  m.attr("REDIS_DEFAULT_DB") = c::kRedisDefaultDb;
  m.attr("FIELD_CONFIG_NAME") = text(c::kFieldConfigName);
  m.attr("FIELD_CONFIG_TYPE") = text(c::kFieldConfigType);
  m.attr("BOOL_TRUE_STR") = text(c::kBoolTrueStr);
  m.attr("BOOL_FALSE_STR") = text(c::kBoolFalseStr);
  m.attr("METADATA_PREFIX") = text(c::kMetadataPrefix);
  m.attr("METADATA_SEPARATOR") = text(c::kMetadataSeparator);
  m.attr("LIST_SEPARATOR") = text(c::kListSeparator);
  // The attribute is set before document() is called with its name; keep the two lines in this
  // order, so that the name exists when its docstring is attached.
  m.attr("WORD_EXTRACTION_PATTERN") = text(c::kWordExtractionPattern);
  pyrt::document(m, "WORD_EXTRACTION_PATTERN", "Regular expression of one word: a maximal run of word characters.");

  // Each value is copied into a std::string for the enum builder. The returned class is kept in
  // field_type because the member docstrings below are attached to it and not to the module.
  py::object field_type = pyrt::make_str_enum(m, "FieldType",
                                              {{"NUMERIC", std::string(c::field_type::kNumeric)},
                                               {"TAG", std::string(c::field_type::kTag)},
                                               {"TEXT", std::string(c::field_type::kText)}},
                                              "Redis Search field types for filterable fields.");
  pyrt::document(field_type, "NUMERIC", "Numeric field type for range queries.");
  pyrt::document(field_type, "TAG", "Tag field type for exact matching and filtering.");
  pyrt::document(field_type, "TEXT", "Text field type for full-text search.");

  // The native chunk_keys values are published under the same words Python uses, so a key changed
  // in the core constants changes on both sides at once.
  holder(m, "CHUNK_KEYS", "Dictionary-like keys used internally for in-memory chunk representation.",
         {{"ID", c::chunk_keys::kId},
          {"TEXT", c::chunk_keys::kText},
          {"CONTENT", c::chunk_keys::kContent},
          {"METADATA", c::chunk_keys::kMetadata},
          {"VECTOR", c::chunk_keys::kVector},
          {"SCORE", c::chunk_keys::kScore}});

  // METADATAS and METADATA are separate entries: the first names a list of metadata dictionaries
  // exchanged with a vector store, the second the metadata of the cache. Swapping them would still
  // compile.
  holder(m, "METADATA_KEYS", "Metadata keys used in the cache compatible vector data store.",
         {{"EMBEDDINGS", c::metadata_keys::kEmbeddings, "Key for the embeddings in the cache."},
          {"DOCUMENTS", c::metadata_keys::kDocuments, "Key for the documents in the cache."},
          {"METADATAS", c::metadata_keys::kMetadatas,
           "Key for the list of metadata dictionaries asked of and returned by a vector store."},
          {"METADATA", c::metadata_keys::kMetadata, "Key for the metadata in the cache."},
          {"ORIGINAL_KEY", c::metadata_keys::kOriginalKey, "Key to store the original key value."},
          {"CACHE_VALUE", c::metadata_keys::kCacheValue, "Key for the cached value."},
          {"CACHE_CREATED", c::metadata_keys::kCacheCreated, "Key for the timestamp when the cache was created."},
          {"TTL", c::metadata_keys::kTtl, "Key for the time-to-live of the cache."},
          {"EXPIRE_AT", c::metadata_keys::kExpireAt, "Key for the expiration time of the cache."},
          {"LAST_USED_AT", c::metadata_keys::kLastUsedAt, "Key for the last used time of the cache."},
          {"ACCESS_COUNT", c::metadata_keys::kAccessCount, "Key for the access count of the cache."}});

  // UPDATE repeats DELETE's value, so the enum makes it an alias of DELETE.
  py::object batch_size = pyrt::make_enum(
      m, "DefaultBatchSize", "IntEnum",
      {{"DELETE", py::int_(c::kDefaultDeleteBatchSize)}, {"UPDATE", py::int_(c::kDefaultUpdateBatchSize)}},
      "Default batch sizes for datastore operations.");
  // Hands the new enum to the C++ side. default_batch_size_enum is an inline variable in
  // constants.hpp, so the whole program shares one object and C++ callers get the same class that
  // Python imports, not a second enum with equal values.
  vorn::datastore::constants::default_batch_size_enum.set(batch_size);
  // Because of the alias, iterating over DefaultBatchSize yields one member, and
  // DefaultBatchSize(value) gives DELETE even when the number was meant as the update size.
  pyrt::document(batch_size, "DELETE", "Default batch size for delete operations.");
  pyrt::document(batch_size, "UPDATE", "Default batch size for update operations (another name of DELETE).");
}
