/*
 * Stores, reads and removes secrets over the session bus, then checks the errors given when the
 * bus is dead or silent. A scope holds any number of named secrets and, apart from them, one
 * document. Tests that write to a working store use a random scope and remove their entries at the
 * end, because these are kept outside the test process. The two bus failures are disabled tests
 * that the last two tests start in a child process, with a variable set that lets them run.
 */
#include "platform/secret_store.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "support/test_support.h"

namespace {

namespace secrets = platform::secrets;
using namespace std::chrono_literals;

// Entries can outlive the process that wrote them, so a random suffix keeps a run apart from
// leftovers of a broken-off run and from another run at the same time.
std::string unique_name(const std::string& base) {
  std::random_device rd;
  return base + "-" + std::to_string(rd()) + std::to_string(rd());
}

TEST(SecretStore, StoreReadReplaceAndRemove) {
  REQUIRE_SESSION_BUS();
  const std::string scope = unique_name("/tmp/test-scope");
  // Non-ASCII bytes, spaces and quotes have to come back byte for byte.
  const std::string value = "s3cr\xc3\xa9t with spaces and \"quotes\"";

  ASSERT_TRUE(secrets::store(scope, "token", value).ok());
  // A neighbour in the same scope, to show later that replacing and removing token leaves it
  // alone.
  ASSERT_TRUE(secrets::store(scope, "other", "second").ok());
  auto got = secrets::read(scope, "token");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), std::optional<std::string>(value));

  // Storing under a name in use replaces the value and adds no second entry, so read_all() below
  // still finds two.
  ASSERT_TRUE(secrets::store(scope, "token", "replaced").ok());
  EXPECT_EQ(secrets::read(scope, "token").value(), std::optional<std::string>("replaced"));

  auto all = secrets::read_all(scope);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all.value(), (std::map<std::string, std::string>{{"other", "second"}, {"token", "replaced"}}));

  ASSERT_TRUE(secrets::remove(scope, "token").ok());
  // A missing secret is a successful read that holds nullopt, so a caller can tell it from a
  // failed one.
  EXPECT_EQ(secrets::read(scope, "token").value(), std::nullopt);
  EXPECT_EQ(secrets::read(scope, "other").value(), std::optional<std::string>("second"));
  EXPECT_TRUE(secrets::remove(scope, "token").ok()) << "removing a missing secret is not an error";
  ASSERT_TRUE(secrets::remove(scope, "other").ok());
  EXPECT_TRUE(secrets::read_all(scope).value().empty());
}

// A scope's document and its single secrets live apart: clearing the singles leaves the document.
TEST(SecretStore, DocumentsAndSingleSecretsOfAScope) {
  REQUIRE_SESSION_BUS();
  const std::string scope = unique_name("/tmp/test-doc");
  EXPECT_EQ(secrets::read_document(scope).value(), std::nullopt);
  ASSERT_TRUE(secrets::store_document(scope, R"({"a":"1"})").ok());
  // A scope has one document: the second store replaces the first, and the reads below see only
  // "2".
  ASSERT_TRUE(secrets::store_document(scope, R"({"a":"2"})").ok());
  ASSERT_TRUE(secrets::store(scope, "x", "single-x").ok());
  ASSERT_TRUE(secrets::store(scope, "y", "single-y").ok());
  EXPECT_EQ(secrets::read_document(scope).value(), std::optional<std::string>(R"({"a":"2"})"));
  EXPECT_EQ(secrets::read_all(scope).value().size(), 2u) << "the document is no single secret";

  ASSERT_TRUE(secrets::remove_all(scope).ok());
  EXPECT_TRUE(secrets::read_all(scope).value().empty());
  EXPECT_EQ(secrets::read_document(scope).value(), std::optional<std::string>(R"({"a":"2"})"));
  ASSERT_TRUE(secrets::remove_document(scope).ok());
  EXPECT_EQ(secrets::read_document(scope).value(), std::nullopt);
  EXPECT_TRUE(secrets::remove_document(scope).ok()) << "removing a missing document is not an error";
}

TEST(SecretStore, ScopesAreSeparate) {
  REQUIRE_SESSION_BUS();
  const std::string a = unique_name("/tmp/scope-a"), b = unique_name("/tmp/scope-b");
  // Both scopes use the name token, so only the scope keeps the two values apart.
  ASSERT_TRUE(secrets::store(a, "token", "for a").ok());
  ASSERT_TRUE(secrets::store(b, "token", "for b").ok());
  EXPECT_EQ(secrets::read(a, "token").value(), std::optional<std::string>("for a"));
  EXPECT_EQ(secrets::read_all(b).value(), (std::map<std::string, std::string>{{"token", "for b"}}));
  ASSERT_TRUE(secrets::remove(a, "token").ok());
  EXPECT_EQ(secrets::read(b, "token").value(), std::optional<std::string>("for b"));
  ASSERT_TRUE(secrets::remove(b, "token").ok());
}

