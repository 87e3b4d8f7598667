// The library's version record. A Windows library carries it as a version
// resource; this one carries it as an ELF note that `readelf -n` shows:
// file and product version 1.0.0.0, language U.S. English (0409), code
// page 1252 (04E4), and no other text.

#include <cstdint>

namespace {

#define OSTREL_VERSION_TEXT "FileVersion=1.0.0.0\0ProductVersion=1.0.0.0\0Translation=040904E4"

// The layout of an ELF note: sizes, type, then owner and text, each padded to 4 bytes.
struct VersionNote {
    std::uint32_t ownerSize;
    std::uint32_t textSize;
    std::uint32_t type;
    char owner[8];
    char text[(sizeof(OSTREL_VERSION_TEXT) + 3) / 4 * 4];
};

[[gnu::used, gnu::section(".note.ostrel.version"), gnu::aligned(4)]] const VersionNote versionNote = {
    sizeof("Ostrel"), sizeof(OSTREL_VERSION_TEXT), 1, "Ostrel", OSTREL_VERSION_TEXT};

} // namespace
