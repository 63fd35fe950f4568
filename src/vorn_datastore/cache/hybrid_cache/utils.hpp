// What other modules use of vorn_datastore.cache.hybrid_cache.utils in C++.
#pragma once

#include <cstddef>
#include <string_view>

#include <pybind11/pybind11.h>

#include "pyrt/exported.hpp"

namespace vorn::datastore::cache {

// A regular file opened to read. It is opened without blocking and checked on
// its descriptor, so a FIFO, a device or a socket is refused (OSError "Not a
// regular file") instead of read forever, and a directory fails as opening it
// to read does (IsADirectoryError). With `follow_links` false a symbolic link
// at `path` itself is refused (OSError ELOOP) rather than read through. Reads
// release the GIL.
class RegularFile {
 public:
  explicit RegularFile(pybind11::handle path, bool follow_links = true);
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  // The length the file had when it was opened.
  std::size_t size() const { return size_; }
  // Reads the next block into `block`; an empty view at the end of the file.
  std::string_view read_block(char* block, std::size_t capacity);
  // The whole content from here to the end.
  pybind11::bytes read_all();

 private:
  pybind11::object path_;
  int fd_ = -1;
  std::size_t size_ = 0;
};

// generate_key_from_func, the default key function of the `cache` decorator.
inline pyrt::Exported hybrid_key_from_func_function{"vorn_datastore.cache.hybrid_cache.utils"};

}  // namespace vorn::datastore::cache
