// The clip journal's claim between processes on Windows: of two processes that claim one
// parked entry at the same moment exactly one gets it, and an entry whose owner was killed is
// taken over. The other processes are this test program again, running only the child case
// below, told what to do through the environment.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "vextrel_client/journal.h"
#include "vextrel_platform/durable_file.h"
#include "vextrel_platform/folders.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/process.h"
#include "vextrel_platform/process_id.h"

namespace vextrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

constexpr const char* ENTRY = "VEXTREL_CLAIM_ENTRY";  // the entry to claim
constexpr const char* SIGNALS = "VEXTREL_CLAIM_SIGNALS";  // folder of ready/go/result files
constexpr const char* HOLD = "VEXTREL_CLAIM_HOLD";        // "briefly" or "forever"

const char* claim_name(JournalEntry::Claim claim) {
  switch (claim) {
    case JournalEntry::Claim::taken:
      return "taken";
    case JournalEntry::Claim::busy:
      return "busy";
    case JournalEntry::Claim::gone:
      return "gone";
    case JournalEntry::Claim::not_a_file:
      return "not_a_file";
  }
  return "?";
}

bool wait_for(const fs::path& path, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void set_env(const char* name, const std::string& value) {
  ::SetEnvironmentVariableW(std::wstring(name, name + std::strlen(name)).c_str(),
                            utf8_path(value).wstring().c_str());
}

void clear_env(const char* name) {
  ::SetEnvironmentVariableW(std::wstring(name, name + std::strlen(name)).c_str(), nullptr);
}

std::string own_program() {
  std::wstring buffer(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  return path_utf8(fs::path(buffer));
}

// Children of this program that run JournalClaimChild only, with the environment set here.
std::unique_ptr<ChildProcess> start_child(const fs::path& signals, int n) {
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{own_program(), "--gtest_filter=JournalClaimChild.*"},
      signals / ("child" + std::to_string(n) + ".out"),
      signals / ("child" + std::to_string(n) + ".err"));
}

std::optional<int> wait_exit(ChildProcess& child, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto status = child.poll()) return status;
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// A parked entry, as a job leaves it for a retry, in a folder whose name is not ASCII.
std::string parked_entry(const TempDir& dir) {
  const fs::path pending = dir.path() / utf8_path("pending \xE3\x83\x93\xE3\x83\x87\xE3\x82\xAA");
  fs::create_directories(pending);
  auto entry = JournalEntry::create(path_utf8(pending), "clip_raw.mp4", Json{{"step", 1}});
  EXPECT_TRUE(entry);
  return entry->park(Json{{"step", 2}});
}

// The child's part: get ready, wait for the start, claim, say how it went, hold the entry.
TEST(JournalClaimChild, ClaimsWhenTold) {
  const auto entry = environment_value(ENTRY);
  const auto signals = environment_value(SIGNALS);
  if (!entry || !signals) GTEST_SKIP() << "runs only as a child of the claim tests";
  const fs::path folder = utf8_path(*signals);
  const std::string me = std::to_string(current_pid());
  write_file_durably(path_utf8(folder / ("ready." + me)), "");
  ASSERT_TRUE(wait_for(folder / "go", 60s));

  std::unique_ptr<JournalEntry> held;
  const JournalEntry::Claim claim = JournalEntry::claim(*entry, held);
  write_file_durably(path_utf8(folder / ("result." + me)), claim_name(claim));
  if (claim != JournalEntry::Claim::taken) return;
  if (environment_value(HOLD).value_or("") == "forever") {
    write_file_durably(path_utf8(folder / "held"), me);
    std::this_thread::sleep_for(120s);
  }
  // Long enough for the other child's claim to meet the held entry; then this process ends
  // without ending the job, as a crash would leave it.
  std::this_thread::sleep_for(3s);
}

class JournalClaimWin32 : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : {ENTRY, SIGNALS, HOLD}) clear_env(name);
  }
};

TEST_F(JournalClaimWin32, OfTwoProcessesClaimingOneParkedEntryExactlyOneGetsIt) {
  TempDir dir;
  const std::string parked = parked_entry(dir);
  const fs::path signals = dir.path() / "signals";
  fs::create_directories(signals);
  set_env(ENTRY, parked);
  set_env(SIGNALS, path_utf8(signals));
  set_env(HOLD, "briefly");

  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int n = 0; n < 2; ++n) children.push_back(start_child(signals, n));
  // Both are ready before either claims.
  const auto until = std::chrono::steady_clock::now() + 90s;
  auto ready = [&] {
    int count = 0;
    for (const auto& e : fs::directory_iterator(signals))
      count += e.path().filename().string().rfind("ready.", 0) == 0;
    return count;
  };
  while (ready() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(ready(), 2);
  testing::write_file(signals / "go", "");
  for (auto& child : children) EXPECT_EQ(wait_exit(*child, 60s), std::optional<int>(0));

  std::vector<std::string> results;
  for (const auto& e : fs::directory_iterator(signals))
    if (e.path().filename().string().rfind("result.", 0) == 0)
      results.push_back(testing::read_file(e.path()));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(std::count(results.begin(), results.end(), "taken"), 1)
      << results[0] << ", " << results[1];
  for (const auto& r : results) EXPECT_TRUE(r == "taken" || r == "busy" || r == "gone") << r;

  // The winner ended without ending the job: its entry is in flight with nobody holding it,
  // and is taken over with the record as it was.
  std::unique_ptr<JournalEntry> entry;
  EXPECT_EQ(JournalEntry::claim(parked + ".run", entry), JournalEntry::Claim::taken);
  ASSERT_TRUE(entry);
  EXPECT_EQ(parse_json(entry->text()), (Json{{"step", 2}}));
  entry->end();
  EXPECT_FALSE(fs::exists(utf8_path(parked + ".run")));
  EXPECT_FALSE(fs::exists(utf8_path(parked)));
}

TEST_F(JournalClaimWin32, TheEntryOfAKilledOwnerIsTakenOver) {
  TempDir dir;
  const std::string parked = parked_entry(dir);
  const fs::path signals = dir.path() / "signals";
  fs::create_directories(signals);
  set_env(ENTRY, parked);
  set_env(SIGNALS, path_utf8(signals));
  set_env(HOLD, "forever");
  testing::write_file(signals / "go", "");

  auto child = start_child(signals, 0);
  ASSERT_TRUE(wait_for(signals / "held", 90s));
  std::unique_ptr<JournalEntry> entry;
  EXPECT_EQ(JournalEntry::claim(parked + ".run", entry), JournalEntry::Claim::busy);
  EXPECT_EQ(JournalEntry::claim(parked, entry), JournalEntry::Claim::gone);

  child->kill();
  // The system drops a dead process's locks soon, not necessarily at once.
  JournalEntry::Claim claim = JournalEntry::Claim::busy;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while ((claim = JournalEntry::claim(parked + ".run", entry)) == JournalEntry::Claim::busy &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(claim, JournalEntry::Claim::taken);
  EXPECT_EQ(parse_json(entry->text()), (Json{{"step", 2}}));
  entry->update(Json{{"step", 3}});
  // Rewritten, the entry is still held: nobody else can claim it.
  std::unique_ptr<JournalEntry> second;
  EXPECT_EQ(JournalEntry::claim(parked + ".run", second), JournalEntry::Claim::busy);
  EXPECT_EQ(entry->park(Json{{"step", 4}}), parked);
  EXPECT_EQ(parse_json(testing::read_file(utf8_path(parked))), (Json{{"step", 4}}));
}

}  // namespace
}  // namespace vextrel
