// The floor under any durable save: write a file of N bytes, fsync it,
// rename it over the target and fsync the folder, in a loop, with nothing
// else around it. Run it in a folder on the same file system as the data
// directory. One line per size: "size ops_per_s p50_ms p99_ms".
// Usage: bench_fsync_floor DIR SECONDS SIZE [SIZE...]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

double pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool one_save(const std::string& dir, int dir_fd, const std::string& bytes) {
  const std::string tmp = dir + "/.floor-tmp";
  const std::string target = dir + "/floor.json";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return ok && ::rename(tmp.c_str(), target.c_str()) == 0 && ::fsync(dir_fd) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DIR SECONDS SIZE [SIZE...]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const double seconds = std::atof(argv[2]);
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    std::perror(dir.c_str());
    return 1;
  }
  for (int a = 3; a < argc; ++a) {
    const std::size_t size = std::strtoull(argv[a], nullptr, 10);
    const std::string bytes(size, 'x');
    std::vector<double> ms;
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
      const auto t0 = Clock::now();
      if (!one_save(dir, dir_fd, bytes)) {
        std::perror("save");
        return 1;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double ops = static_cast<double>(ms.size()) / wall;
    const double p50 = pct(ms, 0.5);
    const double p99 = pct(ms, 0.99);
    std::printf("%zu %.1f %.3f %.3f\n", size, ops, p50, p99);
    std::fflush(stdout);
  }
  ::unlink((dir + "/floor.json").c_str());
  ::close(dir_fd);
}
