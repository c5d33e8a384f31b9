// Clip jobs and the pending queue. The raw clip is on disk before any request
// is made and no outcome removes it; a job that fails for a reason that may
// pass is parked as a pending record and run again by a later retry pass.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "vextrel_client/ffmpeg.h"
#include "vextrel_client/paths.h"
#include "vextrel_client/transfer.h"
#include "vextrel_client/vextrel.h"

namespace fs = std::filesystem;

namespace vextrel {
namespace {

// Refusals that a retry cannot mend; every other status parks the job.
bool ends_job(long status) {
  return status == 400 || status == 401 || status == 403 || status == 413 || status == 415;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::optional<std::string> text_pref(const Json& prefs, const char* key) {
  auto it = prefs.find(key);
  if (it == prefs.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

bool has_clip_id(const Json& job) {
  auto it = job.find("clip_id");
  if (it == job.end() || it->is_null()) return false;
  return !(it->is_string() && it->get_ref<const std::string&>().empty());
}

std::string value_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return "null";
  return it->is_string() ? it->get<std::string>() : dump_line(*it);
}

// Writes the whole text under a temporary name, then moves it over `path` in
// one step, so that a retry pass in another process never reads half a record.
void write_replacing(const std::string& path, const std::string& text) {
  const std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
  {
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(tmp.c_str(), "wb"), std::fclose);
    if (!f) throw std::system_error(errno, std::generic_category(), tmp);
    bool ok = std::fwrite(text.data(), 1, text.size(), f.get()) == text.size() &&
              std::fflush(f.get()) == 0;
    int err = errno;
    FILE* raw = f.release();
    if (std::fclose(raw) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw std::system_error(err, std::generic_category(), tmp);
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(tmp, ignore);
    throw fs::filesystem_error("cannot write the pending record", path, ec);
  }
}

enum class ReadResult { ok, gone, unreadable, broken };

ReadResult read_record(const std::string& path, Json& job) {
  std::error_code ec;
  const auto type = fs::status(path, ec).type();
  if (type == fs::file_type::not_found) return ReadResult::gone;
  if (ec || type != fs::file_type::regular) return ReadResult::unreadable;
  std::string text;
  try {
    text = read_small_file(path);
  } catch (const std::system_error& e) {
    // Far too large to be a record of ours: set aside like a broken one.
    if (e.code().value() == EFBIG) return ReadResult::broken;
    return e.code().value() == ENOENT ? ReadResult::gone : ReadResult::unreadable;
  }
  job = parse_json_or_discarded(text);
  if (job.is_discarded() || !job.is_object() || !job.contains("raw") || !job["raw"].is_string() ||
      job["raw"].get_ref<const std::string&>().empty())
    return ReadResult::broken;
  return ReadResult::ok;
}

}  // namespace

std::string first_chars(const std::string& text, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

Json Vextrel::process(const std::string& src, int seconds, const std::string& scene,
                      const Json& prefs, const std::optional<std::string>& ffmpeg, SleepFn sleep,
                      bool move) const {
  Json clean = Json::object();
  if (prefs.is_object()) {
    for (const char* key : {"layout", "style", "font"})
      if (auto value = text_pref(prefs, key)) clean[key] = *value;
  }
  SaveRawResult saved = save_raw(src, seconds, scene, ffmpeg, std::nullopt, move);
  log("Vextrel: saved " + saved.raw);
  Json job = Json::object();
  job["raw"] = saved.raw;
  job["duration"] = saved.duration;
  job["keep_last"] = saved.trimmed ? Json(nullptr) : Json(seconds);
  job["prefs"] = clean;
  job["created"] = clock_();
  return _run_job(std::move(job), ffmpeg, std::move(sleep));
}

Json Vextrel::_run_job(Json job, const std::optional<std::string>& ffmpeg, SleepFn sleep) const {
  const std::string raw = job.value("raw", std::string());
  Json prefs = job.value("prefs", Json::object());
  if (!prefs.is_object()) prefs = Json::object();
  try {
    if (!has_clip_id(job)) {
      Json account = me();
      const long long max_bytes = upload_limit(account);
      const std::string to_send = shrink_if_needed(raw, max_bytes, ffmpeg);
      const Json& duration = job.value("duration", Json(0.0));
      const Json& keep = job.value("keep_last", Json(nullptr));
      std::optional<long long> keep_last;
      if (keep.is_number()) keep_last = static_cast<long long>(keep.get<double>());
      Json receipt;
      try {
        receipt =
            upload(to_send, duration.is_number() ? duration.get<double>() : 0.0, keep_last,
                   text_pref(prefs, "layout"), text_pref(prefs, "style"), text_pref(prefs, "font"));
      } catch (...) {
        // The upload copy is made anew at every attempt; none is left lying around.
        if (to_send != raw) {
          std::error_code ec;
          fs::remove(to_send, ec);
        }
        throw;
      }
      if (to_send != raw) fs::remove(to_send);
      auto id = receipt.is_object() ? receipt.find("clip_id") : receipt.end();
      if (!receipt.is_object() || id == receipt.end() || id->is_null() ||
          (id->is_string() && id->get_ref<const std::string&>().empty()))
        throw DecodeError("the service's upload receipt has no \"clip_id\"");
      job["clip_id"] = *id;
      log("Vextrel: uploaded (" + value_text(receipt, "used_this_month") + "/" +
          value_text(receipt, "limit") + " this month)");
    }

    Json status = wait(job["clip_id"], 1800, 5, sleep);
    const std::string state = status["status"].is_string() ? status["status"].get<std::string>()
                                                           : dump_line(status["status"]);
    if (state != "done") {
      Json error = status.value("error", Json(nullptr));
      std::string text = error.is_null()     ? ""
                         : error.is_string() ? error.get<std::string>()
                                             : dump_line(error);
      log("Vextrel: clip " + state + ": " + text);
      Json outcome = Json::object();
      outcome["status"] = state;
      outcome["raw"] = raw;
      outcome["error"] = error;
      return outcome;
    }

    std::string layout;
    if (auto it = status.find("layout"); it != status.end() && it->is_string())
      layout = it->get<std::string>();
    if (layout.empty()) layout = text_pref(prefs, "layout").value_or("default");
    std::vector<std::string> files = download(status, raw, layout);
    log("Vextrel: formatted clip saved: " + (files.empty() ? std::string("(none)") : files[0]));
    Json outcome = Json::object();
    outcome["status"] = "done";
    outcome["raw"] = raw;
    outcome["formatted"] = files;
    return outcome;
  } catch (const ApiError& e) {
    if (ends_job(e.status())) {
      log(std::string("Vextrel: ") + e.what());
      Json outcome = Json::object();
      outcome["status"] = "error";
      outcome["raw"] = raw;
      outcome["error"] = e.what();
      outcome["http"] = e.status();
      return outcome;
    }
    Json outcome = Json::object();
    outcome["status"] = "pending";
    outcome["raw"] = raw;
    outcome["pending"] = _park(job, e.what());
    return outcome;
  } catch (const std::exception& e) {
    Json outcome = Json::object();
    outcome["status"] = "pending";
    outcome["raw"] = raw;
    outcome["pending"] = _park(job, e.what());
    return outcome;
  }
}

std::string Vextrel::_park(Json& job, const std::string& failure) const {
  const LibraryDirs d = dirs();
  const std::string path =
      (fs::path(d.pending) /
       (fs::path(job.value("raw", std::string())).filename().string() + ".json"))
          .string();
  job["error"] = first_chars(failure, 300);
  long long tries = 0;
  if (auto it = job.find("tries"); it != job.end() && it->is_number_integer())
    tries = it->get<long long>();
  job["tries"] = tries + 1;
  write_replacing(path, dump_line(job));
  log("Vextrel: queued for retry (" + failure + ")");
  return path;
}

std::vector<Json> Vextrel::retry_pending(const std::optional<std::string>& ffmpeg,
                                         SleepFn sleep) const {
  const LibraryDirs d = dirs();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(d.pending))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());

  std::vector<Json> outcomes;
  for (const auto& name : names) {
    if (!ends_with(name, ".json")) continue;
    const std::string path = (fs::path(d.pending) / name).string();
    Json job;
    switch (read_record(path, job)) {
      case ReadResult::gone:  // another pass took it
        continue;
      case ReadResult::unreadable:  // left where it is for a later pass
        log("Vextrel: cannot read pending record " + path + "; left for a later retry");
        continue;
      case ReadResult::broken: {
        // Set aside under a name that passes skip, so it is kept for a person
        // to look at and never read again.
        std::error_code ec;
        const std::string aside = unique(path + ".bad");
        fs::rename(path, aside, ec);
        if (!ec) log("Vextrel: pending record " + path + " is broken; set aside as " + aside);
        continue;
      }
      case ReadResult::ok:
        break;
    }
    // Deleting the record claims the job: of two passes, only the one whose
    // delete succeeds runs it.
    std::error_code ec;
    bool removed = fs::remove(path, ec);
    if (ec) {
      log("Vextrel: cannot take pending record " + path + " (" + ec.message() +
          "); left for a later retry");
      continue;
    }
    if (!removed) continue;
    std::error_code exists_ec;
    if (!fs::exists(job["raw"].get<std::string>(), exists_ec) && !exists_ec) continue;
    outcomes.push_back(_run_job(std::move(job), ffmpeg, sleep));
  }
  return outcomes;
}

}  // namespace vextrel
