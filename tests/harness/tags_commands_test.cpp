// write_tags and the undo through the built harness, on temporary book folders. When the tests run
// as root the harness runs as `nobody`, so that permission bits (a read-only folder, an
// unreadable sidecar) apply to it as they do to a user.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/loopback.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;

// Serves as both user id and group id: give_away hands the files to it and start drops to it, so
// the two must stay the same number.
constexpr uid_t kNobody = 65534;

// Creates missing parent folders and truncates a file that already exists. A file it creates
// belongs to the user running the tests, so a root run needs give_away again before the harness
// can replace it.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Hands a tree to the user the harness runs as (nothing to do when the tests are not root).
void give_away(const fs::path& root) {
  // Without root, start does not switch users either, so the harness already owns the whole tree.
  if (::geteuid() != 0) return;
  ::lchown(root.c_str(), kNobody, kNobody);
  // The iterator yields only what lies below root, which is why root is handed over on its own
  // above. lchown changes a link itself, so a planted link never passes the new owner on to its
  // target.
  for (const auto& e : fs::recursive_directory_iterator(root)) ::lchown(e.path().c_str(), kNobody, kNobody);
}

// Both fields stay -1 when the pipe could not be made. Otherwise the holder must close err and
// wait for pid, as nothing here does so on destruction.
struct Child {
  pid_t pid = -1;
  int err = -1;  // read end of its standard error
};

// Starts `quillane-harness ARGS` with HOME in home, standard output to out_file, standard input
// from in_file (when given) and standard error to a pipe.
Child start(const std::vector<std::string>& args, const fs::path& home, const fs::path& out_file,
            const fs::path* in_file = nullptr) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Set after the fork, so the test process keeps its own environment. XDG_DATA_HOME is set too,
    // or a value inherited from the developer's session could lead the harness away from the
    // temporary home.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    // Opened while the child still has the tests' user: the scratch folder is not given away, and
    // a descriptor opened now stays usable after the switch to nobody. The same holds for in_file
    // below.
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(out, 1);
    ::dup2(pipe_fds[1], 2);
    ::close(pipe_fds[0]);
    if (in_file) ::dup2(::open(in_file->c_str(), O_RDONLY), 0);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. A failure ends the child with 126 so that the test never goes on with root's rights,
    // under which permission bits would not count.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      _exit(126);
    }
    // The pointers borrow from args, which outlives the execv call. execv needs the program name
    // in front and a null pointer at the end.
    std::vector<char*> argv{const_cast<char*>(QP_HARNESS_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(QP_HARNESS_BIN, argv.data());
    // Reached only when execv failed. _exit skips the exit handlers and the buffered output that
    // the child copied from the test process.
    _exit(127);
  }
  ::close(pipe_fds[1]);
  // With the parent's copy of the write end closed, reading err reaches end of file when the
  // harness ends; had it stayed open, the read loops in the tests would never finish.
  return {pid, pipe_fds[0]};
}

// What one finished run left behind. names[i] is the event name that belongs to events[i], and
// status stays -1 when a signal ended the process.
struct Ran {
  int status = -1;
  std::string result;          // last line of standard output
  std::vector<json> events;    // payloads of the broadcasts, in order
  std::vector<std::string> names;
};

// Gives each test its own home and book folders. Tests lay out books with audio and put, then run
// one process per command through invoke, or keep one process alive through serve when state must
// last from one command to the next.
class TagsThroughHarness : public ::testing::Test {
 protected:
  // Creates the folder that start names in XDG_DATA_HOME and hands it over, so that the harness
  // can make its application folder inside it.
  void SetUp() override {
    fs::create_directories(home_.path() / ".local" / "share");
    give_away(home_.path());
    give_away(books_.path());
  }

  // An empty file is enough, since the checks look only at the sidecars and covers beside it.
  // Returns the full path in the form a write request takes.
  std::string audio(const std::string& rel) {
    const fs::path p = books_.path() / rel;
    put(p, "");
    return p.string();
  }

