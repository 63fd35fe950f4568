// The Elasticsearch client library's classes, as the shared Elastic-like code
// uses them (one Engine for every Elasticsearch module).
#pragma once

#include "vorn_datastore/data_store/_elastic_core/_support/engine.hpp"

namespace vorn::datastore::elasticsearch {

extern const elastic::Engine kEngine;

}  // namespace vorn::datastore::elasticsearch
