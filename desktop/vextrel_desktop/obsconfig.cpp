/*
 * Works out which folder holds OBS's settings, reads the websocket and replay buffer settings from
 * the files in it, and rewrites those files to switch either one on. The folder is chosen first
 * and then passed in as an argument, as nothing is remembered between calls. Reading goes from raw
 * bytes to a section map or a JSON value and from there to a WebSocketState. Writing builds the
 * whole new text in memory and hands it to replace_file. The writers look at the present settings
 * first and leave the files alone when these already suit.
 */
#include "vextrel_desktop/obsconfig.h"


#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "vextrel_client/json_out.h"
#include "vextrel_client/unicode.h"
#include "vextrel_platform/crypto.h"
#include "vextrel_platform/durable_file.h"
#include "vextrel_platform/folders.h"
#include "vextrel_platform/obs_process.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/system_info.h"


namespace vextrel::desktop {

namespace fs = std::filesystem;

namespace {

// The UTF-8 byte order mark. The readers cut it off and note it in `bom`, so that section headers
// and JSON start at the first character and the writers can put it back.
constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr std::string_view SECTION = "OBSWebSocket";
constexpr std::string_view WHITESPACE = " \t\n\r\v\f";

// The result is a view into `s` and must not outlive the text behind it.
std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(WHITESPACE);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(WHITESPACE);
  return s.substr(b, e - b + 1);
}

bool blank(std::string_view s) {
  return trim(s).empty();
}

// Lines of `text`, split at CR LF, LF or CR; a final line end adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\r' && c != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    // Takes CR LF as one line end: "a\r\nb" gives two lines, not three with an empty one between.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Expects a line that is already trimmed. The size test comes first because front() and back()
// must not be called on an empty view.
bool is_header(std::string_view trimmed) {
  return trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']';
}

// A whole decimal number with an optional sign, as int; nothing otherwise.
std::optional<int> parse_whole(std::string_view text) {
  std::string_view t = trim(text);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  long long v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Tested after each digit, so `v` stays far from the limit of long long however long the text
    // is. The sign comes in only at the end, which makes -2147483647 the lowest number accepted.
    if (v > std::numeric_limits<int>::max()) return std::nullopt;
  }
  return static_cast<int>(negative ? -v : v);
}

// A JSON value as a truth value: false, null, 0, "", [] and {} are false.
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<Json::number_integer_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<Json::number_unsigned_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    default:
      return false;
  }
}

// A JSON number cut to its whole part, or a text holding a whole decimal number.
int json_whole(const Json& v, const char* key) {
  auto fail = [&] { return std::runtime_error(std::string(key) + " is not a whole number"); };
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // An unsigned number must be tested before the signed read below, where a huge one could wrap
    // to a negative value and pass: 18446744073709551615 would turn into -1.
    if (v.is_number_unsigned() &&
        v.get<Json::number_unsigned_t>() > static_cast<unsigned>(std::numeric_limits<int>::max()))
      throw fail();
    auto n = v.get<Json::number_integer_t>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) throw fail();
    return static_cast<int>(n);
  }
  if (v.is_number_float()) {
    // Cuts toward zero, so 4455.9 gives 4455. The range is tested while the value is still a
    // double, since casting one that does not fit in an int is undefined.
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < std::numeric_limits<int>::min() ||
        d > std::numeric_limits<int>::max())
      throw fail();
    return static_cast<int>(d);
  }
  if (v.is_string()) {
    if (auto n = parse_whole(v.get_ref<const std::string&>())) return *n;
  }
  throw fail();
}

