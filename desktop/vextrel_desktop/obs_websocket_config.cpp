#include "vextrel_desktop/obs_websocket_config.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "vextrel_client/json_out.h"
#include "vextrel_client/unicode.h"
#include "vextrel_desktop/ini_file.h"
#include "vextrel_desktop/obs_folders.h"
#include "vextrel_platform/crypto.h"
#include "vextrel_platform/path_text.h"

namespace vextrel::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SECTION = "OBSWebSocket";

// A whole decimal number with an optional sign, as int; nothing otherwise.
std::optional<int> parse_whole(std::string_view text) {
  std::string_view t = ini_trim(text);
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
    if (v.is_number_unsigned() &&
        v.get<Json::number_unsigned_t>() > static_cast<unsigned>(std::numeric_limits<int>::max()))
      throw fail();
    auto n = v.get<Json::number_integer_t>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) throw fail();
    return static_cast<int>(n);
  }
  if (v.is_number_float()) {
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

WebSocketState state_from_json(const Json& j, const fs::path& source) {
  if (!j.is_object()) throw std::runtime_error("not a JSON object");
  WebSocketState s;
  s.source = source;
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
  WebSocketState s;
  s.source = source;
  s.enabled = _b(get("ServerEnabled"));
  auto port = get("ServerPort");
  if (port && !port->empty()) {
    if (auto n = parse_whole(*port))
      s.port = *n;
    else
      broken = true;
  }
  auto auth = get("AuthRequired");
  s.auth = auth ? _b(auth) : true;
  s.password = get("ServerPassword").value_or("");
  if (!valid_utf8(s.password)) {
    s.password.clear();
    broken = true;
  }
  return s;
}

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
  if (!fs::exists(path, ec)) return std::nullopt;
  try {
    return state_from_json(read_config_json(path), path);
  } catch (const std::exception&) {
    broken = true;
    return std::nullopt;
  }
}

// The [OBSWebSocket] settings of an INI file, nothing when it has none.
std::optional<WebSocketState> ini_state(const fs::path& ini, bool& broken) {
  std::error_code ec;
  if (!fs::exists(ini, ec)) return std::nullopt;
  IniSection sec = ini_get_section(_read_bytes(ini).text, SECTION);
  if (sec.empty()) return std::nullopt;
  return state_from_ini(sec, ini, broken);
}

std::optional<long long> parse_long(std::string_view text) {
  std::string_view t = ini_trim(text);
  if (t.empty() || t.size() > 18) return std::nullopt;
  long long v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::string gen_password(int n) {
  static constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // 248 is the largest multiple of 62 below 256: bytes above it are drawn again
  // so every character is equally likely.
  constexpr unsigned LIMIT = 62 * 4;
  if (n < 0) throw std::invalid_argument("gen_password: negative length");
  std::string out;
  out.reserve(static_cast<size_t>(n));
  unsigned char buf[64];
  while (out.size() < static_cast<size_t>(n)) {
    const std::string random = secure_random_bytes(sizeof buf);
    std::copy(random.begin(), random.end(), buf);
    for (unsigned char b : buf) {
      if (b >= LIMIT) continue;
      out += ALPHABET[b % ALPHABET.size()];
      if (out.size() == static_cast<size_t>(n)) break;
    }
  }
  return out;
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
    if (auto v = parse_long(it->second); v && *v > 0 && (!newest || *v > *newest)) newest = v;
  }
  return newest;
}

std::optional<WebSocketState> read_state(const fs::path& obs_dir) {
  bool broken = false;
  std::optional<WebSocketState> state;
  const std::optional<long long> version = obs_last_version(obs_dir);
  std::error_code ec;
  if (version && *version < OBS_29_1 && fs::exists(obs_dir / GLOBAL_INI, ec)) {
    // OBS 28 to 29.0 read global.ini alone; config.json means nothing to them.
    state = ini_state(obs_dir / GLOBAL_INI, broken);
  } else {
    // From 29.1 obs-websocket reads config.json, and takes its settings over from
    // the INI files when config.json does not hold any.
    state = json_state(obs_dir, broken);
    if (!state) state = ini_state(obs_dir / USER_INI, broken);
    if (!state) state = ini_state(obs_dir / GLOBAL_INI, broken);
  }
  if (state) state->repair = broken;
  return state;
}

