#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace platform::fs {
namespace {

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

Result<std::string> read_open(const std::filesystem::path& path, int flags, bool regular_only,
                              std::size_t max_bytes = 0) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return Err{std::strerror(errno)};
  if (regular_only) {
    struct stat sb {};
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
      ::close(fd);
      return Err{"Not a regular file"};
    }
    if (max_bytes != 0 && static_cast<std::uint64_t>(sb.st_size) > max_bytes) {
      ::close(fd);
      return Err{std::strerror(EFBIG)};
    }
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Err{std::strerror(err)};
    }
    if (n == 0) break;
    if (max_bytes != 0 && out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return Err{std::strerror(EFBIG)};
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) { return read_open(path, 0, false); }

Result<std::string> read_regular_file(const std::filesystem::path& path, RegularRead how) {
  // O_NONBLOCK: opening a pipe with no writer returns at once (the type check then refuses it);
  // O_NOCTTY: a terminal swapped in never becomes the controlling one.
  const int flags = O_NONBLOCK | O_NOCTTY | (how.follow_links ? 0 : O_NOFOLLOW);
  return read_open(path, flags, true, how.max_bytes);
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                         ErrorText wording) {
  auto failure = [&](const std::filesystem::path& p, const char* step, int err) {
    if (wording == ErrorText::kReasonOnly) return Err{std::strerror(err)};
    return Err{"Failed to write " + p.string() + ": " + step + ": " + std::strerror(err)};
  };
  if (!path.has_filename()) {
    return Err{wording == ErrorText::kReasonOnly ? "Not a file name"
                                                 : "Failed to write " + path.string() + ": not a file name"};
  }
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";

  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / ("." + path.filename().string() + ".tmp-" + random_suffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return failure(path, "cannot create temporary file", errno);
  }
  if (fd < 0) return failure(path, "cannot create temporary file", EEXIST);

  auto abandon = [&](const char* step) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return failure(path, step, err);
  };

  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write failed");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon("sync failed");
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return abandon("close failed");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon("rename failed");

  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return failure(path, "cannot open folder to sync it", errno);
  rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  // Some file systems cannot sync a folder; the file itself is already in place and synced.
  if (rc != 0 && err != EINVAL && err != EROFS) return failure(path, "folder sync failed", err);
  return {};
}

}  // namespace platform::fs