// Missing keys leave the server off, the port at 4455, authentication on and the password empty.
// Values of an unusable kind throw, and json_state turns that into its `broken` flag.
WebSocketState state_from_json(const Json& j, const fs::path& source) {
  if (!j.is_object()) throw std::runtime_error("not a JSON object");
  WebSocketState s;
  s.source = source;
  // `j` is const, and operator[] on a const JSON object must not be given a missing key, so
  // contains is asked first here and below.
  s.enabled = j.contains("server_enabled") && truthy(j["server_enabled"]);
  s.port = DEFAULT_PORT;
  if (j.contains("server_port") && !j["server_port"].is_null()) {
    int port = json_whole(j["server_port"], "server_port");
    if (port != 0) s.port = port;
  }
  s.auth = j.contains("auth_required") ? truthy(j["auth_required"]) : true;
  if (j.contains("server_password") && !j["server_password"].is_null()) {
    if (!j["server_password"].is_string()) throw std::runtime_error("server_password is not text");
    s.password = j["server_password"].get<std::string>();
  }
  return s;
}

// The settings of an INI section. A ServerPort that is not a whole number counts
// as missing, a ServerPassword that is not UTF-8 as empty; both flag `broken`.
WebSocketState state_from_ini(const IniSection& sec, const fs::path& source, bool& broken) {
  auto get = [&](const char* key) -> std::optional<std::string> {
    auto it = sec.find(key);
    if (it == sec.end()) return std::nullopt;
    return it->second;
  };
  // The struct's defaults stand wherever the section is silent: port 4455 and authentication on.
  WebSocketState s;
  s.source = source;
  s.enabled = _b(get("ServerEnabled"));
  auto port = get("ServerPort");
  // An empty ServerPort is simply missing, while one such as "44x5" keeps the default and flags
  // the file.
  if (port && !port->empty()) {
    if (auto n = parse_whole(*port))
      s.port = *n;
    else
      broken = true;
  }
  auto auth = get("AuthRequired");
  s.auth = auth ? _b(auth) : true;
  s.password = get("ServerPassword").value_or("");
  // With the password cleared, enable_websocket takes the caller's password or generates one
  // instead of carrying the unreadable bytes along.
  if (!valid_utf8(s.password)) {
    s.password.clear();
    broken = true;
  }
  return s;
}

// The loops over these two names rely on their order: user.ini comes first, so its ProfileDir wins
// and it is written before global.ini.
const char* const USER_INI = "user.ini";
const char* const GLOBAL_INI = "global.ini";

fs::path config_json_path(const fs::path& obs_dir) {
  return obs_dir / "plugin_config" / "obs-websocket" / "config.json";
}

// config.json as a JSON value; throws when it is not UTF-8 or not JSON.
Json read_config_json(const fs::path& path) {
  TextFile f = _read_bytes(path);
  if (!valid_utf8(f.text)) throw std::runtime_error(path_utf8(path) + " is not UTF-8 text");
  return parse_json(f.text);
}

// config.json's settings. A file that exists but cannot be used is passed over
// and flags `broken`.
std::optional<WebSocketState> json_state(const fs::path& obs_dir, bool& broken) {
  const fs::path path = config_json_path(obs_dir);
  std::error_code ec;
  // The error_code form returns false when the lookup fails, so a path that cannot be examined
  // counts as absent instead of throwing.
  if (!fs::exists(path, ec)) return std::nullopt;
  try {
    return state_from_json(read_config_json(path), path);
  } catch (const std::exception&) {
    // The failure is recorded, not reported: read_state goes on to the INI files and copies the
    // flag into the state it finds there, which keeps enable_websocket from taking that state as
    // usable.
    broken = true;
    return std::nullopt;
  }
}

// The [OBSWebSocket] settings of an INI file, nothing when it has none.
std::optional<WebSocketState> ini_state(const fs::path& ini, bool& broken) {
  std::error_code ec;
  if (!fs::exists(ini, ec)) return std::nullopt;
  IniSection sec = ini_get_section(_read_bytes(ini).text, SECTION);
  // A header with no key lines under it looks the same as no section, and the search moves on to
  // the next file.
  if (sec.empty()) return std::nullopt;
  return state_from_ini(sec, ini, broken);
}

