// Disk primitives of the file-system file store, on POSIX paths as bytes (the
// file-system encoding of the caller's text). No Python headers.
//
// - Keys are normalised lexically as POSIX normpath does; a key whose
//   normal form is absolute or climbs above its directory is reported, never
//   joined.
// - Parent directories are created one component at a time below the
//   namespace directory. A component that is a symbolic link is accepted only
//   when it resolves inside the namespace directory, so no key reaches a file
//   outside it. Files are opened with O_NOFOLLOW: a link at a key's own file
//   name is never followed.
// - Every failure is a FsError carrying errno and the path(s) involved.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::core::file_store {

// FsError::err of a path that would leave the namespace directory.
inline constexpr int kEscapes = -1;

struct FsError : std::exception {
  FsError(int e, std::string p, std::string p2 = {}) : err(e), path(std::move(p)), path2(std::move(p2)) {}
  const char* what() const noexcept override { return "file system error"; }
  int err;
  std::string path;
  std::string path2;
};

// POSIX normpath of `key` (bytes): "" -> "."; "a//b/./c/.." -> "a/b".
std::string normalize(std::string_view key);
// Whether a normal form names something outside its directory (absolute, or
// its first segment is "..").
bool escapes(std::string_view normal);
// `dir` joined with `rel` ("/" between unless `dir` ends with one).
std::string join(std::string_view dir, std::string_view rel);

// Creates `dir` with its missing ancestors (an existing directory is fine).
void make_dirs(const std::string& dir);
// Creates the directories of `rel`'s parent below `dir` (itself created when
// missing; a `rel` without "/" needs nothing and costs no system call), refusing a symbolic link that does not resolve to a directory
// inside `dir` (FsError with err kEscapes on that component).
void make_parent_inside(const std::string& dir, std::string_view rel);

// Whether something exists at `path` (not following a final link).
bool exists(const std::string& path);
// Whether `path` is a symbolic link.
bool is_link(const std::string& path);
// Reads a whole regular file; O_NOFOLLOW.
std::string read_file(const std::string& path);
// Writes a new file (O_CREAT | O_EXCL | O_NOFOLLOW), removing it on failure.
void write_new_file(const std::string& path, std::string_view data);
// Creates or truncates a file and writes `data` (O_NOFOLLOW).
void write_file(const std::string& path, std::string_view data);
// write_new_file, creating `dir` (the file's namespace directory) when it is
// missing.
void write_new_file_in(const std::string& dir, const std::string& path, std::string_view data);
void rename_file(const std::string& from, const std::string& to);
// unlink(2); returns errno (0 on success).
int remove_file(const std::string& path) noexcept;
// Removes a directory tree without following links; errors are ignored.
void remove_tree(const std::string& path) noexcept;

// Pairs of files that readers must see from one commit. A writer wraps the
// renames of its commit in a CommitWindow; a reader runs its reads through
// read_unbroken, which repeats them (briefly waiting) while a commit of a
// key in the same stripe runs or has run meanwhile, so it never pairs one
// commit's record with another's payload. Within one process only.
class CommitWindow {
 public:
  explicit CommitWindow(std::string_view key);
  ~CommitWindow();
  CommitWindow(const CommitWindow&) = delete;
  CommitWindow& operator=(const CommitWindow&) = delete;

 private:
  size_t stripe_;
};
// Calls `read()` until no commit overlapped it; after a bounded number of
// tries, once more with the key's commits held off.
void read_unbroken(std::string_view key, void (*read)(void*), void* state);

// The unique id of one writing operation: "<ns since epoch>_<8 hex>.tmp".
std::string unique_id();
// Wall-clock seconds since the epoch, with fraction.
double now_seconds() noexcept;

// Files of the tree below `dir` whose name ends with `suffix`, top-down
// (a directory's files before its subdirectories, entries in directory
// order, links to directories not followed, unreadable directories skipped).
// Each is its path relative to `dir`.
std::vector<std::string> walk_files(const std::string& dir, std::string_view suffix);

}  // namespace vorn::core::file_store
