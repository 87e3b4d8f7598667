// The REST path of a request: the context check on the raw path, its
// segments, and each segment decoded. A broken escape is an error reply,
// which ends the request as it does here.

#include "fuzz_input.h"

#include <platform/errors.h>
#include <rest/protocol/rest_path.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace ostrel::rest;
    const TDSRESTContextCheck check = CheckRESTContext(ostrel::fuzz::Bytes(data, size));
    if (check.Result != TDSRESTContextCheck::Outcome::Rest)
        return 0;
    try {
        for (const std::string_view segment : SplitRESTPath(check.RestPath))
            DecodePathSegment(segment);
    } catch (const ostrel::platform::Exception &) {
    }
    return 0;
}