std::optional<long long> parse_long(std::string_view text) {
  std::string_view t = trim(text);
  // Up to 18 digits stay below 10^18, which fits in long long, so the loop needs no overflow test.
  // A sign is refused like any other character that is not a digit.
  if (t.empty() || t.size() > 18) return std::nullopt;
  long long v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

[[noreturn]] void fail_io(const std::string& what, const fs::path& path, int err) {
  throw std::system_error(err, std::generic_category(), what + " " + path_utf8(path));
}

// Writes `content` to `target` + ".tmp" in the same folder, flushes it to disk and
// renames it over `target`, so the target is either the old file or the new one.
// An existing target's permission bits carry over; a new file gets `new_mode`.
void replace_file(const fs::path& target, std::string_view content, unsigned new_mode) {
  using Step = DurableWriteError::Step;
  DurableWriteOptions options;
  options.owner_only = true;
  options.keep_mode = true;
  options.new_mode = new_mode;
  try {
    write_file_durably(path_utf8(target), content, options);
  } catch (const DurableWriteError& e) {
    // Turns the failure into the std::system_error that the readers throw too, worded by the step
    // that failed. The path named is the one the exception carries, which need not be `target`.
    const char* what = e.step() == Step::create || e.step() == Step::write ? "cannot write"
                       : e.step() == Step::permissions ? "cannot set the permissions of"
                       : e.step() == Step::replace     ? "cannot replace"
                                                       : "cannot write";
    fail_io(what, utf8_path(e.path()), e.code().value());
  }
}

}  // namespace

Env process_environment() {
  // Only the variables that lead to OBS's folder, read as UTF-8 text on every system.
  Env env;
  // A variable without a value stays out of the map, so env_lookup reports it as missing.
  for (const char* name : {"APPDATA", "XDG_CONFIG_HOME", "HOME", "USERPROFILE"})
    if (auto value = environment_value(name)) env.emplace(name, *value);
  return env;
}

