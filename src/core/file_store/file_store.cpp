/*
 * Implements path handling, file access and commit tracking directly on POSIX calls. Keys are
 * meant to pass through normalize and escapes before join, and make_parent_inside then prepares
 * the directories a write needs. Failures surface as FsError, except in the noexcept helpers, the
 * yes/no probes and the tree walk, which return a result or skip the entry. CommitWindow and
 * read_unbroken share a fixed array of stripes, through which readers notice renames that ran
 * during their reads. Since errno can be overwritten by a later call, it is saved before any
 * cleanup.
 */
#include "core/file_store/file_store.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <ctime>
#include <atomic>
#include <functional>
#include <random>
#include <shared_mutex>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::core::file_store {

std::string normalize(std::string_view key) {
  if (key.empty()) return ".";
  size_t slashes = 0;
  while (slashes < key.size() && key[slashes] == '/') ++slashes;
  // POSIX gives exactly two leading slashes a meaning of their own, so "//a" keeps both, while
  // "/a" and "///a" both become "/a".
  const size_t initial = slashes == 0 ? 0 : (slashes == 2 ? 2 : 1);
  std::vector<std::string_view> kept;
  size_t pos = 0;
  // The bound includes key.size() so that the empty segment after a trailing slash is still
  // visited; pos then passes the end and the loop stops.
  while (pos <= key.size()) {
    size_t end = key.find('/', pos);
    if (end == std::string_view::npos) end = key.size();
    std::string_view seg = key.substr(pos, end - pos);
    pos = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg != "..") {
      kept.push_back(seg);
    } else if ((initial == 0 && kept.empty()) || (!kept.empty() && kept.back() == "..")) {
      // A ".." with nothing left to cancel is kept in a relative path. "../a/../.." keeps "..",
      // adds and removes "a", then keeps the second "..", giving "../..".
      kept.push_back(seg);
    } else if (!kept.empty()) {
      // In an absolute path with no segments left neither branch runs, so the ".." is dropped:
      // "/../a" becomes "/a".
      kept.pop_back();
    }
  }
  std::string out(initial, '/');
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  return out.empty() ? std::string(".") : out;
}

// Valid only for the output of normalize, where a climb can stand only at the front. "a/../.." has
// to become ".." first to be recognised. A name such as "..a" does not count as a climb.
bool escapes(std::string_view normal) {
  if (!normal.empty() && normal[0] == '/') return true;
  return normal == ".." || normal.substr(0, 3) == "../";
}

// An empty dir adds no slash, so join("", "a") is "a" and not the absolute "/a".
std::string join(std::string_view dir, std::string_view rel) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += rel;
  return out;
}

void make_dirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw FsError(EEXIST, dir);
  }
  // Create each missing ancestor in turn; an existing directory is fine.
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash. "/a/b" yields "/a" and then "/a/b"; the last
    // round finds no slash, so substr takes the whole path and the loop ends.
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (::mkdir(part.c_str(), 0777) == 0) continue;
    const int e = errno;
    // mkdir also fails when the directory exists or another process has just made it. Checking
    // what is there now accepts both, and the saved error is reported otherwise.
    if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw FsError(e, part);
  }
}

namespace {

// realpath(3) of an existing path.
std::string real(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) throw FsError(errno, path);
  return buf;
}

bool inside(const std::string& root_real, const std::string& candidate_real) {
  if (candidate_real == root_real) return true;
  // The added slash stops "/data/ab" from passing as a path inside "/data/a". The root "/" already
  // ends in one, and "//" would match nothing.
  const std::string prefix = root_real == "/" ? root_real : root_real + "/";
  return candidate_real.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Expects rel in normal form, since each segment is taken as a plain name. Only the part before
// the last slash is walked: for "a/b/c" it handles "a" and "a/b", and leaves "c" to the code that
// opens the file.
void make_parent_inside(const std::string& dir, std::string_view rel) {
  const size_t last = rel.rfind('/');
  if (last == std::string_view::npos) return;  // directly in `dir`: nothing to check
  make_dirs(dir);
  std::string path = dir;
  std::string root_real;  // resolved only when a link is met
  size_t pos = 0;
  while (pos < last) {
    size_t end = rel.find('/', pos);
    if (end == std::string_view::npos || end > last) end = last;
    path = join(path, rel.substr(pos, end - pos));
    pos = end + 1;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) throw FsError(errno, path);
      // EEXIST means someone else created the entry after the lstat. The second lstat then looks
      // at what is really there, so a link put in place meanwhile still goes through the link
      // check.
      if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) throw FsError(errno, path);
      if (::lstat(path.c_str(), &st) != 0) throw FsError(errno, path);
    }
    if (S_ISLNK(st.st_mode)) {
      if (root_real.empty()) root_real = real(dir);
      std::string target;
      try {
        target = real(path);
      } catch (const FsError&) {
        throw FsError(kEscapes, path);  // a dangling link could be made to point anywhere
      }
      if (!inside(root_real, target)) throw FsError(kEscapes, path);
      // Replaces the lstat result with that of the link's target, so the directory test below
      // judges the target. A link to a regular file inside the root therefore fails with EEXIST.
      if (::stat(path.c_str(), &st) != 0) throw FsError(errno, path);
    }
    if (!S_ISDIR(st.st_mode)) throw FsError(EEXIST, path);
  }
}

