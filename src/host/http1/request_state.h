#pragma once
// What a connection knows about the request in progress, from its head to
// the access log line; reset as a whole before each request.

#include "exchange/request_target.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>

namespace ostrel::host {

struct RequestState {
    bool headBytesSeen = false;
    bool headRequest = false;
    bool clientKeepAlive = false;
    bool http10 = false;
    std::time_t time = 0;
    SplitTarget split;
    Route route;
    std::string decodedPath;
    std::string pathTranslated;
    unsigned replyStatus = 0; // 0: nothing to log
    std::uint64_t replyBodyBytes = 0;

    // Everything back to its start, but the strings keep their storage.
    void Reset() {
        std::string path = std::move(decodedPath);
        std::string translated = std::move(pathTranslated);
        *this = RequestState{};
        path.clear();
        translated.clear();
        decodedPath = std::move(path);
        pathTranslated = std::move(translated);
    }
};

} // namespace ostrel::host
