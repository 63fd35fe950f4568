// The SQLAlchemy objects that the SQL and PostgreSQL store modules share,
// declared once. SQLAlchemy is optional: each handle names its row of the
// import table (pyrt/optional.hpp), so a missing install fails on first use
// with the hint of its extra, and nothing is imported before that. A file
// names the ones it uses:
//
//   using vorn::datastore::sql::handles::sa_select;
#pragma once

#include "pyrt/imports.hpp"

namespace vorn::datastore::sql::handles {

inline pyrt::Lazy sa_async_sessionmaker{pyrt::optional::sqlalchemy_asyncio, "async_sessionmaker"};
inline pyrt::Lazy sa_AsyncSession{pyrt::optional::sqlalchemy_asyncio, "AsyncSession"};
inline pyrt::Lazy sa_func{pyrt::optional::sqlalchemy, "func"};
inline pyrt::Lazy sa_MetaData{pyrt::optional::sqlalchemy, "MetaData"};
inline pyrt::Lazy sa_select{pyrt::optional::sqlalchemy, "select"};
inline pyrt::Lazy sa_SQLAlchemyError{pyrt::optional::sqlalchemy, "exc.SQLAlchemyError"};
inline pyrt::Lazy sa_text{pyrt::optional::sqlalchemy, "text"};

}  // namespace vorn::datastore::sql::handles
