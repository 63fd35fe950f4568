// What other modules use of vorn_datastore.data_store.object_storage.file in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::object_storage {

// ObjectStorageFileCapability
inline pyrt::Exported file_capability_class{"vorn_datastore.data_store.object_storage.file"};

}  // namespace vorn::datastore::object_storage
