/*
 * Supplies a Windows program's arguments as UTF-8 and binds C descriptors 1 and 2 to the output
 * handles the process inherited. The arguments come from the process's UTF-16 command line, not
 * from main's parameters, so text outside the ANSI code page survives. Both descriptors are
 * switched to binary mode after the binding step, which keeps newlines untranslated.
 */
#include "vextrel_platform/program.h"

#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace vextrel {
namespace {

std::string narrow(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // The count includes the terminating null, so 1 means empty text and 0 a failed conversion; both
  // give an empty string.
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// Points the C library's stream `fd` (1 or 2) at the inherited handle `which`, when the
// process has one and the stream is not already usable.
void attach(DWORD which, int fd, FILE* stream) {
  HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  if (::_get_osfhandle(fd) != -1 && ::_get_osfhandle(fd) != -2) return;  // already bound
  // A C descriptor closes the handle it owns, so it gets a duplicate and the process's standard
  // handle stays open.
  HANDLE own = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
    return;
  const int crt = ::_open_osfhandle(reinterpret_cast<intptr_t>(own), _O_WRONLY | _O_BINARY);
  if (crt < 0) {
    ::CloseHandle(own);
    return;
  }
  if (crt != fd) {
    ::_dup2(crt, fd);
    ::_close(crt);
  }
  std::setvbuf(stream, nullptr, _IONBF, 0);
}

}  // namespace

std::vector<std::string> program_arguments(int, char**) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (!wide) return out;
  for (int i = 1; i < count; ++i) out.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

void attach_standard_streams() {
  attach(STD_OUTPUT_HANDLE, 1, stdout);
  attach(STD_ERROR_HANDLE, 2, stderr);
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
}

}  // namespace vextrel