namespace {

// OBS uses settings that are on, with a password when they ask for one, as they are.
bool usable(const WebSocketState& state) {
  return state.enabled && !state.repair && (!state.auth || !state.password.empty());
}

// The port and password of usable settings, with nothing to write.
EnableResult in_use(const WebSocketState& state) {
  EnableResult result;
  result.port = state.port;
  result.password = state.auth ? state.password : "";
  return result;
}

// The port and password to write: the caller's, else those OBS has, else obs-websocket's
// default port and a new password.
EnableResult to_write(const std::optional<WebSocketState>& state,
                      const std::optional<std::string>& password, std::optional<int> port) {
  EnableResult result;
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
  return result;
}

// The INI files of OBS's folder that exist, user.ini first.
std::vector<fs::path> existing_inis(const fs::path& obs_dir) {
  std::error_code ec;
  std::vector<fs::path> inis;
  for (const char* name : {USER_INI, GLOBAL_INI})
    if (fs::exists(obs_dir / name, ec)) inis.push_back(obs_dir / name);
  return inis;
}

// Each INI file's new content: its [OBSWebSocket] section set to `result`'s server.
std::vector<std::string> ini_contents_for(const std::vector<fs::path>& inis,
                                          const EnableResult& result) {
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
    std::string content = file.bom ? std::string(UTF8_BOM) : std::string();
    content += ini_set_section(file.text, SECTION, values);
    ini_contents.push_back(std::move(content));
  }
  return ini_contents;
}

// config.json is written when it exists, when OBS has a plugin_config folder (an
// obs-websocket that reads it), or when there is no INI file to write.
bool writes_config_json(const fs::path& obs_dir, const std::vector<fs::path>& inis) {
  std::error_code ec;
  return fs::exists(config_json_path(obs_dir), ec) ||
         fs::is_directory(obs_dir / "plugin_config", ec) || inis.empty();
}

// config.json's new content: the keys it holds (none when it cannot be read), with
// `result`'s server set. Throws when it holds JSON that is not an object.
Json config_json_for(const fs::path& json_path, const EnableResult& result) {
  Json config = Json::object();
  std::error_code ec;
  if (fs::exists(json_path, ec)) {
    Json current;
    try {
      current = read_config_json(json_path);
    } catch (const std::exception&) {
      current = Json::object();  // unreadable: start over with our keys only
    }
    if (!current.is_object())
      throw std::runtime_error(path_utf8(json_path) + " holds JSON that is not an object");
    config = std::move(current);
  }
  config["server_enabled"] = true;
  config["server_port"] = result.port;
  config["auth_required"] = true;
  config["server_password"] = result.password;
  config["first_load"] = false;
  if (!config.contains("alerts_enabled")) config["alerts_enabled"] = false;
  return config;
}

}  // namespace

EnableResult enable_websocket(const fs::path& obs_dir, const std::optional<std::string>& password,
                              std::optional<int> port) {
  const std::optional<WebSocketState> state = read_state(obs_dir);
  if (state && usable(*state)) return in_use(*state);

  EnableResult result = to_write(state, password, port);
  const std::vector<fs::path> inis = existing_inis(obs_dir);
  // Every INI text is worked out before anything is written, so a value that
  // cannot be stored fails the call without touching any file.
  const std::vector<std::string> ini_contents = ini_contents_for(inis, result);

  if (writes_config_json(obs_dir, inis)) {
    const fs::path json_path = config_json_path(obs_dir);
    const Json config = config_json_for(json_path, result);
    fs::create_directories(obs_dir / "plugin_config" / "obs-websocket");
    // The file holds the server password: a new one is readable by its owner only.
    replace_file(json_path, dump_indented(config, 4, "\n"), 0600);
    result.files.push_back(json_path);
  }

  for (size_t i = 0; i < inis.size(); ++i) {
    replace_file(inis[i], ini_contents[i], 0600);
    result.files.push_back(inis[i]);
  }
  result.changed = true;
  return result;
}

}  // namespace vextrel::desktop
