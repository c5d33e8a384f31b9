/*
 * Checks how OBS's websocket settings are read from config.json, user.ini and global.ini, and how
 * the server is switched on in them. Table rows name the files to write into a fresh temp folder;
 * a test then calls read_state or enable_websocket and compares the state, the list of files
 * written or the exact bytes. The read tests fix which file wins and which defaults fill the gaps.
 * Several of the write tests read the state back afterwards, which holds reader and writer to the
 * same rules.
 */
#include "vextrel_desktop/obs_websocket_config.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "support/media.h"
#include "support/temp_dir.h"
#include "vextrel_client/json_out.h"
#include "vextrel_client/unicode.h"
#include "vextrel_desktop/ini_file.h"
#include "vextrel_platform/path_text.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The tables call this file just "config.json"; the loops turn that short name into this nested
// path, while the INI files lie directly in the OBS folder.
fs::path config_json(const fs::path& obs) {
  return obs / "plugin_config" / "obs-websocket" / "config.json";
}

// With no version recorded the order is config.json, user.ini, global.ini, and a file that cannot
// be parsed or lacks the section is passed over. The first usable file gives the whole state: a
// value missing there gets its default (off, 4455, authentication on, empty password), not the
// next file's value. Port 0 means 4455 in config.json but stays 0 in an INI file. In an INI file "
// True " is on, while "yes" is off.
TEST(ReadState, PicksTheFirstFileWithSettings) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // relative path -> content
    std::optional<WebSocketState> expected;    // source relative to the folder
  } cases[] = {
      {"no files", {}, std::nullopt},
      {"INI files without the section",
       {{"global.ini", "[General]\nA=1\n"}, {"user.ini", ""}},
       std::nullopt},
      {"empty config.json object",
       {{"config.json", "{}"}},
       WebSocketState{false, 4455, true, "", "config.json"}},
      {"config.json values by truth and whole-number rules",
       {{"config.json",
         R"({"server_enabled": 1, "server_port": " 4456 ", "auth_required": 0,
             "server_password": null})"}},
       WebSocketState{true, 4456, false, "", "config.json"}},
      {"config.json fractional port, byte-order mark",
       {{"config.json",
         "\xEF\xBB\xBF{\"server_enabled\": true, \"server_port\": 4457.9, "
         "\"auth_required\": [0], \"server_password\": \"s\"}"}},
       WebSocketState{true, 4457, true, "s", "config.json"}},
      {"config.json port 0 or null means the default",
       {{"config.json", R"({"server_port": 0, "server_enabled": "x"})"}},
       WebSocketState{true, 4455, true, "", "config.json"}},
      {"config.json off wins over an INI that is on",
       {{"config.json", R"({"server_enabled": false})"},
        {"global.ini", "[OBSWebSocket]\nServerEnabled=true\n"}},
       WebSocketState{false, 4455, true, "", "config.json"}},
      {"unparsable config.json falls back to user.ini",
       {{"config.json", "{oops"},
        {"user.ini", "[OBSWebSocket]\nServerEnabled= True \nServerPort=4460\nServerPassword=u\n"},
        {"global.ini", "[OBSWebSocket]\nServerEnabled=true\n"}},
       WebSocketState{true, 4460, true, "u", "user.ini"}},
      {"config.json port not a whole number, not an object",
       {{"config.json", R"({"server_port": "45a"})"},
        {"global.ini", "[OBSWebSocket]\nServerEnabled=yes\nAuthRequired=false\nServerPort=\n"}},
       WebSocketState{false, 4455, false, "", "global.ini"}},
      {"config.json that is an array", {{"config.json", "[1]"}}, std::nullopt},
      {"user.ini without the section gives way to global.ini",
       {{"user.ini", "[General]\n"}, {"global.ini", "[OBSWebSocket]\nServerPort=0\n"}},
       WebSocketState{false, 0, true, "", "global.ini"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, content] : c.files)
      write_file(name == "config.json" ? config_json(dir.path()) : dir / name, content);
    auto got = read_state(dir.path());
    // Stops the test unless both are set or both are empty, so past the `continue` below
    // c.expected can be dereferenced too.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->enabled, c.expected->enabled);
    EXPECT_EQ(got->port, c.expected->port);
    EXPECT_EQ(got->auth, c.expected->auth);
    EXPECT_EQ(got->password, c.expected->password);
    // The table holds the source as a short name because the temp folder's path is only known
    // here.
    fs::path source = c.expected->source == "config.json" ? config_json(dir.path())
                                                          : dir.path() / c.expected->source;
    EXPECT_EQ(got->source, source);
  }
}

