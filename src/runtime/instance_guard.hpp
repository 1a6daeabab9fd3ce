// One running panel per user: a later start hands its arguments to the running
// instance over a private Unix socket and exits. The flock is the truth about
// liveness (the kernel drops it when the holder dies, even on kill -9); the
// socket file is only a rendezvous point and is re-created by each holder.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace bv {

struct SecondStart {
  std::vector<std::string> argv;  // argv[0] included
  std::string cwd;
  std::string activation_token;  // $XDG_ACTIVATION_TOKEN or $DESKTOP_STARTUP_ID, may be empty
};

// This process's own start: its arguments, working directory and token.
SecondStart this_start(int argc, const char* const* argv);

// The wire form of a start; decode rejects anything that is not exactly one
// well-formed message body.
std::string encode_second_start(const SecondStart& s);
std::optional<SecondStart> decode_second_start(std::string_view body);

class InstanceGuard {
 public:
  enum class Outcome { Acquired, Handed };

  // $XDG_RUNTIME_DIR/brimvale-panel, else /tmp/brimvale-panel-<uid>.
  static std::filesystem::path default_dir();

  // Acquired: the guard is held and `on_second_start` is called (on the
  // guard's own thread) for every later start. Handed: another live process
  // holds the guard and has acknowledged this start; no guard is returned.
  // The callback must not destroy the guard it belongs to.
  static Result<std::pair<Outcome, std::optional<InstanceGuard>>> acquire(
      const std::filesystem::path& dir, const SecondStart& self, std::function<void(SecondStart)> on_second_start);

  InstanceGuard(InstanceGuard&&) noexcept;
  InstanceGuard& operator=(InstanceGuard&&) noexcept;
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;
  ~InstanceGuard();

  struct State;

 private:
  explicit InstanceGuard(std::unique_ptr<State> s);
  void release();
  // Behind a pointer so the serving thread's view stays put when the guard moves.
  std::unique_ptr<State> state_;
};

}  // namespace bv
