// `quillane-harness serve`: the page and the command table over HTTP, for browser tests.
//
// Listens on 127.0.0.1 only. A random token is printed at start-up in the line
//   quillane-harness serving http://127.0.0.1:PORT/?token=TOKEN
// and every request must carry it, for the page and its files as much as for the commands and
// the event stream: as that query parameter (the answer then sets an HttpOnly, SameSite=Strict
// cookie so the page's own requests carry it), as the cookie, or as the header
// "Authorization: Bearer TOKEN". Without it the answer is 401. A browser sends that cookie also
// with requests made by pages of other ports of 127.0.0.1 (cookies are not kept apart by port),
// so a request whose Origin header names any other origin than the harness's own is refused
// with 403.
//   GET  /...                   the built page (ui/dist, else the fallback page); index.html gets
//                               the bridge script, so the page finds the same window.quillane
//                               as in the application
//   POST /invoke/NAME           body: the argument object as JSON (empty means {}); 200 with the
//                               JSON result, or 422 with the plain error text
//   GET  /events                Server-Sent Events: each broadcast as one message whose data is
//                               {"event":...,"payload":...}
//   GET  /__harness/bridge.js   the bridge script: the application's own page-side bridge, over
//                               these HTTP requests instead of the WebKit message channel
// Synchronous commands run one at a time on the process's main thread, as in the application.
// A stalled or slow client cannot hold up the others: each connection has a thread of its own
// (up to kMaxConnections at once; every client is on 127.0.0.1, so that is also the cap per
// client), reads and writes time out, and request bodies have a size limit. An event stream
// stays open as long as its page, so it leaves that cap once it opens and counts against an
// allowance of its own (kMaxStreams): open streams never starve calls.
#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "main/events.h"
#include "main/invoke.h"
#include "platform/fs.h"
#include "platform/json_record.h"
#include "platform/page_assets.h"

namespace harness {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCookie = "qp_harness";

// The page's side of the bridge is the application's own script (src/desktop/web/bridge.js),
// served after this stand-in for the WebKit message channel it posts calls to: calls go out as
// HTTP requests, and their answers and the broadcast events come back through the functions
// the script leaves on window.__quillane_bridge, as the application's native side does.
constexpr const char* kChannelScript = R"JS((() => {
  'use strict';
  if (window.quillane) return;
  const source = new EventSource('/events');
  const ready = new Promise((resolve) => {
    source.addEventListener('open', () => resolve(), { once: true });
    setTimeout(resolve, 3000);
  });
  source.onmessage = (m) => {
    let e;
    try { e = JSON.parse(m.data); } catch { return; }
    window.__quillane_bridge.emit(e.event, e.payload);
  };
  async function call(kind, name, args) {
    if (kind !== 'invoke') throw 'Dialogs are not available in the test harness';
    await ready;
    let res;
    try {
      res = await fetch('/invoke/' + encodeURIComponent(name), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
        credentials: 'same-origin',
      });
    } catch (e) {
      throw String(e);
    }
    if (res.ok) return res.json();
    throw await res.text();
  }
  const quillane = Object.freeze({
    postMessage(text) {
      const { id, kind, name, args } = JSON.parse(text);
      call(kind, name, args).then(
        (value) => window.__quillane_bridge.settle(id, true, value),
        (reason) => window.__quillane_bridge.settle(id, false, reason));
    },
  });
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({ messageHandlers: Object.freeze({ quillane }) }),
    configurable: true,
  });
})();
)JS";

std::string random_token() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    const unsigned v = rd();
    out += kHex[v & 15];
    out += kHex[(v >> 4) & 15];
  }
  return out;
}

bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string cookie_value(const std::string& header, const std::string& name) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    const std::size_t first = part.find_first_not_of(' ');
    if (first != std::string::npos) part = part.substr(first);
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=') {
      return part.substr(name.size() + 1);
    }
    pos = end + 1;
  }
  return {};
}

fs::path default_root() {
  const fs::path source = QP_SOURCE_DIR;
  if (fs::exists(source / "ui" / "dist" / "index.html")) return source / "ui" / "dist";
  return source / "src" / "desktop" / "fallback";
}

constexpr std::size_t kMaxConnections = 128;
constexpr std::size_t kMaxStreams = 512;
constexpr time_t kIoTimeoutSeconds = 5;  // unless --io-timeout names another
constexpr std::size_t kMaxBodyBytes = 256u << 20;

