// The OpenSearch client library's classes, as the shared Elastic-like code
// uses them (one Engine for every OpenSearch module).
#pragma once

#include "vorn_datastore/data_store/_elastic_core/_support/engine.hpp"

namespace vorn::datastore::opensearch {

extern const elastic::Engine kEngine;

}  // namespace vorn::datastore::opensearch
