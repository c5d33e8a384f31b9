// Carrying a prepared clip through the service: upload, processing wait, download.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <system_error>

#include "vextrel_client/paths.h"
#include "vextrel_client/transfer.h"
#include "vextrel_client/vextrel.h"

namespace fs = std::filesystem;

namespace vextrel {
namespace {


// An unset option and an empty one count the same, so upload leaves both out of the query instead
// of sending a key without a value.
bool non_empty(const std::optional<std::string>& value) {
  return value && !value->empty();
}

// These are the states that end the polling in wait. "failed" and "needs_review" are among them,
// so a returned status does not by itself mean that there are clips to fetch.
bool is_final(const std::string& status) {
  return status == "done" || status == "failed" || status == "needs_review";
}

// A path segment: the id stays as it is unless it holds characters that would
// change the request's path or query.
std::string path_segment(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values and the
  // shifts below need 0 to 255. Each other byte becomes a percent sign and two hex digits: "a/b"
  // gives "a%2Fb", since '/' is 0x2F, with 2 as its high half and 15 as its low half.
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  // Dots pass the loop unchanged, but a segment that is just "." or ".." means a step within the
  // path, so it is escaped as a whole.
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

void write_whole_file(const std::string& path, const std::string& text) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) throw std::system_error(errno, std::generic_category(), path);
  // A short write, or buffered bytes that cannot be flushed, throws here while the pointer still
  // owns the file, so its deleter closes it.
  if (std::fwrite(text.data(), 1, text.size(), f.get()) != text.size() || std::fflush(f.get()) != 0)
    throw std::system_error(errno, std::generic_category(), path);
  // Ownership is given up before closing, as a second fclose by the deleter would be undefined.
  // The result is checked because closing can still report a failed write.
  FILE* raw = f.release();
  if (std::fclose(raw) != 0) throw std::system_error(errno, std::generic_category(), path);
}

}  // namespace

std::string format_duration(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", seconds);
  return buf;
}

std::string clip_id_text(const Json& clip_id) {
  // A string id is used without the quotes its JSON form would have; any other type becomes its
  // JSON text.
  return clip_id.is_string() ? clip_id.get<std::string>() : dump_line(clip_id);
}

std::string clip_base_name(const std::string& raw) {
  const std::string name = fs::path(raw).filename().string();
  // As save_raw builds it: "{stamp}_{scene}_raw.mp4", or "{stamp}_{scene}_raw-{n}.mp4"
  // when unique() had to number it. Only that ending is taken off (a scene label
  // may itself hold "_raw.mp4"), and the number stays in the base.
  static const std::regex built(R"((.*)_raw(-[0-9]+)?\.mp4)");
  // The whole name must match, and the greedy first group reaches for the last "_raw" ending:
  // "a_raw.mp4_raw-2.mp4" gives "a_raw.mp4" and "-2", joined to "a_raw.mp4-2". Without a number
  // the second group is an empty string.
  std::smatch m;
  if (std::regex_match(name, m, built)) return m[1].str() + m[2].str();
  return name;  // not a raw clip's name: all of it
}

std::vector<std::string> raw_names_for_base(const std::string& base) {
  std::vector<std::string> names{base + "_raw.mp4"};
  // A base ending in a number is ambiguous: "x-2" comes from "x-2_raw.mp4" when the scene label
  // ended in "-2", and from "x_raw-2.mp4" when the number was added. Both names are given, the
  // plain one first.
  static const std::regex numbered(R"((.*)(-[0-9]+))");
  std::smatch m;
  if (std::regex_match(base, m, numbered))
    names.push_back(m[1].str() + "_raw" + m[2].str() + ".mp4");
  return names;
}

