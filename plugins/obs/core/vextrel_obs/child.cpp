/*
 * Runs one command as a child process and follows its output through files in a work directory.
 * run_child reserves a random base name, starts a Child whose output goes to that name plus .out
 * and .err, then loops: deliver new lines, look for an exit, a stop request or the time limit, and
 * sleep. The files are removed at the end, except after a detach, when the child still writes to
 * them; remove_old_runs picks those up later.
 */
#include "vextrel_obs/child.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <system_error>
#include <thread>

#include "vextrel_platform/path_text.h"

namespace vextrel::obs {

namespace fs = std::filesystem;

std::vector<std::string> Child::read_lines() {
  std::vector<std::string> lines;
  for (auto& line : lines_.feed(process_.read_output())) lines.push_back(std::move(line));
  return lines;
}

std::optional<std::string> Child::read_rest() {
  return lines_.finish();
}

namespace {

fs::path with_suffix(fs::path base, const char* suffix) {
  base += suffix;
  return base;
}

// Opening at the end makes tellg() give the size: for 5000 bytes and `most` 2000, reading starts
// at 3000. A failed tellg() gives -1, which counts as an empty file.
std::string tail_of(const fs::path& path, std::size_t most) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "";
  const auto size = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));
  const std::size_t want = std::min(size, most);
  std::string text(want, '\0');
  in.seekg(static_cast<std::streamoff>(size - want));
  in.read(text.data(), static_cast<std::streamsize>(want));
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A new "run-XXXXXX" file in `dir` whose name the run's output files extend. The name is
// random and the file is only written when absent, so two runs never share one.
fs::path fresh_name(const fs::path& dir) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "run-";
    for (int i = 0; i < 12; ++i) name += letters[random() % (sizeof letters - 1)];
    const fs::path path = dir / name;
    std::error_code ec;
    // A failed query uses up an attempt just as a taken name does, so an unreadable folder ends in
    // the exception below and not in an endless loop.
    if (fs::exists(path, ec) || ec) continue;
    std::ofstream create(path, std::ios::binary);
    if (create) return path;
  }
  throw std::system_error(std::make_error_code(std::errc::io_error),
                          "cannot create a file in " + path_utf8(dir));
}

}  // namespace

RunEnd run_child(const std::vector<std::string>& argv, const fs::path& work_dir,
                 const RunOptions& options, const std::function<bool()>& stop,
                 const std::function<void(const std::string&)>& on_line) {
  RunEnd end;
  fs::path base;
  std::unique_ptr<Child> child;
  try {
    fs::create_directories(work_dir);
    base = fresh_name(work_dir);
    child = std::make_unique<Child>(argv, with_suffix(base, ".out"), with_suffix(base, ".err"));
  } catch (const std::exception& e) {
    end.error = e.what();
    std::error_code ec;
    // `base` is still empty when the folder or the name could not be made. `end.how` keeps its
    // default, not_started.
    if (!base.empty()) fs::remove(base, ec);
    return end;
  }
  auto deliver = [&] {
    for (const auto& line : child->read_lines()) on_line(line);
  };
  const auto started = options.now();
  for (;;) {
    deliver();
    if (auto status = child->poll()) {
      // Read once more: the child may have written lines between the read above and its exit.
      deliver();
      // Only an ended child can no longer extend an unfinished last line, so it is handed over
      // here and not earlier.
      if (auto rest = child->read_rest()) on_line(*rest);
      end.how = RunEnd::How::exited;
      end.exit_status = status;
      break;
    }
    // Asked after poll(), so a child that has already ended counts as exited even when a stop is
    // requested.
    if (stop()) {
      if (options.detach_on_stop) {
        child->detach();
        end.how = RunEnd::How::detached;
        return end;  // its files stay: the child still writes them
      }
      child->kill();
      end.how = RunEnd::How::stopped;
      break;
    }
    if (options.now() - started >= options.limit) {
      child->kill();
      deliver();
      end.how = RunEnd::How::timed_out;
      break;
    }
    std::this_thread::sleep_for(options.poll);
  }
  end.errors_text = tail_of(with_suffix(base, ".err"), 2000);
  child.reset();  // its files are closed before they go
  std::error_code ec;
  fs::remove(with_suffix(base, ".out"), ec);
  fs::remove(with_suffix(base, ".err"), ec);
  fs::remove(base, ec);
  return end;
}

// Age counts from a file's last write, so output that is still growing stays. With 24 hours, a
// file last written 25 hours ago goes. A folder that cannot be listed ends the loop without an
// error.
void remove_old_runs(const fs::path& work_dir, std::chrono::hours age) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(work_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code item_ec;
    if (!it->is_regular_file(item_ec) || path_utf8(it->path().filename()).rfind("run-", 0) != 0)
      continue;
    auto modified = it->last_write_time(item_ec);
    if (!item_ec && now - modified > age) fs::remove(it->path(), item_ec);
  }
}

}  // namespace vextrel::obs
