// A power cut during a clip job. A killed process leaves the page cache behind; a power cut
// does not: data not flushed with fsync may be lost, and so may a new, renamed or removed name
// whose folder was not flushed afterwards. One clip job of the client library (journal_client)
// is run under strace; from its file operations the test builds every state a cut after each
// of them may leave, lays each out in the library and runs a retry pass over it. None may lose
// a job that was on the disk, send a raw clip that is not whole, send again a clip whose id
// was on the disk, or take a half-written file for a finished clip.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/journal_library.h"
#include "support/clip_service.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "vextrel_client/json_out.h"
#include "vextrel_platform/posix_process.h"

namespace vextrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Library;
using testing::MonitoredProcess;
using testing::Ran;

// strace prints every string and path as \xNN escapes (-xx): decodes them.
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else if (text[i] != '"') {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The path strace shows beside a descriptor: "5</a/b>" gives "/a/b".
std::string fd_path(const std::string& arg) {
  const auto open = arg.find('<');
  if (open == std::string::npos || arg.back() != '>') return "";
  return unescape(arg.substr(open + 1, arg.size() - open - 2));
}

long long leading_number(const std::string& text) {
  std::size_t at = text.find_first_of("-0123456789");
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at));
}

struct Call {
  std::string name;
  std::vector<std::string> args;
  long long result = -1;
  std::string result_path;  // the path beside a descriptor that the call gave
};