// OBS's version as [General] LastVersion holds it.
std::string version(int major, int minor, int patch) {
  // The major number sits from bit 24 up, the minor in bits 16 to 23 and the patch in the low 16,
  // so minor must stay below 256 and patch below 65536. Version 29.0.2 gives 29 * 16777216 + 2 =
  // 486539266, the number written out in the tables below. Comparing two such numbers compares the
  // versions.
  return std::to_string((static_cast<long long>(major) << 24) | (minor << 16) | patch);
}

// The recorded version decides which file counts: 29.0 reads the INI files and ignores
// config.json, 29.1 and later read config.json first and fall back to the INI settings if it is
// missing. When both INI files record a version the higher one counts. A LastVersion that is no
// number is the same as none.
TEST(ReadState, FollowsTheFileTheRecordedVersionReads) {
  const std::string stale_json =
      R"({"server_enabled": true, "server_port": 4455, "server_password": "stale"})";
  // Its port and password differ from those in the stale config.json, so the password read shows
  // which file was used.
  const std::string changed_ini =
      "[OBSWebSocket]\nServerEnabled=true\nServerPort=4466\nServerPassword=fresh\n";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::optional<std::string> source;  // nothing: no state
    std::string password;
  } cases[] = {
      {"29.0.2 reads global.ini, not a stale config.json",
       {{"config.json", stale_json},
        {"global.ini", "[General]\nLastVersion=486539266\n\n" + changed_ini}},
       "global.ini",
       "fresh"},
      {"29.0 with settings in config.json alone has none",
       {{"config.json", stale_json},
        {"global.ini", "[General]\nLastVersion=" + version(29, 0, 0) + "\n"}},
       std::nullopt,
       ""},
      {"29.1 reads config.json",
       {{"config.json", stale_json},
        {"global.ini", "[General]\nLastVersion=" + version(29, 1, 0) + "\n" + changed_ini}},
       "config.json",
       "stale"},
      {"30 without config.json takes the INI settings over",
       {{"global.ini", "[General]\nLastVersion=" + version(30, 2, 3) + "\n" + changed_ini}},
       "global.ini",
       "fresh"},
      {"the newest version recorded counts",
       {{"config.json", stale_json},
        {"user.ini", "[General]\nLastVersion=" + version(31, 0, 0) + "\n"},
        {"global.ini", "[General]\nLastVersion=486539266\n" + changed_ini}},
       "config.json",
       "stale"},
      {"no version recorded: config.json first",
       {{"config.json", stale_json}, {"global.ini", "[General]\nLastVersion=x\n" + changed_ini}},
       "config.json",
       "stale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, content] : c.files)
      write_file(name == "config.json" ? config_json(dir.path()) : dir / name, content);
    auto got = read_state(dir.path());
    ASSERT_EQ(got.has_value(), c.source.has_value());
    if (!got) continue;
    EXPECT_EQ(got->source, *c.source == "config.json" ? config_json(dir.path()) : dir / *c.source);
    EXPECT_EQ(got->password, c.password);
    // A config.json ignored because of the version is not damaged, so it must not ask for a
    // repair.
    EXPECT_FALSE(got->repair);
  }
  // The version lookup on its own: 31.0.1 in user.ini beats 29.0.2 in global.ini, and a folder
  // that does not exist gives no version instead of an error.
  TempDir dir;
  write_file(dir / "user.ini", "[General]\nLastVersion=" + version(31, 0, 1) + "\n");
  write_file(dir / "global.ini", "[General]\nLastVersion=486539266\n");
  EXPECT_EQ(obs_last_version(dir.path()), (31LL << 24) | 1);
  EXPECT_EQ(obs_last_version(dir / "none"), std::nullopt);
}

