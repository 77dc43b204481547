/*
 * Reads files whole into strings and replaces files through a temporary sibling that is renamed
 * into place. The size-limited functions open the file first and judge type and size on that
 * descriptor. The three writers pass flags for syncing, exact permissions and error wording to
 * write_whole, which does the work. Temporary names follow one pattern (a dot, the file name,
 * ".tmp-" and 12 hex digits) that the writers create and remove_stale_temporaries recognises, so
 * it must change in all these places together.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

namespace platform::fs {
namespace {

// Turns the low 48 bits of one draw into 12 hex digits, lowest four bits first: a draw ending in
// 0x2f gives a suffix starting "f2". The generator belongs to the thread, so no lock is needed. A
// clash is possible; callers create the name exclusively and draw again.
std::string random_suffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t v = gen();
  std::string s(12, '0');
  for (char& c : s) {
    c = kHex[v & 15];
    v >>= 4;
  }
  return s;
}

// The error number is passed in because clean-up calls may overwrite errno before the text is
// built.
Err failure(const std::filesystem::path& path, const char* step, int err, ErrorText wording) {
  if (wording == ErrorText::kReasonOnly) return Err{std::strerror(err)};
  return Err{"Failed to write " + path.string() + ": " + step + ": " + std::strerror(err)};
}

// Reads fd to its end (or to one byte past limit) and closes it.
Result<std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may change errno.
      int err = errno;
      ::close(fd);
      return Err{std::strerror(err)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Tested after a whole chunk is appended, so out can pass the limit by up to a buffer's
    // length. The excess tells read_regular_file that the file is too large.
    if (limit != std::string::npos && out.size() > limit) break;
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{std::strerror(errno)};
  return read_all(fd, std::string::npos);
}

Result<int> open_regular_file(const std::filesystem::path& path, std::size_t max_bytes, Links links) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
  int fd = ::open(path.c_str(),
                  O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::kRefuse ? O_NOFOLLOW : 0));
  if (fd < 0) return Err{std::strerror(errno)};
  struct stat st;
  // Asked of the descriptor, not the path, so a file swapped in at the path after the open does
  // not affect the answer.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Err{std::strerror(err)};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err{"not a regular file"};
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return Err{too_large_text(max_bytes)};
  }
  return fd;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, Links links) {
  auto fd = open_regular_file(path, max_bytes, links);
  if (!fd) return Err{fd.error()};
  // read_all takes over the descriptor and closes it on success and on failure.
  auto text = read_all(fd.value(), max_bytes);
  // The file may have grown since its size was checked at the open, so the length really read is
  // checked too.
  if (text.ok() && text.value().size() > max_bytes) return Err{too_large_text(max_bytes)};
  return text;
}

void remove_stale_temporaries(const std::filesystem::path& path) {
  const std::string prefix = "." + path.filename().string() + ".tmp-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path.parent_path().empty() ? "." : path.parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The 12 is the length of random_suffix. For "a.txt" the prefix ".a.txt.tmp-" has 11
    // characters, so only names of 23 characters can match.
    if (name.size() == prefix.size() + 12 && name.compare(0, prefix.size(), prefix) == 0) {
      ::unlink(it->path().c_str());
    }
  }
}

namespace {

Status write_whole(const std::filesystem::path& path, std::string_view bytes, mode_t mode, bool exact_mode,
                   ErrorText wording, bool synced);

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                         ErrorText wording) {
  return write_whole(path, bytes, mode, false, wording, true);
}

Status write_file_unsynced(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return write_whole(path, bytes, mode, false, ErrorText::kDetailed, false);
}

Status write_file_atomic_exact_mode(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                    ErrorText wording) {
  return write_whole(path, bytes, mode, true, wording, true);
}

Status replace_with_symlink(const std::filesystem::path& path, const std::string& target) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::filesystem::path tmp = dir / ("." + path.filename().string() + ".tmp-" + random_suffix());
    // symlink cannot replace an existing name, hence the new link under a temporary name and the
    // rename.
    if (::symlink(target.c_str(), tmp.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return Err{std::strerror(errno)};
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return Err{std::strerror(err)};
    }
    return {};
  }
  return Err{std::strerror(EEXIST)};
}

namespace {

Status write_whole(const std::filesystem::path& path, std::string_view bytes, mode_t mode, bool exact_mode,
                   ErrorText wording, bool synced) {
  if (!path.has_filename()) {
    return Err{wording == ErrorText::kReasonOnly ? "Not a file name"
                                                 : "Failed to write " + path.string() + ": not a file name"};
  }
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";

  std::filesystem::path tmp;
  int fd = -1;
  // Only a name clash leads to another try, with a fresh suffix; any other error returns at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / ("." + path.filename().string() + ".tmp-" + random_suffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return failure(path, "cannot create temporary file", errno, wording);
  }
  if (fd < 0) return failure(path, "cannot create temporary file", EEXIST, wording);

  auto abandon = [&](const char* step) {
    // Read before close and unlink can change it. fd is -1 once closed, so a late failure does not
    // close it twice.
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return failure(path, step, err, wording);
  };

  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write failed");
    }
    // write may accept fewer bytes than asked: if 4 of 10 are taken, the next round starts at
    // offset 4.
    done += static_cast<std::size_t>(n);
  }
  // Done before the sync and the rename, so the file does not appear at path with narrower
  // permissions.
  if (exact_mode && ::fchmod(fd, mode) != 0) return abandon("cannot set permissions");
  // Must come before the rename; otherwise a crash could leave path naming a file whose content
  // had not reached the disk.
  if (synced && ::fsync(fd) != 0) return abandon("sync failed");
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return abandon("close failed");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon("rename failed");
  if (!synced) return {};

  // The rename is an entry in the folder, so the folder is synced to make it last through a crash.
  // A failure from here on is reported although path already holds the new content.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return failure(path, "cannot open folder to sync it", errno, wording);
  rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  // Some file systems cannot sync a folder; the file itself is already in place and synced.
  if (rc != 0 && err != EINVAL && err != EROFS) return failure(path, "folder sync failed", err, wording);
  return {};
}

}  // namespace

}  // namespace platform::fs
