// What other modules use of vorn_datastore.exceptions in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::errors {

// DatastoreDebugInfo
inline pyrt::Exported datastore_debug_info_type{"vorn_datastore.exceptions"};
// BaseDatastoreError
inline pyrt::Exported base_datastore_error_class{"vorn_datastore.exceptions"};
// The coded errors
inline pyrt::Exported encryption_error_class{"vorn_datastore.exceptions"};
// `inline` gives the whole program one object per handle, so the class registered by
// exceptions.cpp is the one every includer sees.
inline pyrt::Exported decryption_error_class{"vorn_datastore.exceptions"};
inline pyrt::Exported cache_eviction_start_error_class{"vorn_datastore.exceptions"};
inline pyrt::Exported cache_eviction_close_error_class{"vorn_datastore.exceptions"};
inline pyrt::Exported embedding_invocation_error_class{"vorn_datastore.exceptions"};
// The text is the name that exceptions.cpp gives to PYRT_MODULE; renaming the module means
// changing it here too.
inline pyrt::Exported openbao_authentication_error_class{"vorn_datastore.exceptions"};

}  // namespace vorn::datastore::errors
