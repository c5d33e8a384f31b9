// The service client against a loopback server that answers with arbitrary
// bytes: the account, the start of linking, a device poll, an upload receipt,
// a clip status and the downloads it names. Input: one byte that picks the
// call, one that picks the status, then the answer's body. Every call must end
// with a result or one of the client's own failures.
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "scratch.h"
#include "vextrel_client/vextrel.h"

namespace fs = std::filesystem;

namespace {

std::mutex answer_mutex;
std::string answer_body;
int answer_status = 200;

void answer(const httplib::Request&, httplib::Response& res) {
  std::lock_guard lock(answer_mutex);
  res.status = answer_status;
  res.set_content(answer_body, "application/json");
}

struct Peer {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  Peer() {
    server.Get(".*", answer);
    server.Post(".*", answer);
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Peer* peer = new Peer();
  static const vextrel::Vextrel* client = [] {
    auto store = std::make_shared<vextrel::TokenStore>((fuzz::scratch() / "device.json").string());
    store->save(*vextrel::DeviceRecord::from_json(
        vextrel::Json{{"device_token", "vxd1.fuzz"}, {"device_id", "d"}, {"login", "x"}}));
    vextrel::Vextrel::Options o;
    o.api = "http://127.0.0.1:" + std::to_string(peer->port);
    o.store = store;
    o.root = (fuzz::scratch() / "library").string();
    o.log = [](const std::string&) {};
    o.clock = [] { return 1'700'000'000.0; };
    o.transfer_timeout = 5;
    return new vextrel::Vextrel(o);
  }();
  static const auto raw = [] {
    auto path = fs::path(client->dirs().raw) / "20231114-221320_obs_raw.mp4";
    uint8_t byte = 0;
    fuzz::put(path, &byte, 1);
    return path.string();
  }();
  if (size < 2) return 0;
  static const int statuses[] = {200, 201, 400, 401, 403, 404, 429, 500, 302, 204};
  {
    std::lock_guard lock(answer_mutex);
    answer_status = statuses[data[1] % (sizeof statuses / sizeof statuses[0])];
    answer_body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  }
  double now = 1'700'000'000.0;
  auto clock = [&now] { return now += 7; };
  auto no_sleep = [](double) {};
  try {
    switch (data[0] % 6) {
      case 0:
        (void)client->me();
        break;
      case 1:
        (void)client->link_start("fuzz box");
        break;
      case 2: {
        vextrel::Json start = vextrel::parse_json_or_discarded(
            std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));
        if (start.is_discarded()) start = vextrel::Json::object();
        (void)client->link_wait(start, 60, no_sleep, clock);
        break;
      }
      case 3:
        (void)client->upload(raw, 30, std::nullopt, std::string("fit"));
        break;
      case 4:
        (void)client->wait(vextrel::Json("abc"), 60, 5, no_sleep, clock);
        break;
      case 5: {
        // A status as the service might send it, then the downloads it names.
        vextrel::Json status = vextrel::parse_json_or_discarded(
            std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));
        if (status.is_discarded()) status = vextrel::Json::object();
        // Only links to this loopback peer: other hosts would be looked up.
        if (status.contains("clips") && status["clips"].is_array())
          for (const auto& clip : status["clips"])
            if (clip.is_object() && clip.contains("download_url") &&
                (!clip["download_url"].is_string() ||
                 clip["download_url"].get<std::string>().rfind("/", 0) != 0))
              return 0;
        (void)client->download(status, raw, "fit");
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(client->dirs().formatted, ec))
          fs::remove_all(entry, ec);
        break;
      }
    }
  } catch (const vextrel::ApiError&) {
  } catch (const vextrel::NetworkError&) {
  } catch (const vextrel::DecodeError&) {
  } catch (const vextrel::TimeoutError&) {
  } catch (const std::system_error&) {
    // a file of the library that could not be written
  }
  // A link must never store a record without a token.
  if (auto record = client->store().load(); !record) abort();
  return 0;
}
