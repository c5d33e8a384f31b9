// Keeping a file or a folder to its owner.
#pragma once

#include <string>

namespace vextrel {

// Lets only this user read and write the file at `path`, or enter the folder.
//   POSIX: chmod 0600 (a folder 0700).
//   Windows: nothing. A new file or folder takes its parent's access list, and the per-user
//     folders (the profile, local application data) give this user, the administrators and
//     the system alone their access already; Windows has no permission bits to set.
// A failure is ignored: the caller goes on with what the system allows. Any thread.
void make_owner_only(const std::string& path, bool folder = false) noexcept;

}  // namespace vextrel
