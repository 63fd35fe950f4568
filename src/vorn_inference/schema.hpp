// What other modules use of vorn_inference.schema in C++: the types invokers
// take and give.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::inference {

// Message (a chat message record)
inline pyrt::Exported message_class{"vorn_inference.schema.message"};
// MessageRole (the enumeration of message roles)
inline pyrt::Exported message_role_enum{"vorn_inference.schema.message"};
// LMOutput
inline pyrt::Exported lm_output_class{"vorn_inference.schema.lm_output"};
// ModelId
inline pyrt::Exported model_id_class{"vorn_inference.schema.model_id"};
// Vector (the alias list[float]; calling it makes a list)
inline pyrt::Exported vector_type{"vorn_inference.schema"};

}  // namespace vorn::inference
