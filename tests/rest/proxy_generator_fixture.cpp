/*
 * Feeds the proxy generator tests a fixed set of server classes, which they hand to a
 * StaticMetaDataProvider, and reads whole files back so the tests can compare what was written.
 */
#include "proxy_generator_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ostrel::testing {

using rest::TDSClassInfo;
using rest::TDSMethodInfo;
using rest::TDSParameterInfo;
using Dir = rest::TDSParameterDirection;

// Class and method order matters, because tests compare selected names as ordered lists.
// GetServerClasses, GetStream and TOnlyStreams carry unsupported types, so they test omission down
// to a class with nothing left.
std::vector<TDSClassInfo> SampleServerClasses() {
    const TDSParameterInfo returnsString{u"ReturnValue", Dir::ReturnValue, u"string"};
    return {
        {u"DSAdmin",
         {{u"GetPlatformName", {returnsString}},
          {u"GetServerClasses", {{u"ReturnValue", Dir::ReturnValue, u"TDBXReader"}}},
          {u"updateSetting", {{u"Value", Dir::Input, u"string"}}}}},
        {u"DSMetadata", {{u"GetDatabase", {{u"ReturnValue", Dir::ReturnValue, u"TJSONObject"}}}}},
        {u"TOstrelHelper",
         {{u"EchoString", {{u"Value", Dir::Input, u"string"}, returnsString}},
          {u"ReverseString", {{u"Value", Dir::Input, u"string"}, returnsString}},
          {u"updateUploadImage", {{u"jsonObj", Dir::Input, u"TJSONObject"}, returnsString}}}},
        {u"TSample",
         {{u"AS_ApplyUpdates", {returnsString}},
          {u"acceptThing",
           {{u"A", Dir::Input, u"string"},
            {u"B", Dir::Output, u"string"},
            {u"C", Dir::InputOutput, u"Integer"},
            {u"ReturnValue", Dir::ReturnValue, u"Boolean"}}},
          {u"cancelItem", {{u"Id", Dir::Input, u"Integer"}}},
          {u"Reset", {}},
          {u"GetStream", {{u"ReturnValue", Dir::ReturnValue, u"TStream"}}}}},
        {u"TOnlyStreams", {{u"Download", {{u"ReturnValue", Dir::ReturnValue, u"TStream"}}}}},
    };
}

// Binary mode keeps the byte order mark and CR LF pairs intact for byte checks. A file that cannot
// be opened yields an empty string, not an error.
std::string ReadWholeFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace ostrel::testing
