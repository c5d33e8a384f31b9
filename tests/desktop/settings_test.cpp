/*
 * Checks how hotkey texts are parsed and how the settings file is loaded, changed and saved, by
 * comparing values and exact file bytes. The settings tests build their objects on a file in a
 * fresh temporary folder, so no file carries over from one case to the next. A typical case writes
 * raw JSON, constructs Settings from that path, then reads values by index or the file's text
 * again. Loading is expected to repair or drop unusable values without writing, while a change
 * through set() is refused as a whole or saved at once. The low-priority encoding flag lives
 * outside these objects, so its test puts it back at the end.
 */
#include "vextrel_desktop/settings.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/wine.h"
#include "vextrel_client/ffmpeg.h"
#include "vextrel_client/paths.h"
#include "vextrel_platform/line_end.h"
#include "vextrel_platform/path_text.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// --- Hotkey grammar -----------------------------------------------------------------------

TEST(ParseHotkey, AcceptedTextsGiveCombinationAndLabel) {
  // The combination is the machine form and the label the one shown to people. Modifiers come out
  // in one fixed order, Ctrl, Alt, Shift, Cmd, whatever the input order, so super+shift+alt+ctrl+x
  // gives <ctrl>+<alt>+<shift>+<cmd>+x. A modifier named twice counts once, both + and - separate
  // parts, and empty parts between separators are skipped. Spaces inside a key name become
  // underscores in the combination.
  struct Case {
    std::string text, combination, label;
  } cases[] = {
      {"Ctrl+Shift+C", "<ctrl>+<shift>+c", "Ctrl+Shift+C"},
      {"shift-ctrl-c", "<ctrl>+<shift>+c", "Ctrl+Shift+C"},
      {"Alt+F9", "<alt>+<f9>", "Alt+F9"},
      {"F9", "<f9>", "F9"},
      {"option + command + page up", "<alt>+<cmd>+<page_up>", "Alt+Cmd+Page Up"},
      {"Win+PgDn", "<cmd>+<page_down>", "Cmd+Page Down"},
      {"<ctrl>+<alt>+c", "<ctrl>+<alt>+c", "Ctrl+Alt+C"},
      {"Control+Ctrl+1", "<ctrl>+1", "Ctrl+1"},
      {"meta+print screen", "<cmd>+<print_screen>", "Cmd+Print Screen"},
      {"F24", "<f24>", "F24"},
      {"super+shift+alt+ctrl+x", "<ctrl>+<alt>+<shift>+<cmd>+x", "Ctrl+Alt+Shift+Cmd+X"},
      {"  ctrl + + scroll lock ", "<ctrl>+<scroll_lock>", "Ctrl+Scroll Lock"},
      {"Ctrl+\xc3\xa9", "<ctrl>+\xc3\xa9", "Ctrl+\xc3\x89"},  // é, shown as É
      {"ctrl+\xc2\xa0x\xe3\x80\x80", "<ctrl>+x", "Ctrl+X"},   // no-break and wide spaces trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Hotkey h = parse_hotkey(c.text);
    EXPECT_EQ(h.combination, c.combination);
    EXPECT_EQ(h.label, c.label);
  }
}

