/*
 * Turns the host's texts into upload limits and hands them to a dispatcher. From starts with the
 * defaults and overwrites a field only when its text is valid, so a bad value costs no other
 * setting.
 */
#include "app/resumable_upload_settings.h"

#include <charconv>
#include <cstdio>

namespace ostrel::app {
namespace {

const std::string kMaxSize = "tus-max-size";
const std::string kMaxUploads = "tus-max-uploads";
const std::string kMaxUploadsPerSession = "tus-max-uploads-per-session";
const std::string kMaxBytes = "tus-max-bytes";
const std::string kExpires = "tus-expires";

// `value` comes in as the default and is written only on success.
void Read(const TResumableUploadSettings::TLookUp &lookUp, const std::string &name, std::uint64_t &value) {
    const std::optional<std::string> text = lookUp(name);
    if (!text)
        return;
    std::uint64_t parsed = 0;
    const char *end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, parsed);
    // from_chars skips no blanks and takes no sign: "10MB" stops at the M, "-1" and "" fail, and a
    // number beyond 64 bits is out of range.
    if (error != std::errc() || stop != end || parsed == 0) {
        std::fprintf(stderr, "OstrelHelper: %s=%s is not a whole number above 0; the default %llu holds\n",
                     name.c_str(), text->c_str(), static_cast<unsigned long long>(value));
        return;
    }
    value = parsed;
}

} // namespace

std::span<const std::string> TResumableUploadSettings::Names() {
    // Static, because the returned span only points at the array.
    static const std::string names[] = {kMaxSize, kMaxUploads, kMaxUploadsPerSession, kMaxBytes, kExpires};
    return names;
}

TResumableUploadSettings TResumableUploadSettings::From(const TLookUp &lookUp) {
    TResumableUploadSettings settings;
    Read(lookUp, kMaxSize, settings.MaxSize);
    Read(lookUp, kMaxUploads, settings.MaxUploads);
    Read(lookUp, kMaxUploadsPerSession, settings.MaxUploadsPerSession);
    Read(lookUp, kMaxBytes, settings.MaxBytes);
    // Read writes only 64-bit numbers, so the duration passes through one; the default is 86400.
    auto expires = static_cast<std::uint64_t>(settings.ExpiresAfter.count());
    Read(lookUp, kExpires, expires);
    settings.ExpiresAfter = std::chrono::seconds(expires);
    return settings;
}

void TResumableUploadSettings::ApplyTo(tus::TTusUploadDispatcher &dispatcher) const {
    dispatcher.MaxSize = MaxSize;
    dispatcher.Limits.MaxUploads = MaxUploads;
    // The dispatcher counts by group, and the module makes the session id the group.
    dispatcher.Limits.MaxUploadsPerGroup = MaxUploadsPerSession;
    dispatcher.Limits.MaxBytes = MaxBytes;
    dispatcher.ExpiresAfter = ExpiresAfter;
}

} // namespace ostrel::app
