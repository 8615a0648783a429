// UTF-8 text, as the rest of the programs hold names, to and from the
// UTF-16 that every Windows file call takes, and Windows errors as errno.
#pragma once

#include <string>

namespace kvx::win32 {

std::wstring wide(const std::string& utf8);
std::string utf8(const wchar_t* text);

// The errno closest to a GetLastError() code.
int errnoOf(unsigned long error);

}  // namespace kvx::win32