Json Vextrel::upload(const std::string& path, double duration, std::optional<long long> keep_last,
                     const std::optional<std::string>& layout,
                     const std::optional<std::string>& style,
                     const std::optional<std::string>& font) const {
  // Without a device record the upload stops here, before the clip is opened or anything is sent.
  auto record = store_->load();
  if (!record) throw ApiError(401, Json{{"error", "not linked"}});

  std::string query;
  const std::pair<const char*, std::optional<std::string>> pairs[] = {
      {"layout", layout}, {"style", style}, {"font", font}, {"source", source_}};
  for (const auto& [key, value] : pairs) {
    if (!non_empty(value)) continue;
    if (!query.empty()) query += '&';
    query += form_encode(key) + "=" + form_encode(*value);
  }

  // The body is read from this open file as it is sent; the length declared
  // is the size of the very file that is streamed.
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) throw std::system_error(errno, std::generic_category(), path);
  struct stat st {};
  // The size is taken from the open handle, not from the path, so a file put under the same name
  // meanwhile cannot make the declared length differ from the streamed file.
  if (::fstat(::fileno(file.get()), &st) != 0)
    throw std::system_error(errno, std::generic_category(), path);
  // Only a regular file has a size that can be declared up front. EINVAL is given by hand because
  // fstat succeeded and left no error in errno.
  if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), path);

  HttpRequest request;
  request.method = "POST";
  request.url = api_ + "/api/addon/clips?" + query;
  request.timeout = transfer_timeout_;
  request.headers = {
      {"Authorization", "Bearer " + (*record)["device_token"].get<std::string>()},
      {"Content-Type", "video/mp4"},
      {"Content-Length", std::to_string(static_cast<long long>(st.st_size))},
      {"X-Clip-Duration", format_duration(duration)},
      {"User-Agent", user_agent()},
  };
  // A value of 0 is treated like an absent one: the header is left out.
  if (keep_last && *keep_last != 0)
    request.headers.emplace_back("X-Clip-Keep-Last", std::to_string(*keep_last));
  request.max_body = MAX_ANSWER_BYTES;
  // The request only borrows the handle; `file` keeps ownership and closes it when the function is
  // left, also by an exception.
  request.upload_stream = file.get();
  request.upload_size = static_cast<long long>(st.st_size);

  HttpResponse response = http_send(request);
  // An empty, unreadable or non-JSON answer becomes an empty object, so an error page still
  // surfaces as an ApiError with its HTTP status.
  Json body = response.body.empty() ? Json::object() : parse_json_or_discarded(response.body);
  if (body.is_discarded()) body = Json::object();
  // Nothing but 201 counts as success, not even another 2xx. A 201 whose body could not be parsed
  // returns an empty object, so the caller has to check for the fields it needs.
  if (response.status != 201) throw ApiError(response.status, std::move(body));
  return body;
}

Json Vextrel::wait(const Json& clip_id, double timeout, double every, SleepFn sleep,
                   ClockFn clock) const {
  if (!sleep) sleep = real_sleep;
  if (!clock) clock = clock_;
  const std::string id = clip_id_text(clip_id);
  const double start = clock();
  std::optional<std::string> last;
  // The limit is tested only between rounds, so a request or sleep under way can overrun it. With
  // a timeout of 12, pauses of 5 and instant answers, the service is asked at 0, 5 and 10, and the
  // wait gives up at 15.
  while (clock() - start < timeout) {
    Json status = _req("GET", "/api/addon/clips/" + path_segment(id));
    auto it = status.is_object() ? status.find("status") : status.end();
    if (!status.is_object() || it == status.end() || it->is_null())
      throw DecodeError("the service's clip status has no \"status\"");
    const std::string text = it->is_string() ? it->get<std::string>() : dump_line(*it);
    // `last` starts empty and differs from any text, so the first status is logged; after that
    // only changes are, not every poll.
    if (text != last) {
      log("Vextrel: clip " + id + " " + text);
      last = text;
    }
    if (is_final(text)) return status;
    sleep(every);
  }
  throw TimeoutError("clip still processing; it will be fetched on the next start");
}