  // Runs one command to its end in a fresh process. The books are handed over here again, so files
  // put since SetUp need no separate give_away; lchown leaves the read and write bits a test has
  // set.
  Ran invoke(const std::string& name, const std::string& args) {
    give_away(books_.path());
    const fs::path out = scratch_.path() / "stdout";
    Child c = start({"invoke", name, args}, home_.path(), out);
    std::string err;
    char buf[4096];
    // Standard error is drained before waitpid. In the other order, a harness with more output
    // than the pipe holds would block on its write and never exit.
    for (ssize_t n; (n = ::read(c.err, buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
    ::close(c.err);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    Ran r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.result = test_support::last_line(read_file(out));
    // Each complete line must be a JSON object with an event and a payload; any other text on
    // standard error makes the parse throw and fails the test. A last piece without a newline is
    // left out.
    std::size_t at = 0;
    for (std::size_t nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1) {
      const json line = json::parse(err.substr(at, nl - at));
      r.names.push_back(line["event"]);
      r.events.push_back(line["payload"]);
    }
    return r;
  }

  fs::path dir(const std::string& rel) const { return books_.path() / rel; }

  // A `quillane-harness serve` with this test's home, called over HTTP; stopped when it goes.
  struct Served {
    Child child;
    int port = 0;
    std::string token;
    // Makes a new client for each call, so a test may call from two threads at once. Without any
    // reply, such as after the read timeout, the status is -1 and the body is empty.
    std::pair<int, std::string> call(const std::string& name, const std::string& body) const {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(60, 0);
      auto res = client.Post("/invoke/" + name, {{"Authorization", "Bearer " + token}}, body, "application/json");
      return res ? std::make_pair(res->status, res->body) : std::make_pair(-1, std::string());
    }
    ~Served() {
      // A start that failed leaves pid at -1, and kill with -1 would signal every process this
      // user may reach.
      if (child.pid <= 0) return;
      ::kill(child.pid, SIGTERM);
      ::close(child.err);
      ::waitpid(child.pid, nullptr, 0);
    }
  };
  // Starts the server and polls its output file until the address line appears. On a timeout the
  // token is still empty, which callers must check before the first call.
  std::unique_ptr<Served> serve() {
    auto s = std::make_unique<Served>();
    const fs::path out = scratch_.path() / "serve-out";
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide; the
    // chosen one is read from the printed address.
    s->child = start({"serve", "--port", "0"}, home_.path(), out);
    for (int i = 0; i < 4800 && s->token.empty(); ++i) {  // up to two minutes on a busy machine
      const std::string text = read_file(out);
      const auto at = text.find("http://127.0.0.1:");
      // Waits for the newline as well, since a line caught half written could give a shortened
      // port or token.
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        const std::string url = text.substr(at, text.find('\n', at) - at);
        s->port = std::stoi(url.substr(17, url.find('/', 17) - 17));
        s->token = url.substr(url.find("token=") + 6);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    return s;
  }

  // home_ and books_ are handed to the harness's user. scratch_ stays with the tests and holds the
  // redirected input and output.
  test_support::TempDir home_, books_, scratch_;
};

// A server on 127.0.0.1 that answers one request with fixed bytes (cpp-httplib always adds a
// Content-Type; real servers sometimes send none).
class RawReply {
 public:
  explicit RawReply(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port stays 0 from the zeroed struct, so bind takes a free one and getsockname reads it
    // back for url().
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket already listens: a client that connects before accept runs
    // waits in the queue and is not refused.
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[1024];
      // Reads up to the blank line that ends the request headers. The search runs over everything
      // gathered so far, so an end mark split between two reads is still found.
      for (ssize_t n; req.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0;) {
        req.append(buf, static_cast<std::size_t>(n));
      }
      // write may take only part of the bytes, so it goes on from where the last call stopped.
      for (std::size_t done = 0; done < reply_.size();) {
        const ssize_t n = ::write(c, reply_.data() + done, reply_.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(c);
    });
  }
  // When no request ever came, the thread still sits in accept; shutdown wakes it, so that join
  // can return. The join is required, as destroying a thread that is still joinable ends the
  // program.
  ~RawReply() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cover"; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The args of a write of these (id, path, changes) entries.
std::string write_args(const std::vector<std::tuple<std::string, std::string, json>>& files) {
  // The order of the files travels in ids, because a JSON object sorts its keys. An id given twice
  // would appear twice in ids but keep only its last entry in map.
  json ids = json::array(), map = json::object();
  for (const auto& [id, path, changes] : files) {
    ids.push_back(id);
    map[id] = {{"path", path}, {"changes", changes}};
  }
  return json{{"request", {{"file_ids", ids}, {"files", map}, {"backup", true}}}}.dump();
}

// The old value is the same "x" everywhere and matches nothing on disk; the expected sidecars
// depend on the new value alone.
json change(const std::string& v) { return {{"old", "x"}, {"new", v}}; }

// Four files make three folders, because a1 and a2 share Book One. The sidecar there follows a1,
// the file listed first, and a2's title appears nowhere.
TEST_F(TagsThroughHarness, ThreeFoldersGetExactSidecarsAndTheWriteEvents) {
  const auto a = audio("Author/Book One/01.mp3"), a2 = audio("Author/Book One/02.mp3");
  const auto b = audio("Book Two/b.m4b"), c = audio("Book Three/c.flac");
  const std::string args = write_args({
      {"a1", a, {{"title", change("Book One")}, {"author", change("Ann Lee & Bo Park")},
                 {"authors_json", change(R"(["Ann Lee","Bo Park"])")}, {"narrator", change("Narrated by Cy; Di")},
                 {"narrators_json", change("[]")}, {"genre", change("Fantasy, Horror")},
                 {"series", change("Saga")}, {"sequence", change("2")}, {"year", change("2019")},
                 {"description", change("Über \"quoted\"\nline")}, {"asin", change("B01")}}},
      {"a2", a2, {{"title", change("Not this one")}}},
      {"b", b, {{"title", change("Book Two")}, {"subtitle", change("A Tale")}, {"narrator", change("Narrated by Cy; Di")},
                {"publisher", change("Pub")}, {"isbn", change("978")}, {"language", change("English")}}},
      {"c", c, json::object()},
  });
  const Ran r = invoke("write_tags", args);
  ASSERT_EQ(r.status, 0) << r.result;
  // success counts folders and not files: 3 for the 4 files sent.
  EXPECT_EQ(r.result, R"({"success":3,"failed":0,"errors":[]})");
  // The server's form: series as "Name #sequence", no empty lists (they would erase what the
  // server reads from tags and folder names).
  EXPECT_EQ(read_file(dir("Author/Book One/metadata.json")), R"({
  "title": "Book One",
  "authors": [
    "Ann Lee",
    "Bo Park"
  ],
  "series": [
    "Saga #2"
  ],
  "genres": [
    "Fantasy",
    "Horror"
  ],
  "publishedYear": "2019",
  "description": "Über \"quoted\"\nline"
})");
  // Book Two sends no narrators_json, so "Narrated by Cy; Di" is split into Cy and Di. Book One
  // sent the same text together with an explicit "[]", and its sidecar has no narrators at all.
  EXPECT_EQ(read_file(dir("Book Two/metadata.json")), R"({
  "title": "Book Two",
  "subtitle": "A Tale",
  "narrators": [
    "Cy",
    "Di"
  ],
  "publisher": "Pub",
  "isbn": "978",
  "language": "English"
})");
  // A file without changes still gets a sidecar, an empty object.
  EXPECT_EQ(read_file(dir("Book Three/metadata.json")), "{}");

  // The totals change their unit on the way: the grouping events count the 4 files, the later ones
  // the 3 folders.
  ASSERT_EQ(r.events.size(), 6u);
  for (const auto& n : r.names) EXPECT_EQ(n, "write_progress");
  auto ev = [](const char* phase, const char* message, int current, int total) {
    return json{{"phase", phase}, {"message", message}, {"current", current}, {"total", total}};
  };
  EXPECT_EQ(r.events[0], ev("grouping", "Grouping 4 files by book folder...", 0, 4));
  EXPECT_EQ(r.events[1], ev("grouping", "Grouping files... 0/4", 0, 4));
  EXPECT_EQ(r.events[2], ev("writing", "Writing metadata.json to 3 book folders...", 0, 3));
  EXPECT_EQ(r.events[3], ev("preparing_undo", "Saving original state for undo capability...", 0, 3));
  EXPECT_EQ(r.events[4], ev("writing", "Writing metadata.json... 3/3", 3, 3));
  EXPECT_EQ(r.events[5]["phase"], "complete");
  EXPECT_EQ(r.events[5]["current"], 3);
  const std::string done = r.events[5]["message"];
  // Duration and rate differ from run to run, so only their form is checked; "inf" is accepted as
  // a rate too.
  EXPECT_TRUE(std::regex_match(done, std::regex(R"(Done! 3 books in \d+\.\ds \((\d+|inf)/sec\))"))) << done;
}

TEST_F(TagsThroughHarness, FailuresAndPlantedLinksLeaveOtherFilesAsTheyWere) {
  fakes::LoopbackServer cover;
  // Atomic because the handler runs on the server's thread while the test reads the count from its
  // own.
  std::atomic<int> hits{0};
  cover.server().Get("/cover", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content(std::string(150, 'j'), "image/jpeg");
  });
  cover.start();

  const auto ro = audio("readonly/1.mp3"), locked = audio("locked/1.mp3"), linked = audio("linked/1.mp3");
  put(dir("readonly/metadata.json"), "old read-only");
  // The byte \xff is not valid UTF-8, so the comparison at the end is one of raw bytes and not of
  // text.
  put(dir("locked/metadata.json"), "old secret \xff");
  put(dir("outside/target.json"), "must stay");
  fs::create_symlink(dir("outside/target.json"), dir("linked/metadata.json"));
  // Ownership goes over before the modes are tightened below, so that the owner bits are the ones
  // that bind the harness.
  give_away(books_.path());
  ::chmod(dir("readonly").c_str(), 0555);
  ::chmod(dir("locked/metadata.json").c_str(), 0000);

  const Ran r = invoke("write_tags", write_args({{"ro", ro, {{"title", change("R")}, {"cover_url", change(cover.url("/cover"))}}},
                                                 {"locked", locked, {{"title", change("L")}}},
                                                 {"linked", linked, {{"title", change("K")}}}}));
  ::chmod(dir("readonly").c_str(), 0755);
  ::chmod(dir("locked/metadata.json").c_str(), 0644);
  // The modes are already restored here, ahead of the first assertion that can leave the test, so
  // the read-backs and the removal of the folder also work without root.
  ASSERT_EQ(r.status, 0) << r.result;
  const json got = json::parse(r.result);
  EXPECT_EQ(got["success"], 1);
  EXPECT_EQ(got["failed"], 2);
  std::map<std::string, std::string> errors;
  // Keyed by file_id, so the checks do not depend on the order in which the folders fail.
  for (const auto& e : got["errors"]) errors[e["file_id"]] = e["error"];
  EXPECT_EQ(errors["ro"], "Write error: Permission denied");
  EXPECT_EQ(errors["locked"], "Existing metadata.json could not be read, left unchanged: Permission denied");
  EXPECT_EQ(read_file(dir("readonly/metadata.json")), "old read-only");
  EXPECT_EQ(read_file(dir("locked/metadata.json")), "old secret \xff");
  EXPECT_EQ(hits.load(), 1);  // the cover download still ran for the read-only folder
  EXPECT_FALSE(fs::exists(dir("readonly/cover.jpg")));
  // The write replaces the link itself with a regular file and does not write through it, which is
  // why the target keeps its content.
  EXPECT_FALSE(fs::is_symlink(dir("linked/metadata.json")));
  EXPECT_EQ(read_file(dir("linked/metadata.json")), "{\n  \"title\": \"K\"\n}");
  EXPECT_EQ(read_file(dir("outside/target.json")), "must stay");
}

TEST_F(TagsThroughHarness, CoverRules) {
  fakes::LoopbackServer host;
  std::atomic<int> hits{0};
  const RawReply untyped("HTTP/1.1 200 OK\r\nContent-Length: 300\r\nConnection: close\r\n\r\n" +
                         std::string(300, 'u'));
  // The handler runs long after this call has returned, so size, type and status are captured by
  // value; hits is shared by all paths.
  auto serve = [&](const char* path, std::size_t size, const char* type, int status = 200) {
    host.server().Get(path, [&hits, size, type, status](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.status = status;
      // The bytes are no real image. The expected file name therefore follows from the media type,
      // and from the .jpg default when none is sent.
      const std::string body(size, '\x89');
      res.set_content(body, type);
    });
  };
  // The smallest accepted cover has 100 bytes, so 99 and 100 stand on either side of the limit.
  serve("/99", 99, "image/jpeg");
  serve("/100", 100, "image/jpeg");
  serve("/png", 300, "image/png; charset=binary");
  serve("/html", 300, "text/html");
  serve("/missing", 300, "text/plain", 404);
  // (20 << 20) + 1 is 20,971,521 bytes, one more than 20 MiB.
  serve("/huge", (20u << 20) + 1, "image/jpeg");
  host.start();

  struct Case {
    const char* folder;
    std::string url;
    const char* want_file;  // nullptr: no cover written
  };
  const Case cases[] = {
      {"has-png", host.url("/100"), nullptr},
      {"small", host.url("/99"), nullptr},
      {"exact", host.url("/100"), "cover.jpg"},
      {"png", host.url("/png"), "cover.png"},
      {"untyped", untyped.url(), "cover.jpg"},
      {"html", host.url("/html"), nullptr},
      {"missing", host.url("/missing"), nullptr},
      {"huge", host.url("/huge"), nullptr},
      {"file-scheme", "file://" + dir("outside/secret").string(), nullptr},
      {"linked", host.url("/100"), nullptr},  // a link to a file is a cover already
  };
  put(dir("has-png/cover.png"), "mine");
  // At 200 bytes the file is above the minimum size, so only its address can be the reason that no
  // cover appears.
  put(dir("outside/secret"), std::string(200, 's'));
  put(dir("outside/victim"), "untouched");
  std::vector<std::tuple<std::string, std::string, json>> files;
  for (const Case& c : cases) {
    files.emplace_back(c.folder, audio(std::string(c.folder) + "/a.mp3"), json{{"cover_url", change(c.url)}});
  }
  // Made after the loop, because audio creates the folder that the link goes into.
  fs::create_symlink(dir("outside/victim"), dir("linked/cover.jpg"));
  give_away(books_.path());

  const Ran r = invoke("write_tags", write_args(files));
  ASSERT_EQ(r.status, 0) << r.result;
  EXPECT_EQ(json::parse(r.result)["success"], 10);  // cover problems never fail a folder
  for (const Case& c : cases) {
    for (const char* name : {"cover.jpg", "cover.png"}) {
      const fs::path p = dir(c.folder) / name;
      const bool want = c.want_file && std::string(name) == c.want_file;
      // This file was there before the write, so its presence proves nothing; its content is
      // compared below.
      if (std::string(c.folder) == "has-png" && std::string(name) == "cover.png") continue;
      // symlink_status looks at the link and not at its target, so linked/cover.jpg does not count
      // as a written file.
      EXPECT_EQ(fs::is_regular_file(fs::symlink_status(p)), want) << c.folder << "/" << name;
    }
  }
  EXPECT_EQ(read_file(dir("has-png/cover.png")), "mine");
  EXPECT_EQ(read_file(dir("png/cover.png")).size(), 300u);
  EXPECT_EQ(read_file(dir("exact/cover.jpg")).size(), 100u);
  EXPECT_EQ(read_file(dir("outside/victim")), "untouched");
  EXPECT_EQ(fs::read_symlink(dir("linked/cover.jpg")), dir("outside/victim"));
  EXPECT_EQ(read_file(dir("untyped/cover.jpg")), std::string(300, 'u'));
  // One request each for small, exact, png, html, missing and huge makes 6; a second try after the
  // 404 would show up here.
  EXPECT_EQ(hits.load(), 6);  // all but the untyped one, the two folders with a cover and the file address
}

// The undo state lives in the process, so write and undo go to one `quillane-harness serve`.
TEST_F(TagsThroughHarness, UndoRestoresTheOldBytesOnce) {
  fakes::LoopbackServer host;
  host.server().Get("/c", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(120, 'c'), "image/png");
  });
  host.start();
  // Length 19 is the 18 bytes of the text plus the literal's closing zero byte. With that and the
  // lone \xe9, which is not valid UTF-8, the file can come back only as raw bytes and not by
  // parsing and writing it again.
  const std::string old_bytes("{\"title\": \"Old\xe9\"}\n", 19);
  const auto a = audio("a/1.mp3"), b = audio("b/1.mp3"), c = audio("c/1.mp3");
  put(dir("a/metadata.json"), old_bytes);
  // Only invoke hands the books over by itself; commands sent to a served process rely on this
  // call.
  give_away(books_.path());

