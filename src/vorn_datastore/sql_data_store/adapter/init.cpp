// vorn_datastore.sql_data_store.adapter: holds nothing but its docstring.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.sql_data_store.adapter",
            "Modules containing adapters to be used in SQL data store implementations.") {}
