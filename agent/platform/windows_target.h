// The Windows version this build targets, checked once for every Windows platform file.
#pragma once

// Windows 7 SP1 and later. A higher value would let declarations of newer functions through
// and the executable would no longer start on Windows 7.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT != 0x0601
#error "netcheck targets Windows 7 SP1: build with _WIN32_WINNT=0x0601"
#endif
