#include <ostream>

#include "vextrel_desktop/cli.h"

namespace vextrel::desktop {

int run_link(Vextrel& client, const CliArgs&, const CliDeps&, std::ostream& out) {
  if (auto record = client.linked()) {
    emit(out, "linked", {{"login", record->value("login", Json(nullptr))}});
    return 0;
  }
  emit(out, "error", {{"error", "linking is not available in this build"}});
  return 1;
}

}  // namespace vextrel::desktop
