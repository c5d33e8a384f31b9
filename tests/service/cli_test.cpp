// The vextrel-service program itself, run as a child process.
#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>

#include "support/monitored_process.h"
#include "support/temp_dir.h"
#include "vextrel_client/json_out.h"
#include "vextrel_client/process.h"

namespace vextrel::service {
namespace {

using namespace std::chrono_literals;
using vextrel::testing::MonitoredProcess;
using vextrel::testing::TempDir;

TEST(ServiceProgram, StartsOnAFreePortApprovesFromTheCommandLineAndStopsCleanly) {
  TempDir dir;
  const std::string data = (dir.path() / "data").string();
  MonitoredProcess server(
      {VEXTREL_SERVICE_EXE, "--port", "0", "--data", data, "--login", "tester"});
  auto first = server.next_line(30s);
  ASSERT_TRUE(first) << "no first line";
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*first, m, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))")))
      << *first;
  const int port = std::stoi(m[1]);

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  auto started = client.Post("/api/device/start", R"({"name": "CLI box"})", "application/json");
  ASSERT_TRUE(started && started->status == 200);
  const std::string code = parse_json(started->body)["user_code"];

  ProcessOptions limit;
  limit.timeout = 60;
  struct Case {
    std::string code;
    int exit_code;
    std::string output_part;
  } cases[] = {
      {code, 0, "approved " + code + " for CLI box"},
      {code, 1, "already approved"},
      {"BCDF-GHJK", 1, "no device is waiting"},
  };
  for (const auto& c : cases) {
    auto run = run_process({VEXTREL_SERVICE_EXE, "approve", c.code, "--data", data}, limit);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.code;
    EXPECT_NE((run.out + run.err).find(c.output_part), std::string::npos) << run.out << run.err;
  }
  auto page = client.Get(("/device?user_code=" + code).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body.find("asks to be linked"), std::string::npos)
      << "the running service still shows the code as waiting";

  server.send_signal(SIGTERM);
  EXPECT_EQ(server.wait(60s), 0);
}

TEST(ServiceProgram, ApproveWithoutServiceDataFails) {
  TempDir dir;
  ProcessOptions limit;
  limit.timeout = 60;
  auto run = run_process(
      {VEXTREL_SERVICE_EXE, "approve", "BCDF-GHJK", "--data", (dir.path() / "none").string()},
      limit);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("no service data"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none"));
}

}  // namespace
}  // namespace vextrel::service
