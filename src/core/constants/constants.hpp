// Shared defaults and key names of stored documents, cache entries and engine
// queries. The Python module vorn_datastore.constants publishes these same
// values; native code (query translators, the in-memory index, fuzzy
// matching) reads them from here.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorn::core::constants {

inline constexpr std::int64_t kDefaultTopK = 10;
inline constexpr std::int64_t kDefaultFetchK = 50;
inline constexpr std::int64_t kDefaultRequestTimeout = 60;  // seconds
inline constexpr std::string_view kSimilarityScore = "score";
inline constexpr std::int64_t kDefaultFuzzyMatchMaxDistance = 2;
inline constexpr std::int64_t kDefaultRedisQueryBatchSize = 1000;
inline constexpr std::int64_t kDefaultRedisFilterQueryNumResults = 10000;
inline constexpr std::string_view kRedisDefaultHost = "localhost";
inline constexpr std::int64_t kRedisDefaultPort = 6379;
inline constexpr std::int64_t kRedisDefaultDb = 0;
inline constexpr std::string_view kFieldConfigName = "name";
inline constexpr std::string_view kFieldConfigType = "type";
inline constexpr std::string_view kBoolTrueStr = "1";
inline constexpr std::string_view kBoolFalseStr = "0";
inline constexpr std::string_view kMetadataPrefix = "metadata_";
inline constexpr std::string_view kMetadataSeparator = ".";
inline constexpr std::string_view kListSeparator = ",";
// A word is a maximal run of word characters: Unicode letters, characters
// with a numeric type, and the underscore.
inline constexpr std::string_view kWordExtractionPattern = R"(\w+)";

// Redis Search field types of filterable fields.
namespace field_type {
inline constexpr std::string_view kNumeric = "numeric";
inline constexpr std::string_view kTag = "tag";
inline constexpr std::string_view kText = "text";
}  // namespace field_type

// Field names of a chunk handled as a dictionary or an engine document.
namespace chunk_keys {
inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kContent = "content";
inline constexpr std::string_view kMetadata = "metadata";
inline constexpr std::string_view kVector = "vector";
inline constexpr std::string_view kScore = "score";
}  // namespace chunk_keys

// Keys of cache entries and of the lists exchanged with vector stores.
namespace metadata_keys {
inline constexpr std::string_view kEmbeddings = "embeddings";
inline constexpr std::string_view kDocuments = "documents";
inline constexpr std::string_view kMetadatas = "metadatas";
inline constexpr std::string_view kMetadata = "metadata";
inline constexpr std::string_view kOriginalKey = "original_key";
inline constexpr std::string_view kCacheValue = "cache_value";
inline constexpr std::string_view kCacheCreated = "cache_created";
inline constexpr std::string_view kTtl = "ttl";
inline constexpr std::string_view kExpireAt = "expire_at";
inline constexpr std::string_view kLastUsedAt = "last_used_at";
inline constexpr std::string_view kAccessCount = "access_count";
}  // namespace metadata_keys

// Default batch sizes of data-store operations (one value, two names).
inline constexpr std::int64_t kDefaultDeleteBatchSize = 100;
inline constexpr std::int64_t kDefaultUpdateBatchSize = kDefaultDeleteBatchSize;

}  // namespace vorn::core::constants
