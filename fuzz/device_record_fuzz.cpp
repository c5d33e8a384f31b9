// TokenStore::load on arbitrary "device.json" contents: a record comes back
// only as a JSON object with a non-empty device_token text.
#include "scratch.h"
#include "vextrel_client/token_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = fuzz::scratch() / "device.json";
  fuzz::put(file, data, size);
  auto record = vextrel::TokenStore(file.string()).load();
  if (record) {
    const vextrel::Json& fields = vextrel::to_json(*record);
    auto token = fields.find("device_token");
    if (!fields.is_object() || token == fields.end() || !token->is_string() ||
        token->get_ref<const std::string&>().empty() || record->device_token.empty())
      abort();
  }
  return 0;
}