// A dangling link counts as existing, because lstat looks at the link itself. Any lstat failure,
// including a denied search permission, gives false.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_link(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw FsError(errno, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    throw FsError(e, path);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw FsError(EISDIR, path);
  }
  std::string out;
  // The extra byte lets the read that finds the end happen without growing the buffer: 10 bytes
  // get a buffer of 11, the first read returns 10 and the next returns 0. A size of 0 starts at
  // 4096, since some special files report no size yet have content.
  out.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096);
  size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      throw FsError(e, path);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(len);
  return out;
}

namespace {

// remove_on_failure goes together with O_EXCL, where a successful open proves that this call
// created the file. With O_TRUNC the file may have existed before, so it is left in place. A
// failed open throws before any unlink, so a file that caused EEXIST is not deleted.
void write_with(const std::string& path, std::string_view data, int flags, bool remove_on_failure) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, 0666);
  if (fd < 0) throw FsError(errno, path);
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      if (remove_on_failure) ::unlink(path.c_str());
      throw FsError(e, path);
    }
    // write may accept fewer bytes than asked, so the loop goes on from the new offset.
    off += static_cast<size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so its result decides success
  // too.
  if (::close(fd) != 0) {
    const int e = errno;
    if (remove_on_failure) ::unlink(path.c_str());
    throw FsError(e, path);
  }
}

}  // namespace

void write_new_file(const std::string& path, std::string_view data) { write_with(path, data, O_EXCL, true); }

void write_file(const std::string& path, std::string_view data) { write_with(path, data, O_TRUNC, false); }

void write_new_file_in(const std::string& dir, const std::string& path, std::string_view data) {
  try {
    write_new_file(path, data);
  } catch (const FsError& e) {
    // Only ENOENT is retried, and only once. Any other error, such as EEXIST for a name already
    // taken, goes straight to the caller, as does a failure of the second attempt.
    if (e.err != ENOENT) throw;
    make_dirs(dir);  // the namespace directory was removed behind our back
    write_new_file(path, data);
  }
}

// On POSIX an existing target is replaced in one step, so a reader opening that name finds either
// the old file or the new one.
void rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw FsError(errno, from, to);
}

int remove_file(const std::string& path) noexcept { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

void remove_tree(const std::string& path) noexcept {
  struct stat st;
  // lstat keeps a link from being taken for its target: the link is unlinked below and the
  // directory it points to stays untouched.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  if (DIR* d = ::opendir(path.c_str())) {
    // Names are collected and the directory closed before descending, so entries are not deleted
    // while being listed and deep trees do not pile up open descriptors.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    for (const std::string& n : names) remove_tree(join(path, n));
  }
  ::rmdir(path.c_str());
}

namespace {

// The commit state shared by the keys that hash to one slot. active counts windows that are open
// or waiting for the lock, and version counts finished ones. Unrelated keys may share a stripe,
// which costs extra retries or waiting but does not affect correctness.
struct Stripe {
  std::atomic<std::uint64_t> active{0};
  std::atomic<std::uint64_t> version{0};
  std::shared_mutex commits;  // held by a commit's renames; shared by a reader that ran out of tries
};
constexpr size_t kStripes = 1024;
Stripe stripes[kStripes];

size_t stripe_of(std::string_view key) { return std::hash<std::string_view>{}(key) % kStripes; }

}  // namespace