EnvLookup env_lookup(const Env& env) {
  // The lambda keeps its own copy of the map, so the lookup may outlive the `env` it was made
  // from.
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

std::string running_platform() {
  return system_name();
}

// Gives the usual folder without looking for a sandboxed OBS; find_obs_config_dir weighs the two
// against each other.
fs::path obs_config_dir(const Env& env) {
  return obs_settings_dirs(env_lookup(env)).usual;
}

fs::path flatpak_obs_config_dir(const Env& env) {
  return obs_settings_dir_flatpak(env_lookup(env));
}

namespace {

bool folder_exists(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec);
}

// The forms a folder may be named by: as given, and with its links resolved.
std::vector<fs::path> forms_of(const fs::path& dir) {
  std::vector<fs::path> forms{dir.lexically_normal()};
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(dir, ec);
  // The resolved form is added only when it differs. If ~/.config is a link to /data/cfg, then
  // ~/.config/obs-studio is also known as /data/cfg/obs-studio. When resolving fails, the form as
  // given is the only one.
  if (!ec && resolved != forms.front()) forms.push_back(resolved.lexically_normal());
  return forms;
}

bool lies_in(const fs::path& path, const std::vector<fs::path>& forms) {
  // Compared element by element, not as text, so /a/obs-studio2/x does not lie in /a/obs-studio. A
  // path equal to the folder counts as lying in it.
  const fs::path p = path.lexically_normal();
  for (const fs::path& folder : forms) {
    auto f = folder.begin(), q = p.begin();
    for (; f != folder.end() && q != p.end() && *f == *q; ++f, ++q) {
    }
    // A trailing separator leaves an empty last element in `folder`.
    if (f == folder.end() || (std::next(f) == folder.end() && f->empty())) return true;
  }
  return false;
}

// The latest write of the settings files OBS rewrites when it quits; nothing when neither exists.
std::optional<fs::file_time_type> last_saved(const fs::path& dir) {
  std::optional<fs::file_time_type> latest;
  for (const char* name : {"global.ini", "user.ini"}) {
    std::error_code ec;
    auto t = fs::last_write_time(dir / name, ec);
    // A missing file sets `ec` and is passed over, so one of the two is enough for an answer.
    if (!ec && (!latest || t > *latest)) latest = t;
  }
  return latest;
}

// What one OBS process says: 0 for the usual folder, 1 for the Flatpak one, nothing when it
// tells neither; `why` says how it tells.
std::optional<int> told_by(const ObsProcessHints& p, const std::vector<fs::path> (&forms)[2],
                           std::string& why) {
  // Open files are asked first, because they show what the process really uses; its environment
  // counts only when they point to neither folder or to both.
  bool in[2] = {false, false};
  for (const std::string& file : p.open_files)
    for (int i = 0; i < 2; ++i) in[i] = in[i] || lies_in(utf8_path(file), forms[i]);
  if (in[0] != in[1]) {
    why = "the running OBS (process " + std::to_string(p.pid) + ") has files open in it";
    return in[0] ? 0 : 1;
  }
  std::optional<fs::path> base;
  if (p.xdg_config_home && !p.xdg_config_home->empty())
    base = utf8_path(*p.xdg_config_home);
  else if (p.home && !p.home->empty())
    base = utf8_path(*p.home) / ".config";
  if (!base) return std::nullopt;
  // This folder is taken in both its forms as well, so a link on either side still matches. With
  // HOME=/home/u and no XDG_CONFIG_HOME, /home/u/.config/obs-studio is what gets compared.
  const std::vector<fs::path> its = forms_of(*base / "obs-studio");
  for (int i = 0; i < 2; ++i) {
    for (const fs::path& form : its) {
      if (std::find(forms[i].begin(), forms[i].end(), form) == forms[i].end()) continue;
      why = "the running OBS (process " + std::to_string(p.pid) + ") has " +
            (p.xdg_config_home && !p.xdg_config_home->empty() ? "XDG_CONFIG_HOME" : "HOME") +
            " leading to it";
      return i;
    }
  }
  // An OBS whose settings lie in some third folder ends here and has no say in the choice.
  return std::nullopt;
}

// choose_obs_config_dir, with the running OBS processes looked for only when both folders
// exist: looking reads a file of every process on the computer.
ObsFolderChoice choose_folder(const ObsSettingsDirs& folders,
                              const std::function<std::vector<ObsProcessHints>()>& find_running) {
  const fs::path& usual = folders.usual;
  if (!folders.sandboxed) return {usual, "where OBS keeps its settings on this system"};
  const fs::path& flatpak = *folders.sandboxed;
  const bool has_usual = folder_exists(usual), has_flatpak = folder_exists(flatpak);
  // Without a Flatpak folder the usual one is returned even if it does not exist yet, so callers
  // must not take the result as proof that OBS is installed.
  if (!has_flatpak)
    return {usual, has_usual ? "no Flatpak OBS folder" : "no OBS folder yet"};
  if (!has_usual) return {flatpak, "the Flatpak OBS's folder; there is no other"};

  // The positions match told_by's answers: 0 is the usual folder, 1 the Flatpak one.
  const fs::path dirs[2] = {usual, flatpak};
  const std::vector<fs::path> forms[2] = {forms_of(usual), forms_of(flatpak)};
  std::optional<int> pick;
  std::string why;
  bool disagree = false;
  // The first process that tells sets `pick` and the reason; later ones can only confirm it or
  // raise `disagree`. Answers of 1, nothing, 1 choose the Flatpak folder, while 1 and then 0 leave
  // the choice to the save times below.
  for (const ObsProcessHints& p : find_running()) {
    std::string this_why;
    std::optional<int> told = told_by(p, forms, this_why);
    if (!told) continue;
    if (pick && *pick != *told) disagree = true;
    if (!pick) {
      pick = told;
      why = this_why;
    }
  }
  if (pick && !disagree) return {dirs[*pick], "both folders exist; " + why};

  const std::string prefix =
      disagree ? "both folders exist and OBS runs from both; " : "both folders exist; ";
  const auto saved_usual = last_saved(usual), saved_flatpak = last_saved(flatpak);
  // A folder with a save time beats one without. Both tests are strict, so equal times, or none at
  // all, fall through to the usual folder.
  if (saved_flatpak && (!saved_usual || *saved_flatpak > *saved_usual))
    return {flatpak, prefix + "its settings were saved last"};
  if (saved_usual && (!saved_flatpak || *saved_usual > *saved_flatpak))
    return {usual, prefix + "its settings were saved last"};
  return {usual, prefix + "neither was saved later, the usual one"};
}

}  // namespace

