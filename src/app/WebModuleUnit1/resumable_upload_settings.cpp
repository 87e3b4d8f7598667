#include "app/resumable_upload_settings.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ostrel::app {
namespace {

void Read(const TResumableUploadSettings::TGetEnvironment &get, const char *name, std::uint64_t &value) {
    const char *text = get(name);
    if (!text)
        return;
    std::uint64_t parsed = 0;
    const char *end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, parsed);
    if (error != std::errc() || stop != end || parsed == 0) {
        std::fprintf(stderr, "OstrelHelper: %s=%s is not a whole number above 0; the default %llu holds\n", name, text,
                     static_cast<unsigned long long>(value));
        return;
    }
    value = parsed;
}

} // namespace

TResumableUploadSettings TResumableUploadSettings::FromEnvironment(const TGetEnvironment &get) {
    TResumableUploadSettings settings;
    Read(get, "OSTREL_TUS_MAX_SIZE", settings.MaxSize);
    Read(get, "OSTREL_TUS_MAX_UPLOADS", settings.MaxUploads);
    Read(get, "OSTREL_TUS_MAX_UPLOADS_PER_SESSION", settings.MaxUploadsPerSession);
    Read(get, "OSTREL_TUS_MAX_BYTES", settings.MaxBytes);
    auto expires = static_cast<std::uint64_t>(settings.ExpiresAfter.count());
    Read(get, "OSTREL_TUS_EXPIRES", expires);
    settings.ExpiresAfter = std::chrono::seconds(expires);
    return settings;
}

const TResumableUploadSettings &TResumableUploadSettings::OfProcess() {
    // Read once: the environment is the process's and does not change.
    static const TResumableUploadSettings settings =
        FromEnvironment([](const char *name) { return std::getenv(name); }); // NOLINT(concurrency-mt-unsafe): read-only
    return settings;
}

void TResumableUploadSettings::ApplyTo(tus::TTusUploadDispatcher &dispatcher) const {
    dispatcher.MaxSize = MaxSize;
    dispatcher.Limits.MaxUploads = MaxUploads;
    dispatcher.Limits.MaxUploadsPerGroup = MaxUploadsPerSession;
    dispatcher.Limits.MaxBytes = MaxBytes;
    dispatcher.ExpiresAfter = ExpiresAfter;
}

} // namespace ostrel::app
