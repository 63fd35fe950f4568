// vorn_inference.lm_invoker: language-model invokers.
#include "pyrt/module.hpp"

// Offers BaseLMInvoker at package level, taken from its defining module.
PYRT_MODULE("vorn_inference.lm_invoker", "Language-model invokers.") {
  pyrt::export_from(m, {{"vorn_inference.lm_invoker.lm_invoker", "BaseLMInvoker"}});
}
