// The tray application's state without a tray: what the menu reads while the keyring hangs,
// and what the user is told when a setting cannot be saved. The console (where every toast
// goes first) is read back from standard output.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"
#include "support/unwritable.h"
#include "vextrel_desktop/app.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// A credential store whose reads wait while its gate is closed: a keyring that waits on an
// unlock prompt nobody answers. Every wait is bounded, so a test that goes wrong ends.
class GatedKeyring : public CredentialStore {
 public:
  std::optional<std::string> get(const std::string&, const std::string& account) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, 60s, [this] { return open_; });
    --waiting_;
    auto it = secrets_.find(account);
    return it == secrets_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void set(const std::string&, const std::string& account, const std::string& secret) override {
    std::lock_guard lock(mutex_);
    secrets_[account] = secret;
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // True once a read waits at the closed gate.
  bool someone_waits() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [this] { return waiting_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int waiting_ = 0;
  std::map<std::string, std::string> secrets_;
};

// Standard output captured for the life of the object.
class CapturedOutput {
 public:
  CapturedOutput() : old_(std::cout.rdbuf(text_.rdbuf())) {}
  ~CapturedOutput() {
    console("");  // after every line of this test, under the console's lock
    std::cout.rdbuf(old_);
  }
  std::string text() {
    console("");  // waits until no line is being written
    return text_.str();
  }

 private:
  std::stringstream text_;
  std::streambuf* old_;
};

AppOptions options(const TempDir& tmp, const fs::path& settings,
                   std::shared_ptr<CredentialStore> keyring = nullptr) {
  Vextrel::Options o;
  o.api = "http://127.0.0.1:1";
  o.store = std::make_shared<TokenStore>((tmp / "device.json").string(),
                                         TokenStore::DEFAULT_SERVICE, std::move(keyring));
  o.root = (tmp / "library").string();
  o.log = [](const std::string&) {};
  o.source = "desktop";
  AppOptions a;
  a.settings_path = settings;
  a.engine.client = std::make_shared<Vextrel>(o);
  a.engine.ffmpeg = std::optional<std::string>{};
  a.engine.obs_dir = tmp / "obs-studio";
  a.engine.port_check = [](int) { return false; };
  return a;
}

TEST(AppState, TheMenuIsDrawnWhileTheKeyringHangs) {
  TempDir tmp;
  auto keyring = std::make_shared<GatedKeyring>();
  AppOptions o = options(tmp, tmp / "desktop.json", keyring);
  o.engine.client->store().save(*DeviceRecord::from_json(Json{{"device_token", "tok"}, {"device_id", "d1"}}));
  App app(std::move(o));
  ASSERT_TRUE(app.linked());

  keyring->close();
  // What the tray's GUI thread does to draw the menu and to start a sign-in.
  auto drawn = std::async(std::launch::async, [&] {
    const TrayState state = app.tray_state();
    app.sign_in();  // linked: nothing to do
    return state;
  });
  // The supervisor's refresh waits at the keyring meanwhile.
  auto refreshed = std::async(std::launch::async, [&] { app.refresh_linked(); });
  ASSERT_TRUE(keyring->someone_waits());
  const bool drawn_while_closed = drawn.wait_for(20s) == std::future_status::ready;
  keyring->open();
  refreshed.get();
  ASSERT_TRUE(drawn_while_closed) << "the menu waited for the keyring";
  EXPECT_TRUE(drawn.get().linked);

  // Signed out elsewhere (Vextrel --unlink): the next refresh finds out.
  app.engine.cn->store().clear();
  app.refresh_linked();
  EXPECT_FALSE(app.linked());
  EXPECT_FALSE(app.tray_state().linked);
}

// A supervisor tick that began reading the device record before "Sign out" must not bring
// "Signed in" back when its read ends after the sign-out.
TEST(AppState, ASignOutIsNotUndoneByAReadThatBeganBeforeIt) {
  TempDir tmp;
  auto keyring = std::make_shared<GatedKeyring>();
  AppOptions o = options(tmp, tmp / "desktop.json", keyring);
  o.engine.client->store().save(*DeviceRecord::from_json(Json{{"device_token", "tok"}, {"device_id", "d1"}}));
  App app(std::move(o));
  ASSERT_TRUE(app.linked());

  keyring->close();
  auto stale = std::async(std::launch::async, [&] { app.refresh_linked(); });
  ASSERT_TRUE(keyring->someone_waits());
  app.sign_out();
  EXPECT_FALSE(app.tray_state().linked);
  // The sign-out removes the record and reads it again on its own thread; let it end first.
  for (int i = 0; i < 300 && fs::exists(tmp / "device.json"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(fs::exists(tmp / "device.json"));
  std::this_thread::sleep_for(200ms);
  keyring->open();
  stale.get();
  EXPECT_FALSE(app.linked());
  EXPECT_FALSE(app.tray_state().linked);
}

TEST(AppState, ASettingThatCannotBeSavedIsReportedInsteadOfTheSuccess) {
  TempDir tmp;
  const fs::path settings = testing::unwritable_file_paths(tmp, "desktop.json").front();
  fs::create_directories(tmp / "meld-clips");
  struct Case {
    const char* name;
    std::function<void(App&)> change;
    std::string success;
  };
  const std::vector<Case> cases = {
      {"hotkey", [](App& app) { app.apply_hotkey("ctrl+shift+k"); }, "Hotkey is now"},
      {"Meld's folder", [&](App& app) { app.apply_meld_dir((tmp / "meld-clips").string()); },
       "Meld clip folder set"},
      {"clip length", [](App& app) { app.set_seconds(90)(); }, ""},
      {"facecam source", [](App& app) { app.apply_facecam_source("Phone cam"); },
       "Facecam source set"},
  };
  // No desktop: the hotkey listener stays away from any display.
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app(options(tmp, settings));
    CapturedOutput out;
    c.change(app);
    const std::string said = out.text();
    EXPECT_NE(said.find("Vextrel: Could not save the setting: "), std::string::npos) << said;
    if (!c.success.empty()) {
      EXPECT_EQ(said.find(c.success), std::string::npos) << said;
    }
  }
}

// A blank answer is no source: the webcam is found by its kind again.
TEST(AppState, ABlankFacecamSourceGoesBackToTheWebcamOfTheScene) {
  TempDir tmp;
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  App app(options(tmp, tmp / "desktop.json"));
  CapturedOutput out;
  app.apply_facecam_source("\tPhone cam  ");
  EXPECT_EQ(app.s[FACECAM_SOURCE], "Phone cam");
  app.apply_facecam_source("  ");
  EXPECT_EQ(app.s[FACECAM_SOURCE], "");
  EXPECT_NE(out.text().find(std::string("Vextrel: ") + FACECAM_FOUND_BY_KIND), std::string::npos)
      << out.text();
}

}  // namespace
}  // namespace vextrel::desktop
