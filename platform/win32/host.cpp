/*
 * Asks Windows for the DNS host name, first its size, then its text; a failure on the way gives an
 * empty string.
 */
#include "vextrel_platform/host.h"

#include "vextrel_platform/utf16_win32.h"

namespace vextrel {

std::string host_name() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);  // asks for the size
  if (size == 0) return "";
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return "";
  name.resize(size);
  return utf16::narrow(name);
}

}  // namespace vextrel