  const auto served = serve();
  ASSERT_FALSE(served->token.empty());
  auto call = [&](const std::string& name, const std::string& body) { return served->call(name, body); };

  EXPECT_EQ(call("undo_last_write", "{}"), std::make_pair(422, std::string("No write operation to undo")));
  auto w = call("write_tags", write_args({{"a", a, {{"title", change("New A")}, {"cover_url", change(host.url("/c"))}}},
                                          {"b", b, {{"title", change("New B")}}},
                                          {"c", c, {{"title", change("New C")}}}}));
  ASSERT_EQ(w.first, 200) << w.second;
  EXPECT_EQ(w.second, R"({"success":3,"failed":0,"errors":[]})");
  // Without this check, the comparison after the undo would also pass if the write had changed
  // nothing.
  ASSERT_NE(read_file(dir("a/metadata.json")), old_bytes);
  auto status = call("get_undo_status", "{}");
  ASSERT_EQ(status.first, 200);
  EXPECT_EQ(json::parse(status.second)["available"], true);
  EXPECT_EQ(json::parse(status.second)["books_count"], 3);

  auto u = call("undo_last_write", "{}");
  ASSERT_EQ(u.first, 200) << u.second;
  // Folder a had a sidecar and gets it back (restored 1); b and c had none, so theirs are removed
  // (deleted 2). Together they are the 3 successes.
  EXPECT_EQ(u.second, R"({"success":3,"failed":0,"restored":1,"deleted":2,"errors":[],"kept_for_retry":0})");
  EXPECT_EQ(read_file(dir("a/metadata.json")), old_bytes);
  EXPECT_FALSE(fs::exists(dir("b/metadata.json")));
  EXPECT_FALSE(fs::exists(dir("c/metadata.json")));
  EXPECT_EQ(read_file(dir("a/cover.png")), std::string(120, 'c'));  // covers stay
  // A successful undo uses up the saved state, so a second one finds nothing to do.
  EXPECT_EQ(call("undo_last_write", "{}"), std::make_pair(422, std::string("No write operation to undo")));
  status = call("get_undo_status", "{}");
  EXPECT_EQ(json::parse(status.second)["available"], false);
  EXPECT_EQ(json::parse(status.second)["timestamp"], 0);
}

