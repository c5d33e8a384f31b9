// Whether the tests run under Wine rather than on Windows itself, for the few cases where
// Wine does not do what Windows does and nothing else can show the same behaviour.
#pragma once

namespace vextrel::testing {

// True under Wine: its per-user registry has a key of its own (HKCU\Software\Wine) in every
// prefix. False on Windows and on systems without a per-user registry.
bool under_wine();

}  // namespace vextrel::testing
