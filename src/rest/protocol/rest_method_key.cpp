#include "rest/protocol/rest_method_key.h"

namespace ostrel::rest {
namespace {

bool IsNameCharacter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c > 127;
}

void SkipBlanks(std::u16string_view key, std::size_t &at) {
    while (at < key.size() && key[at] == u' ')
        ++at;
}

} // namespace

TDSRESTVerb RESTVerbOf(std::string_view method) {
    if (method == "GET")
        return TDSRESTVerb::Get;
    if (method == "POST")
        return TDSRESTVerb::Post;
    if (method == "PUT")
        return TDSRESTVerb::Put;
    if (method == "DELETE")
        return TDSRESTVerb::Delete;
    if (method == "PATCH")
        return TDSRESTVerb::Patch;
    return TDSRESTVerb::Other;
}

std::u16string_view RESTVerbPrefix(TDSRESTVerb verb) {
    switch (verb) {
    case TDSRESTVerb::Post:
        return u"update";
    case TDSRESTVerb::Put:
        return u"accept";
    case TDSRESTVerb::Delete:
        return u"cancel";
    default:
        return u"";
    }
}

bool RESTVerbReadsBody(TDSRESTVerb verb) {
    return verb == TDSRESTVerb::Post || verb == TDSRESTVerb::Put;
}

std::u16string FormMethodKey(std::u16string_view classSegment, TDSRESTVerb verb, std::u16string_view methodSegment) {
    const bool quoted = !methodSegment.empty() && (methodSegment.front() == u'"' || methodSegment.front() == u'\'');
    const bool builtIn = classSegment == u"DSAdmin" || classSegment == u"DSMetadata";
    std::u16string key;
    key.reserve(classSegment.size() + methodSegment.size() + 8);
    key += classSegment;
    key += u'.';
    if (!quoted && !builtIn)
        key += RESTVerbPrefix(verb);
    key += methodSegment;
    return key;
}

std::u16string ReadKeyAsNameChain(std::u16string_view key) {
    std::u16string chain;
    std::size_t at = 0;
    int names = 0;
    while (true) {
        SkipBlanks(key, at);
        std::u16string_view name;
        if (at < key.size() && key[at] == u'"') {
            std::size_t close = key.find(u'"', at + 1);
            if (close == std::u16string_view::npos)
                break;
            name = key.substr(at + 1, close - at - 1);
            at = close + 1;
        } else {
            std::size_t start = at;
            while (at < key.size() && IsNameCharacter(key[at]))
                ++at;
            if (at == start)
                break;
            name = key.substr(start, at - start);
        }
        if (names++ > 0)
            chain += u'.';
        chain += name;
        SkipBlanks(key, at);
        if (at >= key.size() || key[at] != u'.')
            break;
        ++at;
    }
    return chain;
}

} // namespace ostrel::rest
