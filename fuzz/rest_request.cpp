// What a REST request carries besides its path and body: the query fields
// with the session id and the result filters, the Pragma session id, the
// Basic user name, the verb and the method key built from the segments.
// Parts of the input are separated by 0xFF bytes.

#include "fuzz_input.h"

#include <platform/code_page.h>
#include <rest/protocol/rest_basic_credentials.h>
#include <rest/protocol/rest_method_key.h>
#include <rest/protocol/rest_query.h>
#include <rest/sessions/ds_rest_session.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace ostrel::rest;
    const auto parts = ostrel::fuzz::SplitInput(ostrel::fuzz::Bytes(data, size), 6);
    for (const auto &[name, value] : ParseQueryFields(parts[0])) {
        if (IsSessionIdField(name))
            TDSSessionId::Parse(value);
        else
            ResultFilterRejects(name, value);
    }
    if (const auto id = SessionIdFromPragma(parts[1])) {
        // An id that parses is written back as the same text.
        if (const auto parsed = TDSSessionId::Parse(*id); parsed && parsed->Text() != *id)
            std::abort();
    }
    BasicUserName(parts[2]);
    const TDSRESTVerb verb = RESTVerbOf(parts[3]);
    const std::u16string key =
        FormMethodKey(ostrel::platform::AnsiToUtf16(parts[4]), verb, ostrel::platform::AnsiToUtf16(parts[5]));
    ReadKeyAsNameChain(key);
    return 0;
}
