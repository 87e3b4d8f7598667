#pragma once
// The path of a REST request: the context check on the undecoded path, the
// segments of the REST path and their percent-decoding.

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::rest {

struct TDSRESTContextCheck {
    enum class Outcome { NotDatasnap, NotRest, Rest };
    Outcome Result = Outcome::NotDatasnap;
    std::string_view AfterDatasnap; // the path after the datasnap segment (NotRest)
    std::string_view RestPath;      // the path after the rest segment (Rest)
};

// Checks that `rawPathInfo` starts with the segments datasnap and rest (ASCII
// case ignored, escapes not decoded). The views point into `rawPathInfo`.
TDSRESTContextCheck CheckRESTContext(std::string_view rawPathInfo, std::string_view dsContext = "datasnap",
                                     std::string_view restContext = "rest");

// Splits a REST path at "/": a leading and a trailing "/" add no segment, two
// slashes in a row give an empty one. The views point into `restPath`.
std::vector<std::string_view> SplitRESTPath(std::string_view restPath);

// One segment as text. Without "%" its bytes are read in the ANSI code page;
// with "%", %XX gives a byte and %uXXXX a UTF-16 code unit, other characters
// stand for themselves ("+" included), and the bytes are read as UTF-8.
// A broken escape or bytes that are not UTF-8 raise EDSRESTException.
std::u16string DecodePathSegment(std::string_view segment);

} // namespace ostrel::rest
