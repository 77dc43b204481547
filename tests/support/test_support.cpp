#include "support/test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qp-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedHome::ScopedHome() {
  if (const char* h = std::getenv("HOME")) { had_home_ = true; old_home_ = h; }
  if (const char* x = std::getenv("XDG_DATA_HOME")) { had_xdg_ = true; old_xdg_ = x; }
  setenv("HOME", dir_.path().c_str(), 1);
  setenv("XDG_DATA_HOME", data_home().c_str(), 1);
}

ScopedHome::~ScopedHome() {
  if (had_home_) setenv("HOME", old_home_.c_str(), 1); else unsetenv("HOME");
  if (had_xdg_) setenv("XDG_DATA_HOME", old_xdg_.c_str(), 1); else unsetenv("XDG_DATA_HOME");
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace test_support
