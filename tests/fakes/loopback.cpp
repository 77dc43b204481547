#include "fakes/loopback.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <stdexcept>

namespace fakes {

LoopbackServer::LoopbackServer() {
  // Enough handler threads for the widest fan-out a test drives at once.
  server_.new_task_queue = [] { return new httplib::ThreadPool(96); };
  server_.set_keep_alive_max_count(1000);
  server_.set_keep_alive_timeout(30);
  // Replies go out as several writes; without TCP_NODELAY each keep-alive request would wait
  // for the peer's delayed acknowledgement (about 40 ms on Linux).
  server_.set_socket_options([](socket_t sock) {
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  });
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("loopback server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // The socket listens from bind on; wait for the accept loop so that stop() cannot race it.
  while (!server_.is_running()) std::this_thread::yield();
}

void LoopbackServer::stop() {
  if (!thread_.joinable()) return;
  server_.stop();
  thread_.join();
}

std::string LoopbackServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace fakes
