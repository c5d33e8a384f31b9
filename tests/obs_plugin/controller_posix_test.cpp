// A Vextrel that dies of a signal: a shell script in the stand-in's place.
#include <string>

#include <gtest/gtest.h>

#include "controller_fixture.h"

namespace vextrel::obs {
namespace {

TEST_F(ControllerTest, ACrashEndsInAMessage) {
  fs::remove(program_);
  testing::write_file(program_,
                      "#!/bin/sh\n"
                      "echo 'not json at all'\n"
                      "echo '{\"event\": \"log\", \"message\": \"Vextrel: saved /raw.mp4\"}'\n"
                      "kill -SEGV $$\n");
  fs::permissions(program_, fs::perms::owner_all);
  Controller controller(options());
  controller.clip("/r.mkv", "");
  ASSERT_TRUE(wait_for_message("Vextrel stopped without a result"));
  EXPECT_EQ(messages().back(),
            "Vextrel stopped without a result (exit status 139); the raw clip is /raw.mp4.");
}

}  // namespace
}  // namespace vextrel::obs
