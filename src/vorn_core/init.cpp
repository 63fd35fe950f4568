/*
 * Defines the top-level package module, whose body binds nothing itself.
 */
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_core", "Stand-in for the sibling core library: records, errors, logging and helpers.") {}
