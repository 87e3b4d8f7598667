/*
 * Hashes bytes as they arrive and compares the result with a digest the client sent, through
 * OpenSSL's EVP calls. ForAlgorithm starts the digest, Update feeds it piece by piece, and Matches
 * ends it, so Matches comes last and once. The OpenSSL context lives in TContext and goes along
 * when the object is moved, so a moved-from checksum has none left to work on.
 */
#include "tus/tus_checksum.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace ostrel::tus {

struct TTusChecksum::TContext {
    struct TFree {
        void operator()(EVP_MD_CTX *context) const noexcept { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, TFree> digest{EVP_MD_CTX_new()};
    std::size_t size = 0;
};

std::optional<TTusChecksum> TTusChecksum::ForAlgorithm(std::string_view name) {
    const EVP_MD *type = nullptr;
    if (name == "sha1")
        type = EVP_sha1();
    else if (name == "sha256")
        type = EVP_sha256();
    else if (name == "md5")
        type = EVP_md5();
    else
        return std::nullopt;
    auto context = std::make_unique<TContext>();
    // EVP calls return 1 on success. A failure throws, which leaves nullopt to mean an unknown
    // algorithm name.
    if (!context->digest || EVP_DigestInit_ex(context->digest.get(), type, nullptr) != 1)
        throw std::runtime_error("The digest cannot be started");
    context->size = static_cast<std::size_t>(EVP_MD_get_size(type));
    return TTusChecksum(std::move(context));
}

TTusChecksum::TTusChecksum(std::unique_ptr<TContext> context) noexcept : context_(std::move(context)) {}
TTusChecksum::TTusChecksum(TTusChecksum &&) noexcept = default;
TTusChecksum &TTusChecksum::operator=(TTusChecksum &&) noexcept = default;
TTusChecksum::~TTusChecksum() = default;

std::size_t TTusChecksum::DigestSize() const noexcept {
    return context_->size;
}

void TTusChecksum::Update(const void *data, std::size_t size) {
    if (size > 0 && EVP_DigestUpdate(context_->digest.get(), data, size) != 1)
        throw std::runtime_error("The digest cannot be updated");
}

bool TTusChecksum::Matches(std::string_view digest) {
    unsigned char computed[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_->digest.get(), computed, &size) != 1)
        throw std::runtime_error("The digest cannot be finished");
    // The sizes are compared first because CRYPTO_memcmp reads size bytes from both sides.
    return digest.size() == size && CRYPTO_memcmp(computed, digest.data(), size) == 0;
}

} // namespace ostrel::tus
