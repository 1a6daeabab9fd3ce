/*
 * Feeds bsdiff patches to apply_bsdiff, read_bsdiff_header and bspatch_program and checks either
 * the exact output or the exact refusal. Patches come from two helpers: make_bsdiff builds a real
 * delta from two byte strings, while make_patch packs hand-written control triples, a diff block,
 * an extra block and a declared size. Broken patches are made by editing or cutting a good one.
 * The memory test also needs the allocation hooks of an address-sanitizer build, and the last two
 * tests run the whole path from a program on disk to the staged copy.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

#include "update/bspatch.hpp"
#include "update/staging.hpp"
#include "update_support.hpp"

using namespace bv;
using bv::test::TempDir;

namespace {

TEST(UpdatePatcher, EmptyFilesRoundTrip) {
  // The bsdiff tool refuses empty files, so these deltas are built by hand.
  const std::string old_bytes = "old program";
  struct Case {
    const char* name;
    std::string old_bytes, patch, want;
  };
  // A triple is bytes to add from the diff block, bytes to copy from the extra block, then a seek
  // in the old file. {0, 5, 0} takes "hello" from the extra block alone; {11, 0, 0} adds 11 zero
  // bytes to the 11 bytes of "old program", which leaves them unchanged.
  const Case cases[] = {
      {"empty to empty", "", test::make_patch({}, "", "", 0), ""},
      {"empty to some", "", test::make_patch({{0, 5, 0}}, "", "hello", 5), "hello"},
      {"some to empty", old_bytes, test::make_patch({}, "", "", 0), ""},
      {"some to same", old_bytes, test::make_patch({{11, 0, 0}}, std::string(11, '\0'), "", 11), old_bytes},
  };
  for (const auto& c : cases) {
    auto out = apply_bsdiff(c.old_bytes, c.patch);
    ASSERT_TRUE(out) << c.name << ": " << out.error().chain();
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

TEST(UpdatePatcher, RoundTripsAgainstBsdiffOutputs) {
  const std::string base = test::random_bytes(50'000, 1);
  std::string edited = base;
  std::mt19937 gen(7);
  // The fixed seed repeats the same edits on every run. Assignment evaluates its right side first,
  // so a round draws the byte value and then the index; splitting the statement the other way
  // round would change the data.
  for (int k = 0; k < 300; ++k) edited[gen() % edited.size()] = static_cast<char>(gen());
  // 27 bytes go in and 500 come out, so the result has 49,527 bytes. Both shift what follows, so
  // old and new bytes no longer line up at equal offsets as they do after the edits in place.
  edited.insert(12'345, "inserted text in the middle");
  edited.erase(30'000, 500);

  struct Case {
    const char* name;
    std::string old_bytes, new_bytes;
  };
  const Case cases[] = {
      {"identical", base, base},
      {"grown", base, base + test::random_bytes(20'000, 2)},
      {"shrunk", base, base.substr(5'000, 20'000)},
      {"random edits", base, edited},
      {"unrelated", base, test::random_bytes(40'000, 3)},
  };
  for (const auto& c : cases) {
    std::string patch = test::make_bsdiff(c.old_bytes, c.new_bytes);
    auto header = read_bsdiff_header(patch);
    ASSERT_TRUE(header) << c.name;
    EXPECT_EQ(header->new_size, c.new_bytes.size()) << c.name;
    auto out = apply_bsdiff(c.old_bytes, patch);
    ASSERT_TRUE(out) << c.name << ": " << out.error().chain();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing tens of thousands of binary
    // bytes.
    EXPECT_TRUE(*out == c.new_bytes) << c.name;
  }
}

// Rewrites the header's new size (sign-and-magnitude, little-endian).
std::string with_new_size(std::string patch, std::uint64_t n) {
  // The field is bytes 24 to 31, so the patch must hold at least the 32-byte header. For n = 50,
  // byte 24 becomes 0x32 and the other seven become 0.
  for (int k = 0; k < 8; ++k) patch[24 + k] = static_cast<char>((n >> (8 * k)) & 0xff);
  return patch;
}

TEST(UpdatePatcher, CorruptPatchesAreRefused) {
  const std::string old_bytes = test::random_bytes(4'000, 4);
  std::string new_bytes = old_bytes + "tail";
  // One changed byte and four appended ones make the delta carry both a correction and new data;
  // new_bytes is 4,004 bytes long.
  new_bytes[100] ^= 0x55;
  const std::string patch = test::make_bsdiff(old_bytes, new_bytes);

  struct Case {
    const char* name;
    std::string patch;
    std::string message;
  };
  std::string bad_magic = patch;
  // The last byte of the eight-byte magic, so a check of a shorter prefix would let it through.
  bad_magic[7] = '1';
  std::string flipped = patch;
  flipped[40] ^= 0x7f;  // inside the compressed control block
  std::string negative = patch;
  // Bytes 8 to 15 hold the control block's length, and the top bit of byte 15 is its sign.
  negative[15] = static_cast<char>(0x80);
  // 31 bytes is one short of the header. 40 bytes keep the header whole but leave 8 bytes of
  // blocks, fewer than its lengths promise, so the message differs.
  const Case cases[] = {
      {"31 bytes", patch.substr(0, 31), "not a valid patch"},
      {"wrong magic", bad_magic, "not a valid patch"},
      {"blocks cut short", patch.substr(0, 40), "patch corrupted"},
      {"negative length", negative, "patch corrupted"},
      // The output may never grow past the declared size.
      {"declared size too small", with_new_size(patch, new_bytes.size() - 10), "patch corrupted"},
  };
  for (const auto& c : cases) {
    auto out = apply_bsdiff(old_bytes, c.patch);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message, c.message) << c.name;
  }
  // For damage inside or at the end of the compressed data the test asks for a refusal and leaves
  // the message open.
  auto corrupt = apply_bsdiff(old_bytes, flipped);
  ASSERT_FALSE(corrupt);
  EXPECT_FALSE(apply_bsdiff(old_bytes, patch.substr(0, patch.size() - 40)));
  // Crafted control data: a read past the old file, an extra block that ends
  // early, and a diff length past the declared size.
  EXPECT_EQ(apply_bsdiff("abc", test::make_patch({{4, 0, 0}}, std::string(4, '\0'), "", 4)).error().message,
            "patch reads outside the old file");
  EXPECT_FALSE(apply_bsdiff("abc", test::make_patch({{0, 6, 0}}, "", "xyz", 6)));
  EXPECT_EQ(apply_bsdiff("abc", test::make_patch({{3, 0, 0}}, std::string(3, '\0'), "", 2)).error().message,
            "patch corrupted");
  // Control numbers are signed, so a length of -1 has to be refused before it is used as a count.
  EXPECT_EQ(apply_bsdiff("abc", test::make_patch({{-1, 0, 0}}, "", "", 2)).error().message, "patch corrupted");
  // A declared size larger than the blocks hold runs out of control data.
  EXPECT_FALSE(apply_bsdiff(old_bytes, with_new_size(patch, new_bytes.size() + 1000)));
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with this macro, Clang through __has_feature. The two
// preprocessor tests are nested because a compiler without __has_feature cannot parse the call.
#define BV_ALLOCATION_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BV_ALLOCATION_HOOKS 1
#endif
#endif

#ifdef BV_ALLOCATION_HOOKS
}  // namespace
// The sanitizer runtime's own hook (GCC ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
namespace {

// The largest single allocation while `watching` (the sanitizer's hook).
std::atomic<bool> watching{false};
// Set to 0 before a measured call and raised by on_malloc; atomic because an allocation may come
// from another thread.
std::atomic<std::size_t> largest{0};
// Runs inside the allocator, so it must not allocate itself; it gets by with atomic loads and
// exchanges.
void on_malloc(const volatile void*, std::size_t size) {
  if (!watching.load()) return;
  // Atomic maximum. A failed exchange reloads seen and the condition is tried again: if 200 is
  // stored while another thread holds 300, that thread sees 200 and retries, whereas a thread
  // holding 200 that sees 300 stops.
  for (std::size_t seen = largest.load(); size > seen && !largest.compare_exchange_weak(seen, size);) {
  }
}
void on_free(const volatile void*) {}
#endif

// A header may declare any size; only what the blocks yield is held.
TEST(UpdatePatcher, MemoryGrowsWithTheBlocksNotWithTheDeclaredSize) {
#ifndef BV_ALLOCATION_HOOKS
  GTEST_SKIP() << "needs the sanitizer build's allocation hooks";
#else
  // Static, so repeating the test in one process does not install the hooks a second time. A
  // result of 0 means they were not installed.
  static const int hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  ASSERT_NE(hooked, 0);
  const std::string old_bytes = test::random_bytes(65'536, 9);
  constexpr std::int64_t k256MiB = 256 << 20;
  std::string header_only = "BSDIFF40";
  test::put_offt(header_only, 4);
  test::put_offt(header_only, 4);
  test::put_offt(header_only, k256MiB);
  // The length is given because the literal contains zero bytes, which would otherwise end it
  // early. The sum is 8 bytes of magic, three 8-byte numbers and these 23.
  header_only += std::string("BZh9BZh9BZh91AY&SY\0\0\0\0\0", 23);  // 55 bytes in all
  struct Case {
    const char* name;
    std::string patch;
  };
  // In every row a block runs dry long before the declared size is reached. The last one yields
  // 65,536 bytes, then finds no second triple although 2^62 bytes are declared.
  const Case cases[] = {
      {"55 bytes declaring 256 MiB", header_only},
      {"an extra block that ends early", test::make_patch({{0, k256MiB, 0}}, "", "short", k256MiB)},
      {"a diff block that ends early",
       test::make_patch({{65'536, 0, -65'536}, {65'536, 0, 0}}, std::string(1000, '\0'), "", std::int64_t{1} << 40)},
      {"a control block that ends early",
       test::make_patch({{65'536, 0, 0}}, std::string(65'536, '\0'), "", std::int64_t{1} << 62)},
  };
  ASSERT_EQ(cases[0].patch.size(), 55u);
  for (const Case& c : cases) {
    // The peak is cleared first and watching is on just for the call, so building the patches and
    // reporting results do not count.
    largest = 0;
    watching = true;
    auto out = apply_bsdiff(old_bytes, c.patch);
    watching = false;
    EXPECT_FALSE(out) << c.name;
    // The bzip2 decoder's own tables take about 3.6 MiB.
    EXPECT_LT(largest.load(), std::size_t{8} << 20) << c.name;
  }
  // What the blocks do yield is all there: 64 KiB of old bytes, 8 times.
  std::vector<test::Triple> copies(8, {65'536, 0, -65'536});
  auto out = apply_bsdiff(old_bytes, test::make_patch(copies, std::string(8 * 65'536, '\0'), "", 8 * 65'536));
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ(out->size(), 8u * 65'536);
  // The seek of -65,536 returns to the start of the old file after each copy. The eighth copy
  // starts at 458,752 and matches only if those rewinds worked.
  EXPECT_EQ(out->substr(7 * 65'536), old_bytes);
#endif
}

// The file at old_program holds old_bytes, and patch turns those into new_bytes.
struct ProgramCase {
  std::filesystem::path old_program;
  std::string old_bytes, new_bytes, patch;
};

ProgramCase make_program(const TempDir& dir) {
  ProgramCase p;
  p.old_program = dir / "brimvale";
  // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
  // and E and F are hex digits.
  p.old_bytes =
      "\x7f"
      "ELF" +
      test::random_bytes(10'000, 5);
  p.new_bytes = p.old_bytes + "version two";
  p.new_bytes[500] = 'x';
  test::write_file(p.old_program, p.old_bytes);
  p.patch = test::make_bsdiff(p.old_bytes, p.new_bytes);
  return p;
}

TEST(UpdatePatcher, ProgramIsRebuiltCheckedAndStaged) {
  TempDir dir;
  ProgramCase p = make_program(dir);
  const auto data = dir / "data";
  // The digest is passed in upper case to show that letter case does not matter. The cast to
  // unsigned char is needed because toupper is undefined for negative values.
  std::string upper = sha256_hex(p.new_bytes);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(bspatch_program(p.old_program, p.patch, upper, p.new_bytes.size(), data, "0.3.0"));
  EXPECT_TRUE(test::read_file(data / "ota/staged/brimvale-panel.new") == p.new_bytes);
  EXPECT_EQ(test::mode_of(data / "ota/staged/brimvale-panel.new"), 0755u);
  auto staged = parse_staged_binary(test::read_file(data / "ota/staged/staged.json"));
  ASSERT_TRUE(staged);
  EXPECT_EQ(*staged, (StagedBinary{"0.3.0", (data / "ota/staged/brimvale-panel.new").string(), p.old_program.string(),
                                   sha256_hex(p.new_bytes), p.new_bytes.size()}));
  // Size unknown: only the digest is checked.
  ASSERT_TRUE(bspatch_program(p.old_program, p.patch, sha256_hex(p.new_bytes), 0, data, "0.3.1"));
  // The second run uses the same data directory, so it also shows that a newer staging replaces
  // the earlier record.
  EXPECT_EQ(parse_staged_binary(test::read_file(data / "ota/staged/staged.json"))->version, "0.3.1");
}

TEST(UpdatePatcher, ProgramFailuresWriteNothing) {
  TempDir dir;
  ProgramCase p = make_program(dir);
  // Not created here, so its mere existence after a failure shows that something was written too
  // early.
  const auto data = dir / "data";
  const std::string want = sha256_hex(p.new_bytes);
  std::string other_build = p.old_bytes;
  // One differing byte in the old program does not stop the patch from applying; it carries
  // through to the output, where the digest catches it.
  other_build[0] = 'Z';
  std::string bad_magic = p.patch;
  bad_magic[0] = 'X';

  struct Case {
    const char* name;
    std::filesystem::path old_program;
    std::string patch, digest;
    std::uint64_t size;
    std::string chain;
  };
  test::write_file(dir / "other", other_build);
  // The text before the colon shows the stage: a patch cut to 40 bytes already fails with the
  // header, a declared size of 50 fails while applying. An empty chain means the actual digest is
  // not spelled out and just the start of the message is compared.
  const Case cases[] = {
      {"missing old program", dir / "absent", p.patch, want, 0,
       "读取旧程序失败 " + (dir / "absent").string() + ": No such file or directory"},
      {"bad header", p.old_program, bad_magic, want, 0, "解析 bsdiff 补丁头失败: not a valid patch"},
      {"corrupt blocks", p.old_program, p.patch.substr(0, 40), want, 0, "解析 bsdiff 补丁头失败: patch corrupted"},
      {"oversize output", p.old_program, with_new_size(p.patch, 50), want, 0, "应用 bsdiff 补丁失败: patch corrupted"},
      {"wrong size", p.old_program, p.patch, want, p.new_bytes.size() + 1,
       "合成程序大小校验失败：期望 " + std::to_string(p.new_bytes.size() + 1) + " 字节，实际 " +
           std::to_string(p.new_bytes.size()) + " 字节"},
      {"another build", dir / "other", p.patch, want, 0, ""},
  };
  for (const auto& c : cases) {
    Status s = bspatch_program(c.old_program, c.patch, c.digest, c.size, data, "0.3.0");
    ASSERT_FALSE(s) << c.name;
    if (!c.chain.empty()) EXPECT_EQ(s.error().chain(), c.chain) << c.name;
    else EXPECT_TRUE(s.error().message.starts_with("合成程序 SHA-256 校验失败：期望 " + want + "，实际 ")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(data)) << c.name;
  }
  EXPECT_TRUE(test::read_file(p.old_program) == p.old_bytes);
}

}  // namespace
