// The tray application's pure parts: the icon, the dialogs' AppleScript, the lock, and the
// program's answers to --help and --version.
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "support/temp_dir.h"
#include "vextrel_platform/process.h"
#include "vextrel_desktop/app.h"

namespace vextrel::desktop {
namespace {

// The probes sit on both sides of each edge: the tile covers 2 to 62 and the dot 18 to 46, both
// ends included, along the middle row and column.
TEST(TrayIcon, TileAndDotWithTheirExactBoxesAndColours) {
  using Rgba = std::array<unsigned char, 4>;
  const std::vector<unsigned char> pixels = tray_icon_rgba();
  ASSERT_EQ(pixels.size(), size_t{64 * 64 * 4});
  const Rgba clear{0, 0, 0, 0}, tile{17, 17, 20, 255}, dot{229, 57, 53, 255};
  // Rows follow one another with four bytes a pixel: (18, 32) starts at (32 * 64 + 18) * 4 = 8264.
  auto at = [&](int x, int y) {
    const unsigned char* p = &pixels[(y * 64 + x) * 4];
    return Rgba{p[0], p[1], p[2], p[3]};
  };
  auto name = [](const Rgba& c) {
    return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) +
           "," + std::to_string(c[3]);
  };

  struct Probe {
    int x, y;
    Rgba colour;
  };
  // The points near the corners show the round shapes: (3, 3) lies in the tile's box but outside
  // its rounded corner, and (20, 20) in the dot's box but outside the circle, about 17 from the
  // centre where the radius is 14.
  const std::vector<Probe> probes = {
      {0, 0, clear},   {1, 32, clear}, {2, 32, tile},  {62, 32, tile},  {63, 32, clear},
      {32, 1, clear},  {32, 2, tile},  {32, 62, tile}, {32, 63, clear}, {3, 3, clear},
      {62, 62, clear}, {8, 8, tile},   {17, 32, tile}, {18, 32, dot},   {46, 32, dot},
      {47, 32, tile},  {32, 18, dot},  {32, 46, dot},  {32, 32, dot},   {20, 20, tile},
  };
  for (const auto& p : probes)
    EXPECT_EQ(at(p.x, p.y), p.colour) << "pixel " << p.x << "," << p.y << " is "
                                      << name(at(p.x, p.y));

  // Drawn without smoothing: every pixel is one of the three colours, and the image is
  // symmetric about both middle lines of the boxes (x, y = 32).
  std::set<Rgba> colours;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) colours.insert(at(x, y));
  // Equal sets mean that no fourth colour occurs and that none of the three is absent.
  EXPECT_EQ(colours, (std::set<Rgba>{clear, tile, dot}));
  // The loops start at 2 because the mirror of 0 would be 64, one past the last pixel. ASSERT ends
  // the test at the first difference instead of reporting thousands.
  for (int y = 2; y <= 62; ++y)
    for (int x = 2; x <= 62; ++x) {
      ASSERT_EQ(at(x, y), at(64 - x, y)) << x;
      ASSERT_EQ(at(x, y), at(x, 64 - y)) << y;
    }
}

TEST(AppleScript, QuotingKeepsBackslashesAndQuotationMarks) {
  struct Case {
    std::string text, quoted;
  };
  // The backslash at the end of the path must be doubled, or it would escape the closing mark. In
  // the case of a backslash before a quotation mark, two characters become four; escaping the
  // marks first and doubling backslashes afterwards would give five.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\clips\)", R"("C:\\clips\\")"},
      {R"(\")", R"("\\\"")"},
      {"Ctrl+Shift+C, Alt+F9", R"("Ctrl+Shift+C, Alt+F9")"},
  };
  for (const auto& c : cases) EXPECT_EQ(applescript_quote(c.text), c.quoted) << c.text;

  EXPECT_EQ(applescript_ask_text("Vextrel hotkey", R"(New "hotkey" \ )", "Ctrl+Shift+C"),
            R"(text returned of (display dialog "New \"hotkey\" \\ " default answer )"
            R"("Ctrl+Shift+C" with title "Vextrel hotkey"))");
  EXPECT_EQ(applescript_ask_folder("Pick Meld Studio's clip folder"),
            R"(POSIX path of (choose folder with prompt "Pick Meld Studio's clip folder"))");
}

// Guards against an expected text above that is itself wrong: here AppleScript does the unquoting.
TEST(AppleScript, OsascriptReadsTheQuotedTextBack) {
  // The quoting as osascript reads it; only where osascript exists.
  if (!which("osascript")) GTEST_SKIP() << "no osascript on this system";
  const std::string text = R"(a "quoted" \ back\slash)";
  ProcessResult r = run_process({"osascript", "-e", "return " + applescript_quote(text)});
  // osascript ends the result it prints with a newline.
  EXPECT_EQ(r.out, text + "\n");
}

std::string vextrel_program() {
  return (testing::binary_dir() / "desktop" / "Vextrel").string();
}

TEST(Program, HelpAndVersionPrintAndExitWithoutATray) {
  ProcessOptions o;
  o.timeout = 20;
  // The display variables are emptied, so both answers have to come without a desktop.
  o.env_overrides = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};
  // --background is passed along to show that --help wins over it.
  ProcessResult help = run_process({vextrel_program(), "--help", "--background"}, o);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, usage());
  // Equality with usage() alone would also hold for a text that lacks an option, so the names are
  // looked for too.
  for (const char* word :
       {"--background", "--status", "--link", "--process", "--recent", "--unlink", "--version"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;

  ProcessResult version = run_process({vextrel_program(), "--version"}, o);
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "Vextrel Desktop 1.0.2\n");
}

TEST(SingleInstance, TheSecondLockFails) {
  std::optional<InstanceLock> first = single_instance();
  // The lock is a port of the whole computer, so a copy running outside the tests would make the
  // first attempt fail.
  if (!first) GTEST_SKIP() << "port 47613 is taken on this computer (a running Vextrel?)";
  EXPECT_FALSE(single_instance());
  first.reset();
  std::optional<InstanceLock> again = single_instance();
  EXPECT_TRUE(again);
  // A moved lock is still held, and released once by its last owner.
  std::optional<InstanceLock> moved = std::move(again);
  // After the move, again still holds a moved-from lock. Destroying that one must not free the
  // port, which the next line checks.
  again.reset();
  EXPECT_FALSE(single_instance());
  moved.reset();
  EXPECT_TRUE(single_instance());
}

}  // namespace
}  // namespace vextrel::desktop
