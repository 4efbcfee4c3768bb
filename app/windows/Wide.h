#pragma once
// UTF-8, the program's own text, to and from UTF-16, the text of Win32 calls. Any thread.
#include <string>
#include <string_view>

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);
