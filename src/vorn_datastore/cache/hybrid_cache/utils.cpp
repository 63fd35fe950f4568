// vorn_datastore.cache.hybrid_cache.utils: fixed-length cache keys from a
// text, a file's contents, or a function's name and call arguments.
//
// Both keys are the SHA-256 of a byte string. The hashed text of a function
// call is the form persistent caches share, so it must not change.
#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

#include "core/crypto/sha256.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/cache/hybrid_cache/utils.hpp"

namespace py = pybind11;

namespace {

using vorn::datastore::handles::core_LoggerManager;
pyrt::Lazy os_path_exists{"os.path", "exists"};
pyrt::Lazy errno_EINVAL{"errno", "EINVAL"};

// Only the size of the stack buffer for one read. The digest is fed in sequence, so another size
// gives the same hash.
constexpr std::size_t kBlock = 4096;
py::handle this_module;  // for its `logger`, read at each use

// The strict UTF-8 bytes of a text (UnicodeEncodeError for a lone surrogate).
std::string_view utf8_strict(py::handle text, const char* what) {
  // Checked here so that the TypeError names the offending argument through `what`.
  if (!PyUnicode_Check(text.ptr()))
    throw py::type_error(std::string(what) + " must be a str, got " + pyrt::type_name(text) + ".");
  Py_ssize_t size = 0;
  // The view returned below points into the UTF-8 buffer that the str object itself keeps, so the
  // caller must hold `text` for as long as it uses the view. Taking the size along keeps embedded
  // NULs.
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw py::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

// Sets the OSError of the failed call for `path` (errno as the call left it).
[[noreturn]] void raise_errno(py::handle path) {
  // Python picks the OSError subclass from errno, for example ENOENT gives FileNotFoundError, so
  // no call that may change errno can come between the failure and this line.
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

// Feeds the bytes of the regular file at `path` to `digest`.
void hash_file(py::handle path, vorn::core::crypto::Sha256& digest) {
  // `digest` may already hold a prefix, and the blocks are appended to it. When a read throws
  // midway it is left partly fed, so the caller must drop it.
  vorn::datastore::cache::RegularFile file(path);
  char block[kBlock];
  for (;;) {
    std::string_view got = file.read_block(block, sizeof block);
    if (got.empty()) break;
    digest.update(got);
  }
}

}  // namespace

namespace vorn::datastore::cache {

RegularFile::RegularFile(py::handle path, bool follow_links) : path_(py::reinterpret_borrow<py::object>(path)) {
  py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
  if (!encoded) throw py::error_already_set();
  // Points into `encoded`, which has to outlive the open call; it is taken here because no Python
  // object may be touched once the GIL is released.
  const char* name = PyBytes_AS_STRING(encoded.ptr());
  {
    py::gil_scoped_release unlocked;
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the type check
    // below could refuse it. O_NOFOLLOW concerns only the last component of the path; links in its
    // directories are still followed.
    fd_ = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  }
  if (fd_ < 0) raise_errno(path);
  struct stat info {};
  if (::fstat(fd_, &info) != 0) raise_errno(path);
  if (S_ISDIR(info.st_mode)) {
    // Opening a directory with O_RDONLY succeeds, so the error is set by hand; EISDIR becomes
    // IsADirectoryError.
    errno = EISDIR;
    raise_errno(path);
  }
  if (!S_ISREG(info.st_mode)) {
    // No system call failed here, so errno says nothing useful. The tuple becomes the arguments of
    // OSError and fills its errno, strerror and filename.
    PyErr_SetObject(PyExc_OSError, py::make_tuple(errno_EINVAL(), "Not a regular file", path).ptr());
    throw py::error_already_set();
  }
  size_ = static_cast<std::size_t>(info.st_size);
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The view lies in the caller's `block` and holds until that is overwritten. `capacity` must not
// be 0, since a read of 0 bytes looks like the end of the file.
std::string_view RegularFile::read_block(char* block, std::size_t capacity) {
  ssize_t got;
  {
    py::gil_scoped_release unlocked;
    // A signal that interrupts the read before any byte arrives is no failure, so the read is
    // repeated.
    do got = ::read(fd_, block, capacity);
    while (got < 0 && errno == EINTR);
  }
  if (got < 0) raise_errno(path_);
  return {block, static_cast<std::size_t>(got)};
}

py::bytes RegularFile::read_all() {
  // The length seen at open, plus one byte to notice a file that grew.
  std::string content(size_ + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    // Keeps room for at least one byte, as a full buffer would read 0 bytes and pass for the end.
    // With a length of 10 the buffer is 11: one read fills 10, the next gets nothing and stops. If
    // the file grew and all 11 fill, the buffer becomes 22.
    if (filled == content.size()) content.resize(content.size() * 2);
    std::string_view got = read_block(content.data() + filled, content.size() - filled);
    if (got.empty()) break;
    filled += got.size();
  }
  return py::bytes(content.data(), filled);
}

}  // namespace vorn::datastore::cache

namespace {

py::str generate_cache_key(py::object input, py::object key_prefix) {
  vorn::core::crypto::Sha256 digest;
  digest.update(utf8_strict(key_prefix, "key_prefix"));
  std::string_view text = utf8_strict(input, "input_");
  // A broken symbolic link counts as not existing, so its path is hashed as text. Once the answer
  // is yes there is no way back to the text: a failed open or read raises.
  if (!pyrt::truth(os_path_exists()(input))) {
    digest.update(text);
    return py::str(digest.hex_digest());
  }
  try {
    hash_file(input, digest);
  } catch (py::error_already_set& error) {
    // KeyboardInterrupt and other non-Exception errors pass through unlogged.
    if (!error.matches(PyExc_Exception)) throw;
    py::object logger = py::reinterpret_borrow<py::object>(this_module).attr("logger");
    logger.attr("error")("Error hashing file " + std::string(text) + ": " + pyrt::shown(error.value()));
    throw;
  }
  return py::str(digest.hex_digest());
}

// "<name>:" + str([str(a) for a in args]) + str(sorted((k, str(v)) for k, v in kwargs.items()))
py::str generate_key_from_func(py::object func_name, py::args args, py::kwargs kwargs) {
  py::list positional(args.size());
  // Each argument becomes text before the list is printed, so types leave no trace: 42 and '42'
  // both appear as '42'.
  for (std::size_t i = 0; i < args.size(); ++i) positional[i] = pyrt::str_of(args[i]);
  py::list named;
  for (auto item : kwargs) named.append(py::make_tuple(item.first, pyrt::str_of(item.second)));
  // Makes the key independent of the order in which named arguments were passed. Names are unique
  // within a call, so the comparison never reaches the values.
  if (PyList_Sort(named.ptr()) != 0) throw py::error_already_set();
  // Formats the name as an f-string would, so it need not be a str; for a type with its own
  // `__format__` the result can differ from str().
  py::object name = py::reinterpret_steal<py::object>(PyObject_Format(func_name.ptr(), py::str("").ptr()));
  if (!name) throw py::error_already_set();
  // Empty parts still print their brackets: a call of `f` without arguments hashes `f:[][]`.
  py::object hashed = pyrt::concat({py::str(name), py::str(":"), pyrt::str_of(positional), pyrt::str_of(named)});
  return py::str(vorn::core::crypto::sha256_hex(utf8_strict(hashed, "The hashed text")));
}

}  // namespace

PYRT_MODULE("vorn_datastore.cache.hybrid_cache.utils", "Utility functions for the hybrid cache.") {
  this_module = m;
  pyrt::module_attr(m, "logger", core_LoggerManager()().attr("get_logger")(m.attr("__name__")), "Logger",
                    "The module's logger (file-read errors of ``generate_cache_key``).");
  pyrt::def(m, "generate_cache_key", &generate_cache_key, pyrt::arg("input_", "str"),
            pyrt::arg("key_prefix", "str") = py::str(""),
            "The SHA-256 (64 lower-case hexadecimal characters) of ``key_prefix`` followed by\n"
            "either the contents of the regular file ``input_`` names or, when it names no\n"
            "existing entry, the text itself (both as UTF-8, nothing between them). An\n"
            "existing entry that is not a readable regular file (a directory, a FIFO, a\n"
            "device) is logged and its OSError raised. A text with no UTF-8 form (a lone\n"
            "surrogate) raises UnicodeEncodeError, as ``str.encode`` does.",
            pyrt::result_type{"str"});
  pyrt::def(m, "generate_key_from_func", &generate_key_from_func, pyrt::arg("func_name", "str"),
            pyrt::arg("args", "Any"), pyrt::arg("kwargs", "Any"),
            "The SHA-256 (64 lower-case hexadecimal characters) of the text\n"
            "``<func_name>:<str of the list of str(arg)><str of the sorted (name, str(value)) pairs>``;\n"
            "for example ``get_user(42, 'a b', verbose=True, limit=None)`` hashes\n"
            "``get_user:['42', 'a b'][('limit', 'None'), ('verbose', 'True')]``. A text with\n"
            "no UTF-8 form (a lone surrogate) raises UnicodeEncodeError, as ``str.encode`` does.",
            pyrt::result_type{"str"});
  // Hands the finished Python function to C++ users of the header, so it must follow the `def`
  // that creates the attribute.
  vorn::datastore::cache::hybrid_key_from_func_function.set(m.attr("generate_key_from_func"));
}
