// The failure texts of the relational store, shared by its constants module
// (which publishes them) and the store (which reports with them).
#pragma once

namespace vorn::datastore::sql_data_store {

inline constexpr const char* kQueryErrorMsg = "SQL database query failed";
inline constexpr const char* kCreateErrorMsg = "SQL database creation failed";
inline constexpr const char* kReadErrorMsg = "SQL database read failed";
inline constexpr const char* kDeleteErrorMsg = "SQL database deletion failed";
inline constexpr const char* kUpdateErrorMsg = "SQL database update failed";
inline constexpr const char* kUnexpectedErrorMsg = "Unexpected error when interacting with SQL database";

}  // namespace vorn::datastore::sql_data_store