// Runs each connection on a thread of its own, at most kMaxConnections at once; beyond that,
// connections wait for a running one to end (which the time-outs bound). A connection that
// becomes an event stream leaves that count for the stream allowance.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  ConnectionThreads() { instance() = this; }
  ~ConnectionThreads() override { instance() = nullptr; }

  // The queue of the server (there is one).
  static ConnectionThreads*& instance() {
    static ConnectionThreads* queue = nullptr;
    return queue;
  }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (running_ >= kMaxConnections) {
      waiting_.push_back(std::move(fn));
      return;
    }
    start_locked(std::move(fn), &lock);
  }

  // Called on a connection's thread when its request opens an event stream: the connection no
  // longer counts against kMaxConnections (a waiting one starts in its place) but against
  // kMaxStreams, until it ends. False, changing nothing, when every stream is taken.
  bool become_stream() {
    std::unique_lock<std::mutex> lock(mu_);
    // A connection run by drain() was never counted.
    if (!counted_ || streaming_) return true;
    if (streams_ >= kMaxStreams) return false;
    streaming_ = true;
    ++streams_;
    --running_;
    if (!waiting_.empty()) {
      std::function<void()> fn = std::move(waiting_.front());
      waiting_.pop_front();
      start_locked(std::move(fn), nullptr);
    }
    return true;
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0 && streams_ == 0 && waiting_.empty(); });
  }

 private:
  // Starts fn on a new thread, counted as running; under mu_. When no thread can start, fn
  // waits for a running thread; with none running and `lock` given (mu_'s lock, not held by a
  // connection thread), this thread releases the lock and runs the waiting connections.
  void start_locked(std::function<void()> fn, std::unique_lock<std::mutex>* lock) {
    ++running_;
    try {
      std::thread([this, fn = std::move(fn)]() mutable { run(std::move(fn)); }).detach();
    } catch (const std::system_error&) {
      --running_;
      waiting_.push_back(std::move(fn));  // a running thread takes it up when it ends
      if (running_ == 0 && lock) {
        lock->unlock();
        drain();
      }
    }
  }

  void run(std::function<void()> fn) {
    counted_ = true;
    for (;;) {
      fn();
      std::lock_guard<std::mutex> lock(mu_);
      if (streaming_) {
        // A stream ended: the thread takes up waiting connections only within the cap.
        streaming_ = false;
        --streams_;
        if (running_ >= kMaxConnections || waiting_.empty()) {
          idle_.notify_all();
          return;
        }
        ++running_;
      } else if (waiting_.empty()) {
        --running_;
        idle_.notify_all();
        return;
      }
      fn = std::move(waiting_.front());
      waiting_.pop_front();
    }
  }

  // Runs the waiting connections on this thread.
  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (waiting_.empty()) return;
        fn = std::move(waiting_.front());
        waiting_.pop_front();
      }
      fn();
    }
  }

  // Whether this thread is one of the counted connection threads, and whether its connection
  // is an event stream.
  static thread_local bool counted_;
  static thread_local bool streaming_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> waiting_;
  std::size_t running_ = 0;
  std::size_t streams_ = 0;
};

thread_local bool ConnectionThreads::counted_ = false;
thread_local bool ConnectionThreads::streaming_ = false;

// Broadcasts, fanned out to every open event stream.
struct Subscriber {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
};

struct Hub {
  std::mutex mu;
  std::set<std::shared_ptr<Subscriber>> subscribers;

  void publish(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& s : subscribers) {
      {
        std::lock_guard<std::mutex> l(s->mu);
        s->lines.push_back(line);
      }
      s->cv.notify_one();
    }
  }
};

// Calls waiting for the main thread.
struct MainQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<app::Call> calls;

  void push(app::Call call) {
    {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(std::move(call));
    }
    cv.notify_one();
  }

  [[noreturn]] void run() {
    for (;;) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return !calls.empty(); });
      app::Call call = std::move(calls.front());
      calls.pop_front();
      lock.unlock();
      harness::dispatch(std::move(call));
    }
  }
};

}  // namespace