// Two writes at once (two windows, or a window and a script): the second is refused while the
// first runs, so every folder ends with the first one's sidecar and its undo gives back exactly
// what was there. The first write is held inside its run by a cover download that waits for the
// test.
TEST_F(TagsThroughHarness, ASecondWriteWhileOneRunsIsRefused) {
  std::promise<void> seen, release;
  std::shared_future<void> released = release.get_future().share();
  // A promise can be set only once and throws on the second try, so the exchange lets only the
  // first request for the cover signal.
  std::atomic<bool> seen_once{false};
  fakes::LoopbackServer host;
  host.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    if (!seen_once.exchange(true)) seen.set_value();
    // The limit lets the handler end even if the test never gets to its release.
    released.wait_for(std::chrono::seconds(120));
    res.set_content(std::string(200, 'c'), "image/jpeg");
  });
  host.start();

  constexpr int kFolders = 20;
  std::vector<std::tuple<std::string, std::string, json>> first, second;
  std::map<int, std::string> originals;
  for (int i = 0; i < kFolders; ++i) {
    const std::string id = std::to_string(i);
    const std::string path = audio("book" + id + "/1.mp3");
    json a = {{"title", change("First " + id)}};
    // Only folder 0 has a cover, and its download is what holds the whole write open.
    if (i == 0) a["cover_url"] = change(host.url("/slow"));
    first.emplace_back(id, path, a);
    second.emplace_back(id, path, json{{"title", change("Second " + id)}});
    // Even folders start with a sidecar of mode 0640 and odd ones with none, so the undo has to do
    // both: restore bytes and mode for ten, delete for ten.
    if (i % 2 == 0) {
      originals[i] = "{\"title\": \"original " + id + "\"}";
      put(dir("book" + id + "/metadata.json"), originals[i]);
      ::chmod(dir("book" + id + "/metadata.json").c_str(), 0640);
    }
  }
  give_away(books_.path());
  const auto served = serve();
  ASSERT_FALSE(served->token.empty());

  std::pair<int, std::string> first_result;
  std::thread writer([&] { first_result = served->call("write_tags", write_args(first)); });
  // The outcome is kept and not asserted yet: leaving the test now would destroy a thread that is
  // still joinable and end the whole test program. The assertion follows the join.
  const bool held = seen.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const std::string busy = "Another metadata.json write or undo is running; try again when it has finished";
  std::pair<int, std::string> refused, undo_refused;
  Ran other_process;
  // Tried only while the first write is known to be held; otherwise the second could find nothing
  // running and go through.
  if (held) {
    refused = served->call("write_tags", write_args(second));
    undo_refused = served->call("undo_last_write", "{}");
    other_process = invoke("write_tags", write_args(second));  // another process, same application folder
  }
  // Lets the download finish. first_result is written by the other thread, so it may be read only
  // after the join.
  release.set_value();
  writer.join();
  ASSERT_TRUE(held) << "the first write never reached its cover download";
  EXPECT_EQ(refused, std::make_pair(422, busy));
  EXPECT_EQ(undo_refused, std::make_pair(422, busy));
  // The same refusal reaches a separate process, so the guard cannot live in the server's memory
  // alone. There it shows as exit status 1 in place of HTTP 422.
  EXPECT_EQ(other_process.status, 1);
  EXPECT_EQ(other_process.result, busy);
  ASSERT_EQ(first_result.first, 200) << first_result.second;
  EXPECT_EQ(json::parse(first_result.second)["success"], kFolders);
  for (int i = 0; i < kFolders; ++i) {
    const std::string id = std::to_string(i);
    EXPECT_EQ(json::parse(read_file(dir("book" + id + "/metadata.json")))["title"], "First " + id) << i;
  }

  const auto u = served->call("undo_last_write", "{}");
  ASSERT_EQ(u.first, 200) << u.second;
  EXPECT_EQ(json::parse(u.second)["failed"], 0);
  for (int i = 0; i < kFolders; ++i) {
    const fs::path p = dir("book" + std::to_string(i) + "/metadata.json");
    if (originals.count(i)) {
      EXPECT_EQ(read_file(p), originals[i]) << i;
      struct stat sb {};
      ASSERT_EQ(::stat(p.c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 07777, 0640u) << i;
    } else {
      EXPECT_FALSE(fs::exists(p)) << i;
    }
  }
}

