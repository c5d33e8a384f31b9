/*
 * Turns an argument list into one command, runs it against a client and reports through events and
 * the exit status. Control goes from cli::main to run, which parses the arguments, builds a client
 * unless it was handed one, and picks the handler by the command string that parse_args stored.
 * The short commands are handled here, while linking and processing are called in their own
 * modules. Results pass through emit, but help and usage errors are plain text and end before a
 * client is made. The exit status is 2 for a usage error and 1 for an exception that reaches run.
 */
#include "vextrel_desktop/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <climits>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "vextrel_client/numbers.h"
#include "vextrel_client/paths.h"
#include "vextrel_client/unicode.h"
#include "vextrel_platform/program.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_desktop/settings.h"

namespace fs = std::filesystem;

namespace vextrel::desktop {
namespace {


int cmd_unlink(Vextrel& client, std::ostream& out) {
  client.unlink();
  emit(out, "unlinked");
  return 0;
}

int cmd_recent(Vextrel& client, std::ostream& out) {
  Json r = recent(client, 10);
  emit(out, "recent", r);
  return 0;
}

// Ends with status 0 whether linked, revoked or offline: the event's fields tell these apart, not
// the exit status.
int cmd_status(Vextrel& client, std::ostream& out) {
  auto record = client.linked();
  if (!record) {
    emit(out, "status", {{"linked", false}});
    return 0;
  }
  Json account;
  try {
    account = client.me();
  } catch (const ApiError& e) {
    // Only a 401 means the link is gone, so only then is the local one forgotten. Another status,
    // such as 500, leaves `account` null and is reported as offline below, with the link kept.
    if (e.status() == 401) {
      client.unlink();
      emit(out, "status", {{"linked", false}, {"error", "revoked"}});
      return 0;
    }
  } catch (const std::exception&) {
  }
  // Reached with null after a failed request; an answer that is not a JSON object counts as
  // offline too. The login then comes from the local record.
  if (!account.is_object()) {
    emit(out, "status", {{"linked", true}, {"login", record->login}, {"offline", true}});
    return 0;
  }
  Json fields = {{"linked", true}};
  for (const char* key :
       {"login", "layout", "style", "font", "layouts", "styles", "fonts", "limits"}) {
    auto it = account.find(key);
    // A key the account lacks is sent as null, so a reader finds the same keys in every online
    // status.
    fields[key] = it != account.end() ? *it : Json(nullptr);
  }
  emit(out, "status", fields);
  return 0;
}

}  // namespace

void emit(std::ostream& out, const std::string& event, const Json& fields) {
  Json line = {{"event", event}};
  // Fields are copied after the name is set, so a field called "event" would replace it.
  for (auto it = fields.begin(); it != fields.end(); ++it) line[it.key()] = it.value();
  out << dump_line(line) << TEXT_LINE_END;
  out.flush();
}

// Lists names and times first, then sorts and cuts, so full paths are built only for the files
// that are kept. With n = 2 and times 100, 300 and 200, the result holds 300, then 200.
Json recent(const Vextrel& client, size_t n) {
  const std::string folder = client.dirs().formatted;
  struct Item {
    std::string name;
    long long mtime;
  };
  std::vector<Item> items;
  std::error_code ec;
  // With the error code, a folder that cannot be opened yields no entries, and the list comes out
  // empty instead of throwing.
  for (const auto& entry : fs::directory_iterator(utf8_path(folder), ec)) {
    std::error_code e2;
    if (!entry.is_regular_file(e2)) continue;  // follows symbolic links
    std::string name = path_utf8(entry.path().filename());
    if (!ends_with_lower_ascii(name, ".mp4")) continue;
    auto time = fs::last_write_time(entry.path(), e2);
    // A file whose time cannot be read, for instance because it was just deleted, is left out
    // without failing the list.
    if (e2) continue;
    // The file clock's epoch may differ from the system clock's, so the time is converted before
    // its seconds are counted.
    auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(time).time_since_epoch());
    items.push_back({name, since_epoch.count()});
  }
  // Newest first; files with the same second keep the order in which the folder listed them.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.mtime > b.mtime; });
  if (items.size() > n) items.resize(n);
  Json list = Json::array();
  for (const auto& item : items) {
    list.push_back({{"name", item.name},
                    {"path", path_utf8(utf8_path(folder) / utf8_path(item.name))},
                    {"mtime", item.mtime}});
  }
  return {{"folder", folder}, {"items", list}};
}

