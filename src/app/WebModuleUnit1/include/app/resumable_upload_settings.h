#pragma once
// The settings of TusUploadDispatcher1. The defaults hold unless the host's
// operator gives one of these by name (ostrel-host --extension-setting
// NAME=VALUE), each a whole number above 0:
//   tus-max-size                  the largest upload in bytes (Tus-Max-Size)
//   tus-max-uploads               unfinished uploads in all
//   tus-max-uploads-per-session   unfinished uploads of one session folder
//   tus-max-bytes                 the lengths of all unfinished uploads together
//   tus-expires                   seconds an unfinished upload lives unwritten
// A value that is not is refused with a line on stderr and the default holds.

#include <tus/tus_upload_dispatcher.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::app {

struct TResumableUploadSettings {
    // The largest image UploadImage takes by default: the Base64 of a 30 MB body.
    std::uint64_t MaxSize = 22'500'000;
    std::uint64_t MaxUploads = 1000;
    std::uint64_t MaxUploadsPerSession = 10;
    std::uint64_t MaxBytes = std::uint64_t{4} << 30;
    std::chrono::seconds ExpiresAfter{std::chrono::hours(24)};

    // The names above, to ask the host for.
    static std::span<const std::string> Names();
    // What the host gave for a name; none when it gave none.
    using TLookUp = std::function<std::optional<std::string>(std::string_view name)>;
    static TResumableUploadSettings From(const TLookUp &lookUp);

    void ApplyTo(tus::TTusUploadDispatcher &dispatcher) const;
};

} // namespace ostrel::app
