#pragma once
// The one text-to-integer conversion of the system and the blank trimming it relies on. The
// relay (URL ports, "Content-Length") and the tunnel convert through StrToIntTrimmed; the
// window's port field through StrToIntDef itself, so that a port typed with a trailing space is
// refused. Pure functions: any thread may call them.
#include <cstddef>
#include <string>
#include <string_view>

// Converts text to a signed 32-bit integer; text that does not convert gives defaultValue.
//
// Accepted, and nothing else: optional leading spaces (only the space character), an optional
// "+" or "-", then either decimal digits or a hexadecimal number introduced by "$", "x", "X",
// "0x" or "0X" (digits 0-9, a-f, A-F). Empty text, a prefix without digits, any other character
// (a trailing space included) and a decimal value outside -2147483648..2147483647 do not
// convert.
//
// A hexadecimal number is a 32-bit pattern, as in the classic platform conversion: anything up
// to $FFFFFFFF converts and is read as two's complement, so "$FFFFFFFF" is -1 and "$80000000" is
// -2147483648; $100000000 and above do not convert. A sign before the prefix negates that
// pattern, wrapping in 32 bits: "-$10" is -16, "-$FFFFFFFF" is 1, "-$80000000" is -2147483648.
int StrToIntDef(std::string_view text, int defaultValue);

// The text without the characters of codes 0 to 32 (space, TAB, CR, LF and the other controls)
// at either end. Bytes from 127 up are not blanks.
std::string_view TrimBlanks(std::string_view text);

// StrToIntDef(TrimBlanks(text), defaultValue): numbers read from the wire.
int StrToIntTrimmed(std::string_view text, int defaultValue);

// The value of a hexadecimal digit (0-9, a-f, A-F); -1 for any other byte.
int HexDigitValue(char c);

// ASCII letters folded to lower case, every other byte as it is: how header names, command
// words and the few header values the relay looks at compare.
inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
// The text with its ASCII letters in lower case.
inline std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    c = LowerAscii(c);
  return out;
}
inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i]))
      return false;
  return true;
}
