// Process entry. Until the server lands, the program loads (or creates) the
// state file in the data directory and reports what it holds.
#include <cstdlib>
#include <iostream>
#include <string>

#include "runtime/clock.hpp"
#include "storage/store.hpp"

namespace {

std::filesystem::path data_dir() {
  if (const char* d = std::getenv("BRIMVALE_DATA_DIR"); d && *d) return d;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : ".") / ".brimvale";
}

}  // namespace

int main() {
  auto store = bv::load_state(data_dir(), bv::SystemClock::instance());
  if (!store) {
    std::cerr << "Brimvale Panel: " << store.error().chain() << "\n";
    return 1;
  }
  const bv::PersistentState s = (*store)->snapshot_state();
  std::cout << "Brimvale Panel 0.2.8: " << (*store)->path().string() << " holds " << s.todos.size() << " to-dos, "
            << s.deck.pages.size() << " deck pages, " << s.screens.size() << " screens and " << s.devices.size()
            << " paired devices\n";
  return 0;
}