int serve(int argc, char** argv) {
  constexpr const char* kUsage = "usage: quillane-harness serve --port P [--root DIR] [--io-timeout SECONDS]\n";
  int port = -1;
  time_t io_timeout = kIoTimeoutSeconds;
  fs::path root = default_root();
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (a == "--io-timeout" && i + 1 < argc) {
      io_timeout = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }
  if (port < 0 || port > 65535 || io_timeout <= 0) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  std::error_code ec;
  root = fs::weakly_canonical(root, ec);
  if (ec || !fs::exists(root / "index.html")) {
    std::fprintf(stderr, "no index.html in %s\n", root.c_str());
    return 2;
  }

  auto bridge = platform::fs::read_file(fs::path(QP_SOURCE_DIR) / "src" / "desktop" / "web" / "bridge.js");
  if (!bridge) {
    std::fprintf(stderr, "cannot read the bridge script: %s\n", bridge.error().c_str());
    return 2;
  }
  const std::string bridge_script = std::string(kChannelScript) + bridge.value();

  const std::string token = random_token();
  static Hub hub;
  static MainQueue main_queue;
  const events::Window sink = std::make_shared<events::Sink>(events::Sink{
      [](std::string_view event, const std::string& payload) { hub.publish(events::line(event, payload)); }});

  httplib::Server server;
  server.new_task_queue = [] { return new ConnectionThreads(); };
  server.set_read_timeout(io_timeout, 0);
  server.set_write_timeout(io_timeout, 0);
  server.set_keep_alive_timeout(io_timeout);
  server.set_payload_max_length(kMaxBodyBytes);
  // A reply goes out in several writes (headers, body); without this, a kept-alive connection
  // holds the last one back until the browser acknowledges the first (tens of milliseconds).
  server.set_tcp_nodelay(true);

  // Set once the port is bound, before the first request is served.
  std::string own_origin;
  server.set_pre_routing_handler([token, &own_origin](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Origin") && req.get_header_value("Origin") != own_origin) {
      res.status = 403;
      res.set_content("Forbidden", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    std::string given;
    if (req.has_param("token")) {
      given = req.get_param_value("token");
      if (same_secret(given, token)) {
        res.set_header("Set-Cookie", std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
        return httplib::Server::HandlerResponse::Unhandled;
      }
    }
    const std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) == 0 && same_secret(auth.substr(7), token)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    if (same_secret(cookie_value(req.get_header_value("Cookie"), kCookie), token)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 401;
    res.set_content("Unauthorized", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });

  server.Post(R"(/invoke/([^/]+))", [&sink](const httplib::Request& req, httplib::Response& res) {
    platform::json::Written args;
    if (!req.body.empty()) {
      // Read as written, so that a key given twice reaches the argument decoding.
      auto parsed = platform::json::parse_written(req.body);
      if (!parsed.ok()) {
        res.status = 400;
        res.set_content("the request body is not valid JSON", "text/plain");
        return;
      }
      args = std::move(parsed).value();
    }
    auto settled = std::make_shared<std::promise<app::Outcome>>();
    auto outcome = settled->get_future();
    main_queue.push({req.matches[1].str(), std::move(args), sink,
                     [settled](app::Outcome o) { settled->set_value(std::move(o)); }});
    app::Outcome out = outcome.get();
    if (!out.ok) res.status = 422;
    // Moved, not copied: a result can be tens of megabytes.
    res.body = std::move(out.body);
    res.set_header("Content-Type", out.ok ? "application/json" : "text/plain; charset=utf-8");
  });

  server.Get("/events", [](const httplib::Request&, httplib::Response& res) {
    ConnectionThreads* threads = ConnectionThreads::instance();
    if (!threads || !threads->become_stream()) {
      res.status = 503;
      res.set_content("Too many event streams are open", "text/plain");
      return;
    }
    auto sub = std::make_shared<Subscriber>();
    sub->lines.push_back("");  // an opening comment, so that the stream opens at once
    {
      // Published to only from here on, under sub->mu.
      std::lock_guard<std::mutex> lock(hub.mu);
      hub.subscribers.insert(sub);
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub](std::size_t, httplib::DataSink& out) {
          std::unique_lock<std::mutex> lock(sub->mu);
          sub->cv.wait_for(lock, std::chrono::seconds(15), [&] { return !sub->lines.empty(); });
          std::string chunk;
          if (sub->lines.empty()) chunk = ": keep-alive\n\n";
          while (!sub->lines.empty()) {
            const std::string& line = sub->lines.front();
            chunk += line.empty() ? std::string(": open\n\n") : "data: " + line + "\n\n";
            sub->lines.pop_front();
          }
          lock.unlock();
          return out.is_writable() && out.write(chunk.data(), chunk.size());
        },
        [sub](bool) {
          std::lock_guard<std::mutex> lock(hub.mu);
          hub.subscribers.erase(sub);
        });
  });

  server.Get("/__harness/bridge.js", [bridge_script](const httplib::Request&, httplib::Response& res) {
    res.set_content(bridge_script, "text/javascript");
  });

  server.Get(R"(/.*)", [root](const httplib::Request& req, httplib::Response& res) {
    std::string rel = req.path;
    if (rel.empty() || rel == "/") rel = "/index.html";
    std::error_code ec2;
    const fs::path file = fs::weakly_canonical(root / rel.substr(1), ec2);
    const std::string r = root.string() + "/";
    if (ec2 || file.string().compare(0, r.size(), r) != 0 || !fs::is_regular_file(file)) {
      res.status = 404;
      res.set_content("Not Found", "text/plain");
      return;
    }
    // A file that cannot be read is served empty.
    auto read = platform::fs::read_file(file);
    std::string body = read ? std::move(*read) : std::string();
    if (file.filename() == "index.html") {
      const std::string tag = "<script src=\"/__harness/bridge.js\"></script>";
      const std::size_t head = body.find("<head>");
      if (head != std::string::npos) {
        body.insert(head + 6, tag);
      } else {
        body.insert(0, tag);
      }
    }
    res.set_header("Content-Security-Policy", platform::page_assets::kContentSecurityPolicy);
    res.set_content(body, platform::page_assets::content_type(file.string()));
  });

  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  own_origin = "http://127.0.0.1:" + std::to_string(bound);
  std::printf("quillane-harness serving http://127.0.0.1:%d/?token=%s\n", bound, token.c_str());
  std::fflush(stdout);
  std::thread listener([&server] { server.listen_after_bind(); });
  listener.detach();
  main_queue.run();
}

}  // namespace harness
