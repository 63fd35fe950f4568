#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore", "Manages the data store of relevant information.") {
  m.attr("__all__") = pybind11::list();
}
