/*
 * Gives tests an isolated place to run in and ways to start other processes. Temporary folders
 * remove themselves, and a scoped home redirects the environment to such a folder and puts the old
 * values back afterwards. The process helpers start the harness program, or this test program
 * again with a changed environment, and wait for the child before returning its exit status.
 */
#include "support/test_support.h"

#include "cache/cache.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace test_support {

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable string of its own.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qp-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing when something can't be removed.
  std::filesystem::remove_all(path_, ec);
}

ScopedHome::ScopedHome() {
  // The flag tells an unset variable from an empty one, so the destructor can restore either
  // state.
  if (const char* h = std::getenv("HOME")) { had_home_ = true; old_home_ = h; }
  if (const char* x = std::getenv("XDG_DATA_HOME")) { had_xdg_ = true; old_xdg_ = x; }
  setenv("HOME", dir_.path().c_str(), 1);
  setenv("XDG_DATA_HOME", data_home().c_str(), 1);
}

ScopedHome::~ScopedHome() {
  // The process-wide cache store lives in this folder: close it before the folder goes, so that
  // a later test neither writes into a deleted folder nor logs that it started a fresh store.
  cache::testing::reopen();
  if (had_home_) setenv("HOME", old_home_.c_str(), 1); else unsetenv("HOME");
  if (had_xdg_) setenv("XDG_DATA_HOME", old_xdg_.c_str(), 1); else unsetenv("XDG_DATA_HOME");
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  // A file that can't be opened gives an empty string, the same as an empty file.
  ss << in.rdbuf();
  return ss.str();
}

bool has_session_bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

std::string last_line(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Works after the trailing newlines are gone: "log\n{}\n\n" gives "{}", and text without a
  // newline is returned whole.
  const std::size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

HarnessRun run_harness(const std::string& program, const std::string& name, const std::string& args_json,
                       std::string* err) {
  // Standard error goes to a file, so that neither pipe can fill up while the other is read.
  std::optional<TempDir> err_dir;
  // Made only when the caller asks for the error text; otherwise the child shares this program's
  // standard error.
  if (err) err_dir.emplace();
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return {};
  }
  if (pid == 0) {
    dup2(out[1], 1);
    if (err_dir) {
      const int fd = open((err_dir->path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) _exit(127);
      dup2(fd, 2);
      close(fd);
    }
    close(out[0]);
    close(out[1]);
    execl(program.c_str(), program.c_str(), "invoke", name.c_str(), args_json.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent's copy of the write end must go before the reading starts, or read would wait for
  // an end of file that can't come.
  close(out[1]);
  std::string text;
  char buf[4096];
  // Reads to the end before waiting: a child with more output than the pipe holds would block, and
  // waitpid with it.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  HarnessRun r;
  // A child killed by a signal gives -1; one whose program could not be started gives 127.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.output = text;
  r.result = last_line(std::move(text));
  if (err) *err = read_file(err_dir->path() / "stderr");
  return r;
}

int run_self(const std::string& filter,
             const std::vector<std::pair<std::string, std::string>>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Given values replace inherited ones, so a name can't appear twice in the child's environment.
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, because its growth would move the strings.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter_arg = "--gtest_filter=" + filter;
  // Lets the filter reach tests marked as disabled, which an ordinary run skips.
  std::string disabled_arg = "--gtest_also_run_disabled_tests";
  std::vector<char*> argv = {exe.data(), filter_arg.data(), disabled_arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  // As with a failed start, an end without an exit status is reported as -1.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void write_server_settings(const ScopedHome& home, const std::string& url, const std::string& token,
                           const std::string& library, const std::string& openai_key) {
  const nlohmann::json settings = {{"abs_base_url", url},       {"abs_api_token", token},     {"abs_library_id", library},
                                   {"openai_api_key", openai_key}, {"librarything_dev_key", ""}, {"backup_tags", true},
                                   {"genre_enforcement", true}, {"custom_providers", nlohmann::json::array()}};
  const auto dir = home.data_home() / "Quillane";
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the settings are on disk before a
  // caller starts a program that reads them.
  std::ofstream(dir / "config.json") << settings.dump();
}

}  // namespace test_support
