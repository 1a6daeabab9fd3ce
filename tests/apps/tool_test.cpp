// The image tool and the command runner, run for real.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apps/bitmap.hpp"
#include "apps/command.hpp"
#include "apps/extract.hpp"
#include "apps/platform_tools.hpp"
#include "fixtures.hpp"
#include "support/scoped_env.hpp"

namespace bv::apps {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// il32 planes in run-length form: a run of 128 bytes is 0xFD then the
// value; eight runs make one plane.
std::string il32_planes(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // The three planes follow one another with nothing between them: 8 runs of 128 give the 1024
  // values of a 32x32 plane, so the whole string is 3 * 8 * 2 = 48 bytes.
  std::string s;
  for (std::uint8_t v : {r, g, b})
    for (int k = 0; k < 8; ++k) s += std::string{'\xFD', static_cast<char>(v)};
  return s;
}

// Inputs are written to dir while TMPDIR points at tmp, so a file found in tmp was left by the
// conversion and not by the test itself.
class AppsImageTool : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir tmp;
  // Members are built in declaration order, so tmp has to stay above this line: its path is read
  // here.
  test::ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};

  // Runs the whole path from input bytes to packed bitmap. An extraction error is returned before
  // any decoding, so tests can compare the tool's own message; a BMP that does not decode comes
  // back as the decoder's error.
  Result<IconBitmap> convert(const std::string& name, const std::string& bytes) {
    test::write_file(dir / name, bytes);
    auto bmp = extract_icns_bitmap(dir / name);
    if (!bmp) return bmp.error();
    return decode_bmp(*bmp);
  }
  bool temp_left() { return !fs::is_empty(tmp.path()); }
};

TEST_F(AppsImageTool, ReadsPngIcnsElementsAndSvg) {
  auto png = convert("a.png", test::solid_png(255, 255, 255, 255));
  ASSERT_TRUE(png) << png.error().chain();
  // A 32x32 picture has 1024 pixels, so 512 bytes leave four bits for each: 0xFF is two
  // neighbouring pixels at the highest level, 15.
  EXPECT_EQ(png->pack, std::string(512, '\xFF'));

  // Elements that are no image are passed over.
  auto icns = convert(
      "a.icns",
      test::make_icns({{"ic09", "not a png"}, {"TOC ", "xxxx"}, {"ic07", test::solid_png(255, 255, 255, 255)}}));
  ASSERT_TRUE(icns) << icns.error().chain();
  EXPECT_EQ(icns->pack, std::string(512, '\xFF'));

  // il32 with its mask: white, half transparent.
  auto rgb =
      convert("b.icns", test::make_icns({{"il32", il32_planes(255, 255, 255)}, {"l8mk", std::string(1024, '\x80')}}));
  ASSERT_TRUE(rgb) << rgb.error().chain();
  // The mask holds 1024 bytes, one for each pixel. White under a mask of 0x80 packs to level 9, so
  // a mask that was ignored would show up as 0xFF here.
  EXPECT_EQ(rgb->pack, std::string(512, '\x99'));

  auto svg = convert("c.svg",
                     "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\">"
                     "<rect width=\"64\" height=\"64\" fill=\"#ffffff\"/></svg>");
  ASSERT_TRUE(svg) << svg.error().chain();
  EXPECT_EQ(svg->pack, std::string(512, '\xFF'));
  EXPECT_FALSE(temp_left());
}

TEST_F(AppsImageTool, DownscalesByAreaOnPremultipliedAlpha) {
  // 64x64: left half opaque white, right half transparent red. Averaging
  // without premultiplying would tint the edge red.
  std::string rgba;
  // The strings need their explicit length of 4: transparent red contains zero bytes, and a plain
  // literal would end at the first one.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) rgba += x < 16 ? std::string("\xFF\xFF\xFF\xFF", 4) : std::string("\xFF\0\0\0", 4);
  // Our writer only makes 32x32 pictures: wrap it in an icns of one PNG
  // and ask for 16 px instead, through the tool directly.
  test::write_file(dir / "half.png", encode_icon_png(rgba));
  const auto tool = platform_tools().image_tool;
  ASSERT_TRUE(tool);
  // Going from 32 to 16 pixels, an output pixel covers 2x2 input pixels. Output column 7 takes
  // input columns 14 and 15, column 8 takes 16 and 17, so the edge at 16 falls exactly between
  // them.
  auto run = run_command_with_timeout({tool->string(), "-s", "format", "bmp", "--resampleHeightWidth", "16", "16",
                                       (dir / "half.png").string(), "--out", (dir / "o.bmp").string()},
                                      std::chrono::seconds(8));
  // A run that never started has no stderr to show, so the message is taken from the error in that
  // case.
  ASSERT_TRUE(run && run->success()) << (run ? run->err : run.error().chain());
  const std::string bmp = test::read_file(dir / "o.bmp");
  // 14 bytes of file header, 108 of info header and 4 for each pixel: 1146 in total, with the
  // pixels starting at 122.
  ASSERT_EQ(bmp.size(), 14u + 108u + 16u * 16u * 4u);
  // Bottom row, pixel 7 (inside) and 8 (outside): white opaque, then clear.
  EXPECT_EQ(bmp.substr(122 + 7 * 4, 4), std::string("\xFF\xFF\xFF\xFF", 4));
  // The colour bytes must be zero as well as the alpha. Red that survived at zero alpha would mean
  // the colour was averaged without its weight.
  EXPECT_EQ(bmp.substr(122 + 8 * 4, 4), std::string("\0\0\0\0", 4));
}

