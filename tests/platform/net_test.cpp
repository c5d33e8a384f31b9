// The connect probe against a real loopback listener and a port nobody listens on.
#include "vextrel_platform/net.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

namespace vextrel {
namespace {

using namespace std::chrono_literals;

TEST(Net, ProbeFindsAListenerAndNothingElse) {
  httplib::Server listener;
  const int port = listener.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { listener.listen_after_bind(); });
  EXPECT_TRUE(tcp_port_open("127.0.0.1", port, 2s));
  EXPECT_TRUE(tcp_port_open("localhost", port, 2s));

  while (!listener.is_running()) std::this_thread::yield();
  listener.stop();  // the port is closed again
  serving.join();
  EXPECT_FALSE(tcp_port_open("127.0.0.1", port, 2s));
}

TEST(Net, PortsOutsideTheRangeAreNeverProbed) {
  for (int port : {0, -1, 65536}) EXPECT_FALSE(tcp_port_open("127.0.0.1", port, 500ms)) << port;
}

}  // namespace
}  // namespace vextrel
