#include "vextrel_client/browser.h"

#include <algorithm>
#include <cctype>
#include <exception>

#ifdef _WIN32
#include <shellapi.h>
#include <windows.h>
#else
#include "vextrel_client/process.h"
#endif

namespace vextrel {
namespace {

bool launch(const std::string& url) {
#ifdef _WIN32
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, url.c_str(), -1, nullptr, 0);
  if (n <= 0) return false;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, url.c_str(), -1, wide.data(), n);
  auto rc = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return rc > 32;
#elif defined(__APPLE__)
  spawn_detached({"open", url});
  return true;
#else
  // xdg-open picks the desktop's browser (or $BROWSER) and may take its time
  // doing so; it runs on its own, without a shell.
  spawn_detached({"xdg-open", url});
  return true;
#endif
}

}  // namespace

bool is_web_url(const std::string& url) {
  auto starts = [&](const std::string& prefix) {
    return url.size() > prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), url.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  };
  return starts("http://") || starts("https://");
}

bool open_in_browser(const std::string& url) {
  if (!is_web_url(url)) return false;
  try {
    return launch(url);
  } catch (const std::exception&) {
    return false;  // no opener installed, or it could not be started
  }
}

}  // namespace vextrel