// A write of 2,000 folders killed with SIGKILL part-way leaves every sidecar whole: the old bytes
// or the new ones. Large arguments go on standard input ("-") when the harness reads them from
// there, else on the command line (kept under the kernel's 128 KiB limit per argument).
TEST_F(TagsThroughHarness, AKilledWriteLeavesEachSidecarOldOrNew) {
  // With this many folders the write takes long enough for a kill to land between the first and
  // the last of them.
  constexpr int kFolders = 2000;
  // The 4,000 bytes of padding give each sidecar a body that a cut-off write would visibly
  // shorten, and the number in the title ties the old content to its folder.
  auto old_bytes = [](int i) { return "{\"title\": \"old " + std::to_string(i) + "\", \"pad\": \"" + std::string(4000, 'o') + "\"}"; };
  // The new sidecar keeps what the old one held beyond the changed title.
  const std::string fresh = "{\n  \"title\": \"New\",\n  \"pad\": \"" + std::string(4000, 'o') + "\"\n}";
  json ids = json::array(), files = json::object();
  for (int i = 0; i < kFolders; ++i) {
    const std::string id = std::to_string(i);
    ids.push_back(id);
    // Here the path and the changes go by position, without field names, and so does the request
    // below (ids, files, backup).
    files[id] = json::array({audio(id + "/a.mp3"), {{"title", change("New")}}});  // the array form of a file
  }
  const std::string args = json{{"request", json::array({ids, files, false})}}.dump();

  const fs::path in = scratch_.path() / "stdin";
  put(in, "{}");
  const fs::path out = scratch_.path() / "stdout";
  Child probe = start({"invoke", "get_undo_status", "-"}, home_.path(), out, &in);
  ::close(probe.err);
  int probe_status = 0;
  ::waitpid(probe.pid, &probe_status, 0);
  // The probe asks a harmless command to read "{}" through "-"; exit status 0 means that standard
  // input is supported.
  const bool from_stdin = WIFEXITED(probe_status) && WEXITSTATUS(probe_status) == 0;
  if (from_stdin) {
    put(in, args);
  } else {
    ASSERT_LT(args.size(), 128u * 1024) << "the arguments do not fit on a command line";
  }

  // The moment of the kill cannot be steered, so up to five attempts are made to hit the middle of
  // the write. Each attempt checks all the folders, whether it hit or not.
  bool caught_midway = false;
  for (int attempt = 0; attempt < 5 && !caught_midway; ++attempt) {
    // Puts every folder back to its old content, since an earlier attempt may have replaced any
    // number of them.
    for (int i = 0; i < kFolders; ++i) put(dir(std::to_string(i) + "/metadata.json"), old_bytes(i));
    give_away(books_.path());
    Child c = from_stdin ? start({"invoke", "write_tags", "-"}, home_.path(), out, &in)
                         : start({"invoke", "write_tags", args}, home_.path(), out);
    // Killed as soon as the first folders are reported written.
    std::string err;
    char buf[4096];
    bool killed = false;
    for (ssize_t n; !killed && (n = ::read(c.err, buf, sizeof buf)) > 0;) {
      err.append(buf, static_cast<std::size_t>(n));
      // The search covers all the text so far, so a message split between reads is found. The dots
      // tell this progress message from the earlier "Writing metadata.json to ... book folders",
      // which comes before any folder is written.
      if (err.find(R"("message":"Writing metadata.json... )") != std::string::npos) {
        ::kill(c.pid, SIGKILL);
        killed = true;
      }
    }
    ::close(c.err);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    ASSERT_TRUE(killed) << "the write never reported a written folder: " << err;

    // The process has been reaped by now, so no sidecar can change during the count.
    int fresh_count = 0;
    for (int i = 0; i < kFolders; ++i) {
      const std::string got = read_file(dir(std::to_string(i) + "/metadata.json"));
      if (got == fresh) {
        ++fresh_count;
      } else {
        ASSERT_EQ(got, old_bytes(i)) << "folder " << i << " holds neither the old nor the new sidecar";
      }
    }
    // A count of 0 or of all 2,000 says nothing about an interrupted write, so either one leads to
    // another attempt.
    caught_midway = fresh_count > 0 && fresh_count < kFolders;
    std::printf("attempt %d: %d of %d sidecars new when killed\n", attempt + 1, fresh_count, kFolders);
  }
  EXPECT_TRUE(caught_midway) << "every attempt finished before the kill reached it";
}

