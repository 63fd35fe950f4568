// vorn_datastore.signature: holds only its docstring; the functions live in
// vorn_datastore.signature.webhook_signature.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.signature", "Module providing webhook signature utilities for HMAC SHA-256 verification.") {}