// Which message appears depends on how far the text gets. Since - is a separator, "Ctrl+-" has no
// key at all and "Ctrl+Page-Up" has two, page and up, so both get the one-key message. "Ctrl+pg
// up" does reach the key lookup, but as pg_up, which is no known name although PgUp is. "F" alone
// is a plain letter and not an F-key, so it needs a modifier.
TEST(ParseHotkey, RefusedTextsGiveTheirMessage) {
  const std::string one_key = "use modifiers plus exactly one key, e.g. Ctrl+Shift+C";
  const std::string alone = "add Ctrl, Alt or Shift (only F-keys work alone)";
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "empty hotkey"},
      {"+", "empty hotkey"},
      {" - ", "empty hotkey"},
      {"Ctrl+Shift", one_key},
      {"Ctrl+A+B", one_key},
      {"Ctrl+-", one_key},
      {"Ctrl+Page-Up", one_key},
      {"Ctrl+Esc", "unknown key 'esc'"},
      {"Cmd+F25", "unknown key 'f25'"},
      {"Ctrl+pg up", "unknown key 'pg_up'"},
      {"Ctrl+<>", "unknown key ''"},
      {"Ctrl+\x01", "unknown key '\x01'"},
      {"Ctrl+\xe2\x80\x8b", "unknown key '\xe2\x80\x8b'"},  // zero-width space: category Cf
      {"Ctrl+\xff", "unknown key '\xff'"},                  // not UTF-8
      {"C", alone},
      {"F", alone},
      {"Page Up", alone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_hotkey(c.text);
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the test through the framework.
      ADD_FAILURE() << "accepted";
    } catch (const HotkeyError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// A label is what set() stores, so parsing it again has to give the same hotkey; otherwise a saved
// file would load as something else.
TEST(ParseHotkey, EveryLabelParsesToItself) {
  std::vector<std::string> keys(NAMED.begin(), NAMED.end());
  // From '!' (33) to '~' (126) there are 94 printable ASCII characters, the space left out. The
  // loop ends with c at 127, which still fits a signed char.
  for (char c = '!'; c <= '~'; ++c) keys.emplace_back(1, c);
  int accepted = 0;
  for (const std::string& key : keys) {
    // The prefixes cover one modifier, two modifiers written out of label order, and Cmd, so the
    // round trip also passes through the reordering: shift+alt+1 becomes Alt+Shift+1.
    for (std::string mods : {"Ctrl+", "shift+alt+", "cmd+"}) {
      SCOPED_TRACE(mods + key);
      Hotkey first;
      try {
        first = parse_hotkey(mods + key);
      } catch (const HotkeyError&) {
        continue;  // "+", "-", "<" and ">" cannot be written as keys
      }
      ++accepted;
      Hotkey again = parse_hotkey(first.label);
      EXPECT_EQ(again.label, first.label);
      EXPECT_EQ(again.combination, first.combination);
    }
  }
  // Guards the catch above, which would otherwise hide a parser that refuses everything. Each of
  // the three prefixes must accept all named keys and 94 - 4 = 90 characters; with ten named keys
  // that would be 3 * 100 = 300.
  EXPECT_EQ(accepted, 3 * (static_cast<int>(NAMED.size()) + 94 - 4));
}

// --- Settings file ------------------------------------------------------------------------

// `text` with each "\n" made the system's text line end.
std::string with_line_ends(const std::string& text) {
  std::string out;
  // Only the line feed is replaced, so where the system's line end is a plain line feed the text
  // comes back unchanged.
  for (char c : text) {
    if (c == '\n')
      out += TEXT_LINE_END;
    else
      out += c;
  }
  return out;
}

// Loading never refuses a bad length. Null, false, zero and text that is no whole number fall back
// to the default 60, and other numbers are limited to 30 to 120. Fractions are cut, so 75.9 gives
// 75, and true counts as 1 and is raised to 30. Values such as 1e300 do not fit an int, so the
// limit must hold before any narrowing.
TEST(Settings, SecondsAreRepairedOnLoad) {
  struct Case {
    std::string stored;
    int seconds;
  } cases[] = {
      {"10", 30},
      {"500", 120},
      {"0", 60},
      {"null", 60},
      {"45", 45},
      {"75.9", 75},
      {"\"90\"", 90},
      {"\" 90 \"", 90},
      {"false", 60},
      {"true", 30},
      {"\"\"", 60},
      {"\"abc\"", 60},
      {"\"7.5\"", 60},
      {"[90]", 60},
      {"-5", 30},
      {"0.0", 60},
      {"1e300", 120},
      {"-1e300", 30},
      {"\"99999999999999999999\"", 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    TempDir dir;
    // The stored text is spliced in as raw JSON, which is why the string cases carry their own
    // quotes.
    write_file(dir / "desktop.json", R"({"seconds": )" + c.stored + "}");
    Settings s(dir / "desktop.json");
    EXPECT_EQ(s["seconds"], Json(c.seconds));
  }
}

// A usable hotkey keeps its spelling in memory, so "alt - f9" is not turned into "Alt+F9" by
// loading; only set() does that. Anything the parser refuses, or that is not text, gives the
// default hotkey.
TEST(Settings, StoredHotkeyIsCheckedButKeptAsWritten) {
  struct Case {
    std::string stored, loaded;
  } cases[] = {
      {R"("ctrl+shift+c")", "ctrl+shift+c"},
      {R"("alt - f9")", "alt - f9"},
      {R"("Esc")", "Ctrl+Shift+C"},
      {R"("")", "Ctrl+Shift+C"},
      {"null", "Ctrl+Shift+C"},
      {"5", "Ctrl+Shift+C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    TempDir dir;
    const std::string text = R"({"hotkey": )" + c.stored + "}";
    write_file(dir / "desktop.json", text);
    Settings s(dir / "desktop.json");
    EXPECT_EQ(s["hotkey"], Json(c.loaded));
    EXPECT_EQ(read_file(dir / "desktop.json"), text);  // loading never writes
  }
}

TEST(Settings, MissingBrokenOrNonObjectFilesGiveTheDefaults) {
  // The empty text stands for a missing file: nothing is written for it, and the last check shows
  // that loading does not create one. The other texts are broken JSON or valid JSON that is not an
  // object.
  for (std::string text : {"", "{broken", "[1, 2]", "\"text\"", "42", "null"}) {
    SCOPED_TRACE(text);
    TempDir dir;
    if (!text.empty()) write_file(dir / "desktop.json", text);
    Settings s(dir / "desktop.json");
    EXPECT_EQ(dump_line(s.data()), dump_line(DEFAULTS));
    EXPECT_EQ(fs::exists(dir / "desktop.json"), !text.empty());
  }
}

TEST(Settings, OversizedOrSpecialFilesGiveTheDefaultsAtOnce) {
  struct Case {
    const char* name;
    // Each case puts its own kind of obstacle at the settings path before the object is built.
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directories(p); }},
      {"huge",
       [](const fs::path& p) {
         write_file(p, R"({"seconds": 90})");
         // Growing the file fills it with zero bytes up to 2 MiB. It still begins with a valid
         // object holding 90, so getting the default 60 shows that this beginning was not picked
         // out and used.
         fs::resize_file(p, 2 * 1024 * 1024);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir / "desktop.json");
    Settings s(dir / "desktop.json");
    EXPECT_EQ(dump_line(s.data()), dump_line(DEFAULTS));
  }
}

TEST(Settings, IndexingGivesStoredValueDefaultOrNothing) {
  TempDir dir;
  write_file(dir / "desktop.json",
             R"({"layout": null, "obs_port": "4456", "custom": [1], "meld_port": 13377})");
  Settings s(dir / "desktop.json");
  EXPECT_EQ(s["layout"], Json());          // held as null: nothing, not the default ""
  EXPECT_EQ(s["obs_port"], Json("4456"));  // other values stand as they are in the file
  EXPECT_EQ(s["meld_port"], Json(13377));
  EXPECT_EQ(s["custom"], Json::array({1}));
  // A key absent from the file but present in the defaults gives its default; a key in neither
  // gives null, as on the next line.
  EXPECT_EQ(s["font"], Json(""));
  EXPECT_EQ(s["never_set"], Json());

  Json copy = s["custom"];
  copy.push_back(2);
  EXPECT_EQ(s["custom"], Json::array({1}));  // a copy, not a view into the settings
}

// Key order is part of the format. Default keys come first in their own order, then the file's
// extra keys in the order they were read, then new ones, so zeta stays before alpha and beta ends
// up last. There is no line end after the closing brace.
TEST(Settings, SaveWritesTheExactFormatWithExtraKeysAfterTheDefaults) {
  TempDir dir;
  const fs::path path = dir / "nested" / "folder" / "desktop.json";
  write_file(path, R"({"zeta": 1, "font": "Caf\u00e9", "seconds": 90, "alpha": {"x": []}})");
  Settings s(path);
  // Layout is a default key and keeps its place in the order, while beta is new and goes to the
  // end.
  s.set(Json{{"beta", true}, {"layout", "split"}});
  EXPECT_EQ(read_file(path), with_line_ends("{\n"
                                            "  \"hotkey\": \"Ctrl+Shift+C\",\n"
                                            "  \"seconds\": 90,\n"
                                            "  \"autostart\": false,\n"
                                            "  \"obs_port\": 4455,\n"
                                            "  \"obs_password\": \"\",\n"
                                            "  \"meld_port\": 13376,\n"
                                            "  \"meld_clips_dir\": \"\",\n"
                                            "  \"save_dir\": \"\",\n"
                                            "  \"layout\": \"split\",\n"
                                            "  \"style\": \"\",\n"
                                            "  \"font\": \"Caf\\u00e9\",\n"
                                            "  \"low_priority_encoding\": true,\n"
                                            "  \"zeta\": 1,\n"
                                            "  \"alpha\": {\n"
                                            "    \"x\": []\n"
                                            "  },\n"
                                            "  \"beta\": true\n"
                                            "}"));
  // The temporary file was renamed into place, so no copy of it may stay beside the settings.
  EXPECT_FALSE(fs::exists(utf8_path(path_utf8(path) + ".tmp")));
  // What was written loads back the same.
  EXPECT_EQ(dump_line(Settings(path).data()), dump_line(s.data()));
}

// FFmpeg runs at low priority unless the file says false itself; a change saved loads back.
TEST(Settings, LowPriorityEncodingIsOnUnlessTurnedOff) {
  // Only a real JSON false turns it off. The text "false", the number 0 and null all leave it on,
  // so no loose truth test may be used here.
  struct Case {
    std::string file;
    bool low;
  } cases[] = {{"{}", true},
               {R"({"low_priority_encoding": false})", false},
               {R"({"low_priority_encoding": true})", true},
               {R"({"low_priority_encoding": "false"})", true},
               {R"({"low_priority_encoding": 0})", true},
               {R"({"low_priority_encoding": null})", true}};
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "desktop.json", c.file);
    // The flag is shared by the whole process, so it is first set to the opposite of the expected
    // value. Without that, a call that did nothing could pass on what the previous case left
    // behind.
    set_low_priority_encoding(!c.low);
    apply_encoding_priority(Settings(dir / "desktop.json"));
    EXPECT_EQ(low_priority_encoding(), c.low) << c.file;
  }
  TempDir dir;
  EXPECT_EQ(Settings(dir / "desktop.json")["low_priority_encoding"], Json(true));
  // This object is gone after the statement, so the next one can learn of the change only from the
  // file.
  Settings(dir / "desktop.json").set("low_priority_encoding", false);
  Settings again(dir / "desktop.json");
  EXPECT_EQ(again["low_priority_encoding"], Json(false));
  apply_encoding_priority(again);
  EXPECT_FALSE(low_priority_encoding());
  // Turns the shared flag on again, so that later tests in this process do not inherit the false
  // set above.
  set_low_priority_encoding(true);
}

