// A cpp-httplib server on 127.0.0.1 at an ephemeral port, run on its own thread: the base of
// every loopback fake. Configure server() (routes, hooks) before start(); stop() or the
// destructor shuts it down and joins its thread, also when clients still hold idle
// keep-alive connections to it. After stop() the port stays bound (without listening) until
// the destructor, so that a test of "nobody answers there" cannot reach another process that
// took the freed port.
#pragma once

#include <httplib.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

namespace fakes {

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }
  // Binds (an ephemeral port when port is 0) and starts serving; throws std::runtime_error
  // when the port cannot be bound.
  void start(int port = 0);
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by path.
  std::string url(std::string_view path = "") const;

 private:
  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  int listen_fd_ = -1;
  int hold_fd_ = -1;
  int port_ = -1;
};

}  // namespace fakes
