#include "rest/protocol/ds_rest_server.h"

#include "rest/protocol/ds_thread_context.h"
#include "rest/protocol/rest_arguments.h"
#include "rest/protocol/rest_ascii.h"
#include "rest/protocol/rest_basic_credentials.h"
#include "rest/protocol/rest_errors.h"
#include "rest/protocol/rest_json_text.h"
#include "rest/protocol/rest_method_key.h"
#include "rest/protocol/rest_path.h"
#include "rest/protocol/rest_query.h"
#include "rest/server/ds_server.h"
#include "rest/sessions/ds_session_table.h"

#include <platform/code_page.h>

namespace ostrel::rest {
namespace {

std::string PragmaValue(const TDSRESTSession &session, std::int64_t now) {
    return "dssession=" + session.SessionName() + ",dssessionexpires=" + std::to_string(session.ExpiresIn(now));
}

std::string ResultJson(const TDSMethodResult &result) {
    if (const auto *json = std::get_if<TDSJsonText>(&result))
        return json->Json;
    return JsonString(std::get<std::u16string>(result));
}

// Prepares the call on an in-process connection: the instance that serves it
// lives exactly as long as the call.
class TDSInProcessCall {
public:
    explicit TDSInProcessCall(const TDSServerMethod &method)
        : method_(method), instance_(method.Class->CreateInstance()) {
        if (!instance_)
            throw EDSRESTException(u"No instance of " + method.ClassInfo->Name + u" could be created");
    }
    TDSMethodResult Run(const std::vector<TDSArgument> &arguments) {
        return instance_->Invoke(*method_.MethodInfo, arguments);
    }

private:
    const TDSServerMethod &method_;
    std::unique_ptr<TDSServerObject> instance_;
};

} // namespace

std::optional<std::string> TDSRESTReply::HeaderValue(std::string_view name) const {
    for (const auto &[headerName, value] : Headers)
        if (headerName == name)
            return value;
    return std::nullopt;
}

TDSRESTServer::TDSRESTServer(TDSServer &server, TDSRESTServerSettings settings)
    : server_(server), settings_(std::move(settings)) {}

void TDSRESTServer::ProcessREST(TDSRESTRequest &request, TDSRESTReply &reply, TDSSessionTable &sessions) {
    TDSComScope com;
    try {
        Process(request, reply, sessions);
    } catch (...) {
        reply.SetStatus(500);
    }
}

void TDSRESTServer::Process(TDSRESTRequest &request, TDSRESTReply &reply, TDSSessionTable &sessions) {
    const std::string rawPathInfo = request.RawPathInfo();
    const TDSRESTContextCheck context = CheckRESTContext(rawPathInfo, settings_.DSContext, settings_.RESTContext);
    if (context.Result == TDSRESTContextCheck::Outcome::NotDatasnap) {
        reply.SetStatus(404);
        reply.ReasonPhrase = "Expected datasnap context in request " + rawPathInfo;
        return;
    }
    if (context.Result == TDSRESTContextCheck::Outcome::NotRest) {
        reply.SetStatus(501);
        reply.Body = "Specified protocol in request " + std::string(context.AfterDatasnap) +
                     " is not supported. Current supported protocols are: " + settings_.RESTContext + ", json, tunnel";
        return;
    }
    const std::string_view restPath = context.RestPath;

    const TDSRESTVerb verb = RESTVerbOf(request.Method());
    if (verb == TDSRESTVerb::Patch) {
        reply.SetStatus(500);
        return;
    }

    std::optional<std::string> sessionId;
    bool rejected = false;
    for (const auto &[name, value] : ParseQueryFields(request.Query())) {
        if (IsSessionIdField(name)) {
            sessionId = value;
        } else if (ResultFilterRejects(name, value)) {
            rejected = true;
            break;
        }
    }
    if (!sessionId)
        sessionId = SessionIdFromPragma(request.Header("Pragma"));

    std::shared_ptr<TDSRESTSession> session;
    if (sessionId) {
        session = sessions.Use(*sessionId);
        if (!session) {
            reply.SetStatus(403);
            reply.ReasonPhrase = "Session has expired";
            reply.Body = SessionExpiredBody();
            return;
        }
    } else {
        session = sessions.Open(settings_.SessionTimeout, BasicUserName(request.Header("Authorization")));
    }
    TDSThreadSessionScope currentSession(*session);

    if (AsciiStartsWith(restPath, "/CloseSession/")) {
        sessions.Remove(*session, TDSSessionStatus::Closed);
        reply.SetStatus(200);
        // The close reply as this protocol's clients know it: the result
        // envelope in the reason phrase and an empty body. Odd for HTTP, but
        // kept as it is, since clients look for it there.
        reply.ReasonPhrase = "{\"result\":[true]}";
        return;
    }
    if (rejected) {
        reply.SetStatus(409);
        return;
    }
    reply.Headers.emplace_back("Pragma", PragmaValue(*session, sessions.Now()));
    if (verb == TDSRESTVerb::Other) {
        reply.SetStatus(500);
        return;
    }

    if (request.Header("Accept").find("application/rest") != std::string::npos)
        reply.Headers.emplace_back("Content-Type", "application/rest");
    // Declared before the call so that the instance outlives the reply.
    std::optional<TDSInProcessCall> call;
    try {
        const std::vector<std::string_view> segments = SplitRESTPath(restPath);
        if (segments.size() < 2 || segments[0].empty() || segments[1].empty())
            throw EDSRESTException(u"Invalid request format. /className/methodName and eventual parameters expected.");
        const std::u16string key = FormMethodKey(DecodePathSegment(segments[0]), verb, DecodePathSegment(segments[1]));
        const TDSServerMethod *method = server_.FindMethod(key);
        std::u16string chain;
        if (!method) {
            chain = ReadKeyAsNameChain(key);
            method = server_.FindMethod(chain);
        }
        if (!method)
            throw EDSRESTException(chain + u" method not found in the server method list");

        call.emplace(*method);
        const std::vector<std::string_view> pathArguments(segments.begin() + 2, segments.end());
        std::function<platform::TTextBuffer()> readBody;
        if (RESTVerbReadsBody(verb))
            readBody = [&request] { return request.ReadBody(); };
        const TDSCallArguments arguments = FillArguments(*method, pathArguments, readBody);
        const std::string result = ResultJson(call->Run(arguments.Values));
        reply.SetStatus(verb == TDSRESTVerb::Put ? 201 : 200);
        reply.Body = ResultEnvelope(result);
    } catch (const platform::Exception &error) {
        reply.SetStatus(500);
        reply.Body = ErrorReply(error.Message());
    } catch (const std::exception &error) {
        reply.SetStatus(500);
        reply.Body = ErrorReply(platform::Utf8ToUtf16(error.what()));
    }
}

} // namespace ostrel::rest