TEST(Settings, LegacyEncodedFileIsReadAsLatin1) {
  TempDir dir;
  // The byte E9 followed by a plain letter is not valid UTF-8, so the file is read as Latin-1,
  // where E9 is é, and comes out as the UTF-8 pair C3 A9. The four backslashes are two in the file
  // and one in the decoded value.
  write_file(dir / "desktop.json", "{\"meld_clips_dir\": \"C:\\\\Vid\xe9os\"}");
  Settings s(dir / "desktop.json");
  EXPECT_EQ(s["meld_clips_dir"], Json("C:\\Vid\xc3\xa9os"));
}

TEST(Settings, FileWithEitherLineEndIsRead) {
  const std::string lines[] = {"{", R"(  "seconds": 90,)", R"(  "layout": "split",)",
                               R"(  "font": "Caf\u00e9")", "}"};
  for (std::string eol : {"\n", "\r\n", "\r"}) {
    // Names the line end, because the raw control characters would be unreadable in a failure
    // message.
    SCOPED_TRACE(eol == "\n" ? "LF" : eol == "\r\n" ? "CR LF" : "CR");
    std::string text;
    // The last line gets a line end too, so text after the closing brace is also covered.
    for (const auto& line : lines) text += line + eol;
    TempDir dir;
    write_file(dir / "desktop.json", text);
    Settings s(dir / "desktop.json");
    EXPECT_EQ(s["seconds"], Json(90));
    EXPECT_EQ(s["layout"], Json("split"));
    EXPECT_EQ(s["font"], Json("Caf\xc3\xa9"));
  }
}