// Settings files that cannot be used are passed over, and enable_websocket writes
// them anew, even when another file already holds usable settings.
TEST(ReadState, DamagedSettingsArePassedOverAndRepaired) {
  const std::string usable_ini =
      "[OBSWebSocket]\nServerEnabled=true\nServerPort=4470\nServerPassword=ini\n";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::optional<std::string> source;  // the state read before the repair
    // Checked twice: in the state before the repair, if there is one, and in the state after it.
    // The row without a first state therefore gives 4455, the default the repair writes.
    int port;
    // Empty means no usable password was found, so enable_websocket makes one up and only its
    // agreement with the file is checked.
    std::string password;
    std::string written;  // the file that must hold good settings afterwards
  } cases[] = {
      {"config.json that is not UTF-8, INI settings usable",
       {{"config.json", "{\"server_enabled\": true, \"server_password\": \"p\xff\"}"},
        {"global.ini", usable_ini}},
       "global.ini",
       4470,
       "ini",
       "config.json"},
      {"config.json that is not UTF-8 alone",
       {{"config.json", "{\"server_enabled\": true, \"server_password\": \"\xc3\x28\"}"}},
       std::nullopt,
       4455,
       "",
       "config.json"},
      {"ServerPort that is no number counts as missing",
       {{"global.ini", "[OBSWebSocket]\nServerEnabled=true\nServerPort=abc\nServerPassword=pw\n"}},
       "global.ini",
       4455,
       "pw",
       "global.ini"},
      {"ServerPassword that is not UTF-8 counts as missing",
       {{"global.ini", "[OBSWebSocket]\nServerEnabled=true\nServerPassword=pw\xe9\n"}},
       "global.ini",
       4455,
       "",
       "global.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto where = [&](const std::string& name) {
      return name == "config.json" ? config_json(dir.path()) : dir / name;
    };
    for (const auto& [name, content] : c.files) write_file(where(name), content);
    auto got = read_state(dir.path());
    ASSERT_EQ(got.has_value(), c.source.has_value());
    if (got) {
      EXPECT_EQ(got->source, where(*c.source));
      EXPECT_EQ(got->port, c.port);
      EXPECT_EQ(got->password, c.password);
      // Set even when the state itself comes from a good global.ini, as in the first row; the
      // damaged config.json beside it is the reason.
      EXPECT_TRUE(got->repair);
    }
    EnableResult r = enable_websocket(dir.path());
    EXPECT_TRUE(r.changed);
    // Only the damaged file has to be in the list, as others may be written in the same call.
    EXPECT_NE(std::find(r.files.begin(), r.files.end(), where(c.written)), r.files.end());
    EXPECT_TRUE(valid_utf8(read_file(where(c.written))));
    auto after = read_state(dir.path());
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->repair);
    EXPECT_TRUE(after->enabled);
    EXPECT_EQ(after->port, c.port);
    // The password handed back must be the one stored, or a client using it could not log in.
    EXPECT_EQ(after->password, r.password);
    if (!c.password.empty()) {
      EXPECT_EQ(r.password, c.password);
    }
    // Repaired once: the next call leaves everything alone.
    EXPECT_FALSE(enable_websocket(dir.path()).changed);
  }
}

