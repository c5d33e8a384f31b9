// The built program run as the OBS plugin runs it, in a home of its own: the fixture of the
// headless command tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "vextrel_platform/process.h"

namespace vextrel::desktop {

// The built program, run as the OBS plugin runs it.
struct ProgramFixture : ::testing::Test {
  testing::TempDir home;
  ProcessResult vextrel(std::vector<std::string> args) {
    std::vector<std::string> argv = {
        (testing::binary_dir() / "desktop" / executable_file_name("Vextrel")).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.timeout = 30;
    o.env_overrides = {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=",
                       "DBUS_SESSION_BUS_ADDRESS=", "VEXTREL_API=http://127.0.0.1:1",
                       "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};
    return run_process(argv, o);
  }
};

}  // namespace vextrel::desktop
