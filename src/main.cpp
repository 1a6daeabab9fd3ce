// Process entry. Until the server lands, the program checks the state file in
// the data directory and reports what it holds.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "json/json.hpp"
#include "runtime/clock.hpp"
#include "storage/records.hpp"

namespace {

std::string data_dir() {
  if (const char* d = std::getenv("BRIMVALE_DATA_DIR"); d && *d) return d;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : ".") + "/.brimvale";
}

}  // namespace

int main() {
  const std::string path = data_dir() + "/state.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cout << "Brimvale Panel 0.2.8: no state file yet at " << path << "\n";
    return 0;
  }
  std::stringstream text;
  text << in.rdbuf();
  bv::json::ParseResult parsed = bv::json::parse(text.str(), bv::json::DupKeys::Collapse);
  if (!parsed.ok()) {
    std::cerr << "无法读取 " << path << ": " << parsed.error->message() << "\n";
    return 1;
  }
  if (!parsed.value.is_object() || !parsed.value.contains("screens")) {
    std::cout << "Brimvale Panel 0.2.8: " << path << " is in the older form; it is migrated at the next start\n";
    return 0;
  }
  auto state = bv::read_persistent_state(parsed.value, bv::now_ms());
  if (!state) {
    std::cerr << "无法读取 " << path << ": " << state.error().message << "\n";
    return 1;
  }
  std::cout << "Brimvale Panel 0.2.8: " << path << " holds " << state->todos.size() << " to-dos, "
            << state->deck.pages.size() << " deck pages, " << state->screens.size() << " screens and "
            << state->devices.size() << " paired devices\n";
  return 0;
}
