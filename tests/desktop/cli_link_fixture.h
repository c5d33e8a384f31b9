// The headless --link command against the stand-in device service: the fixture of its tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/device_service.h"
#include "support/temp_dir.h"
#include "vextrel_client/linking.h"
#include "vextrel_desktop/cli.h"
#include "vextrel_platform/line_end.h"

namespace vextrel::desktop {

inline const Json ANA = testing::DeviceService::record("ana");

class CliLinkTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::DeviceService svc;
  testing::FakeTime time;
  std::vector<std::string> opened;
  std::string device_file = (tmp / "device.json").string();

  std::shared_ptr<Vextrel> make_client(const std::string& api, const std::string& file) {
    Vextrel::Options options;
    options.api = api;
    options.store = std::make_shared<TokenStore>(file);
    options.root = (tmp / "library").string();
    options.log = [](const std::string&) {};
    return std::make_shared<Vextrel>(std::move(options));
  }

  // Runs the command in this process on the fast clock; gives the exit status
  // and the event lines.
  std::pair<int, std::vector<std::string>> link(std::vector<std::string> argv,
                                                std::shared_ptr<Vextrel> client = nullptr) {
    std::ostringstream out;
    CliDeps deps;
    deps.client = client ? client : make_client(svc.url(), device_file);
    deps.open_url = [this](const std::string& url) { opened.push_back(url); };
    deps.out = &out;
    deps.sleep = time.sleep();
    deps.clock = time.clock();
    int status = run(argv, deps);
    // Event lines end as text lines do on this system (CR LF on Windows).
    std::vector<std::string> lines;
    std::string text = out.str();
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find(TEXT_LINE_END, start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = std::min(text.size(), end + TEXT_LINE_END.size());
    }
    return {status, lines};
  }

  std::string code_event(const std::string& code) {
    return R"({"event": "code", "code": ")" + code + R"(", "url": ")" + svc.link_for(code) +
           R"("})";
  }
};

inline const std::string LINKED_ANA = R"({"event": "linked", "login": "ana"})";
inline const std::string GAVE_UP =
    R"({"event": "error", "error": "link expired; click Connect again"})";

}  // namespace vextrel::desktop