// Files are edited as bytes, so text that is not UTF-8 elsewhere in them survives. A missing
// section is added at the end after a blank line. In an existing section present keys change in
// place and missing ones go to its end, before the next header. Line ends follow the file: the CR
// LF row gets CR LF on its new lines as well.
TEST(EnableWebsocket, KeepsLinesItDoesNotChangeByteForByte) {
  struct Case {
    std::string name, before, after;  // "PW" stands for the password
  } cases[] = {
      {"Latin-1 bytes around a new section", "[General]\nName=caf\xe9\n\n[Other]\nX=\xff\xfe\n",
       "[General]\nName=caf\xe9\n\n[Other]\nX=\xff\xfe\n\n[OBSWebSocket]\nFirstLoad=false\n"
       "ServerEnabled=true\nServerPort=4455\nAuthRequired=true\nServerPassword=PW\n"},
      {"invalid bytes inside the section, byte-order mark, CR LF",
       "\xEF\xBB\xBF[OBSWebSocket]\r\nNote=\xc3\r\nServerEnabled=false\r\n[B]\r\nK=\x80\r\n",
       "\xEF\xBB\xBF[OBSWebSocket]\r\nNote=\xc3\r\nServerEnabled=true\r\nFirstLoad=false\r\n"
       "ServerPort=4455\r\nAuthRequired=true\r\nServerPassword=PW\r\n[B]\r\nK=\x80\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "global.ini", c.before);
    EnableResult r = enable_websocket(dir.path());
    std::string expected = c.after;
    // Finds the placeholder by its "=" and steps over that, then swaps the two letters for the
    // generated password, which is different on each run.
    expected.replace(expected.find("=PW") + 1, 2, r.password);
    EXPECT_EQ(read_file(dir / "global.ini"), expected);
  }
}

// The form of a generated password: 20 characters, letters and digits only, so it needs no
// escaping in JSON or in an INI line.
bool is_password(const std::string& s) {
  return s.size() == 20 && s.find_first_not_of(
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789") == std::string::npos;
}

// Every file below `dir` with its content, for before/after comparisons.
std::map<fs::path, std::string> snapshot(const fs::path& dir) {
  std::map<fs::path, std::string> out;
  // Folders are not recorded, only regular files, so an empty folder that appears or goes makes no
  // difference to a comparison.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir)] = read_file(e.path());
  return out;
}

// A server that is already usable wins over the arguments: the given password and port 4999 are
// ignored and the result reports what is in force. Without authentication the reported password is
// empty, although the file still stores "kept".
TEST(EnableWebsocket, LeavesAUsableServerAlone) {
  struct Case {
    std::string name, global_ini;
    int port;
    std::string password;
  } cases[] = {
      {"enabled without authentication",
       "[OBSWebSocket]\nServerEnabled=true\nAuthRequired=false\nServerPassword=kept\n", 4455, ""},
      {"enabled with authentication and a password",
       "[OBSWebSocket]\nServerEnabled=1\nServerPort=4470\nServerPassword=secret\n", 4470, "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "global.ini", c.global_ini);
    // With this folder present a call that changes settings would also create config.json, as a
    // row of WritesEveryExistingFile shows. The snapshot proves that here it does not.
    fs::create_directories(dir / "plugin_config");
    auto before = snapshot(dir.path());
    EnableResult r = enable_websocket(dir.path(), "given", 4999);
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(r.files.empty());
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.password, c.password);
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// With no settings file at all there is nothing to edit, so config.json is made together with its
// parent folders. The text is compared exactly: four spaces of indent, the keys in this order and
// no line break at the end.
TEST(EnableWebsocket, EmptyFolderGetsAConfigJson) {
  TempDir dir;
  EnableResult r = enable_websocket(dir.path());
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.port, 4455);
  EXPECT_TRUE(is_password(r.password)) << r.password;
  ASSERT_EQ(r.files, std::vector<fs::path>{config_json(dir.path())});
  EXPECT_EQ(read_file(config_json(dir.path())),
            "{\n    \"server_enabled\": true,\n    \"server_port\": 4455,\n"
            "    \"auth_required\": true,\n    \"server_password\": \"" +
                r.password + "\",\n    \"first_load\": false,\n    \"alerts_enabled\": false\n}");
  auto state = read_state(dir.path());
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->enabled);
  EXPECT_EQ(state->password, r.password);
}

// Files that exist are brought to the same settings, in the order config.json, user.ini,
// global.ini. A given password or port wins over the stored one, the stored one over a generated
// password or port 4455. An unparsable config.json is replaced, and its port 4462 is lost with it.
TEST(EnableWebsocket, WritesEveryExistingFile) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    // Whether plugin_config exists before the call. If so, config.json is created beside the INI
    // file; if not, a folder with only global.ini gets no config.json.
    bool plugin_config;
    std::optional<std::string> password;
    // A port of 0 counts as not given: the row passing 0 keeps the 4461 from its global.ini.
    std::optional<int> port;
    std::vector<std::string> written;             // in order
    std::map<std::string, std::string> expected;  // content after; "PW" stands for the password
    // It cannot mean that an empty password is expected, since every row ends with authentication
    // on.
    std::string expected_password;                // "" when generated
    int expected_port;
  } cases[] = {
      {"global.ini alone, byte-order mark and CR LF kept",
       {{"global.ini", "\xEF\xBB\xBF[General]\r\nName=x\r\n"}},
       false,
       std::nullopt,
       std::nullopt,
       {"global.ini"},
       {{"global.ini",
         "\xEF\xBB\xBF[General]\r\nName=x\r\n\r\n[OBSWebSocket]\r\nFirstLoad=false\r\n"
         "ServerEnabled=true\r\nServerPort=4455\r\nAuthRequired=true\r\n"
         "ServerPassword=PW\r\n"}},
       "",
       4455},
      {"OBS 29.0 after its first run: password and port of the state reused",
       {{"global.ini",
         "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=false\nServerPort=4461\n"
         "AlertsEnabled=false\nAuthRequired=true\nServerPassword=obsmade\n\n[X]\n"}},
       true,
       std::nullopt,
       0,
       {"config.json", "global.ini"},
       {{"global.ini",
         "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=4461\n"
         "AlertsEnabled=false\nAuthRequired=true\nServerPassword=obsmade\n\n[X]\n"},
        {"config.json",
         "{\n    \"server_enabled\": true,\n    \"server_port\": 4461,\n"
         "    \"auth_required\": true,\n    \"server_password\": \"obsmade\",\n"
         "    \"first_load\": false,\n    \"alerts_enabled\": false\n}"}},
       "obsmade",
       4461},
      {"user.ini then global.ini, given password and port win",
       {{"user.ini", "[OBSWebSocket]\nServerEnabled=true\nServerPassword=\n"},
        {"global.ini", "[OBSWebSocket]\nServerPassword=old\n"}},
       false,
       "given",
       4999,
       {"user.ini", "global.ini"},
       {{"user.ini",
         "[OBSWebSocket]\nServerEnabled=true\nServerPassword=given\nFirstLoad=false\n"
         "ServerPort=4999\nAuthRequired=true\n"},
        {"global.ini",
         "[OBSWebSocket]\nServerPassword=given\nFirstLoad=false\n"
         "ServerEnabled=true\nServerPort=4999\nAuthRequired=true\n"}},
       "given",
       4999},
      {"existing config.json keeps its keys, order and alerts setting",
       {{"config.json",
         "{\"alerts_enabled\": true, \"server_password\": \"\", \"x\": \"caf\xc3\xa9\", "
         "\"server_enabled\": false}"}},
       false,
       "pw",
       std::nullopt,
       {"config.json"},
       {{"config.json",
         "{\n    \"alerts_enabled\": true,\n    \"server_password\": \"pw\",\n"
         "    \"x\": \"caf\\u00e9\",\n    \"server_enabled\": true,\n"
         "    \"server_port\": 4455,\n    \"auth_required\": true,\n"
         "    \"first_load\": false\n}"}},
       "pw",
       4455},
      {"unreadable config.json replaced by our keys only",
       {{"config.json", "{\"server_port\": 4462, oops"}, {"global.ini", "[General]\n"}},
       false,
       "pw",
       std::nullopt,
       {"config.json", "global.ini"},
       {{"config.json",
         "{\n    \"server_enabled\": true,\n    \"server_port\": 4455,\n"
         "    \"auth_required\": true,\n    \"server_password\": \"pw\",\n"
         "    \"first_load\": false,\n    \"alerts_enabled\": false\n}"}},
       "pw",
       4455},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto where = [&](const std::string& name) {
      return name == "config.json" ? config_json(dir.path()) : dir / name;
    };
    for (const auto& [name, content] : c.files) write_file(where(name), content);
    // Has to come before the call, which looks at the folder to decide whether config.json is
    // written.
    if (c.plugin_config) fs::create_directories(dir / "plugin_config");

    EnableResult r = enable_websocket(dir.path(), c.password, c.port);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.port, c.expected_port);
    if (c.expected_password.empty())
      EXPECT_TRUE(is_password(r.password)) << r.password;
    else
      EXPECT_EQ(r.password, c.expected_password);
    std::vector<fs::path> written;
    for (const auto& name : c.written) written.push_back(where(name));
    EXPECT_EQ(r.files, written);
    // Taken by value because the placeholder is replaced in the copy; the table itself is const
    // here.
    for (auto [name, content] : c.expected) {
      // Contents without "=PW" are compared as they stand. The rows with a known password spell it
      // out.
      if (auto at = content.find("=PW"); at != std::string::npos)
        content.replace(at + 1, 2, r.password);
      EXPECT_EQ(read_file(where(name)), content) << name;
    }
    // No temporary file may stay behind in any sub-folder once the call has succeeded.
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    auto state = read_state(dir.path());
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->enabled);
    EXPECT_EQ(state->password, r.password);
    // Reading back must agree with the result whichever file read_state picks, which is why the
    // INI files are updated along with config.json.
    EXPECT_EQ(state->port, r.port);
  }
}