TEST(SecretStore, ManyThreadsAtOnce) {
  REQUIRE_SESSION_BUS();
  std::vector<std::thread> threads;
  // int and not bool, because std::vector<bool> packs its elements into shared words and threads
  // writing different slots would race.
  std::vector<int> ok(8, 0);
  // The threads share one scope but each has its own name, so what a thread reads back must be its
  // own value although the calls overlap.
  const std::string scope = unique_name("/tmp/test-threads");
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::string name = "n" + std::to_string(t), value = "v" + std::to_string(t);
      // A failure at any step leaves the slot at 0, and the loop after join() reports which thread
      // it was.
      if (!secrets::store(scope, name, value).ok()) return;
      auto got = secrets::read(scope, name);
      if (got.ok() && got.value() == value && secrets::remove(scope, name).ok()) ok[t] = 1;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 1) << "thread " << t;
}

// The next two run in a child process of their own (the session bus connection is
// process-wide, so the bus must be chosen before the first call).
bool in_child() { return std::getenv("QP_SECRET_CHILD") != nullptr; }

// The DISABLED_ prefix keeps this out of a normal run. If disabled tests are switched on by hand,
// the missing variable makes it skip, so the bus address of that process is not changed.
TEST(SecretStore, DISABLED_ChildDeadBus) {
  if (!in_child()) GTEST_SKIP() << "runs in its own process";
  test_support::TempDir dir;
  // Nothing is created at this path, so there is no socket to connect to.
  std::string address = "unix:path=" + (dir.path() / "no-bus-here").string();
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  const std::string errors[] = {secrets::store("s", "x", "y").error(),    secrets::read("s", "x").error(),
                                secrets::read_all("s").error(),           secrets::remove("s", "x").error(),
                                secrets::store_document("s", "d").error(), secrets::read_document("s").error()};
  for (const auto& result : errors) {
    // rfind() with position 0 can match only at the very start, which makes this a test of the
    // prefix; the detail after it may vary.
    EXPECT_EQ(result.rfind("No Secret Service (credential store) is available", 0), 0u) << result;
    EXPECT_TRUE(secrets::is_unavailable(result)) << result;
  }
}

TEST(SecretStore, DISABLED_ChildSilentBus) {
  if (!in_child()) GTEST_SKIP() << "runs in its own process";
  // A socket that accepts connections and never says a word, like a peer stuck on a prompt.
  test_support::TempDir dir;
  std::string path = (dir.path() / "silent").string();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Clients can connect as soon as the socket listens, even though accept() is never called. They
  // then wait for a reply that does not come.
  ASSERT_EQ(listen(fd, 8), 0);
  std::string address = "unix:path=" + path;
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  // The limit passed here has to appear in the error text checked below.
  auto read = secrets::read_all("s", 300ms);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().find("did not answer within 300 ms"), std::string::npos) << read.error();
  // A bus that never answers is no Secret Service at all: callers fall back to the private file
  // as without a bus. (A keyring that is there but silent is told apart: see the frozen keyring
  // of the settings tests.)
  EXPECT_TRUE(secrets::is_unavailable(read.error())) << read.error();
  auto store = secrets::store("s", "x", "hidden-value", 300ms);
  ASSERT_FALSE(store.ok());
  // Error texts may be shown or logged, so they must not contain the secret.
  EXPECT_EQ(store.error().find("hidden-value"), std::string::npos);
  // Stays open until both calls are done, as closing it sooner would turn the silence into a
  // refused connection.
  close(fd);
}

TEST(SecretStore, MissingServiceIsReportedClearly) {
  // The variable has to be passed along: without it the child would skip its test, and a skipped
  // test still ends with status 0.
  EXPECT_EQ(test_support::run_self("SecretStore.DISABLED_ChildDeadBus", {{"QP_SECRET_CHILD", "1"}}), 0);
}

TEST(SecretStore, UnansweredCallsTimeOut) {
  EXPECT_EQ(test_support::run_self("SecretStore.DISABLED_ChildSilentBus", {{"QP_SECRET_CHILD", "1"}}), 0);
}

}  // namespace
