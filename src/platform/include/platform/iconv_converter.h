#pragma once
// A glibc iconv conversion descriptor owned for the duration of one conversion.

#include <iconv.h>

#include <string>
#include <string_view>

namespace ostrel::platform {

class IconvConverter {
public:
    IconvConverter(const char *to, const char *from);
    ~IconvConverter();
    IconvConverter(const IconvConverter &) = delete;
    IconvConverter &operator=(const IconvConverter &) = delete;

    // Converts all of `input`; each malformed or unconvertible input unit of
    // `unitBytes` bytes is replaced by `replacement` (already in the target encoding).
    std::string Convert(std::string_view input, std::size_t unitBytes, std::string_view replacement) const;

private:
    iconv_t handle_;
};

} // namespace ostrel::platform
