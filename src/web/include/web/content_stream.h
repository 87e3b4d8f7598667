#pragma once
// A body source that a reply sends piece by piece instead of holding it whole
// (files, long generated texts).

#include <cstddef>
#include <cstdint>

namespace ostrel::web {

class IContentStream {
public:
    virtual ~IContentStream() = default;
    // Bytes from the current position to the end.
    virtual std::uint64_t Remaining() const = 0;
    // Reads up to `count` bytes into `buffer`; 0 at the end.
    virtual std::size_t Read(char *buffer, std::size_t count) = 0;
};

} // namespace ostrel::web
