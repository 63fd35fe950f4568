// What other modules use of vorn_datastore.data_store._elastic_core.elastic_like_core in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::elastic {

// ElasticLikeCore
inline pyrt::Exported elastic_like_core_class{"vorn_datastore.data_store._elastic_core.elastic_like_core"};

}  // namespace vorn::datastore::elastic
