#pragma once
// Replacing a file's whole content so that a failed write leaves it untouched.

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel::platform {

// Holds `fileName` exclusively, writes `bytes` to a temporary file beside it
// and renames that over it. Raises EFCreateError or EWriteError.
void ReplaceFileContent(const std::string &fileName, const std::uint8_t *bytes, std::size_t count);

} // namespace ostrel::platform
