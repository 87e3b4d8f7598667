#pragma once
// glibc iconv conversion descriptors: one owned descriptor, and a pool that
// keeps descriptors of one direction open for reuse.

#include <iconv.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// Opening a descriptor costs more than most conversions and may load a
// conversion module, which must not happen while the library is being
// unloaded: the pool opens one at construction and keeps what it opened.
class IconvConverterPool {
public:
    IconvConverterPool(const char *to, const char *from);

    std::string Convert(std::string_view input, std::size_t unitBytes, std::string_view replacement);
    void Release();

private:
    const char *to_;
    const char *from_;
    std::mutex lock_;
    std::vector<std::unique_ptr<IconvConverter>> idle_;
};

} // namespace ostrel::platform
