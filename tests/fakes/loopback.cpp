#include "fakes/loopback.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace fakes {
namespace {

// Shuts down every accepted connection of this process to local port `port`. The server's
// keep-alive loop otherwise waits out its whole time-out on an idle client connection before
// it notices that the server stopped.
void shut_accepted_connections(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) != port) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;  // the listening socket
    ::shutdown(fd, SHUT_RDWR);
  }
}

// A socket bound to 127.0.0.1:port that never listens: connecting to it is refused, and no
// other process can listen there while it is open. -1 when the port could not be bound.
int hold_port(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

LoopbackServer::LoopbackServer() {
  // Enough handler threads for the widest fan-out a test drives at once.
  server_.new_task_queue = [] { return new httplib::ThreadPool(256); };
  server_.set_keep_alive_max_count(1000);
  server_.set_keep_alive_timeout(5);
  server_.set_socket_options([this](socket_t sock) {
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Replies go out as several writes; without TCP_NODELAY each keep-alive request would
    // wait for the peer's delayed acknowledgement (about 40 ms on Linux).
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    listen_fd_ = sock;
  });
}

LoopbackServer::~LoopbackServer() {
  stop();
  if (hold_fd_ >= 0) ::close(hold_fd_);
}

void LoopbackServer::start(int port) {
  port_ = port > 0 ? (server_.bind_to_port("127.0.0.1", port) ? port : -1) : server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("loopback server: cannot bind 127.0.0.1");
  // The library listens with a backlog of 5; a burst of parallel connects would overflow it
  // and wait a second for the SYN to be resent.
  if (listen_fd_ >= 0) ::listen(listen_fd_, SOMAXCONN);
  thread_ = std::thread([this] {
    server_.listen_after_bind();
    finished_ = true;
  });
  // The socket listens from bind on; wait for the accept loop so that stop() cannot race it.
  while (!server_.is_running()) std::this_thread::yield();
}

void LoopbackServer::stop() {
  if (!thread_.joinable()) return;
  server_.stop();
  hold_fd_ = hold_port(port_);
  while (!finished_) {
    shut_accepted_connections(port_);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  thread_.join();
}

std::string LoopbackServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace fakes
