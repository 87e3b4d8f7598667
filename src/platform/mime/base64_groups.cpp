#include "platform/mime/base64_groups.h"

#include "base64_kernels.h"

namespace ostrel::platform::base64 {

bool Supported(TKernel kernel) noexcept {
    switch (kernel) {
    case TKernel::Scalar:
        return true;
#if defined(__x86_64__) || defined(__i386__)
    case TKernel::Ssse3:
        return __builtin_cpu_supports("ssse3");
    case TKernel::Avx2:
        return __builtin_cpu_supports("avx2");
#else
    default:
        return false;
#endif
    }
    return false;
}

TKernel Fastest() noexcept {
    static const TKernel fastest = Supported(TKernel::Avx2)    ? TKernel::Avx2
                                   : Supported(TKernel::Ssse3) ? TKernel::Ssse3
                                                               : TKernel::Scalar;
    return fastest;
}

bool DecodeGroups(TKernel kernel, const std::uint8_t *symbols, std::size_t groups, std::uint8_t *out) noexcept {
    switch (kernel) {
#if defined(__x86_64__) || defined(__i386__)
    case TKernel::Avx2:
        return DecodeGroupsAvx2(symbols, groups, out);
    case TKernel::Ssse3:
        return DecodeGroupsSsse3(symbols, groups, out);
#endif
    default:
        return DecodeGroupsScalar(symbols, groups, out);
    }
}

bool DecodeGroups(const std::uint8_t *symbols, std::size_t groups, std::uint8_t *out) noexcept {
    return DecodeGroups(Fastest(), symbols, groups, out);
}

} // namespace ostrel::platform::base64
