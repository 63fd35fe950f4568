// What other modules use of vorn_inference.em_invoker.langchain in C++.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::inference {

// The module's `EMInvokerEmbeddings` (borrowed; kept for the life of the
// process), made on first use as the module attribute is: it loads LangChain.
pybind11::handle em_invoker_embeddings_class();

}  // namespace vorn::inference
