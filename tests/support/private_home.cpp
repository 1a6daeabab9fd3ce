// Every test process runs with a private, empty HOME and CODEX_HOME, so no
// test reads or writes the real home folder (Claude Code settings, Codex
// sessions) even when it builds the whole server. Tests that need a home of
// their own set it themselves.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class PrivateHome : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brimvale-home-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "codex");
    setenv("HOME", dir_.c_str(), 1);
    setenv("CODEX_HOME", (dir_ / "codex").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

[[maybe_unused]] ::testing::Environment* const kPrivateHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);

}  // namespace
