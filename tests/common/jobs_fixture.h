// The clip queue's jobs against the stand-in clip service: the fixture of its tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/clip_service.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "vextrel_client/json_out.h"

namespace vextrel {

// A job as the queue holds it: its raw clip on disk and its record in the pending folder.
inline std::filesystem::path seed_pending(testing::TestClient& t, const std::string& name,
                                          const std::string& content, Json extra = Json::object()) {
  std::filesystem::path raw = std::filesystem::path(t.dirs().raw) / name;
  testing::write_file(raw, content);
  Json job = {{"raw", raw.string()}, {"duration", 30.0},
              {"keep_last", 30},     {"prefs", Json::object()},
              {"created", 1.5},      {"error", "HTTP 503: {}"},
              {"tries", 1}};
  for (auto it = extra.begin(); it != extra.end(); ++it) job[it.key()] = it.value();
  testing::write_file(std::filesystem::path(t.dirs().pending) / (name + ".json"), dump_line(job));
  return raw;
}

class Jobs : public ::testing::Test {
 protected:
  void SetUp() override { testing::write_file(src.path() / "replay.mp4", "replay bytes"); }
  Json run(testing::TestClient& t, const Json& prefs = Json::object(), int seconds = 30) {
    return to_json(t.client().process((src / "replay.mp4").string(), seconds, "obs", prefs, "", t.sleep()));
  }
  testing::TempDir src;
  testing::FakeClipService service;
};

}  // namespace vextrel
