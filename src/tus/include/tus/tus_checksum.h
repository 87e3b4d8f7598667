#pragma once
// The digest of a request body as it is written, for the checksum extension.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace ostrel::tus {

class TTusChecksum {
public:
    // What Tus-Checksum-Algorithm announces, in the names Upload-Checksum uses.
    static constexpr std::string_view Algorithms = "sha1,sha256,md5";

    // Nothing for a name (lower case) that is not one of Algorithms.
    static std::optional<TTusChecksum> ForAlgorithm(std::string_view name);

    TTusChecksum(TTusChecksum &&) noexcept;
    TTusChecksum &operator=(TTusChecksum &&) noexcept;
    ~TTusChecksum();

    std::size_t DigestSize() const noexcept;
    void Update(const void *data, std::size_t size);
    // Ends the digest: whether it equals `digest` (raw bytes).
    bool Matches(std::string_view digest);

private:
    struct TContext;
    explicit TTusChecksum(std::unique_ptr<TContext> context) noexcept;
    std::unique_ptr<TContext> context_;
};

} // namespace ostrel::tus
