#include "vorn_datastore/data_store/redis/_support/store_vector.hpp"

namespace vorn::datastore::redis {

// Until the vector capability is registered here, the store keeps the base's
// `with_vector` and `vector`.
void add_vector_registration(pyrt::ClassBuilder&) {}

}  // namespace vorn::datastore::redis
