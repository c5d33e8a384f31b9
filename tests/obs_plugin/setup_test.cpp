/*
 * Checks the functions that turn the user's choices into a settings file and into command lines,
 * and those that snap a clip length and resolve an install prefix. No process is started: the
 * tests compare return values, or file text inside a temporary folder. Settings travel from the
 * file into PluginSettings and from there into options, where an empty choice adds none. Loading
 * and saving treat trouble differently: bad content falls back to a default or the nearest limit,
 * while a failed save throws.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vextrel_obs/setup.h"
#include "vextrel_platform/path_text.h"

namespace vextrel::obs {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(PluginSettings, SurviveARestartAndForgiveABrokenFile) {
  TempDir dir;
  const fs::path file = dir / "config" / "settings.json";
  // Neither the file nor its config folder exists yet. Loading must give the defaults without
  // throwing, and the save below has to create the folder.
  PluginSettings defaults = load_settings(file);
  EXPECT_EQ(defaults.seconds, 60);
  EXPECT_EQ(defaults.layout, "");
  EXPECT_EQ(defaults.facecam_source, "");

  // The fields are filled by position: seconds, layout, style, font, save folder, facecam source.
  // A field inserted in the middle would shift these values silently.
  PluginSettings chosen{90, "crop", "title", "DejaVu Sans", "/home/ana/Clips", "Phone camera"};
  save_settings(file, chosen);
  PluginSettings loaded = load_settings(file);
  EXPECT_EQ(loaded.seconds, 90);
  EXPECT_EQ(loaded.layout, "crop");
  EXPECT_EQ(loaded.style, "title");
  EXPECT_EQ(loaded.font, "DejaVu Sans");
  EXPECT_EQ(loaded.save_dir, "/home/ana/Clips");
  EXPECT_EQ(loaded.facecam_source, "Phone camera");
  // No temporary file may be left beside the settings after a save.
  EXPECT_FALSE(fs::exists(utf8_path(path_utf8(file) + ".tmp")));

  // In turn: empty, no JSON, JSON that is not an object, and an object whose values have the wrong
  // types.
  for (const char* text : {"", "not json", "[1]", R"({"seconds": "long", "layout": 3})"}) {
    testing::write_file(file, text);
    PluginSettings s = load_settings(file);
    EXPECT_EQ(s.seconds, 60) << text;
    EXPECT_EQ(s.layout, "") << text;
  }
  // Far outside the range of int, so the number has to be limited before it is converted;
  // converting such a double to int is undefined behaviour. The nearest end wins: 120 here, 30 for
  // the negative one.
  testing::write_file(file, R"({"seconds": 1e300})");
  EXPECT_EQ(load_settings(file).seconds, 120);
  testing::write_file(file, R"({"seconds": -1e300})");
  EXPECT_EQ(load_settings(file).seconds, 30);
  testing::write_file(file, R"({"seconds": 500, "font": "Serif", "extra": true})");
  EXPECT_EQ(load_settings(file).seconds, 120);
  EXPECT_EQ(load_settings(file).font, "Serif");
}

// A file from before the facecam source reads as the webcam found by its kind; once saved,
// the file names every setting, the facecam source too.
TEST(PluginSettings, AFileWithoutTheFacecamSourceKeepsItsOtherSettings) {
  TempDir dir;
  const fs::path file = dir / "settings.json";
  testing::write_file(file, R"({"seconds": 90, "layout": "crop", "style": "", "font": "",
                               "save_dir": "/lib"})");
  PluginSettings old = load_settings(file);
  EXPECT_EQ(old.facecam_source, "");
  EXPECT_EQ(old.seconds, 90);
  EXPECT_EQ(old.save_dir, "/lib");
  save_settings(file, old);
  // The exact text is compared, so key order, indentation and the final newline are all fixed by
  // this test.
  EXPECT_EQ(testing::read_file_or_empty(file),
            "{\n  \"seconds\": 90,\n  \"layout\": \"crop\",\n  \"style\": \"\",\n"
            "  \"font\": \"\",\n  \"save_dir\": \"/lib\",\n  \"facecam_source\": \"\"\n}\n");
  testing::write_file(file, R"({"facecam_source": 7})");
  EXPECT_EQ(load_settings(file).facecam_source, "");
}

TEST(PluginSettings, AFailedSaveThrows) {
  TempDir dir;
  testing::write_file(dir / "file", "x");
  // A regular file stands where the parent folder should be, so the save fails whatever rights the
  // user has. filesystem_error derives from system_error, so either type passes.
  EXPECT_THROW(save_settings(dir / "file" / "settings.json", {}), std::system_error);
}

TEST(ClipLength, NearestOfferedLength) {
  // 100 is 10 away from 90 and 20 from 120, so it becomes 90. 44 and 46 lie on either side of the
  // midpoint 45, which itself is not tested. Values beyond the ends take the end.
  struct Case {
    int in, out;
  } cases[] = {{0, 30},  {10, 30},  {30, 30},   {44, 30},   {46, 60},
               {60, 60}, {100, 90}, {120, 120}, {500, 120}, {-5, 30}};
  for (auto c : cases) EXPECT_EQ(clamp_length(c.in), c.out) << c.in;
}

TEST(Commands, ProcessCarriesTheFacecamLast) {
  PluginSettings s{90, "crop", "", "", "/lib", "Phone camera"};
  // The facecam source is used only to find the rectangle's owner and has no option of its own:
  // "Phone camera" does not appear in the command.
  EXPECT_EQ(process_command("/bin/Vextrel", s, "/r.mkv", "Scene", FacecamRect{0.75, 0, 0.25, 0.3}),
            (std::vector<std::string>{"/bin/Vextrel", "--process", "/r.mkv", "--seconds", "90",
                                      "--layout=crop", "--scene=Scene", "--save-dir=/lib",
                                      "--facecam=0.75,0,0.25,0.3"}));
  // A third is cut to six digits, while 0.5 gets no trailing zeros.
  EXPECT_EQ(
      process_command("/bin/Vextrel", {}, "/r.mkv", "", FacecamRect{1.0 / 3, 0.5, 0.5, 0.5}).back(),
      "--facecam=0.333333,0.5,0.5,0.5");
  // None, or one that is not on the canvas: no option.
  EXPECT_EQ(process_command("/bin/Vextrel", {}, "/r.mkv", "", std::nullopt).back(), "60");
  // 0.5 + 0.6 = 1.1 passes the right edge at 1, so the option is dropped and the value of
  // --seconds stays last.
  EXPECT_EQ(process_command("/bin/Vextrel", {}, "/r.mkv", "", FacecamRect{0.5, 0, 0.6, 1}).back(),
            "60");
}

TEST(Commands, ProcessCarriesTheChoicesAndTheScene) {
  PluginSettings s{90, "crop", "", "DejaVu Sans", "/lib", ""};
  EXPECT_EQ(process_command("/bin/Vextrel", s, "/r/Replay 1.mkv", "Scene 2"),
            (std::vector<std::string>{"/bin/Vextrel", "--process", "/r/Replay 1.mkv", "--seconds",
                                      "90", "--layout=crop", "--font=DejaVu Sans",
                                      "--scene=Scene 2", "--save-dir=/lib"}));
  // Joining name and value with "=" keeps a scene that is called like an option from being read as
  // one.
  EXPECT_EQ(process_command("/bin/Vextrel", {}, "/r.mkv", "--link").back(), "--scene=--link");
  EXPECT_EQ(process_command("/bin/Vextrel", {}, "/r.mkv", ""),
            (std::vector<std::string>{"/bin/Vextrel", "--process", "/r.mkv", "--seconds", "60"}));
  // Of all the choices in s, a query carries only the save folder.
  EXPECT_EQ(query_command("/bin/Vextrel", "--recent", s),
            (std::vector<std::string>{"/bin/Vextrel", "--recent", "--save-dir=/lib"}));
  EXPECT_EQ(query_command("/bin/Vextrel", "--status", {}),
            (std::vector<std::string>{"/bin/Vextrel", "--status"}));
}

TEST(InstallPrefix, EnvironmentReferencesAreReplaced) {
  // The lookup is passed in, so the results do not depend on the real environment. It covers three
  // cases: set, set but empty, and unset.
  auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "LOCALAPPDATA") return std::string("C:\\Users\\ana\\AppData\\Local");
    if (name == "EMPTY") return std::string();
    return std::nullopt;
  };
  EXPECT_EQ(expand_environment_references("%LOCALAPPDATA%/Programs/Vextrel", env),
            "C:\\Users\\ana\\AppData\\Local/Programs/Vextrel");
  // A prefix without references (Linux's) is kept as it is.
  EXPECT_EQ(expand_environment_references("/usr", env), "/usr");
  // A doubled percent sign stands for one literal sign.
  EXPECT_EQ(expand_environment_references("/opt/100%%/x", env), "/opt/100%/x");
  // A folder built on an unknown or empty variable is no folder at all.
  EXPECT_EQ(expand_environment_references("%UNSET%/Programs", env), std::nullopt);
  EXPECT_EQ(expand_environment_references("%EMPTY%/Programs", env), std::nullopt);
  // A single percent sign with no partner makes the whole prefix invalid; it is not kept as text.
  EXPECT_EQ(expand_environment_references("C:/50%/x", env), std::nullopt);
}

}  // namespace
}  // namespace vextrel::obs