TEST_F(TagsThroughHarness, BadArgumentsAndAFreshProcess) {
  // Each row runs in a process of its own. That is why undo_last_write finds nothing, although
  // write_tags was called in the rows before it.
  struct Case {
    std::string name, args;
    int status;
    std::string want;
  };
  const std::string pre = "invalid args `request` for command `write_tags`: ";
  const Case cases[] = {
      {"write_tags", "{}", 1, pre + "command write_tags missing required key request"},
      {"write_tags", R"({"request":{"file_ids":[],"files":{}}})", 1, pre + "missing field `backup`"},
      {"write_tags", R"({"request":[[],{}]})", 1, pre + "invalid length 2, expected struct WriteRequest with 3 elements"},
      {"write_tags", R"({"request":[[],{"x":["/a"]},true]})", 1,
       pre + "invalid length 1, expected struct FileData with 2 elements"},
      {"write_tags", R"({"request":[["x"],{"x":{"path":"/a","changes":{"t":{"old":""}}}},true]})", 1,
       pre + "missing field `new`"},
      {"undo_last_write", "{}", 1, "No write operation to undo"},
      {"clear_undo_state", "{}", 0, "null"},
  };
  for (const Case& c : cases) {
    const Ran r = invoke(c.name, c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.result, c.want) << c.args;
  }
  // Without a write the timestamp is 0, so the age comes out as the whole time since the epoch. It
  // must lie between this reading and 60 seconds later.
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const Ran r = invoke("get_undo_status", "{}");
  ASSERT_EQ(r.status, 0);
  const json got = json::parse(r.result);
  // The first 48 characters end right after the timestamp's 0 and so pin the order of the fields;
  // the age that follows differs in each run.
  EXPECT_EQ(r.result.substr(0, 48), R"({"available":false,"books_count":0,"timestamp":0)");
  EXPECT_GE(got["age_seconds"].get<std::uint64_t>(), before);
  EXPECT_LE(got["age_seconds"].get<std::uint64_t>(), before + 60);
}

}  // namespace
