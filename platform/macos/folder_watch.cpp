// No change notices on macOS yet (FSEvents would be the way): the folder counts as changed
// at every look, so a pickup lists it on each pass as before.
#include "vextrel_platform/folder_watch.h"

#include <utility>

namespace vextrel {

struct FolderWatch::Impl {};

FolderWatch::FolderWatch(std::string folder)
    : folder_(std::move(folder)), impl_(std::make_unique<Impl>()) {}

FolderWatch::~FolderWatch() = default;

bool FolderWatch::changed() {
  return true;
}

bool FolderWatch::active() const {
  return false;
}

}  // namespace vextrel
