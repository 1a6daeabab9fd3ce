// Time to build the dock snapshot and to write it as JSON, the two halves of
// GET /api/state, on one thread. Usage: bench_snapshot PANEL_DIR DATA_DIR [ROUNDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "server/router/router.hpp"
#include "server/state/snapshot.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 100000;
  bv::ServerStartConfig c;
  c.panel_dir = argv[1];
  c.data_dir = argv[2];
  c.host_name = "bench";
  c.port = 1;
  auto app = bv::build_app_state(c);
  if (!app) return 1;
  const bv::DockSnapshot snapshot = bv::snapshot_locked(**app);
  std::size_t sink = 0;
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  for (int i = 0; i < rounds; ++i) sink += bv::snapshot_locked(**app).todos.size();
  const auto t1 = clock::now();
  for (int i = 0; i < rounds; ++i) sink += bv::write_dock_snapshot(snapshot).size();
  const auto t2 = clock::now();
  auto per = [&](clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / rounds; };
  std::printf("build %.2f us, write %.2f us (%zu bytes, %zu)\n", per(t1 - t0), per(t2 - t1),
              bv::write_dock_snapshot(snapshot).size(), sink);
}
