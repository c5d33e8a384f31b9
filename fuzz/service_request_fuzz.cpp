// The clip service's request handling: arbitrary bytes as one connection's
// requests, through the same checks and routes as the listening server. The
// text "TOKEN" in the input is replaced by a linked device's token, so the
// authenticated routes are reached too. Every answer must be HTTP and must
// never show a path of this machine.
#include <cstring>
#include <string>

#include "scratch.h"
#include "vextrel_service/service.h"

using namespace vextrel::service;

namespace {

struct Fixture {
  Service* service = nullptr;
  std::string token;
  double now = 1'700'000'000.0;
  Fixture() {
    ServiceOptions o;
    o.data_dir = fuzz::scratch() / "service";
    o.port = 0;
    o.run_worker = false;
    o.fonts = FontCatalog();
    o.log = [](const std::string&) {};
    o.clock = [this] { return now; };
    o.max_bytes = 4096;
    service = new Service(o);
    auto started = service->device_flow().start("fuzz box");
    service->device_flow().approve(started.user_code);
    now += 10;
    token = service->device_flow().poll(started.device_code).record.value("device_token", "");
    if (token.empty()) abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  std::string input(reinterpret_cast<const char*>(data), size);
  for (auto at = input.find("TOKEN"); at != std::string::npos; at = input.find("TOKEN", at + 1))
    input.replace(at, 5, f->token);
  const std::string out = f->service->answer(input);
  if (!out.empty() && out.rfind("HTTP/1.1 ", 0) != 0) abort();
  if (out.find(fuzz::scratch().string()) != std::string::npos) abort();
  return 0;
}
