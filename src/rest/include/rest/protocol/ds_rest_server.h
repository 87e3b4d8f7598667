#pragma once
// The REST protocol over one DataSnap server: context and verb checks, the
// REST session, the method key, the call and its reply envelope.

#include <rest/protocol/ds_rest_request.h>

#include <cstdint>
#include <string>

namespace ostrel::rest {

class TDSServer;
class TDSSessionTable;

struct TDSRESTServerSettings {
    std::string DSContext = "datasnap";
    std::string RESTContext = "rest";
    // Sessions end after this much idleness, their only lifetime (TimeOut).
    std::int64_t SessionTimeout = 1200000; // milliseconds
};

class TDSRESTServer {
public:
    // `server` is not owned and outlives this object.
    explicit TDSRESTServer(TDSServer &server, TDSRESTServerSettings settings = {});

    const TDSRESTServerSettings &Settings() const noexcept { return settings_; }

    // Answers one request with the REST sessions of `sessions`. Errors of the
    // call become the error reply; an error that escapes the protocol leaves
    // status 500 and what was set before.
    void ProcessREST(TDSRESTRequest &request, TDSRESTReply &reply, TDSSessionTable &sessions);

private:
    void Process(TDSRESTRequest &request, TDSRESTReply &reply, TDSSessionTable &sessions);

    TDSServer &server_;
    TDSRESTServerSettings settings_;
};

} // namespace ostrel::rest