std::optional<CliArgs> parse_args(const std::vector<std::string>& argv) {
  CLI::App app{"Vextrel headless commands", "Vextrel"};
  // An option given twice takes its last value, as a later word on a command
  // line usually overrides an earlier one.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  CliArgs args;
  std::string seconds_text;
  bool status = false, link = false, recent_flag = false, unlink = false;
  std::string process_file;
  std::string layout, style, font, save_dir, facecam_text;

  // Options take over the defaults when they are added, so the policy above has to be set before
  // this group and its flags.
  auto* commands = app.add_option_group("commands", "exactly one of these");
  auto* o_status = commands->add_flag("--status", status, "print the account's link state");
  auto* o_link = commands->add_flag("--link", link, "link this computer to an account");
  auto* o_process =
      commands->add_option("--process", process_file, "clip a replay file")->type_name("FILE");
  auto* o_recent = commands->add_flag("--recent", recent_flag, "list the newest formatted clips");
  auto* o_unlink = commands->add_flag("--unlink", unlink, "forget this computer's link");
  // None or two of these commands is a parse error, which the handler below turns into the usage
  // message.
  commands->require_option(1);

  auto* o_seconds =
      app.add_option("--seconds", seconds_text, "seconds to keep (default 60)")->type_name("N");
  auto* o_layout = app.add_option("--layout", layout, "layout")->type_name("L");
  auto* o_style = app.add_option("--style", style, "style")->type_name("S");
  auto* o_font = app.add_option("--font", font, "font")->type_name("F");
  app.add_option("--scene", args.scene, "scene label of the raw clip (default obs)")
      ->type_name("NAME");
  auto* o_save = app.add_option("--save-dir", save_dir, "library root")->type_name("DIR");
  app.add_flag("--no-browser", args.no_browser, "do not open the browser");
  auto* o_facecam =
      app.add_option("--facecam", facecam_text, "where the webcam shows: fractions of the canvas")
          ->type_name("X,Y,W,H");

  // CLI11 takes a vector of arguments last first: `--process a.mp4` is passed as "a.mp4",
  // "--process". The program's own name must not be among them, as it would be refused as an
  // unexpected argument.
  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    args.command = "--help";
    return args;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help() << "Vextrel: error: " << e.what() << std::endl;
    return std::nullopt;
  }
  // An option converts to true only if it was given; otherwise the default of 60 stays.
  if (*o_seconds) {
    // A plain decimal whole number; any size is accepted, clamped later.
    auto seconds = parse_whole_number(seconds_text, INT_MIN, INT_MAX);
    if (!seconds) {
      std::cerr << app.help() << "Vextrel: error: --seconds: " << seconds_text
                << " is not a whole number" << std::endl;
      return std::nullopt;
    }
    // The bounds above are those of int, so the cast loses nothing.
    args.seconds = static_cast<int>(*seconds);
  }
  if (*o_facecam) {
    args.facecam = parse_facecam(facecam_text);
    if (!args.facecam) {
      std::cerr << app.help() << "Vextrel: error: --facecam: " << facecam_text
                << " is not four fractions X,Y,W,H of a rectangle on the canvas" << std::endl;
      return std::nullopt;
    }
  }
  // The group lets exactly one command through, so the order of these tests does not matter.
  if (*o_status) args.command = "--status";
  if (*o_link) args.command = "--link";
  if (*o_process) args.command = "--process";
  if (*o_recent) args.command = "--recent";
  if (*o_unlink) args.command = "--unlink";
  args.process_file = process_file;
  // Set only when given, so that an absent option stays distinct from one with a value.
  if (*o_layout) args.layout = layout;
  if (*o_style) args.style = style;
  if (*o_font) args.font = font;
  if (*o_save) args.save_dir = save_dir;
  return args;
}

int run(const std::vector<std::string>& argv, CliDeps deps) {
  auto args = parse_args(argv);
  // Nothing is emitted here: parse_args has already written the usage message to standard error.
  if (!args) return 2;
  if (args->command == "--help") return 0;
  std::ostream& out = deps.out ? *deps.out : std::cout;
  try {
    // Made inside the try block, so that a failure while creating it also ends in an error event.
    // `deps` holds the client until the command returns.
    if (!deps.client) {
      Vextrel::Options options;
      options.root = args->save_dir.value_or("");
      options.source = "obs";
      options.log = [](const std::string&) {};
      deps.client = std::make_shared<Vextrel>(std::move(options));
    }
    Vextrel& client = *deps.client;
    if (args->command == "--unlink") return cmd_unlink(client, out);
    if (args->command == "--recent") return cmd_recent(client, out);
    if (args->command == "--status") return cmd_status(client, out);
    if (args->command == "--link") return run_link(client, *args, deps, out);
    // Only --process is left by now.
    return run_process(client, *args, deps, out);
  } catch (const std::exception& e) {
    // Folders that cannot be created or read, and the like: an orderly end.
    emit(out, "error", {{"error", e.what()}});
    return 1;
  }
}

int cli::main(const std::vector<std::string>& argv) {
  // Comes first, so that even a usage error or the help text has streams to go to.
  attach_standard_streams();
  // The one setting the headless commands take from the desktop's settings file: whether
  // their FFmpeg runs at low priority.
  apply_encoding_priority(Settings(std::filesystem::path(config_dir()) / "desktop.json"));
  return run(argv);
}

}  // namespace vextrel::desktop
