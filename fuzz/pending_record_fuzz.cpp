// A retry pass over one pending record with arbitrary contents. The device is
// not linked, so a job never reaches the network: what is exercised is the
// reading, claiming, setting aside and re-parking of records. A pass must end
// and never throw.
#include <filesystem>

#include "scratch.h"
#include "vextrel_client/vextrel.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vextrel::Vextrel* client = [] {
    vextrel::Vextrel::Options o;
    o.api = "http://127.0.0.1:9";
    o.store = std::make_shared<vextrel::TokenStore>((fuzz::scratch() / "no-device.json").string());
    o.root = (fuzz::scratch() / "library").string();
    o.log = [](const std::string&) {};
    o.clock = [] { return 1'700'000'000.0; };
    return new vextrel::Vextrel(o);
  }();
  const auto dirs = client->dirs();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dirs.pending, ec)) fs::remove_all(entry, ec);
  fuzz::put(fs::path(dirs.pending) / "20231114-221320_obs.json", data, size);
  auto outcomes = client->retry_pending(std::string("/nonexistent/ffmpeg"), [](double) {});
  for (const auto& o : outcomes)
    if (!vextrel::to_json(o).is_object()) abort();
  return 0;
}
