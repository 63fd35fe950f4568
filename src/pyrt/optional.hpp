// The import table of the optional libraries: every library the system
// imports that a plain install does not bring, with the distribution that
// provides it and the vorn-datastore extra that installs it. Handles to them
// name their row, never an extra of their own:
//
//   pyrt::Lazy requests_Session{pyrt::optional::requests, "Session"};
//
// A missing library fails, on first use, with ImportError naming the extra
// ("pip install \"vorn-datastore[crypto]\""). tests/python/test_optional_imports.py
// checks each row against pyproject.toml.
#pragma once

namespace pyrt {

struct OptionalLibrary {
  const char* module;        // import name
  const char* distribution;  // the requirement of the extra that brings it
  const char* extra;         // the extra of vorn-datastore that brings it
};

namespace optional {
inline constexpr OptionalLibrary requests{"requests", "requests", "crypto"};
inline constexpr OptionalLibrary urllib3{"urllib3", "requests", "crypto"};  // comes with requests
inline constexpr OptionalLibrary langchain_core{"langchain_core", "langchain-core", "langchain"};
inline constexpr OptionalLibrary langchain_chroma{"langchain_chroma", "langchain-chroma", "chroma"};
inline constexpr OptionalLibrary minio{"minio", "minio", "object-storage"};
inline constexpr OptionalLibrary pymilvus{"pymilvus", "pymilvus", "milvus"};
inline constexpr OptionalLibrary redis{"redis", "redis", "redis"};
inline constexpr OptionalLibrary redis_search_query{"redis.commands.search.query", "redis", "redis"};
inline constexpr OptionalLibrary redisvl_index{"redisvl.index", "redisvl", "redis"};
inline constexpr OptionalLibrary redisvl_schema{"redisvl.schema", "redisvl", "redis"};
inline constexpr OptionalLibrary redisvl_query{"redisvl.query", "redisvl", "redis"};
inline constexpr OptionalLibrary redisvl_query_filter{"redisvl.query.filter", "redisvl", "redis"};
inline constexpr OptionalLibrary redisvl_cache_llm{"redisvl.extensions.cache.llm", "redisvl", "redis"};
inline constexpr OptionalLibrary redisvl_vectorize{"redisvl.utils.vectorize", "redisvl", "redis"};
// SQL back end
inline constexpr OptionalLibrary sqlalchemy{"sqlalchemy", "sqlalchemy", "sql"};
inline constexpr OptionalLibrary sqlalchemy_asyncio{"sqlalchemy.ext.asyncio", "sqlalchemy", "sql"};
inline constexpr OptionalLibrary sqlalchemy_postgresql{"sqlalchemy.dialects.postgresql", "sqlalchemy", "postgresql"};
inline constexpr OptionalLibrary pandas{"pandas", "pandas", "sql"};
// FalkorDB graph stores: the graph client and the Redis pool under it
inline constexpr OptionalLibrary falkordb_asyncio{"falkordb.asyncio", "falkordb", "kg"};
inline constexpr OptionalLibrary redis_asyncio_graph{"redis.asyncio", "redis", "kg"};

// Every row, for the check against the project's extras.
inline constexpr const OptionalLibrary* all[] = {
    &requests, &urllib3,    &langchain_core, &langchain_chroma, &minio,        &pymilvus, &redis, &redis_search_query, &redisvl_index,
    &redisvl_schema, &redisvl_query, &redisvl_query_filter, &redisvl_cache_llm, &redisvl_vectorize,
    &sqlalchemy, &sqlalchemy_asyncio, &sqlalchemy_postgresql, &pandas,
    &falkordb_asyncio, &redis_asyncio_graph};
}  // namespace optional

}  // namespace pyrt
