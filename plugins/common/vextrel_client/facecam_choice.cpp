#include "vextrel_client/facecam_choice.h"

#include "vextrel_client/webcam_kind.h"

namespace vextrel {

bool is_facecam_item(const ItemFacts& item, std::string_view facecam_source) {
  if (!facecam_source.empty() && item.source_name == facecam_source) return true;
  return item.role == SourceRole::Input && is_webcam_kind(item.unversioned_kind);
}

}  // namespace vextrel