// active rises before the lock is taken, so readers see a commit that is still waiting. A thread
// must not open a second window or call read_unbroken while it holds one: another key can fall on
// the same stripe, and the mutex is not recursive.
CommitWindow::CommitWindow(std::string_view key) : stripe_(stripe_of(key)) {
  stripes[stripe_].active.fetch_add(1);
  stripes[stripe_].commits.lock();
}

CommitWindow::~CommitWindow() {
  stripes[stripe_].commits.unlock();
  // version must rise before active falls. A reader that finds active back at 0 is then sure to
  // see the new version; in the other order it could accept a read that a whole commit had
  // overlapped.
  stripes[stripe_].version.fetch_add(1);
  stripes[stripe_].active.fetch_sub(1);
}

// read may run up to 21 times on the same state, so each run must replace what the previous one
// left there.
void read_unbroken(std::string_view key, void (*read)(void*), void* state) {
  Stripe& s = stripes[stripe_of(key)];
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::uint64_t before = s.version.load();
    const bool quiet = s.active.load() == 0;
    read(state);
    // All three tests are needed: no window at the start, none at the end, and none that opened
    // and closed in between, which only version reveals.
    if (quiet && s.active.load() == 0 && s.version.load() == before) return;
    // Ten waits of 5 and ten of 50 microseconds add up to at least 550 before the lock is used.
    std::this_thread::sleep_for(std::chrono::microseconds(attempt < 10 ? 5 : 50));
  }
  // Commits kept overlapping: this read holds them off (a few renames wait),
  // rather than standing on a read that may pair two commits.
  std::shared_lock<std::shared_mutex> lock(s.commits);
  read(state);
}

std::string unique_id() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const unsigned long long ns =
      static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull + static_cast<unsigned long long>(ts.tv_nsec);
  // 32 random bits from a per-thread generator seeded by the system once.
  thread_local std::mt19937 gen = [] {
    std::uint32_t seed = 0;
    // When the system gives no full seed, the low 32 bits of the steady clock's count serve
    // instead, so this step cannot fail.
    if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed))
      seed = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return std::mt19937(seed);
  }();
  const std::uint32_t r = gen();
  const unsigned char rnd[4] = {static_cast<unsigned char>(r >> 24), static_cast<unsigned char>(r >> 16),
                                static_cast<unsigned char>(r >> 8), static_cast<unsigned char>(r)};
  char buf[64];
  // The zero-padded pairs keep the random part at 8 digits: 0x0A1B2C3D prints as 0a1b2c3d. The
  // longest result, 20 digits plus 13 characters, fits the buffer.
  std::snprintf(buf, sizeof buf, "%llu_%02x%02x%02x%02x.tmp", ns, rnd[0], rnd[1], rnd[2], rnd[3]);
  return buf;
}

double now_seconds() noexcept {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Near 1.7e9 seconds a double moves in steps of about 0.24 microseconds, so the last nanosecond
  // digits are lost.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

namespace {

void walk(const std::string& root, const std::string& rel, std::string_view suffix, std::vector<std::string>& out) {
  const std::string here = rel.empty() ? root : join(root, rel);
  DIR* d = ::opendir(here.c_str());
  if (!d) return;
  std::vector<std::string> dirs;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    const std::string child = rel.empty() ? std::string(n) : rel + "/" + std::string(n);
    bool is_dir = false, is_link = false;
    if (e->d_type == DT_DIR) {
      is_dir = true;
    } else if (e->d_type == DT_LNK) {
      is_link = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(join(root, child).c_str(), &st) == 0) {
        is_dir = S_ISDIR(st.st_mode);
        is_link = S_ISLNK(st.st_mode);
      }
    }
    if (is_link) {
      // A link to a directory is neither a file nor walked.
      struct stat st;
      // A link to a file, or one whose target is missing, passes this test and is listed when its
      // name fits.
      if (::stat(join(root, child).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    if (is_dir) {
      dirs.push_back(child);
      continue;
    }
    // The length test comes first because the subtraction would wrap around for a name shorter
    // than the suffix. An empty suffix accepts every name.
    if (n.size() >= suffix.size() && n.substr(n.size() - suffix.size()) == suffix) out.push_back(child);
  }
  ::closedir(d);
  for (const std::string& sub : dirs) walk(root, sub, suffix, out);
}

}  // namespace

// A directory that is missing or cannot be opened gives an empty list, not an error.
std::vector<std::string> walk_files(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> out;
  walk(dir, "", suffix, out);
  return out;
}

}  // namespace vorn::core::file_store
