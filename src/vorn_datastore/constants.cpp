// vorn_datastore.constants: the shared defaults, key names and small
// enumerations, published from the native definitions.
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/constants/constants.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"

namespace py = pybind11;
namespace c = vorn::core::constants;

namespace {

py::str text(std::string_view s) { return py::str(s.data(), s.size()); }

// A plain holder of named text constants: no base, no iteration, no lookup.
void holder(py::module_& m, const char* name, const char* doc,
            std::initializer_list<std::pair<const char*, std::string_view>> members) {
  pyrt::ClassBuilder cls(m, name, doc);
  for (const auto& [member, value] : members) cls.attr(member, text(value));
  cls.finish();
}

}  // namespace

PYRT_MODULE("vorn_datastore.constants", "Contains constants used throughout the vorn_datastore package.") {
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
  m.attr("WORD_EXTRACTION_PATTERN") = text(c::kWordExtractionPattern);

  pyrt::make_str_enum(m, "FieldType",
                      {{"NUMERIC", std::string(c::field_type::kNumeric)},
                       {"TAG", std::string(c::field_type::kTag)},
                       {"TEXT", std::string(c::field_type::kText)}},
                      "Redis Search field types for filterable fields.");

  holder(m, "CHUNK_KEYS", "Dictionary-like keys used internally for in-memory chunk representation.",
         {{"ID", c::chunk_keys::kId},
          {"TEXT", c::chunk_keys::kText},
          {"CONTENT", c::chunk_keys::kContent},
          {"METADATA", c::chunk_keys::kMetadata},
          {"VECTOR", c::chunk_keys::kVector},
          {"SCORE", c::chunk_keys::kScore}});

  holder(m, "METADATA_KEYS", "Metadata keys used in the cache compatible vector data store.",
         {{"EMBEDDINGS", c::metadata_keys::kEmbeddings},
          {"DOCUMENTS", c::metadata_keys::kDocuments},
          {"METADATAS", c::metadata_keys::kMetadatas},
          {"METADATA", c::metadata_keys::kMetadata},
          {"ORIGINAL_KEY", c::metadata_keys::kOriginalKey},
          {"CACHE_VALUE", c::metadata_keys::kCacheValue},
          {"CACHE_CREATED", c::metadata_keys::kCacheCreated},
          {"TTL", c::metadata_keys::kTtl},
          {"EXPIRE_AT", c::metadata_keys::kExpireAt},
          {"LAST_USED_AT", c::metadata_keys::kLastUsedAt},
          {"ACCESS_COUNT", c::metadata_keys::kAccessCount}});

  // UPDATE repeats DELETE's value, so the enum makes it an alias of DELETE.
  pyrt::make_enum(m, "DefaultBatchSize", "IntEnum",
                  {{"DELETE", py::int_(c::kDefaultDeleteBatchSize)}, {"UPDATE", py::int_(c::kDefaultUpdateBatchSize)}},
                  "Default batch sizes for datastore operations.");
}
