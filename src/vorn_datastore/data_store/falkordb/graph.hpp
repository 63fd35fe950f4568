// What other modules use of vorn_datastore.data_store.falkordb.graph in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::falkordb {

// FalkorDBGraphCapability
inline pyrt::Exported graph_capability_class{"vorn_datastore.data_store.falkordb.graph"};

}  // namespace vorn::datastore::falkordb
