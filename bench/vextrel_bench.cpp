// Helper for bench/run.sh. Modes:
//   serve                 a loopback clip-upload sink: prints its port, reads and
//                         discards each request body, answers 201
//   idle                  builds a client and exits (baseline memory)
//   upload URL FILE       one upload of FILE through the service client
//   trim SRC SECONDS DIR  saves the last SECONDS of SRC as a raw clip under DIR
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "vextrel_client/ffmpeg.h"
#include "vextrel_client/vextrel.h"

namespace fs = std::filesystem;
using namespace vextrel;

namespace {

// Plays both ends of a clip upload, so the service client can be measured against a local server.
// main picks the mode and reports the outcome as exit status: 0 for success, 1 for failure, 2 for
// a bad command line. The upload and trim modes get their Vextrel from client(), which first
// writes the device token file the store points at. serve() must be running before an upload; it
// handles one connection at a time and loops until the process is killed.
int serve() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
    return 1;
  // The port was left at 0 by addr{}, so bind took a free one; getsockname reads back which.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  // Stdout into a pipe is fully buffered and the loop below never returns, so without the flush
  // the reader would never see the port.
  std::fflush(stdout);
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    std::string head;
    char buf[65536];
    ssize_t n = 0;
    while (head.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0)
      head.append(buf, static_cast<size_t>(n));
    size_t end = head.find("\r\n\r\n");
    long long want = 0;
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      size_t at = head.find(name);
      if (at != std::string::npos && at < end) want = std::stoll(head.substr(at + 16));
    }
    // The header reads may already have pulled in part of the body. With the blank line found at
    // 200 and 1224 bytes in head, 1224 - 200 - 4 = 1020 body bytes are already counted.
    long long got = end == std::string::npos ? 0 : static_cast<long long>(head.size() - end - 4);
    while (got < want && (n = ::recv(c, buf, sizeof buf, 0)) > 0) got += n;
    std::string body = R"({"clip_id": "bench", "used_this_month": 1, "limit": 30})";
    std::string reply =
        "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

std::unique_ptr<Vextrel> client(const std::string& api, const std::string& root) {
  // The process id keeps helpers running at the same time from writing the same token file.
  fs::path device =
      fs::temp_directory_path() / ("vextrel-bench-device-" + std::to_string(::getpid()));
  {
    std::FILE* f = std::fopen(device.c_str(), "w");
    std::fputs(R"({"device_token": "bench"})", f);
    std::fclose(f);
  }
  Vextrel::Options o;
  o.api = api;
  o.store = std::make_shared<TokenStore>(device.string());
  o.root = root;
  o.log = [](const std::string& line) { std::cerr << line << "\n"; };
  return std::make_unique<Vextrel>(o);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return serve();
  if (mode == "idle") {
    auto c = client("http://127.0.0.1:1", fs::temp_directory_path().string());
    return c ? 0 : 1;
  }
  if (mode == "upload" && argc == 4) {
    auto c = client(argv[2], fs::temp_directory_path().string());
    Json receipt = c->upload(argv[3], 60, 60);
    // "bench" is the clip_id in the reply of serve(), so a receipt with another id, or none,
    // counts as failure.
    return receipt.value("clip_id", "") == "bench" ? 0 : 1;
  }
  if (mode == "trim" && argc == 5) {
    auto c = client("http://127.0.0.1:1", argv[4]);
    SaveRawResult r = c->save_raw(argv[2], std::stoi(argv[3]), "bench", which_ffmpeg());
    return r.trimmed ? 0 : 1;
  }
  std::cerr << "usage: vextrel_bench serve | idle | upload URL FILE | trim SRC SECONDS DIR\n";
  return 2;
}
