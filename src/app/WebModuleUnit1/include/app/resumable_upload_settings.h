#pragma once
// The settings of TusUploadDispatcher1. The defaults hold unless the
// environment the server runs in gives one of these (whole numbers):
//   OSTREL_TUS_MAX_SIZE              the largest upload in bytes (Tus-Max-Size)
//   OSTREL_TUS_MAX_UPLOADS           unfinished uploads in all
//   OSTREL_TUS_MAX_UPLOADS_PER_SESSION  unfinished uploads of one session folder
//   OSTREL_TUS_MAX_BYTES             the lengths of all unfinished uploads together
//   OSTREL_TUS_EXPIRES               seconds an unfinished upload lives unwritten
// A value that is not a whole number above 0 is refused with a line on
// stderr and the default holds.

#include <tus/tus_upload_dispatcher.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace ostrel::app {

struct TResumableUploadSettings {
    // The largest image UploadImage takes by default: the Base64 of a 30 MB body.
    std::uint64_t MaxSize = 22'500'000;
    std::uint64_t MaxUploads = 1000;
    std::uint64_t MaxUploadsPerSession = 10;
    std::uint64_t MaxBytes = std::uint64_t{4} << 30;
    std::chrono::seconds ExpiresAfter{std::chrono::hours(24)};

    using TGetEnvironment = std::function<const char *(const char *name)>;
    static TResumableUploadSettings FromEnvironment(const TGetEnvironment &get);
    // This process's, read from its environment when first asked.
    static const TResumableUploadSettings &OfProcess();

    void ApplyTo(tus::TTusUploadDispatcher &dispatcher) const;
};

} // namespace ostrel::app
