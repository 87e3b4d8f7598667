#pragma once
// Text crosses the server boundary as 8-bit text in the system ANSI code page
// (Windows-1252 here) or, where named, as UTF-8; inside, text is UTF-16.

#include <string>
#include <string_view>

namespace ostrel::platform {

// Opens the conversions up front, so that no conversion loads a module later
// (a load while the library is being unloaded would wait for the unload).
void LoadCodePages();
// Closes the conversions kept open; a later conversion opens them again.
void ReleaseCodePages();

// Windows-1252 bytes to UTF-16. The five bytes that code page leaves undefined
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) become the C1 controls of the same value.
std::u16string AnsiToUtf16(std::string_view bytes);
// UTF-16 to Windows-1252; characters the code page lacks become '?'.
std::string Utf16ToAnsi(std::u16string_view text);

// UTF-8 to UTF-16; malformed sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view bytes);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

} // namespace ostrel::platform