// The calls of a `strace -f -o` log, with interrupted calls joined again.
std::vector<Call> parse_log(const std::string& log) {
  std::vector<Call> calls;
  std::map<std::string, std::string> unfinished;  // by thread
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    at = end + 1;
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string tid = line.substr(0, space);
    std::string rest = line.substr(line.find_first_not_of(' ', space));
    if (const auto cut = rest.find(" <unfinished ...>"); cut != std::string::npos) {
      unfinished[tid] = rest.substr(0, cut);
      continue;
    }
    if (rest.rfind("<... ", 0) == 0) {
      const auto resumed = rest.find("resumed>");
      if (resumed == std::string::npos || !unfinished.count(tid)) continue;
      rest = unfinished[tid] + rest.substr(resumed + 8);
      unfinished.erase(tid);
    }
    const auto paren = rest.find('(');
    const auto equals = rest.rfind(") = ");
    if (paren == std::string::npos || equals == std::string::npos || equals < paren) continue;
    Call call;
    call.name = rest.substr(0, paren);
    const std::string args = rest.substr(paren + 1, equals - paren - 1);
    int depth = 0;
    std::string current;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const char c = args[i];
      // Strings and paths are all escapes: no bracket or comma inside them is bare.
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') --depth;
      if (depth == 0 && c == ',' && i + 1 < args.size() && args[i + 1] == ' ') {
        call.args.push_back(current);
        current.clear();
        ++i;
        continue;
      }
      current.push_back(c);
    }
    if (!current.empty()) call.args.push_back(current);
    const std::string result = rest.substr(equals + 4);
    call.result = leading_number(result);
    if (result.find('<') != std::string::npos) {
      const auto space_at = result.find(' ');
      call.result_path = fd_path(result.substr(0, space_at));
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

// The files of the library's three folders, as the disk holds them and as the running
// program sees them.
class DiskModel {
 public:
  using State = std::map<std::string, std::string>;  // "pending/x.json" -> content

  explicit DiskModel(const fs::path& library) : library_(library.string()) {
    for (const char* sub : {"raw", "formatted", "pending"}) {
      names_[sub];
      durable_names_[sub];
    }
  }

  // Applies one call; true when it changed the library's files or what of them is durable.
  bool apply(const Call& c) {
    if (c.result < 0) return false;
    const std::string& n = c.name;
    if (n == "openat" || n == "open" || n == "creat") {
      const std::string path = c.result_path;
      auto where = split(path);
      if (!where) return false;
      const std::string flags =
          c.args.size() > (n == "openat" ? 2u : 1u) ? c.args[n == "openat" ? 2 : 1] : std::string();
      auto& entries = names_[where->first];
      auto found = entries.find(where->second);
      bool changed = false;
      if (found == entries.end()) {
        if (flags.find("O_CREAT") == std::string::npos && n != "creat") return false;
        inodes_.push_back({});
        found = entries.emplace(where->second, inodes_.size() - 1).first;
        changed = true;
      }
      if (flags.find("O_TRUNC") != std::string::npos || n == "creat") {
        changed = changed || !inodes_[found->second].data.empty();
        inodes_[found->second].data.clear();
      }
      positions_[c.result] = 0;
      return changed;
    }
    if (n == "write" || n == "pwrite64" || n == "writev") {
      auto inode = inode_of(c.args[0]);
      if (!inode || c.args.size() < 2) return false;
      std::string data;
      if (n == "writev") {
        for (std::size_t at = 0; (at = c.args[1].find("iov_base=", at)) != std::string::npos;) {
          const auto end = c.args[1].find(", iov_len", at);
          data += unescape(c.args[1].substr(at + 9, end - at - 9));
          at = end;
        }
      } else {
        data = unescape(c.args[1]);
      }
      data.resize(static_cast<std::size_t>(c.result));
      const long long fd = leading_number(c.args[0]);
      const std::size_t offset =
          n == "pwrite64" ? static_cast<std::size_t>(leading_number(c.args[3])) : positions_[fd];
      put(*inode, offset, data);
      if (n != "pwrite64") positions_[fd] += data.size();
      return true;
    }
    if (n == "sendfile" || n == "copy_file_range") {
      const bool send = n == "sendfile";
      const std::string& out = send ? c.args[0] : c.args[2];
      const std::string& in = send ? c.args[1] : c.args[0];
      const std::string& in_offset = send ? c.args[2] : c.args[1];
      auto inode = inode_of(out);
      if (!inode) return false;
      const long long in_fd = leading_number(in);
      std::size_t from = in_offset == "NULL" ? in_positions_[in_fd]
                                             : static_cast<std::size_t>(leading_number(in_offset));
      std::string source;
      if (auto in_inode = inode_of(in))
        source = inodes_[*in_inode].data;
      else
        source = testing::read_file_or_empty(fd_path(in));
      std::string data =
          source.substr(std::min(from, source.size()), static_cast<std::size_t>(c.result));
      if (in_offset == "NULL") in_positions_[in_fd] = from + data.size();
      const long long fd = leading_number(out);
      put(*inode, positions_[fd], data);
      positions_[fd] += data.size();
      return true;
    }
    if (n == "ftruncate") {
      auto inode = inode_of(c.args[0]);
      if (!inode) return false;
      inodes_[*inode].data.resize(static_cast<std::size_t>(leading_number(c.args[1])));
      return true;
    }
    if (n == "fsync" || n == "fdatasync") {
      const std::string path = fd_path(c.args[0]);
      for (auto& [folder, entries] : names_)
        if (path == library_ + "/" + folder) {
          durable_names_[folder] = entries;
          return true;
        }
      auto inode = inode_of(c.args[0]);
      if (!inode) return false;
      inodes_[*inode].durable = inodes_[*inode].data;
      return true;
    }
    if (n == "rename" || n == "renameat" || n == "renameat2" || n == "link" || n == "linkat") {
      const bool at = n.size() > 6 || n == "linkat";
      auto from = split(at ? joined(c.args[0], c.args[1]) : unescape(c.args[0]));
      auto to = split(at ? joined(c.args[2], c.args[3]) : unescape(c.args[1]));
      if (!from || !to) return false;
      auto& from_entries = names_[from->first];
      auto found = from_entries.find(from->second);
      if (found == from_entries.end()) return false;
      const std::size_t inode = found->second;
      if (n.rfind("rename", 0) == 0) from_entries.erase(found);
      names_[to->first][to->second] = inode;
      return true;
    }
    if (n == "unlink" || n == "unlinkat") {
      auto where = split(n == "unlinkat" ? joined(c.args[0], c.args[1]) : unescape(c.args[0]));
      if (!where) return false;
      return names_[where->first].erase(where->second) > 0;
    }
    if (n == "lseek") positions_[leading_number(c.args[0])] = static_cast<std::size_t>(c.result);
    if (n == "close") positions_.erase(leading_number(c.args[0]));
    return false;
  }

  // What a cut now leaves when every unflushed write is lost, and with it (`names_too`) or
  // without it every unflushed change of names; or (`nothing_lost`) what a killed process does.
  State state(bool names_too, bool nothing_lost = false) const {
    State state;
    for (const auto& [folder, entries] : names_too ? durable_names_ : names_)
      for (const auto& [name, inode] : entries)
        state[folder + "/" + name] = nothing_lost ? inodes_[inode].data : inodes_[inode].durable;
    return state;
  }

 private:
  struct Inode {
    std::string data, durable;
  };

  // ("pending", "x.json") for a file directly in one of the library's folders.
  std::optional<std::pair<std::string, std::string>> split(const std::string& path) const {
    const fs::path p(path);
    const std::string parent = p.parent_path().string();
    for (const auto& [folder, entries] : names_)
      if (parent == library_ + "/" + folder) return std::make_pair(folder, p.filename().string());
    return std::nullopt;
  }
  static std::string joined(const std::string& dir_arg, const std::string& path_arg) {
    const std::string path = unescape(path_arg);
    return path.rfind('/', 0) == 0 ? path : fd_path(dir_arg) + "/" + path;
  }
  std::optional<std::size_t> inode_of(const std::string& fd_arg) const {
    auto where = split(fd_path(fd_arg));
    if (!where) return std::nullopt;
    const auto& entries = names_.at(where->first);
    auto found = entries.find(where->second);
    if (found == entries.end()) return std::nullopt;
    return found->second;
  }
  void put(std::size_t inode, std::size_t offset, const std::string& data) {
    std::string& content = inodes_[inode].data;
    if (content.size() < offset + data.size()) content.resize(offset + data.size());
    content.replace(offset, data.size(), data);
  }

  std::string library_;
  std::vector<Inode> inodes_;
  std::map<std::string, std::map<std::string, std::size_t>> names_, durable_names_;
  std::map<long long, std::size_t> positions_, in_positions_;
};

bool is_entry(const std::string& relative) {
  return relative.rfind("pending/", 0) == 0 &&
         (relative.ends_with(".json") || relative.ends_with(".json.run"));
}

bool is_working_file(const std::string& name) {
  return name.ends_with(".part") || name.ends_with(".tmp") || name.ends_with(".part.mp4") ||
         name.ends_with(".upload.mp4");
}

TEST(PowerLoss, EveryStateACutCanLeaveIsRecoveredByARetryPass) {
  if (!which("strace")) GTEST_SKIP() << "needs strace";
  const std::string clip_bytes = "vertical clip bytes";
  testing::FakeClipService service;
  service.put_file("v.mp4", clip_bytes);
  service.set_statuses({{200, testing::done_status("c", {"v.mp4"})}});
  Library lib(service.url());
  std::string replay_bytes;
  for (int i = 0; i < 5000; ++i) replay_bytes.push_back(static_cast<char>('a' + i % 26));
  const fs::path replay = lib.dir() / "replay.mp4";
  testing::write_file(replay, replay_bytes);
  const fs::path library = fs::canonical(lib.root()) / "Vextrel";

  // The job, run once under strace.
  const fs::path log = lib.dir() / "strace.log";
  std::vector<std::string> argv{"strace",
                                "-f",
                                "-qq",
                                "-o",
                                log.string(),
                                "-s",
                                "1048576",
                                "-xx",
                                "-y",
                                "-e",
                                "trace=open,openat,creat,write,pwrite64,writev,fsync,fdatasync,"
                                "rename,renameat,renameat2,link,linkat,unlink,unlinkat,close,"
                                "ftruncate,lseek,sendfile,copy_file_range"};
  for (const auto& a : lib.argv({"process", replay.string()})) argv.push_back(a);
  // LeakSanitizer cannot run under a tracer.
  MonitoredProcess traced(argv, {.env = {"ASAN_OPTIONS=detect_leaks=0"}, .cwd = ""});
  Ran job = Library::finish(traced);
  ASSERT_EQ(job.status, 0) << job.err;
  ASSERT_EQ(job.outcomes.size(), 1u) << job.err;
  ASSERT_EQ(job.outcomes[0]["status"], "done") << dump_line(job.outcomes[0]);
  ASSERT_EQ(service.uploads().size(), 1u);

  // The states a cut after each step may leave, in order.
  DiskModel model(library);
  struct Cut {
    int step;
    const char* loss;
    DiskModel::State state;
  };
  std::vector<Cut> cuts;
  int step = 0;
  auto add = [&] {
    cuts.push_back({step, "kill", model.state(false, true)});
    cuts.push_back({step, "unflushed data", model.state(false)});
    cuts.push_back({step, "unflushed data and names", model.state(true)});
  };
  add();
  for (const Call& call : parse_log(testing::read_file(log)))
    if (model.apply(call)) {
      ++step;
      add();
    }
  ASSERT_GE(step, 10) << "too few file operations seen; the log:\n"
                      << testing::read_file(log).substr(0, 4000);
  const DiskModel::State finished = model.state(false, true);
  EXPECT_EQ(model.state(true), finished) << "the finished job is not all on the disk";

  // Each distinct state, laid out in the library and given to a retry pass.
  std::set<DiskModel::State> tried;
  bool job_on_disk = false;  // a state of an earlier cut already held the job
  int runs = 0;
  for (const Cut& cut : cuts) {
    bool has_entry = false, has_sidecar = false;
    std::optional<Json> record;
    for (const auto& [relative, content] : cut.state) {
      if (is_entry(relative)) {
        has_entry = true;
        record = parse_json_or_discarded(content);
      }
      if (relative.rfind("formatted/", 0) == 0 && relative.ends_with(".json")) has_sidecar = true;
    }
    const bool expect_done = job_on_disk || has_entry || has_sidecar;
    if (std::string(cut.loss) != "kill") job_on_disk = job_on_disk || has_entry || has_sidecar;
    if (!tried.insert(cut.state).second) continue;
    SCOPED_TRACE("cut after step " + std::to_string(cut.step) + ", lost: " + cut.loss);
    std::string laid_out;
    for (const char* sub : {"raw", "formatted", "pending"}) {
      fs::remove_all(library / sub);
      fs::create_directories(library / sub);
    }
    for (const auto& [relative, content] : cut.state) {
      testing::write_file(library / relative, content);
      laid_out += "\n  " + relative + " (" + std::to_string(content.size()) + " bytes)";
    }
    SCOPED_TRACE("the library held:" + laid_out);

    const std::size_t uploads_before = service.uploads().size();
    Ran pass = lib.run({"retry"}, false);
    ++runs;
    ASSERT_EQ(pass.status, 0) << pass.err;
    const auto uploads = service.uploads();
    const bool id_on_disk = record && record->is_object() && record->contains("clip_id") &&
                            !(*record)["clip_id"].is_null();
    EXPECT_LE(uploads.size() - uploads_before, id_on_disk ? 0u : 1u) << pass.err;
    for (std::size_t i = uploads_before; i < uploads.size(); ++i)
      EXPECT_EQ(uploads[i].body_size, replay_bytes.size())
          << "a raw clip that is not whole was sent";

    // Nothing is left waiting or set aside.
    EXPECT_EQ(testing::list_names(library / "pending"), std::vector<std::string>{}) << pass.err;
    // Every raw clip and formatted clip is whole; a sidecar says done and names whole clips.
    int sidecars = 0;
    for (const auto& name : testing::list_names(library / "raw")) {
      if (is_working_file(name)) continue;
      EXPECT_EQ(testing::read_file(library / "raw" / name), replay_bytes) << "raw/" << name;
    }
    for (const auto& name : testing::list_names(library / "formatted")) {
      if (is_working_file(name)) continue;
      const std::string content = testing::read_file(library / "formatted" / name);
      if (!name.ends_with(".json")) {
        EXPECT_EQ(content, clip_bytes) << "formatted/" << name;
        continue;
      }
      ++sidecars;
      Json sidecar = parse_json_or_discarded(content);
      ASSERT_TRUE(sidecar.is_object()) << "formatted/" << name << ": " << content;
      EXPECT_EQ(sidecar["status"], "done");
      ASSERT_TRUE(sidecar["formatted"].is_array()) << content;
      EXPECT_FALSE(sidecar["formatted"].empty()) << content;
      for (const auto& file : sidecar["formatted"])
        EXPECT_EQ(testing::read_file_or_empty(library / "formatted" /
                                              fs::path(file.get<std::string>()).filename()),
                  clip_bytes)
            << file;
    }
    // A job that was on the disk is finished; none is finished twice.
    EXPECT_EQ(sidecars, expect_done ? 1 : 0) << pass.err;
  }
  std::cout << "file operations: " << step << ", cuts: " << cuts.size()
            << ", distinct states run: " << runs << std::endl;
}

}  // namespace
}  // namespace vextrel