ObsFolderChoice choose_obs_config_dir(const ObsSettingsDirs& dirs,
                                      const std::vector<ObsProcessHints>& running) {
  // choose_folder calls the lambda before it returns, so holding `running` by reference is enough.
  return choose_folder(dirs, [&] { return running; });
}

ObsFolderChoice find_obs_config_dir() {
  const Env env = process_environment();
  return choose_folder(obs_settings_dirs(env_lookup(env)), [] { return obs_process_hints(); });
}

std::string gen_password(int n) {
  static constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // 248 is the largest multiple of 62 below 256: bytes above it are drawn again
  // so every character is equally likely.
  constexpr unsigned LIMIT = 62 * 4;
  // Tested before the casts to size_t, which would turn -1 into an enormous length.
  if (n < 0) throw std::invalid_argument("gen_password: negative length");
  std::string out;
  out.reserve(static_cast<size_t>(n));
  unsigned char buf[64];
  while (out.size() < static_cast<size_t>(n)) {
    // A round draws 64 bytes, of which 62 are usable on average (248 of 256 values), so the
    // default 20 characters seldom need a second one. A length of 0 draws none.
    const std::string random = secure_random_bytes(sizeof buf);
    std::copy(random.begin(), random.end(), buf);
    for (unsigned char b : buf) {
      if (b >= LIMIT) continue;
      // The 248 accepted values cover the alphabet exactly four times: 0, 62, 124 and 186 all give
      // 'A', and 247 gives '9'.
      out += ALPHABET[b % ALPHABET.size()];
      if (out.size() == static_cast<size_t>(n)) break;
    }
  }
  return out;
}

// The text is decoded and encoded again, so it need not match the file's bytes. The functions here
// that write a file back therefore read it with _read_bytes.
TextFile _read_text(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  // A stream need not set errno when it fails to open; EIO stands in so that the error never
  // carries the code for success.
  if (!f) fail_io("cannot read", path, errno ? errno : EIO);
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) fail_io("cannot read", path, EIO);
  std::string bytes = std::move(s).str();
  TextFile out;
  std::string_view view(bytes);
  if (view.substr(0, BOM.size()) == BOM) {
    out.bom = true;
    view.remove_prefix(BOM.size());
  }
  out.text = encode_utf8(decode_utf8(view));
  return out;
}

TextFile _read_bytes(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) fail_io("cannot read", path, errno ? errno : EIO);
  std::ostringstream s;
  s << f.rdbuf();
  // Only the file stream is checked. Inserting an empty buffer marks `s` as failed, yet an empty
  // file is valid and gives an empty text.
  if (f.bad()) fail_io("cannot read", path, EIO);
  TextFile out;
  out.text = std::move(s).str();
  if (std::string_view(out.text).substr(0, BOM.size()) == BOM) {
    out.bom = true;
    out.text.erase(0, BOM.size());
  }
  return out;
}

IniSection ini_get_section(std::string_view text, std::string_view section) {
  IniSection result;
  bool inside = false;
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim(raw);
    if (is_header(line)) {
      // The name must match exactly, in letter case and inner spaces too: "[ Basic ]" is not
      // "Basic". A section that appears twice is read as one.
      inside = line.substr(1, line.size() - 2) == section;
      continue;
    }
    if (!inside) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". When a key repeats, the
    // last line wins.
    result[std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
  }
  return result;
}

