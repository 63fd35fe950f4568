// vorn_datastore.sql_data_store.constants: the relational store's failure texts.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/sql_data_store/constants.hpp"

namespace py = pybind11;
namespace sds = vorn::datastore::sql_data_store;

// Publishes the failure texts to Python from the same C++ constants the store reports with, so the
// two cannot drift apart; rebinding a name in Python does not change what the store raises.
PYRT_MODULE("vorn_datastore.sql_data_store.constants", "Messages with which the relational store reports failures.") {
  // The store uses the text as a prefix, followed by a colon and the error's scrubbed text, as in
  // "SQL database query failed: ...".
  pyrt::module_attr(m, "QUERY_ERROR_MSG", py::str(sds::kQueryErrorMsg), "str", "The toolkit failed inside ``query``.");
  pyrt::module_attr(m, "CREATE_ERROR_MSG", py::str(sds::kCreateErrorMsg), "str", "The toolkit failed inside ``create``.");
  pyrt::module_attr(m, "READ_ERROR_MSG", py::str(sds::kReadErrorMsg), "str", "The toolkit failed inside ``read``.");
  pyrt::module_attr(m, "DELETE_ERROR_MSG", py::str(sds::kDeleteErrorMsg), "str", "The toolkit failed inside ``delete``.");
  pyrt::module_attr(m, "UPDATE_ERROR_MSG", py::str(sds::kUpdateErrorMsg), "str", "The toolkit failed inside ``update``.");
  pyrt::module_attr(m, "UNEXPECTED_ERROR_MSG", py::str(sds::kUnexpectedErrorMsg), "str",
                    "Any other failure inside one of the store's operations.");
}
