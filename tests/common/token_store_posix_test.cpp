// The device record's file mode, and the Secret Service on a private session bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/media.h"
#include "support/temp_dir.h"
#include "token_store_helpers.h"
#include "vextrel_client/token_store.h"
#include "vextrel_platform/process.h"

namespace vextrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(TokenStore, CreatedOwnerOnlyAndRewrittenWithItsPermissions) {
  TempDir dir;
  TokenStore store((dir / "device.json").string());
  store.save(*DeviceRecord::from_json(sample_record()));
  EXPECT_EQ(fs::status(dir / "device.json").permissions(), fs::perms(0600));

  // Rewriting keeps whatever permissions the file has.
  fs::permissions(dir / "device.json", fs::perms(0640));
  store.save(*DeviceRecord::from_json(sample_record()));
  EXPECT_EQ(fs::status(dir / "device.json").permissions(), fs::perms(0640));
}

TEST(SystemCredentialStore, AbsentWithoutASessionBus) {
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  EXPECT_EQ(system_credential_store(), nullptr);
}

// Runs for real against gnome-keyring's Secret Service on a private session
// bus: the test starts itself again under dbus-run-session.
TEST(SystemCredentialStore, RealSecretServiceRoundTrip) {
  if (!std::getenv("VEXTREL_KEYRING_SESSION")) {
    if (!which("dbus-run-session") || !which("gnome-keyring-daemon"))
      GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon missing";
    TempDir home;
    ProcessOptions options;
    options.timeout = 60;
    options.env_overrides = {"VEXTREL_KEYRING_SESSION=1", "HOME=" + home.path().string(),
                             "XDG_DATA_HOME=" + (home / "data").string(),
                             "XDG_CONFIG_HOME=" + (home / "config").string()};
    std::string self = fs::read_symlink("/proc/self/exe").string();
    auto r = run_process({"dbus-run-session", "--", self,
                          "--gtest_filter=SystemCredentialStore.RealSecretServiceRoundTrip"},
                         options);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  // Inside the private session: unlock a fresh login keyring.
  ProcessOptions unlock;
  unlock.timeout = 20;
  unlock.stdin_data = "test-password";
  auto daemon = run_process({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, unlock);
  ASSERT_EQ(daemon.exit_code, 0) << daemon.err;
  // The daemon takes its bus name a moment after --unlock returns; asking
  // earlier would have the bus start a second, locked daemon.
  bool owned = false;
  ProcessOptions quick;
  quick.timeout = 5;
  for (int i = 0; i < 200 && !owned; ++i) {
    auto r = run_process({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                          "string:org.freedesktop.secrets"},
                         quick);
    owned = r.out.find("boolean true") != std::string::npos;
    if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(owned) << "the keyring daemon never took its bus name";

  auto keyring = system_credential_store();
  ASSERT_NE(keyring, nullptr);
  TempDir dir;
  TokenStore store((dir / "device.json").string(), "vextrel-addon-test",
                   std::shared_ptr<CredentialStore>(std::move(keyring)));
  store.save(*DeviceRecord::from_json(sample_record()));
  std::string file = testing::read_file(dir / "device.json");
  EXPECT_EQ(file.find("tok-"), std::string::npos) << file;
  EXPECT_NE(file.find("\"in_keyring\": true"), std::string::npos);
  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->device_token, "tok-\xc3\xa9");
}

// A session bus on which the Secret Service can be started but never comes up:
// the bus holds every call to it until its start time-out, ten minutes here.
// Reading and writing the token must give up long before that.
TEST(SystemCredentialStore, AKeyringThatNeverAnswersIsGivenUpOn) {
  if (!std::getenv("VEXTREL_HANGING_KEYRING")) {
    if (!which("dbus-run-session")) GTEST_SKIP() << "dbus-run-session missing";
    TempDir dir;
    fs::create_directories(dir / "services");
    // The service's stand-in never takes its name; it lets go of our output pipes.
    testing::write_file(dir / "never-up", "#!/bin/sh\nexec sleep 30 </dev/null >/dev/null 2>&1\n");
    fs::permissions(dir / "never-up", fs::perms::owner_all);
    testing::write_file(dir / "services" / "org.freedesktop.secrets.service",
                        "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" +
                            (dir / "never-up").string() + "\n");
    testing::write_file(
        dir / "session.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:tmpdir=" +
            dir.path().string() + "</listen><auth>EXTERNAL</auth><servicedir>" +
            (dir / "services").string() +
            "</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
            "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
            "<limit name=\"service_start_timeout\">600000</limit></busconfig>\n");
    ProcessOptions options;
    options.timeout = 60;  // far below the bus's own time-out
    options.env_overrides = {"VEXTREL_HANGING_KEYRING=1"};
    std::string self = fs::read_symlink("/proc/self/exe").string();
    auto r = run_process(
        {"dbus-run-session", "--config-file=" + (dir / "session.conf").string(), "--", self,
         "--gtest_filter=SystemCredentialStore.AKeyringThatNeverAnswersIsGivenUpOn"},
        options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  auto keyring = system_credential_store(std::chrono::milliseconds(300));
  ASSERT_NE(keyring, nullptr) << "the service should look startable";
  struct Case {
    const char* name;
    std::function<void(TokenStore&, const fs::path&)> check;
  } cases[] = {
      {"load: a record whose token is in the keyring reads as not linked",
       [](TokenStore& store, const fs::path& file) {
         testing::write_file(file, R"({"device_id": "d", "login": "ana", "in_keyring": true})");
         EXPECT_FALSE(store.load());
       }},
      {"save: the token goes into the file",
       [](TokenStore& store, const fs::path& file) {
         store.save(*DeviceRecord::from_json(sample_record()));
         EXPECT_NE(testing::read_file(file).find("tok-"), std::string::npos);
         EXPECT_TRUE(store.load());
       }},
  };
  std::shared_ptr<CredentialStore> shared(std::move(keyring));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TokenStore store((dir / "device.json").string(), "vextrel-addon-test", shared);
    c.check(store, dir / "device.json");
  }
}

}  // namespace
}  // namespace vextrel
