// The declaration of `invoke` that BaseEMInvoker and the invokers built on it
// share: one text gives one vector, a list of texts gives a list of vectors.
#pragma once

#include "pyrt/functions.hpp"

namespace vorn::inference::invoke {

inline constexpr const char* kDoc = "One vector for one text, or one vector per text (in order) for a list of texts.";
inline pyrt::arg text_or_texts() { return pyrt::arg("text_or_texts", "str | list[str]"); }
inline const pyrt::result_type kResult{"Vector | list[Vector]"};
inline const pyrt::overload kOneText{{"str"}, "Vector"};
inline const pyrt::overload kTexts{{"list[str]"}, "list[Vector]"};

}  // namespace vorn::inference::invoke
