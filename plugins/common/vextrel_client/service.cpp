// The exchanges with the clip service: JSON requests, the upload, the processing wait and
// the download of the formatted clips.
#include "vextrel_client/service.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "vextrel_client/ffmpeg.h"
#include "vextrel_client/journal.h"
#include "vextrel_client/library.h"
#include "vextrel_client/paths.h"
#include "vextrel_client/vextrel.h"
#include "vextrel_platform/durable_file.h"
#include "vextrel_platform/path_text.h"

namespace fs = std::filesystem;

namespace vextrel {
namespace {

bool non_empty(const std::optional<std::string>& value) {
  return value && !value->empty();
}

// The statuses that end the polling in `wait`. Any other text, even one unknown here, counts as
// still in progress.
bool is_final(const std::string& status) {
  return status == "done" || status == "failed" || status == "needs_review";
}

// A path segment: the id stays as it is unless it holds characters that would
// change the request's path or query.
std::string path_segment(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte is taken as unsigned so that its two halves index `hex` within 0 to 15, also above
  // 127. "a/b" becomes "a%2Fb": "/" is 0x2F, which gives digits 2 and 15.
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  // The loop lets dots through, but a segment that is nothing else would be read as a step within
  // the path, so these two are encoded whole.
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

// The formatted files of one clip belong to it by their names; a retry of the
// same clip lands on the same names. Only when the sidecar of that base name
// tells of another clip are free names chosen with `unique`.
bool base_taken_by_other_clip(const std::string& sidecar, const Json& clip_id) {
  std::error_code ec;
  if (!fs::exists(utf8_path(sidecar), ec)) return false;
  std::ifstream in(utf8_path(sidecar), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json other = parse_json_or_discarded(text);
  // A sidecar that cannot be read as a JSON object counts as another clip's: its owner is unknown,
  // so the files beside it are not overwritten.
  if (other.is_discarded() || !other.is_object()) return true;
  auto it = other.find("clip_id");
  // The ids are compared as JSON values, so the text "7" and the number 7 are different clips.
  return it == other.end() || *it != clip_id;
}

}  // namespace

std::string format_duration(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", seconds);
  return buf;
}

std::string clip_id_text(const Json& clip_id) {
  return clip_id.is_string() ? clip_id.get<std::string>() : dump_line(clip_id);
}

long long upload_limit(const Json& account) {
  if (!account.is_object()) return MAX_BYTES_DEFAULT;
  auto limits = account.find("limits");
  if (limits == account.end() || !limits->is_object()) return MAX_BYTES_DEFAULT;
  auto value = limits->find("max_bytes");
  if (value == limits->end() || !value->is_number()) return MAX_BYTES_DEFAULT;
  // Unsigned values are handled first because they also pass the integer test below, and one above
  // LLONG_MAX would not survive being read as a long long.
  if (value->is_number_unsigned()) {
    const auto bytes = value->get<std::uint64_t>();
    return bytes > static_cast<std::uint64_t>(LLONG_MAX) ? LLONG_MAX
                                                         : static_cast<long long>(bytes);
  }
  if (value->is_number_integer()) return std::max<long long>(value->get<long long>(), 0);
  // A fractional limit loses its fraction (2.9 gives 2). The negated comparison below is also true
  // for NaN, which then gives 0, while 1e20 gives LLONG_MAX.
  const double bytes = value->get<double>();
  // 2^63 is exactly representable; everything from there on does not fit.
  if (!(bytes < 9223372036854775808.0)) return bytes > 0 ? LLONG_MAX : 0;
  return std::max<long long>(static_cast<long long>(bytes), 0);
}

bool offers_layout(const Json& account, std::string_view layout) {
  if (!account.is_object()) return false;
  auto layouts = account.find("layouts");
  if (layouts == account.end() || !layouts->is_array()) return false;
  for (const auto& item : *layouts) {
    if (item.is_string()) {
      if (item.get_ref<const std::string&>() == layout) return true;
      continue;
    }
    if (!item.is_object()) continue;
    for (const char* key : {"id", "name", "value"}) {
      auto it = item.find(key);
      if (it != item.end() && it->is_string()) {
        if (it->get_ref<const std::string&>() == layout) return true;
        // The first key that holds a text settles this entry, match or not, and the search goes on
        // with the next entry: {"id": "a", "name": "b"} offers "a" but not "b".
        break;
      }
    }
  }
  return false;
}

// Sends one JSON request and sorts the outcome: a 2xx answer is returned parsed, any other status
// throws ApiError, and a 2xx body that is not JSON throws DecodeError.
Json Vextrel::_req(const std::string& method, const std::string& path,
                   const std::optional<Json>& body, bool auth, double timeout) const {
  HttpRequest request;
  request.method = method;
  request.url = api_ + path;
  request.timeout = timeout;
  request.max_body = MAX_ANSWER_BYTES;
  request.deadline = JSON_DEADLINE_FACTOR * timeout;
  request.headers.emplace_back("User-Agent", user_agent());
  if (auth) {
    // The record is loaded anew for each request, so a device linked or unlinked meanwhile counts
    // from the next one. Without a record nothing is sent, and the caller gets the same kind of
    // error as for a 401 from the service.
    auto record = store_->load();
    if (!record) throw ApiError(401, Json{{"error", "not linked"}});
    request.headers.emplace_back("Authorization", "Bearer " + record->device_token);
  }
  if (body) {
    request.body = dump_line(*body);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  HttpResponse response = http_send(request);
  if (response.status >= 200 && response.status < 300) {
    if (response.body.empty()) return Json::object();
    Json parsed = parse_json_or_discarded(response.body);
    if (parsed.is_discarded()) {
      throw DecodeError("the service sent an answer that is not JSON (HTTP " +
                        std::to_string(response.status) + ")");
    }
    return parsed;
  }
  // An error body that is not a JSON object, such as an HTML page, is replaced by an empty object;
  // the status still reaches the caller, and ApiError built here can count on an object.
  Json parsed = parse_json_or_discarded(response.body);
  if (parsed.is_discarded() || !parsed.is_object()) parsed = Json::object();
  throw ApiError(response.status, std::move(parsed));
}

Json Vextrel::me() const {
  return _req("GET", "/api/addon/me");
}

Json Vextrel::upload(const std::string& path, double duration, std::optional<long long> keep_last,
                     const std::optional<std::string>& layout,
                     const std::optional<std::string>& style,
                     const std::optional<std::string>& font,
                     const std::optional<FacecamRect>& facecam) const {
  auto record = store_->load();
  if (!record) throw ApiError(401, Json{{"error", "not linked"}});

  std::string query;
  const std::pair<const char*, std::optional<std::string>> pairs[] = {
      {"layout", layout}, {"style", style}, {"font", font}, {"source", source_}};
  // Absent and empty values are left out, so the service sees no blank parameter. The "&" goes in
  // only once something precedes it: a layout "split" with no style or font gives "layout=split",
  // then the source if there is one.
  for (const auto& [key, value] : pairs) {
    if (!non_empty(value)) continue;
    if (!query.empty()) query += '&';
    query += form_encode(key) + "=" + form_encode(*value);
  }
  if (facecam) {
    if (!query.empty()) query += '&';
    query += "facecam=" + form_encode(facecam_text(*facecam));
  }

  // The body is read from this open file as it is sent; the length declared
  // is the size of the very file that is streamed.
  long long size = 0;
  // The open call fills `size`, so it has to come before the Content-Length header is built. The
  // pointer closes the file on every way out, exceptions included.
  std::unique_ptr<FILE, decltype(&std::fclose)> file(open_for_reading(path, size), std::fclose);

  HttpRequest request;
  request.method = "POST";
  request.url = api_ + "/api/addon/clips?" + query;
  request.timeout = transfer_timeout_;
  request.deadline = TRANSFER_DEADLINE_FACTOR * transfer_timeout_;
  request.headers = {
      {"Authorization", "Bearer " + record->device_token},
      {"Content-Type", "video/mp4"},
      {"Content-Length", std::to_string(size)},
      {"X-Clip-Duration", format_duration(duration)},
      {"User-Agent", user_agent()},
  };
  // No value and zero are treated alike: the header is not sent.
  if (keep_last && *keep_last != 0)
    request.headers.emplace_back("X-Clip-Keep-Last", std::to_string(*keep_last));
  request.max_body = MAX_ANSWER_BYTES;
  // The request only borrows the stream; `file` must stay open until http_send has returned.
  request.upload_stream = file.get();
  request.upload_size = size;

  HttpResponse response = http_send(request);
  Json body = response.body.empty() ? Json::object() : parse_json_or_discarded(response.body);
  if (body.is_discarded()) body = Json::object();
  // Only 201 counts as an accepted clip. Any other status, 200 included, throws with whatever JSON
  // the answer held.
  if (response.status != 201) throw ApiError(response.status, std::move(body));
  return body;
}

// Polls the clip until its status is final and returns that whole answer; "failed" and
// "needs_review" are returned too, not thrown. Sleep and clock can be handed in, and real ones
// stand in when they are not.
Json Vextrel::wait(const Json& clip_id, double timeout, double every, SleepFn sleep,
                   ClockFn clock) const {
  if (!sleep) sleep = real_sleep;
  if (!clock) clock = clock_;
  const std::string id = clip_id_text(clip_id);
  const double start = clock();
  std::optional<std::string> last;
  do {
    Json status = _req("GET", "/api/addon/clips/" + path_segment(id));
    auto it = status.is_object() ? status.find("status") : status.end();
    if (!status.is_object() || it == status.end() || it->is_null())
      throw DecodeError("the service's clip status has no \"status\"");
    const std::string text = it->is_string() ? it->get<std::string>() : dump_line(*it);
    // `last` starts without a value, so the first status is logged whatever it is; after that only
    // a change is, not every poll.
    if (text != last) {
      log("Vextrel: clip " + id + " " + text);
      last = text;
    }
    if (is_final(text)) return status;
    // A timeout of zero or less means exactly one poll, with no sleep. Otherwise the time is
    // checked after the sleep: with a timeout of 10, an interval of 4 and instant answers, polls
    // fall at 0, 4 and 8, and 12 ends the wait.
    if (timeout <= 0) break;
    sleep(every);
  } while (clock() - start < timeout);
  throw TimeoutError("clip still processing; it will be fetched on the next start");
}

unsigned long long download_cap(unsigned long long raw_size, unsigned long long floor) {
  // The largest raw size that can be multiplied without wrapping round; anything above it gets the
  // largest cap instead. The floor then lifts small results, including the 0 passed for a raw clip
  // whose size cannot be read.
  const unsigned long long most = ~0ull / DOWNLOAD_CAP_FACTOR;
  const unsigned long long cap = raw_size > most ? ~0ull : raw_size * DOWNLOAD_CAP_FACTOR;
  return std::max(cap, floor);
}

// Checks the reply, fetches each clip in turn, then writes the sidecar that ties the files to the
// clip id. If a fetch throws, the clips already fetched stay and this call writes no sidecar.
std::vector<std::string> Vextrel::download(const Json& status, const std::string& raw,
                                           const std::string& layout,
                                           const std::optional<std::string>& ffmpeg) const {
  const LibraryDirs d = dirs();
  const std::string base = clip_base_name(raw);

  // Everything the sidecar and the fetches need is checked before any file is
  // written, so a reply that cannot be used leaves nothing behind.
  if (!status.is_object() || !status.contains("clip_id"))
    throw DecodeError("the service's clip status has no \"clip_id\"");
  // A missing or null "clips" is an empty list, not an error: nothing is fetched, but the sidecar
  // is still written.
  Json clips = status.value("clips", Json::array());
  if (clips.is_null()) clips = Json::array();
  if (!clips.is_array()) throw DecodeError("the service's \"clips\" is not a list");
  for (const auto& item : clips) {
    if (!item.is_object() || !item.contains("download_url") || !item["download_url"].is_string())
      throw DecodeError("a clip in the service's reply has no \"download_url\"");
  }

  std::error_code size_ec;
  const auto raw_size = fs::file_size(utf8_path(raw), size_ec);
  const unsigned long long cap = download_cap(size_ec ? 0 : raw_size, download_cap_floor_);

  std::vector<std::string> paths;
  Json titles = Json::array();
  const std::string layout_part = safe_name(layout);
  const std::string sidecar_path = path_utf8(utf8_path(d.formatted) / utf8_path(base + ".json"));
  const bool other_clip = base_taken_by_other_clip(sidecar_path, status["clip_id"]);
  for (size_t i = 0; i < clips.size(); ++i) {
    const Json& item = clips[i];
    // The first clip has no number and the later ones count from 2: base "a" with layout "split"
    // gives a_vertical_split.mp4, then a_vertical_split_2.mp4.
    std::string name =
        base + "_vertical_" + layout_part + (i == 0 ? "" : "_" + std::to_string(i + 1)) + ".mp4";
    std::string final_path = path_utf8(utf8_path(d.formatted) / utf8_path(name));
    if (other_clip) final_path = unique(final_path);
    const std::string part = final_path + ".part";

    std::string url = item["download_url"].get<std::string>();
    // A URL that starts with "/" is relative to the service; others are used as they came.
    if (!url.empty() && url[0] == '/') url = api_ + url;

    fetch_file(url, part, final_path, ffmpeg, cap);
    paths.push_back(final_path);
    auto title = item.find("title");
    // A clip without a title adds null, so that titles[i] in the sidecar still belongs to
    // formatted[i].
    titles.push_back(title != item.end() ? *title : Json(nullptr));
  }

  Json sidecar = Json::object();
  sidecar["clip_id"] = status["clip_id"];
  sidecar["status"] = status.value("status", Json(nullptr));
  sidecar["raw"] = raw;
  sidecar["formatted"] = paths;
  sidecar["titles"] = titles;
  sidecar["layout"] = layout;
  write_durably(sidecar_path, dump_indented(sidecar, 2, TEXT_LINE_END));
  return paths;
}

void Vextrel::fetch_file(const std::string& url, const std::string& part,
                         const std::string& final_path, const std::optional<std::string>& ffmpeg,
                         unsigned long long max_bytes) const {
  // Whatever goes wrong, no working file is left behind to fill the disk.
  struct RemovePart {
    // Declared before the output file and so destroyed after it: on a failure the file object goes
    // first, then the part file is removed.
    const std::string& part;
    bool keep = false;
    ~RemovePart() {
      if (keep) return;
      remove_file(part);
    }
  } cleanup{part};

  HeldFile out;
  try {
    out = HeldFile::create(part, 0666);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), part);
  }
  std::error_code write_error;
  unsigned long long received = 0;
  bool too_long = false;
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.timeout = transfer_timeout_;
  request.deadline = TRANSFER_DEADLINE_FACTOR * transfer_timeout_;
  request.follow_redirects = true;
  request.max_body = MAX_ANSWER_BYTES;  // an error page is read only this far
  // The device token is not sent here: the URL comes from the reply and may lead, also by
  // redirects, to another host.
  request.headers = {{"User-Agent", "vextrel-addon"}};
  request.sink = [&](const char* data, size_t size) {
    // Counted before writing, so the chunk that passes the limit never reaches the file. Exactly
    // `max_bytes` is still accepted.
    received += size;
    if (received > max_bytes) {
      too_long = true;
      return false;
    }
    try {
      out.write(std::string_view(data, size));
      return true;
    } catch (const std::system_error& e) {
      // The error is kept and the transfer stopped by the return value, so that no exception has
      // to pass through http_send.
      write_error = e.code();
      return false;
    }
  };
  HttpResponse response;
  try {
    response = http_send(request);
  } catch (const NetworkError&) {
    // A stop asked for by the sink arrives here as a NetworkError, so its real cause is looked up
    // first: a full disk is reported as a file error, not as a network one.
    if (write_error) throw std::system_error(write_error, part);
    if (too_long)
      throw NetworkError("download of " + url + " is longer than " + std::to_string(max_bytes) +
                         " bytes; stopped");
    throw;
  }
  if (response.status < 200 || response.status > 299)
    throw NetworkError("download failed: HTTP " + std::to_string(response.status) + " for " + url);
  try {
    out.flush();
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), part);
  }
  // The file is flushed and closed before it is probed and renamed, so both work on its full
  // content.
  out.close();
  if (check_downloads_ && !readable_video(part, find_ffprobe(ffmpeg)))
    throw NetworkError("download of " + url + " is not a complete video");
  if (std::error_code ec = rename_replace(part, final_path))
    throw fs::filesystem_error("cannot rename", utf8_path(part), utf8_path(final_path), ec);
  // Set only after the rename: from here the part name no longer exists, and there is nothing to
  // remove.
  cleanup.keep = true;
  try {
    flush_path(path_utf8(utf8_path(final_path).parent_path()), true);
  } catch (const std::exception&) {
    // The file is in place; only the flush of its name to the disk is unsure.
  }
}

}  // namespace vextrel
