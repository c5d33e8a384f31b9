/*
 * Finds the file of the module (program or DLL) that holds this code, from the address of its own
 * function.
 */
#include "vextrel_platform/module_file.h"

#include <windows.h>

#include <string>

namespace vextrel {

std::filesystem::path this_module_file() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&this_module_file), &module))
    return {};
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return {};
    if (n < name.size()) {
      name.resize(n);
      return std::filesystem::path(name);
    }
    // A full buffer means the name was cut, so the size doubles from 260 until 33280 has been
    // tried.
    if (name.size() >= 32768) return {};
    name.resize(name.size() * 2);
  }
}

}  // namespace vextrel
