/*
 * Defines the top-level package with an empty body; it adds nothing itself.
 */
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_inference", "Stand-in for the sibling inference library: invokers and their types.") {}