TEST_F(AppsImageTool, UnreadableInputsFailWithTheToolsMessage) {
  // The second icns is 16 bytes long, but its header claims 64 and its element 65535, so lengths
  // read from the file have to be checked against the data.
  const std::pair<const char*, std::string> cases[] = {
      {"x.png", "\x89PNG\r\n\x1a\nbroken"},
      {"x.icns", test::make_icns({{"il32", "\x05short"}})},
      {"y.icns", std::string("icns\0\0\0\x40", 8) + "ic07" + test::be32(0xFFFF)},
      {"x.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect"},
      {"x.bin", std::string(100, '\x01')},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : cases) {
    auto r = convert(name, bytes);
    ASSERT_FALSE(r) << name;
    // The part up to the colon is added by the caller, and "Error: " comes from the tool's stderr.
    EXPECT_TRUE(r.error().message.starts_with("sips 转换失败：Error: ")) << name << ": " << r.error().message;
  }
  // Calls the extraction directly, because convert would create the file first.
  auto missing = extract_icns_bitmap(dir / "nope.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "sips 转换失败：Error: cannot open " + (dir / "nope.png").string());
  EXPECT_FALSE(temp_left());
}

TEST_F(AppsImageTool, CommandLineIsChecked) {
  const auto tool = platform_tools().image_tool;
  ASSERT_TRUE(tool);
  auto run =
      run_command_with_timeout({tool->string(), "-s", "format", "png", "x", "--out", "y"}, std::chrono::seconds(8));
  // A non-zero exit still gives a result; only the exit code tells that the arguments were
  // refused.
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 2);
}

TEST_F(AppsImageTool, FakeToolFailureAndMissingOutput) {
  test::write_script(dir / "fail", "echo '  boom  ' >&2\nexit 1\n");
  test::write_script(dir / "silent", "exit 0\n");
  // A copy of the defaults with just the image tool swapped. The override is installed by a scoped
  // object in each block, so the second fake is set up after the first has gone.
  PlatformTools t = default_platform_tools();
  t.image_tool = dir / "fail";
  {
    ScopedPlatformTools s(t);
    auto r = extract_icns_bitmap(dir / "whatever");
    ASSERT_FALSE(r);
    // The script prints boom with two spaces on either side, so this also shows that stderr is
    // trimmed before it goes into the message.
    EXPECT_EQ(r.error().message, "sips 转换失败：boom");
  }
  t.image_tool = dir / "silent";
  {
    ScopedPlatformTools s(t);
    auto r = extract_icns_bitmap(dir / "whatever");
    ASSERT_FALSE(r);
    // Exit code 0 is not taken as proof of success: the output file has to be there, and its
    // absence has a message of its own.
    EXPECT_EQ(r.error().message, "无法读取 sips 生成的 BMP");
  }
  EXPECT_FALSE(temp_left());
}

TEST(AppsCommand, TimeoutExitAndStartFailure) {
  auto slow = run_command_with_timeout({"/bin/sh", "-c", "sleep 30"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "等待系统命令超时");
  auto code = run_command_with_timeout({"/bin/sh", "-c", "echo out; echo err >&2; exit 4"}, std::chrono::seconds(5));
  ASSERT_TRUE(code);
  EXPECT_EQ(code->exit_code, 4);
  EXPECT_FALSE(code->success());
  EXPECT_EQ(code->out, "out\n");
  EXPECT_EQ(code->err, "err\n");
  // Output well past a pipe's buffer does not stall the child.
  auto big = run_command_with_timeout({"/bin/sh", "-c", "head -c 300000 /dev/zero"}, std::chrono::seconds(5));
  ASSERT_TRUE(big);
  // A child blocks once the pipe is full, commonly at 64 KiB on Linux, so 300000 bytes arrive only
  // if the output is drained while the child is still running.
  EXPECT_EQ(big->out.size(), 300000u);
  // A program that cannot be started is an error, not a result with an exit code.
  EXPECT_FALSE(run_command_with_timeout({"/no/such/program"}, std::chrono::seconds(1)));
  std::stop_source stop;
  // The stop is requested before the call, so the runner must notice a token that is already set
  // and report an abort rather than wait for the time limit.
  stop.request_stop();
  auto stopped = run_command_with_timeout({"/bin/sh", "-c", "sleep 30"}, std::chrono::seconds(30), stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "系统命令已中止");
}

}  // namespace
}  // namespace bv::apps