std::string ini_set_section(std::string_view text, std::string_view section,
                            const IniValues& values) {
  // A line break inside a name or value would spill into a line of its own, which could then be
  // read as another key or header.
  auto breaks_line = [](std::string_view s) { return s.find_first_of("\r\n") != s.npos; };
  if (breaks_line(section)) throw std::invalid_argument("INI section name with a line break");
  for (const auto& [key, value] : values) {
    // The emptiness test has to come before front(), which must not be called on an empty view. A
    // key starting with '[' would be taken for the end of the section on a later pass.
    if (trim(key).empty() || breaks_line(key) || key.find('=') != std::string::npos ||
        trim(key).front() == '[')
      throw std::invalid_argument("unusable INI key \"" + key + "\"");
    if (breaks_line(value))
      throw std::invalid_argument("the value of INI key " + key + " holds a line break");
  }

  // One CR LF in the text is enough to choose CR LF, which then ends each line of the output;
  // otherwise LF does.
  const std::string eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::vector<std::string> lines;
  for (std::string_view l : split_lines(text)) lines.emplace_back(l);

  auto entry = [](const std::string& key, const std::string& value) { return key + "=" + value; };
  const std::string header = "[" + std::string(section) + "]";

  size_t head = 0;
  while (head < lines.size() && trim(lines[head]) != header) ++head;

  if (head == lines.size()) {
    // Sets the new section off with a blank line: adding k=v under [B] to "[A]\nx=1" gives
    // "[A]\nx=1\n\n[B]\nk=v\n". An empty text starts directly with the header.
    if (!lines.empty() && !blank(lines.back())) lines.emplace_back();
    lines.push_back(header);
    for (const auto& [key, value] : values) lines.push_back(entry(key, value));
  } else {
    // The section runs to the next line that begins with '[' or to the end of the text; lines
    // outside it are left alone.
    size_t end = head + 1;
    while (end < lines.size() && trim(lines[end]).substr(0, 1) != "[") ++end;

    // Marks the values that found a line to replace; the rest are added as new lines afterwards.
    std::vector<bool> written(values.size(), false);
    for (size_t i = head + 1; i < end; ++i) {
      size_t eq = lines[i].find('=');
      if (eq == std::string::npos) continue;
      std::string_view key = trim(std::string_view(lines[i]).substr(0, eq));
      for (size_t k = 0; k < values.size(); ++k) {
        if (written[k] || values[k].first != key) continue;
        lines[i] = entry(values[k].first, values[k].second);
        written[k] = true;
        break;
      }
    }

    // Steps back over trailing blank lines, so new keys join the section instead of following its
    // gap. Adding b=2 to "[S]\na=1\n\n[T]" puts it right after a=1. The bound keeps the position
    // below the header.
    size_t at = end;
    while (at > head + 1 && blank(lines[at - 1])) --at;
    std::vector<std::string> missing;
    for (size_t k = 0; k < values.size(); ++k)
      if (!written[k]) missing.push_back(entry(values[k].first, values[k].second));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), missing.begin(), missing.end());
  }

  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += eol;
  }
  return out;
}

// Ignores letter case and outer whitespace, so " TRUE " is true; a missing value, "yes" or "2" is
// false.
bool _b(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string t(trim(*value));
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "true" || t == "1";
}

std::optional<long long> obs_last_version(const fs::path& obs_dir) {
  std::optional<long long> newest;
  for (const char* name : {USER_INI, GLOBAL_INI}) {
    const fs::path ini = obs_dir / name;
    std::error_code ec;
    if (!fs::exists(ini, ec)) continue;
    IniSection general = ini_get_section(_read_bytes(ini).text, "General");
    auto it = general.find("LastVersion");
    if (it == general.end()) continue;
    // Zero and unreadable numbers are passed over. With 520093696 (31.0.0) in one file and
    // 486604800 (29.1.0) in the other, the first is returned whichever file holds it.
    if (auto v = parse_long(it->second); v && *v > 0 && (!newest || *v > *newest)) newest = v;
  }
  return newest;
}

