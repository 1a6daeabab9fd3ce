// Cost of validating screen packages of 2 MiB with wide and deep trees, and
// of a package just under the 64 KB limit that holds many nodes: the raw
// bytes through parse_screen_package, a parsed value through
// validate_screen_package, and the bare node walk over the whole tree.
// Run by hand: build/bench_screen_validate [iterations]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "json/write.hpp"
#include "screens/nodes.hpp"
#include "screens/package.hpp"

using namespace bv;
using namespace bv::screens;
using Clock_ = std::chrono::steady_clock;

static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
static double time_ms(int iterations, F f) {
  std::vector<double> runs;
  for (int i = 0; i < iterations; ++i) {
    auto t0 = Clock_::now();
    f();
    runs.push_back(std::chrono::duration<double, std::milli>(Clock_::now() - t0).count());
  }
  return median(runs);
}

static const char* kHead =
    R"({"format":"brimvale.screen/1","id":"bench-pack","name":"Bench","author":"B","version":"1.0.0",)"
    R"("size":{"widthM":0.5,"heightM":0.3},"sources":{"w":{"type":"weather"}},"root":)";

static std::string text_node(int i) {
  return R"({"type":"text","text":"{{w.items.)" + std::to_string(i) +
         R"(.name | truncate:20}} and {{w.t | fixed:1}}","size":12})";
}

// A root column of text nodes until the text reaches `bytes`.
static std::string wide_package(std::size_t bytes) {
  std::string s = std::string(kHead) + R"({"type":"column","children":[)";
  for (int i = 0; s.size() + 200 < bytes; ++i) s += (i ? "," : "") + text_node(i);
  return s + "]}}";
}

// Columns nested 60 deep (two reader levels each; it allows 128), each level with text siblings.
static std::string deep_package(std::size_t bytes) {
  const int levels = 60;
  const std::size_t per_level = bytes / levels;
  std::string s = kHead;
  for (int l = 0; l < levels; ++l) {
    s += R"({"type":"column","children":[)";
    std::size_t start = s.size();
    for (int i = 0; s.size() - start + 200 < per_level; ++i) s += text_node(i) + ",";
  }
  s += R"({"type":"spacer"})";
  for (int l = 0; l < levels; ++l) s += "]}";
  return s + "}";
}

static void run(const char* what, const std::string& text, int iterations) {
  auto parsed = json::parse(text, json::DupKeys::Collapse);
  if (!parsed.ok()) {
    std::printf("%s: does not parse: %s\n", what, parsed.error->message().c_str());
    std::exit(1);
  }
  std::size_t messages = 0;
  double bytes_ms = time_ms(iterations, [&] {
    auto r = parse_screen_package(text);
    messages = std::holds_alternative<ScreenPackage>(r) ? 0 : std::get<std::vector<std::string>>(r).size();
  });
  double value_ms = time_ms(iterations, [&] { (void)validate_screen_package(parsed.value); });
  // The walk itself, as if the size limit did not stop it first.
  std::size_t walk_messages = 0, nodes = 0;
  double walk_ms = time_ms(iterations, [&] {
    ValidationContext ctx;
    ctx.declared_sources.insert("w");
    validate_screen_node(ctx, parsed.value["root"], "root", 1);
    walk_messages = ctx.messages.size();
    nodes = ctx.node_count;
  });
  std::printf(
      "%-22s %8zu bytes  bytes->result %7.3f ms (%zu msg)  value->result %7.3f ms  node walk %7.3f ms "
      "(%zu nodes, %zu msg)\n",
      what, text.size(), bytes_ms, messages, value_ms, walk_ms, nodes, walk_messages);
}

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 21;
  run("wide 2 MiB", wide_package(2u << 20), iterations);
  run("deep 2 MiB", deep_package(2u << 20), iterations);
  run("wide just under 64 KB", wide_package(65000), iterations);
  run("deep just under 64 KB", deep_package(65000), iterations);
  return 0;
}