std::vector<std::string> Vextrel::download(const Json& status, const std::string& raw,
                                           const std::string& layout) const {
  const LibraryDirs d = dirs();
  const std::string base = clip_base_name(raw);

  // Everything the sidecar and the fetches need is checked before any file is
  // written, so a reply that cannot be used leaves nothing behind.
  if (!status.is_object() || !status.contains("clip_id"))
    throw DecodeError("the service's clip status has no \"clip_id\"");
  Json clips = status.value("clips", Json::array());
  // The default above covers a missing key only; an explicit null has to be turned into an empty
  // list separately.
  if (clips.is_null()) clips = Json::array();
  if (!clips.is_array()) throw DecodeError("the service's \"clips\" is not a list");
  for (const auto& item : clips) {
    if (!item.is_object() || !item.contains("download_url") || !item["download_url"].is_string())
      throw DecodeError("a clip in the service's reply has no \"download_url\"");
  }

  std::vector<std::string> paths;
  Json titles = Json::array();
  const std::string layout_part = safe_name(layout);
  for (size_t i = 0; i < clips.size(); ++i) {
    const Json& item = clips[i];
    // The first clip has no number and later ones count from 2: "x_vertical_fill.mp4", then
    // "x_vertical_fill_2.mp4".
    std::string name =
        base + "_vertical_" + layout_part + (i == 0 ? "" : "_" + std::to_string(i + 1)) + ".mp4";
    const std::string final_path = unique((fs::path(d.formatted) / name).string());
    // The body goes to a working name beside the final one, so a fetch that breaks off never
    // leaves a partial file under the clip's name.
    const std::string part = final_path + ".part";

    std::string url = item["download_url"].get<std::string>();
    // A path relative to the service is completed with the base URL, which the constructor has
    // stripped of trailing slashes, so the two join with a single one.
    if (!url.empty() && url[0] == '/') url = api_ + url;

    std::unique_ptr<FILE, decltype(&std::fclose)> out(std::fopen(part.c_str(), "wb"), std::fclose);
    if (!out) throw std::system_error(errno, std::generic_category(), part);
    int write_errno = 0;
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.timeout = transfer_timeout_;
    request.follow_redirects = true;
    request.max_body = MAX_ANSWER_BYTES;  // an error page is read only this far
    // Unlike the upload, this request carries no device token: the address comes from the reply
    // and may redirect to another host.
    request.headers = {{"User-Agent", "vextrel-addon"}};
    request.sink = [&](const char* data, size_t size) {
      if (std::fwrite(data, 1, size, out.get()) == size) return true;
      // errno is saved at once, since later calls may change it before the exception arrives
      // below.
      write_errno = errno;
      return false;
    };
    HttpResponse response;
    try {
      response = http_send(request);
    } catch (const NetworkError&) {
      // A sink that returns false ends the transfer as a NetworkError; the saved errno tells a
      // failed disk write from a real network failure and reports it as such.
      if (write_errno) throw std::system_error(write_errno, std::generic_category(), part);
      throw;
    }
    if (response.status < 200 || response.status > 299)
      throw NetworkError("download failed: HTTP " + std::to_string(response.status) + " for " +
                         url);
    if (std::fflush(out.get()) != 0) throw std::system_error(errno, std::generic_category(), part);
    // Closing comes before the rename, so that a late write error still keeps the file from
    // getting its final name.
    FILE* f = out.release();
    if (std::fclose(f) != 0) throw std::system_error(errno, std::generic_category(), part);
    fs::rename(part, final_path);
    paths.push_back(final_path);
    auto title = item.find("title");
    // A missing title is recorded as null, which keeps titles[i] paired with paths[i].
    titles.push_back(title != item.end() ? *title : Json(nullptr));
  }

  // The record is written last, after all fetches: a failure above throws first, so it lists only
  // files already under their final names. With no clips it is still written, with empty lists.
  Json sidecar = Json::object();
  sidecar["clip_id"] = status["clip_id"];
  sidecar["status"] = status.value("status", Json(nullptr));
  sidecar["raw"] = raw;
  sidecar["formatted"] = paths;
  sidecar["titles"] = titles;
  sidecar["layout"] = layout;
  write_whole_file((fs::path(d.formatted) / (base + ".json")).string(),
                   dump_indented(sidecar, 2, TEXT_LINE_END));
  return paths;
}

}  // namespace vextrel