// A call that fails has to throw and leave every file as it was. A config.json with valid JSON
// that is no object is refused, unlike unparsable text, which is replaced. A line break in the
// password would end the ServerPassword line and let "ServerEnabled=false" become a setting of its
// own.
TEST(EnableWebsocket, FailuresLeaveFilesWhole) {
  struct Case {
    std::string name;
    // Runs after global.ini is written and before the snapshot, so what it adds is part of the
    // state that must survive.
    std::function<void(const fs::path&)> setup;
    std::optional<std::string> password;
  } cases[] = {
      {"config.json holds JSON that is no object",
       [](const fs::path& d) { write_file(config_json(d), "[1, 2]"); }, std::nullopt},
      {"password with a line break", [](const fs::path&) {}, "a\nServerEnabled=false"},
      {"temporary name taken by a folder",
       [](const fs::path& d) { fs::create_directories(d / "global.ini.tmp"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "global.ini", "[General]\nName=x\n");
    c.setup(dir.path());
    auto before = snapshot(dir.path());
    EXPECT_ANY_THROW(enable_websocket(dir.path(), c.password));
    // The blocking folder global.ini.tmp does not show up in a snapshot; what is compared in that
    // row is global.ini and that no other file appeared.
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

TEST(GenPassword, DrawsLettersAndDigits) {
  // Without an argument the length is the 20 that is_password demands.
  EXPECT_TRUE(is_password(gen_password()));
  EXPECT_EQ(gen_password(0), "");
  EXPECT_EQ(gen_password(7).size(), 7u);
  EXPECT_NE(gen_password(), gen_password());
  std::string many = gen_password(3000);
  // 62 is 26 + 26 letters and 10 digits. With 3000 draws each character is expected about 48
  // times, so an even draw practically never misses one, while a source that leaves out part of
  // the set fails here.
  EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), 62u);
}

}  // namespace
}  // namespace vextrel::desktop