// A change is stricter than a load: hotkeys are stored as their label, and a zero length is
// limited to 30 here although a stored zero loads as the default 60. Keys without rules of their
// own are stored as given.
TEST(Settings, SetNormalisesHotkeyAndClampsSeconds) {
  struct Case {
    Json changes;
    std::string key;
    Json stored;
  } cases[] = {
      {{{"hotkey", "ctrl+shift+c"}}, "hotkey", "Ctrl+Shift+C"},
      {{{"hotkey", "option+pgup"}}, "hotkey", "Alt+Page Up"},
      {{{"seconds", 200}}, "seconds", 120},
      {{{"seconds", 10}}, "seconds", 30},
      {{{"seconds", 0}}, "seconds", 30},
      {{{"seconds", 89.9}}, "seconds", 89},
      {{{"seconds", "90"}}, "seconds", 90},
      {{{"autostart", true}}, "autostart", true},
      {{{"anything", "goes"}}, "anything", "goes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_line(c.changes));
    TempDir dir;
    Settings s(dir / "desktop.json");
    s.set(c.changes);
    EXPECT_EQ(s[c.key], c.stored);
    // Reads the file itself, so a value changed only in memory would fail here.
    EXPECT_EQ(parse_json(read_file(dir / "desktop.json"))[c.key], c.stored);
  }
}

// A change is checked as a whole before any of it takes effect. In the first case seconds is
// valid, yet it must not stick because the hotkey beside it is refused. The main hotkey cannot be
// cleared: both "" and null are refused as empty.
TEST(Settings, RefusedChangeChangesAndWritesNothing) {
  struct Case {
    Json changes;
    std::string message;
  } cases[] = {
      {{{"seconds", 90}, {"hotkey", "Ctrl+Esc"}}, "unknown key 'esc'"},
      {{{"hotkey", ""}, {"layout", "x"}}, "empty hotkey"},
      {{{"hotkey", nullptr}}, "empty hotkey"},
      {{{"hotkey", 7}}, "the hotkey must be text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_line(c.changes));
    TempDir dir;
    Settings s(dir / "desktop.json");
    try {
      s.set(c.changes);
      ADD_FAILURE() << "accepted";
    } catch (const HotkeyError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(dump_line(s.data()), dump_line(DEFAULTS));
    EXPECT_FALSE(fs::exists(dir / "desktop.json"));
  }

  TempDir dir;
  Settings s(dir / "desktop.json");
  // Text that is no number and null are errors when set, while the same values in a file quietly
  // give the default. The failed calls leave the value at 60 and create no file.
  EXPECT_THROW(s.set("seconds", "ninety"), std::invalid_argument);
  EXPECT_THROW(s.set("seconds", nullptr), std::invalid_argument);
  EXPECT_EQ(s["seconds"], Json(60));
  EXPECT_FALSE(fs::exists(dir / "desktop.json"));
}

// --- Length hotkeys -----------------------------------------------------------------------

// The hotkeys as hotkey_settings() gives them: "key=label" each.
std::vector<std::string> bound(const Settings& s) {
  std::vector<std::string> out;
  // The length is added only when it is not zero. The main hotkey has none and prints as
  // hotkey=Alt+F9, while a length hotkey prints as hotkey_60=F6/60.
  for (const HotkeySetting& h : hotkey_settings(s))
    out.push_back(h.key + "=" + h.hotkey.label +
                  (h.seconds ? "/" + std::to_string(h.seconds) : ""));
  return out;
}

// Length hotkeys have no entry among the defaults. A file without them must therefore keep its
// exact bytes through a load and a save, and reading such a key gives null.
TEST(LengthHotkeys, AFileWithoutThemLoadsAndIsWrittenAsBefore) {
  TempDir dir;
  const fs::path path = dir / "desktop.json";
  const std::string old = with_line_ends("{\n"
                                         "  \"hotkey\": \"Alt+F9\",\n"
                                         "  \"seconds\": 90,\n"
                                         "  \"autostart\": false,\n"
                                         "  \"obs_port\": 4455,\n"
                                         "  \"obs_password\": \"\",\n"
                                         "  \"meld_port\": 13376,\n"
                                         "  \"meld_clips_dir\": \"\",\n"
                                         "  \"save_dir\": \"\",\n"
                                         "  \"layout\": \"\",\n"
                                         "  \"style\": \"\",\n"
                                         "  \"font\": \"\",\n"
                                         "  \"low_priority_encoding\": true,\n"
                                         "  \"custom\": 1\n"
                                         "}");
  write_file(path, old);
  Settings s(path);
  EXPECT_EQ(bound(s), std::vector<std::string>{"hotkey=Alt+F9"});
  EXPECT_EQ(s["hotkey_60"], Json());
  s.set("seconds", 90);  // nothing changed
  EXPECT_EQ(read_file(path), old);
  // Clearing a length hotkey that was never set writes no key for it either.
  s.set(Json{{"hotkey_30", ""}, {"hotkey_60", nullptr}});
  EXPECT_EQ(read_file(path), old);
}

// The file keeps length hotkeys in the order they were first set, here 60, 120, 30, while
// hotkey_settings() lists them by length, 30, 60, 120, after the main one.
TEST(LengthHotkeys, SetStoresLabelsAfterTheOtherKeysAndLoadsThemBack) {
  TempDir dir;
  const fs::path path = dir / "desktop.json";
  Settings s(path);
  s.set(Json{{"hotkey_60", "f6"}, {"hotkey_120", "ctrl - f7"}});
  s.set("hotkey_30", "shift+alt+1");
  EXPECT_EQ(bound(s), (std::vector<std::string>{"hotkey=Ctrl+Shift+C", "hotkey_30=Alt+Shift+1/30",
                                                "hotkey_60=F6/60", "hotkey_120=Ctrl+F7/120"}));
  const std::string text = read_file(path);
  EXPECT_NE(text.find(with_line_ends("  \"low_priority_encoding\": true,\n"
                                     "  \"hotkey_60\": \"F6\",\n"
                                     "  \"hotkey_120\": \"Ctrl+F7\",\n"
                                     "  \"hotkey_30\": \"Alt+Shift+1\"\n"
                                     "}")),
            std::string::npos)
      << text;
  Settings again(path);
  EXPECT_EQ(bound(again), bound(s));
  EXPECT_EQ(dump_line(again.data()), dump_line(s.data()));

  // "" or null removes one; the file no longer has it.
  s.set(Json{{"hotkey_60", ""}, {"hotkey_120", nullptr}});
  EXPECT_EQ(bound(s),
            (std::vector<std::string>{"hotkey=Ctrl+Shift+C", "hotkey_30=Alt+Shift+1/30"}));
  EXPECT_EQ(read_file(path).find("hotkey_60"), std::string::npos);
  EXPECT_EQ(read_file(path).find("hotkey_120"), std::string::npos);
}

// Hotkeys are compared after parsing, so "ctrl+shift+c" clashes with the default Ctrl+Shift+C
// despite its spelling. When one change gives two keys the same combination, the message names the
// main hotkey first or else the shorter length: F8 for both 30 and 120 is reported as used for 30
// s clips.
TEST(LengthHotkeys, KeysThatAnotherHotkeyHoldsOrTheGrammarRefusesChangeNothing) {
  struct Case {
    Json changes;
    std::string message;
  } cases[] = {
      {{{"hotkey_60", "ctrl+shift+c"}}, "Ctrl+Shift+C is already used for Clip that"},
      {{{"hotkey_90", "F6"}}, "F6 is already used for 60 s clips"},
      {{{"hotkey", "f6"}}, "F6 is already used for 60 s clips"},
      {{{"hotkey", "Alt+F9"}, {"hotkey_30", "alt - f9"}}, "Alt+F9 is already used for Clip that"},
      {{{"hotkey_30", "F8"}, {"hotkey_120", "f8"}}, "F8 is already used for 30 s clips"},
      {{{"hotkey_30", "Esc"}}, "unknown key 'esc'"},
      {{{"hotkey_30", "k"}}, "add Ctrl, Alt or Shift (only F-keys work alone)"},
      {{{"hotkey_30", 5}}, "the hotkey must be text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_line(c.changes));
    TempDir dir;
    Settings s(dir / "desktop.json");
    // Gives every case a taken key, F6 for 60 seconds, and a file whose bytes must survive the
    // refusal.
    s.set("hotkey_60", "F6");
    const std::string before = read_file(dir / "desktop.json");
    try {
      s.set(c.changes);
      ADD_FAILURE() << "accepted";
    } catch (const HotkeyError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(bound(s), (std::vector<std::string>{"hotkey=Ctrl+Shift+C", "hotkey_60=F6/60"}));
    EXPECT_EQ(read_file(dir / "desktop.json"), before);
  }
  // Keys may move from one length to another in one change.
  TempDir dir;
  Settings s(dir / "desktop.json");
  s.set("hotkey_60", "F6");
  // Clashes are judged on the state after the change. F6 is free for 90 seconds because the same
  // change moves 60 seconds to F7; comparing with the old values would refuse it.
  s.set(Json{{"hotkey_60", "F7"}, {"hotkey_90", "F6"}});
  EXPECT_EQ(bound(s), (std::vector<std::string>{"hotkey=Ctrl+Shift+C", "hotkey_60=F7/60",
                                                "hotkey_90=F6/90"}));
}

TEST(LengthHotkeys, UnusableStoredOnesAreDroppedOnLoadAndKeptUntilTheNextChange) {
  TempDir dir;
  const fs::path path = dir / "desktop.json";
  const std::string text =
      R"({"hotkey": "ctrl+shift+c", "hotkey_30": "Esc", "hotkey_60": "CTRL+SHIFT+C",)"
      R"( "hotkey_90": "F6", "hotkey_120": "f6", "hotkey_45": "F9"})";
  write_file(path, text);
  Settings s(path);
  // Not a hotkey, the main one's keys, a shorter length's keys: none. Other lengths are not
  // length hotkeys at all.
  EXPECT_EQ(bound(s), (std::vector<std::string>{"hotkey=Ctrl+Shift+C", "hotkey_90=F6/90"}));
  // The refused text is not handed out by index either. The 45 on the next line is no offered
  // length, so its key is ordinary data and keeps its value.
  EXPECT_EQ(s["hotkey_30"], Json());
  EXPECT_EQ(s["hotkey_45"], Json("F9"));
  EXPECT_EQ(read_file(path), text);  // loading never writes
  // A kept "" stays as written.
  write_file(path, R"({"hotkey_60": ""})");
  Settings empty(path);
  EXPECT_EQ(empty["hotkey_60"], Json(""));
  EXPECT_EQ(bound(empty), std::vector<std::string>{"hotkey=Ctrl+Shift+C"});
}

TEST(Settings, FailedSaveKeepsOldFileAndNewValuesAndPassesTheError) {
  TempDir dir;
  const fs::path path = dir / "desktop.json";
  Settings s(path);
  s.set("layout", "old");
  const std::string before = read_file(path);
  // A folder with something in it takes the temporary file's name, so it can be neither opened as
  // a file nor removed as an empty folder.
  fs::create_directories(dir / "desktop.json.tmp" /
                         "blocker");  // the temporary file cannot be made

  EXPECT_THROW(s.set("layout", "new"), fs::filesystem_error);
  // The new value stays in memory although the save failed, so memory and file differ until a
  // later save succeeds.
  EXPECT_EQ(s["layout"], Json("new"));
  EXPECT_EQ(read_file(path), before);
}

TEST(Settings, ConcurrentChangesNeverLeaveATornFile) {
  // Windows replaces a file that readers hold open (they let it be deleted) through a rename
  // with POSIX semantics. Wine has no such rename, and its classic one refuses to replace a
  // file that any handle has open, so a save during a read fails there.
  if (testing::under_wine())
    GTEST_SKIP() << "Wine cannot replace a file while another handle reads it";
  TempDir dir;
  const fs::path path = dir / "desktop.json";
  Settings s(path);
  // Writes the file before any thread starts, so the first read below finds one.
  s.save();

  constexpr int THREADS = 6, ROUNDS = 40;
  std::atomic<int> writers_left{THREADS};
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        // Each thread has a key of its own, so an update lost between threads would show, and all
        // share seconds. With i up to 39 that stays between 30 and 69, inside the limits.
        s.set(Json{{"key_" + std::to_string(t), i}, {"seconds", 30 + i}});
        EXPECT_TRUE(s["hotkey"].is_string());
      }
      --writers_left;
    });
  }
  // Every read while the writers run sees one whole file. It is read as the program reads
  // it: on Windows a file held open without leave to delete it could not be replaced.
  int reads = 0;
  // At least one read is made even if the writers finish before the loop starts.
  while (writers_left > 0 || reads == 0) {
    Json seen = parse_json_or_discarded(read_small_file(path_utf8(path)));
    if (!seen.is_object()) {
      ADD_FAILURE() << "torn file";
      // Leaves only the loop. The threads must still be joined below, because destroying a
      // joinable std::thread ends the whole process.
      break;
    }
    for (auto it = DEFAULTS.begin(); it != DEFAULTS.end(); ++it)
      EXPECT_TRUE(seen.contains(it.key()));
    ++reads;
  }
  for (auto& w : writers) w.join();

  Json last = parse_json(read_file(path));
  // With all writers joined, the file must match memory. Had an older state been written after a
  // newer one, the two would differ here.
  EXPECT_EQ(dump_line(last), dump_line(s.data()));
  // Every thread's last round stored 39, so an overwritten or dropped change would leave a smaller
  // number or no key.
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(last["key_" + std::to_string(t)], Json(ROUNDS - 1));
  EXPECT_FALSE(fs::exists(utf8_path(path_utf8(path) + ".tmp")));
}

}  // namespace
}  // namespace vextrel::desktop
