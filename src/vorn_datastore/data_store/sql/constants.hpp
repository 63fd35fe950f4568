// What other modules use of vorn_datastore.data_store.sql.constants in C++:
// the read-only gate's vocabulary, made once when the module runs.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::sql::constants {

// READ_ONLY_SQL_KEYWORDS
inline pyrt::Exported read_only_keywords{"vorn_datastore.data_store.sql.constants"};
// SQL_FIRST_KEYWORD_PATTERN
inline pyrt::Exported first_keyword_pattern{"vorn_datastore.data_store.sql.constants"};
// SQL_LEADING_COMMENT_PATTERN
inline pyrt::Exported leading_comment_pattern{"vorn_datastore.data_store.sql.constants"};
// SQL_NON_READ_ONLY_KEYWORD_PATTERN
inline pyrt::Exported non_read_only_keyword_pattern{"vorn_datastore.data_store.sql.constants"};
// SQL_STATEMENT_SEPARATOR
inline pyrt::Exported statement_separator{"vorn_datastore.data_store.sql.constants"};

}  // namespace vorn::datastore::sql::constants
