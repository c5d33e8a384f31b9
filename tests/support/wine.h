// Whether the tests run under Wine rather than on Windows itself, for the few cases where
// Wine does not do what Windows does and nothing else can show the same behaviour.
#pragma once

namespace vextrel::testing {

// True under Wine: its per-user registry has a key of its own (HKCU\Software\Wine) in every
// prefix. False on Windows and on systems without a per-user registry.
bool under_wine();

// Under Wine, installs the host's DejaVu fonts for this user (copies them into
// %LOCALAPPDATA%\Microsoft\Windows\Fonts, where Windows keeps a user's own fonts), so that
// the fonts a test finds there are the same as on Linux: Wine's system font folder is empty.
// Does nothing elsewhere. Safe to run from several test programs at once.
void install_host_fonts();

}  // namespace vextrel::testing
