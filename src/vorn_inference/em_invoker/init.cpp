// vorn_inference.em_invoker: embedding-model invokers.
#include "pyrt/module.hpp"

// Offers the two invoker classes at package level, each taken from the module that defines it.
PYRT_MODULE("vorn_inference.em_invoker", "Embedding-model invokers.") {
  pyrt::export_from(m, {{"vorn_inference.em_invoker.em_invoker", "BaseEMInvoker"},
                        {"vorn_inference.em_invoker.hashing_em_invoker", "HashingEMInvoker"}});
}
