#pragma once
// An in-memory extension control block: plays the web server's side of one
// request. Server variables come from a table, the body from a buffer split
// into a preloaded part and a part handed out through ReadClient; the reply
// calls (headers, body, redirect, done-with-session) are captured for checks.
// Callbacks may arrive on any thread; the captured reply is guarded.

#include <isapi.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::testing {

class FakeEcb {
public:
    FakeEcb();
    FakeEcb(const FakeEcb &) = delete;
    FakeEcb &operator=(const FakeEcb &) = delete;
    // A GET of `path` on the heap, for requests that outlive the caller's frame.
    static std::unique_ptr<FakeEcb> ForPath(std::string path);

    // Request side. Setters fill the matching ECB fields and server variables.
    FakeEcb &Method(std::string method);                         // lpszMethod, REQUEST_METHOD
    FakeEcb &PathInfo(std::string path);                         // lpszPathInfo, PATH_INFO, and the URL variables
    FakeEcb &Query(std::string query);                           // lpszQueryString, QUERY_STRING
    FakeEcb &ScriptName(std::string script);                     // SCRIPT_NAME, URL (default /scripts/OstrelHelper.dll)
    FakeEcb &RemoteAddr(std::string addr);                       // REMOTE_ADDR (default 127.0.0.1)
    FakeEcb &Header(const std::string &name, std::string value); // HTTP_<NAME>
    FakeEcb &Variable(const std::string &name, std::string value);
    FakeEcb &RemoveVariable(const std::string &name);
    // Body: the first `preload` bytes arrive in lpbData, the rest through ReadClient.
    FakeEcb &Body(std::string body, std::size_t preload = 49152, std::string contentType = "");
    // After Body: lends the whole body on HSE_REQ_OSTREL_LEND_BODY, as a
    // server that holds it in one piece does (lpbData then points into it).
    FakeEcb &LendsBody();
    // Answers HSE_REQ_OSTREL_DURABLE_UPLOADS as ostrel-host does with that
    // setting; without it the request is refused, as another server does.
    FakeEcb &DurableUploads(bool durable);
    // How often the extension asked that.
    int DurableUploadsQuestions() const;
    // The body is what arrived of it: HSE_REQ_OSTREL_BODY_CUT_SHORT answers
    // TRUE, as ostrel-host's does for a body its client cut short.
    FakeEcb &CutShort();
    // How often the extension asked for bodies cut short.
    int CutShortBodiesTaken() const;
    // Whether the body was lent, and how many bytes ReadClient gave.
    bool BodyLent() const;
    std::size_t BytesReadClient() const;

    EXTENSION_CONTROL_BLOCK &Ecb() noexcept { return ecb_; }
    EXTENSION_CONTROL_BLOCK *operator->() noexcept { return &ecb_; }

    // Reply side.
    struct Reply {
        std::string statusText;              // as passed to HSE_REQ_SEND_RESPONSE_HEADER
        std::string headers;                 // the header block
        std::string body;                    // everything written with WriteClient
        std::vector<std::size_t> writeSizes; // the byte count of each accepted WriteClient call
        std::string redirect;                // the URL of HSE_REQ_SEND_URL_REDIRECT_RESP
        int headerCalls = 0;
        int doneCalls = 0;    // HSE_REQ_DONE_WITH_SESSION
        DWORD statusCode = 0; // dwHttpStatusCode when the reply was sent
        std::vector<std::thread::id> callbackThreads;
        std::vector<unsigned> callbackEuids; // the calling thread's effective user id, per callback
        std::vector<std::string> events;     // "header", "write", "redirect", "done", in order
        // Each HSE_REQ_OSTREL_UPLOAD: stored, or the reason it was not.
        std::vector<std::string> uploads; // "stored" or "failed: <reason>"
    };
    Reply Captured() const;
    // Every HSE_REQ_OSTREL_SESSION_COUNT offer, accepted as they come.
    std::vector<OSTREL_SESSION_COUNT> SessionCountOffers() const;
    // Waits until DONE_WITH_SESSION arrived (pool mode); false on time-out.
    bool WaitDone(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Status line code ("200" of "200 OK"), and one header's value or "".
    int Status() const;
    std::string HeaderValue(const std::string &name) const;

    // Makes the next WriteClient calls fail (a client that went away).
    void FailWrites(bool fail);
    // Answers HSE_REQ_OSTREL_UPLOAD FALSE, as a server that does not know it.
    FakeEcb &RefuseUploadReports();

    // Called with the variable's name at the start of every GetServerVariable,
    // outside the fake's lock: lets a test hold a request at that point.
    FakeEcb &OnServerVariable(std::function<void(const std::string &name)> hook);

private:
    static FakeEcb &Self(HCONN conn) { return *static_cast<FakeEcb *>(conn); }
    static BOOL GetServerVariable(HCONN, char *, void *, DWORD *);
    static BOOL WriteClient(HCONN, void *, DWORD *, DWORD);
    static BOOL ReadClient(HCONN, void *, DWORD *);
    static BOOL ServerSupportFunction(HCONN, DWORD, void *, DWORD *, DWORD *);
    void NoteCallback();
    void RefreshUrls();

    EXTENSION_CONTROL_BLOCK ecb_{};
    std::string method_ = "GET", query_, pathInfo_, pathTranslated_, contentType_;
    std::string scriptName_ = "/scripts/OstrelHelper.dll";
    std::string body_;
    std::size_t bodyReadPos_ = 0;
    std::size_t bytesRead_ = 0;
    std::unique_ptr<unsigned char[]> lendable_; // the body, a zero byte and padding, while it may be lent
    bool lent_ = false;
    bool readStarted_ = false;
    std::optional<bool> durableUploads_;
    int durableUploadsQuestions_ = 0;
    bool cutShort_ = false;
    int cutShortBodiesTaken_ = 0;
    std::map<std::string, std::string> variables_;

    mutable std::mutex mutex_;
    mutable std::condition_variable doneSignal_;
    Reply reply_;
    std::vector<OSTREL_SESSION_COUNT> sessionCountOffers_;
    bool failWrites_ = false;
    bool refuseUploadReports_ = false;
    std::function<void(const std::string &)> onServerVariable_;
};

} // namespace ostrel::testing
