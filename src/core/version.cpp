namespace vorn::core {
const char* version() { return "0.1.0"; }
}  // namespace vorn::core
