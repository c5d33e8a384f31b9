// The connect probe against a real loopback listener and a port nobody listens on.
#include "vextrel_platform/net.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>

namespace vextrel {
namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// A listening socket is enough: the system completes the connection without an accept.
TEST(Net, ProbeFindsAListenerAndNothingElse) {
  boost::asio::io_context io;
  std::optional<tcp::acceptor> listener(std::in_place, io,
                                        tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const int port = listener->local_endpoint().port();
  EXPECT_TRUE(tcp_port_open("127.0.0.1", port, 2s));
  EXPECT_TRUE(tcp_port_open("localhost", port, 2s));

  listener.reset();  // the port is closed again
  EXPECT_FALSE(tcp_port_open("127.0.0.1", port, 2s));
}

TEST(Net, PortsOutsideTheRangeAreNeverProbed) {
  for (int port : {0, -1, 65536}) EXPECT_FALSE(tcp_port_open("127.0.0.1", port, 500ms)) << port;
}

}  // namespace
}  // namespace vextrel