std::optional<WebSocketState> read_state(const fs::path& obs_dir) {
  bool broken = false;
  std::optional<WebSocketState> state;
  const std::optional<long long> version = obs_last_version(obs_dir);
  std::error_code ec;
  // 29.0.2 is recorded as 486539266, below the limit of 486604800, and goes this way. An old
  // version known from user.ini alone, with no global.ini present, takes the other branch.
  if (version && *version < OBS_29_1 && fs::exists(obs_dir / GLOBAL_INI, ec)) {
    // OBS 28 to 29.0 read global.ini alone; config.json means nothing to them.
    state = ini_state(obs_dir / GLOBAL_INI, broken);
  } else {
    // From 29.1 obs-websocket reads config.json, and takes its settings over from
    // the INI files when config.json does not hold any.
    state = json_state(obs_dir, broken);
    // `broken` is shared by the attempts, so a bad config.json still shows after user.ini has
    // supplied the settings.
    if (!state) state = ini_state(obs_dir / USER_INI, broken);
    if (!state) state = ini_state(obs_dir / GLOBAL_INI, broken);
  }
  // When nothing was found the flag is dropped; enable_websocket writes in that case anyway.
  if (state) state->repair = broken;
  return state;
}

EnableResult enable_websocket(const fs::path& obs_dir, const std::optional<std::string>& password,
                              std::optional<int> port) {
  const std::optional<WebSocketState> state = read_state(obs_dir);
  EnableResult result;
  // Usable settings win over the arguments: the caller's password and port are ignored here, so
  // callers must use the ones in the result.
  if (state && state->enabled && !state->repair && (!state->auth || !state->password.empty())) {
    result.port = state->port;
    // Without authentication no password is handed back, even if one is stored.
    result.password = state->auth ? state->password : "";
    return result;
  }

  // An empty password from the caller counts as none given, as does a port of 0 below.
  if (password && !password->empty())
    result.password = *password;
  else if (state && !state->password.empty())
    result.password = state->password;
  else
    result.password = gen_password();

  if (port && *port != 0)
    result.port = *port;
  else if (state && state->port != 0)
    result.port = state->port;
  else
    result.port = DEFAULT_PORT;

  std::error_code ec;
  std::vector<fs::path> inis;
  for (const char* name : {USER_INI, GLOBAL_INI})
    if (fs::exists(obs_dir / name, ec)) inis.push_back(obs_dir / name);

  // Every INI text is worked out before anything is written, so a value that
  // cannot be stored fails the call without touching any file.
  const IniValues values = {
      {"FirstLoad", "false"},
      {"ServerEnabled", "true"},
      {"ServerPort", std::to_string(result.port)},
      {"AuthRequired", "true"},
      {"ServerPassword", result.password},
  };
  std::vector<std::string> ini_contents;
  for (const fs::path& ini : inis) {
    // As bytes: lines we do not change go back exactly as they were.
    TextFile file = _read_bytes(ini);
    std::string content = file.bom ? std::string(BOM) : std::string();
    content += ini_set_section(file.text, SECTION, values);
    ini_contents.push_back(std::move(content));
  }

  const fs::path plugin_dir = obs_dir / "plugin_config" / "obs-websocket";
  const fs::path json_path = config_json_path(obs_dir);
  // An existing plugin_config folder is enough to create config.json, and with no INI file it is
  // the one place left to store the settings.
  if (fs::exists(json_path, ec) || fs::is_directory(obs_dir / "plugin_config", ec) ||
      inis.empty()) {
    Json config = Json::object();
    if (fs::exists(json_path, ec)) {
      Json current;
      try {
        current = read_config_json(json_path);
      } catch (const std::exception&) {
        current = Json::object();  // unreadable: start over with our keys only
      }
      // Readable JSON of another shape, such as an array, is not overwritten. Nothing has been
      // written at this point, so the throw leaves the files as they were.
      if (!current.is_object())
        throw std::runtime_error(path_utf8(json_path) + " holds JSON that is not an object");
      config = std::move(current);
    }
    config["server_enabled"] = true;
    config["server_port"] = result.port;
    config["auth_required"] = true;
    config["server_password"] = result.password;
    config["first_load"] = false;
    // Set only when absent, so a choice already made in OBS stays; keys not named here are kept
    // too.
    if (!config.contains("alerts_enabled")) config["alerts_enabled"] = false;

    fs::create_directories(plugin_dir);
    // The file holds the server password: a new one is readable by its owner only.
    replace_file(json_path, dump_indented(config, 4, "\n"), 0600);
    result.files.push_back(json_path);
  }

  // `inis` and `ini_contents` run in step. A throw in this loop leaves the files before it,
  // config.json included, in their new form.
  for (size_t i = 0; i < inis.size(); ++i) {
    replace_file(inis[i], ini_contents[i], 0600);
    result.files.push_back(inis[i]);
  }
  result.changed = true;
  return result;
}

std::optional<fs::path> current_profile_ini(const fs::path& obs_dir) {
  for (const char* name : {USER_INI, GLOBAL_INI}) {
    const fs::path ini = obs_dir / name;
    std::error_code ec;
    if (!fs::exists(ini, ec)) continue;
    IniSection basic = ini_get_section(_read_bytes(ini).text, "Basic");
    auto it = basic.find("ProfileDir");
    if (it == basic.end() || it->second.empty()) continue;
    const std::string& dir = it->second;
    // A folder name, never a way out of the profiles folder.
    if (dir == "." || dir == ".." || dir.find_first_of("/\\") != std::string::npos)
      return std::nullopt;
    fs::path path = obs_dir / "basic" / "profiles" / dir / "basic.ini";
    // A recorded profile whose basic.ini is missing ends the search; global.ini is not asked for
    // another name.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

namespace {

// OBS keeps its simple and advanced output modes in separate sections; both are handled so the
// result holds whichever mode is selected.
const char* const REPLAY_SECTIONS[] = {"SimpleOutput", "AdvOut"};

bool replay_buffer_on(std::string_view text, int seconds) {
  for (const char* section : REPLAY_SECTIONS) {
    IniSection sec = ini_get_section(text, section);
    auto rb = sec.find("RecRB");
    auto time = sec.find("RecRBTime");
    if (rb == sec.end() || rb->second != "true") return false;
    // Compared as text, so for 30 seconds "30" matches but "030" does not.
    if (time == sec.end() || time->second != std::to_string(seconds)) return false;
  }
  return true;
}

}  // namespace

bool profile_replay_buffer_on(const fs::path& basic_ini, int seconds) {
  return replay_buffer_on(_read_bytes(basic_ini).text, seconds);
}

bool enable_profile_replay_buffer(const fs::path& basic_ini, int seconds) {
  TextFile file = _read_bytes(basic_ini);
  if (replay_buffer_on(file.text, seconds)) return false;
  std::string text = file.text;
  // The second pass works on the first one's result, so both changes land in a single write.
  for (const char* section : REPLAY_SECTIONS)
    text =
        ini_set_section(text, section, {{"RecRB", "true"}, {"RecRBTime", std::to_string(seconds)}});
  replace_file(basic_ini, (file.bom ? std::string(BOM) : std::string()) + text, 0644);
  return true;
}

bool obs_running() {
  // The qualifier is needed: a plain obs_running() would find this function and call itself
  // without end.
  return vextrel::obs_running();
}

bool obs_installed(const fs::path& obs_dir) {
  std::error_code ec;
  return fs::is_directory(obs_dir, ec);
}

}  // namespace vextrel::desktop
