// A small extension for the server's end-to-end tests: it answers with
// what it sees of a request and exercises each service the server offers,
// chosen by the path info.
//   /vars[/...] the server variables and ECB fields it reads
//   /echo       the body, read from the preload and then with ReadClient
//   /consume    reads the whole body and answers with its size
//   /stream     ?n=BYTES written with WriteClient, no Content-Length
//   /pending    answered later from a worker thread (HSE_STATUS_PENDING),
//               naming the thread that called HttpExtensionProc in
//               X-Called-On; ?ms=N waits on the worker first, ?hold-ms=N
//               inside HttpExtensionProc; ?n=BYTES writes that many bytes
//               (Content-Length ?length=, default n) instead
//   /called-on  the name of the calling thread, answered on it
//   /redirect   ?to=URL through HSE_REQ_SEND_URL_REDIRECT_RESP
//   /error      HSE_STATUS_ERROR with nothing sent
//   /sleep      ?ms=N: sends "start\n", sleeps, then "done\n"
//   /bad-header header texts that must be refused, then a clean reply
//   /overlong   announces 5 bytes and writes 10
//   /identity   the calling thread's real and effective user ids
//   /events     what went wrong in earlier requests (failed reads/writes)
//   /count      how many requests reached HttpExtensionProc, this one included
//   /gather     ?n=N: held (HSE_STATUS_PENDING) until N such calls are inside
//               the extension at once, then all are answered "gathered N"

#include <isapi.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// A call that returned HSE_STATUS_PENDING, waiting for the worker. The control block stays usable
// until HSE_REQ_DONE_WITH_SESSION is sent for it.
struct PendingRequest {
    EXTENSION_CONTROL_BLOCK *ecb;
    std::string caller; // the thread that called HttpExtensionProc
};

// Guards gPending, gEvents, gStopping and gGathered; gCalls is atomic and needs no lock.
std::mutex gMutex;
std::condition_variable gWake;
std::deque<PendingRequest> gPending;
std::vector<std::string> gEvents;
bool gStopping = false;
std::thread gWorker;
std::atomic<int> gCalls{0};
std::vector<EXTENSION_CONTROL_BLOCK *> gGathered;

// Takes gMutex itself, so a caller must not hold it: the mutex is not recursive.
void Record(std::string event) {
    std::lock_guard lock(gMutex);
    gEvents.push_back(std::move(event));
}

// A failed lookup gives an empty string, the same as an empty value; only `found` tells the two
// apart. A value that does not fit the 8 KiB buffer also counts as not found.
std::string Variable(EXTENSION_CONTROL_BLOCK *ecb, const char *name, bool *found = nullptr) {
    char buffer[8192];
    DWORD size = sizeof buffer;
    const BOOL ok = ecb->GetServerVariable(ecb->ConnID, const_cast<char *>(name), buffer, &size);
    if (found)
        *found = ok != FALSE;
    return ok ? std::string(buffer) : std::string();
}

// Finds the first pair whose name is exactly `key`: in "hold-ms=5&ms=20" the key "ms" gives "20",
// because a match must begin at the start of a pair. Values come back as written, without
// percent-decoding, and a missing key looks the same as an empty value.
std::string QueryValue(const char *query, const std::string &key) {
    const std::string text = query ? query : "";
    std::size_t at = 0;
    while (at <= text.size()) {
        auto amp = text.find('&', at);
        if (amp == std::string::npos)
            amp = text.size();
        const std::string pair = text.substr(at, amp - at);
        if (pair.rfind(key + "=", 0) == 0)
            return pair.substr(key.size() + 1);
        // After the last pair this becomes text.size() + 1, which ends the loop even for an empty
        // query.
        at = amp + 1;
    }
    return {};
}

// For this request ISAPI takes the status line in the buffer argument and the header text in the
// last one, hence the cast to DWORD*. The caller's header text must end with the blank line.
bool SendHead(EXTENSION_CONTROL_BLOCK *ecb, const char *status, const std::string &headers) {
    return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char *>(status), nullptr,
                                      reinterpret_cast<DWORD *>(const_cast<char *>(headers.c_str()))) != FALSE;
}

bool Write(EXTENSION_CONTROL_BLOCK *ecb, const std::string &data) {
    // WriteClient changes size to the number of bytes written, so a short write is reported as a
    // failure too.
    DWORD size = static_cast<DWORD>(data.size());
    return ecb->WriteClient(ecb->ConnID, const_cast<char *>(data.data()), &size, 0) != FALSE && size == data.size();
}

// Sends a complete text response with its length taken from the body. Any extraHeaders must end in
// CRLF, as Content-Length is appended straight after them. The return value suits a handler that
// finishes within the call; for pending requests the caller signals the end separately.
DWORD Reply(EXTENSION_CONTROL_BLOCK *ecb, const std::string &body, const std::string &extraHeaders = "") {
    SendHead(ecb, "200 OK",
             "Content-Type: text/plain\r\n" + extraHeaders + "Content-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n");
    Write(ecb, body);
    return HSE_STATUS_SUCCESS;
}

// Keeps a value on one line of the /vars answer: ALL_HTTP holds one header per line, and its line
// breaks would otherwise look like further variables.
std::string Escaped(const std::string &text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

DWORD Vars(EXTENSION_CONTROL_BLOCK *ecb) {
    static const char *const kNames[] = {"SCRIPT_NAME",
                                         "PATH_INFO",
                                         "PATH_TRANSLATED",
                                         "URL",
                                         "HTTP_URL",
                                         "UNENCODED_URL",
                                         "QUERY_STRING",
                                         "REQUEST_METHOD",
                                         "REMOTE_ADDR",
                                         "REMOTE_PORT",
                                         "SERVER_NAME",
                                         "SERVER_PORT",
                                         "SERVER_PROTOCOL",
                                         "SERVER_SOFTWARE",
                                         "CONTENT_TYPE",
                                         "CONTENT_LENGTH",
                                         "HTTP_HOST",
                                         "HTTP_X_CUSTOM_THING",
                                         "HTTP_PRAGMA",
                                         "HTTP_NOT_SENT",
                                         "ALL_HTTP",
                                         "NO_SUCH_VARIABLE",
                                         "HTTPS",
                                         "SERVER_PORT_SECURE",
                                         "HTTPS_KEYSIZE",
                                         "HTTPS_SECRETKEYSIZE",
                                         "HTTPS_SERVER_ISSUER",
                                         "HTTPS_SERVER_SUBJECT",
                                         "CERT_SUBJECT",
                                         "CERT_ISSUER",
                                         "CERT_FLAGS"};
    std::string body;
    for (const char *name : kNames) {
        bool found = false;
        const std::string value = Variable(ecb, name, &found);
        body += name;
        // "NAME=" stands for a variable that exists but is empty, "NAME!" for one the server does
        // not know.
        body += found ? "=" + Escaped(value) : std::string("!");
        body += '\n';
    }
    body += "ecb.method=" + std::string(ecb->lpszMethod) + "\n";
    body += "ecb.query=" + std::string(ecb->lpszQueryString) + "\n";
    body += "ecb.pathInfo=" + std::string(ecb->lpszPathInfo) + "\n";
    body += "ecb.pathTranslated=" + std::string(ecb->lpszPathTranslated) + "\n";
    body += "ecb.contentType=" + std::string(ecb->lpszContentType) + "\n";
    body += "ecb.total=" + std::to_string(ecb->cbTotalBytes) + "\n";
    body += "ecb.available=" + std::to_string(ecb->cbAvailable) + "\n";
    // Too small a buffer: FALSE and the size needed.
    char tiny[2];
    // Even "GET" needs four bytes with its terminator, so two cannot hold it; size goes in as the
    // capacity and comes back as the server's answer.
    DWORD size = sizeof tiny;
    const BOOL fits = ecb->GetServerVariable(ecb->ConnID, const_cast<char *>("REQUEST_METHOD"), tiny, &size);
    body += "small-buffer=" + std::string(fits ? "TRUE" : "FALSE") + " needed " + std::to_string(size) + "\n";
    return Reply(ecb, body);
}

// Starts from the cbAvailable bytes the server preloaded and reads the rest up to cbTotalBytes.
// With 10000 of 50000 bytes preloaded, ReadClient has to deliver 40000, at most 16384 in each
// call. The reply headers show how the body was split between the two ways.
DWORD Echo(EXTENSION_CONTROL_BLOCK *ecb) {
    std::string body(reinterpret_cast<const char *>(ecb->lpbData), ecb->cbAvailable);
    int reads = 0;
    std::vector<char> chunk(16384);
    while (body.size() < ecb->cbTotalBytes) {
        DWORD size = static_cast<DWORD>(chunk.size());
        // A successful read of 0 bytes counts as a failure as well, since the loop would otherwise
        // make no progress.
        if (!ecb->ReadClient(ecb->ConnID, chunk.data(), &size) || size == 0) {
            Record("read failed after " + std::to_string(body.size()) + " bytes");
            return HSE_STATUS_ERROR;
        }
        ++reads;
        body.append(chunk.data(), size);
    }
    // Nothing more once the body is complete.
    DWORD extra = static_cast<DWORD>(chunk.size());
    // Reported as X-After-End: the byte count when the call succeeds, FALSE when it does not.
    const BOOL more = ecb->ReadClient(ecb->ConnID, chunk.data(), &extra);
    const std::string headers = "X-Preloaded: " + std::to_string(ecb->cbAvailable) +
                                "\r\nX-Total: " + std::to_string(ecb->cbTotalBytes) +
                                "\r\nX-Reads: " + std::to_string(reads) +
                                "\r\nX-After-End: " + (more ? std::to_string(extra) : std::string("FALSE")) + "\r\n";
    return Reply(ecb, body, headers);
}

DWORD Consume(EXTENSION_CONTROL_BLOCK *ecb) {
    std::size_t total = ecb->cbAvailable;
    // Kept per thread, so requests on the same thread reuse one buffer; its contents are
    // overwritten by each read, and only the sizes matter.
    thread_local std::vector<char> chunk(65536);
    while (total < ecb->cbTotalBytes) {
        DWORD size = static_cast<DWORD>(chunk.size());
        if (!ecb->ReadClient(ecb->ConnID, chunk.data(), &size) || size == 0)
            return HSE_STATUS_ERROR;
        total += size;
    }
    return Reply(ecb, std::to_string(total) + " bytes\n");
}

// Writes `total` pattern bytes in pieces of 8 KiB, as the real extension
// does; false when a write fails, with `sent` the bytes written before it.
bool WritePattern(EXTENSION_CONTROL_BLOCK *ecb, std::size_t total, std::size_t &sent) {
    std::string piece(8192, 'x');
    // sent grows by whole pieces only, so a failure in the second piece reports 8192 even if part
    // of that piece went out.
    for (sent = 0; sent < total;) {
        const std::size_t n = std::min(piece.size(), total - sent);
        for (std::size_t i = 0; i < n; ++i)
            piece[i] = static_cast<char>('a' + (sent + i) % 26);
        if (!Write(ecb, piece.substr(0, n)))
            return false;
        sent += n;
    }
    return true;
}

DWORD Stream(EXTENSION_CONTROL_BLOCK *ecb) {
    // A missing n parses as 0, which sends the head and no body.
    const std::size_t total = std::strtoull(QueryValue(ecb->lpszQueryString, "n").c_str(), nullptr, 10);
    SendHead(ecb, "200 OK", "Content-Type: application/octet-stream\r\n\r\n");
    // The head is already out when a write fails, so the failure is kept for /events and the call
    // still returns success.
    if (std::size_t sent = 0; !WritePattern(ecb, total, sent))
        Record("write failed after " + std::to_string(sent) + " bytes");
    return HSE_STATUS_SUCCESS;
}

std::string ThreadName() {
    // Linux limits thread names to 15 characters and a terminator, so they fit in full.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// A pending request's reply, written from another thread.
void WriteLater(EXTENSION_CONTROL_BLOCK *ecb, std::size_t total) {
    // Goes into the head as given and does not change what is written: "n=100&length=200"
    // announces 200 bytes and sends 100.
    const std::string length = QueryValue(ecb->lpszQueryString, "length");
    SendHead(ecb, "200 OK",
             "Content-Type: application/octet-stream\r\nContent-Length: " +
                 (length.empty() ? std::to_string(total) : length) + "\r\n\r\n");
    if (std::size_t sent = 0; !WritePattern(ecb, total, sent))
        Record("pending reply cut after " + std::to_string(sent) + " bytes");
}

// Runs on the worker with no lock held, and reads its options from the control block, which is
// still valid while the request is pending.
void AnswerPending(const PendingRequest &request) {
    EXTENSION_CONTROL_BLOCK *ecb = request.ecb;
    const int ms = std::atoi(QueryValue(ecb->lpszQueryString, "ms").c_str());
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const std::string n = QueryValue(ecb->lpszQueryString, "n");
    // The presence of n decides, not its value: "n=0" gives an empty pattern body, not the text
    // reply.
    if (!n.empty())
        WriteLater(ecb, std::strtoull(n.c_str(), nullptr, 10));
    else
        Reply(ecb, "answered later\n", "X-Called-On: " + request.caller + "\r\n");
    // Must come last, because the server may release the control block as soon as it is told the
    // session is done.
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr, nullptr);
}

// Answers queued requests one at a time in their order of arrival, so a long ?ms= also delays
// those behind it.
void WorkerLoop() {
    std::unique_lock lock(gMutex);
    while (true) {
        gWake.wait(lock, [] { return gStopping || !gPending.empty(); });
        // The wait ends with an empty queue only when gStopping is set, so requests already queued
        // are still answered before the thread ends.
        if (gPending.empty())
            return;
        const PendingRequest request = gPending.front();
        gPending.pop_front();
        // Unlocked while answering, so that other calls can queue meanwhile and Record, which
        // WriteLater may call, can take the mutex without deadlock.
        lock.unlock();
        AnswerPending(request);
        lock.lock();
    }
}

// Calls held until `n` are inside at once: only concurrent requests get through.
DWORD Gather(EXTENSION_CONTROL_BLOCK *ecb) {
    const std::size_t n = std::strtoull(QueryValue(ecb->lpszQueryString, "n").c_str(), nullptr, 10);
    std::vector<EXTENSION_CONTROL_BLOCK *> all;
    {
        // Adding and counting under one lock lets a single caller complete the group. With n=3 the
        // first two calls return pending and the third takes all three; a missing n is 0, so the
        // first call answers itself at once.
        std::lock_guard lock(gMutex);
        gGathered.push_back(ecb);
        // Once the lock is released another call may answer and finish this ecb, so it is not
        // touched again on this path.
        if (gGathered.size() < n)
            return HSE_STATUS_PENDING;
        // Leaves gGathered empty, so the next call starts a new group.
        all.swap(gGathered);
    }
    for (EXTENSION_CONTROL_BLOCK *each : all) {
        Reply(each, "gathered " + std::to_string(all.size()) + "\n");
        // The others returned HSE_STATUS_PENDING and need an explicit end; this call's own request
        // ends with the status returned below.
        if (each != ecb)
            each->ServerSupportFunction(each->ConnID, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr, nullptr);
    }
    return HSE_STATUS_SUCCESS;
}

DWORD BadHeader(EXTENSION_CONTROL_BLOCK *ecb) {
    struct Case {
        const char *status;
        const char *headers;
    };
    // In order: a bare LF, a bare CR, a line break in the status, text after the blank line, a
    // status without a code, and two Content-Length values that disagree.
    static const Case kCases[] = {
        {"200 OK", "X-A: 1\nX-Injected: yes\r\n\r\n"},
        {"200 OK", "X-A: 1\rX-Injected: yes\r\n\r\n"},
        {"200 OK\r\nX-Injected: yes", "Content-Length: 0\r\n\r\n"},
        {"200 OK", "Content-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\nX-Injected: yes\r\n\r\n"},
        {"OK", "Content-Length: 0\r\n\r\n"},
        {"200 OK", "Content-Length: 1\r\nContent-Length: 2\r\n\r\n"},
    };
    int accepted = 0;
    for (const Case &c : kCases)
        if (SendHead(ecb, c.status, c.headers))
            ++accepted;
    // When each case is refused this says "accepted 0", and it is then the first head to go out
    // for the request.
    Reply(ecb, "accepted " + std::to_string(accepted) + "\n");
    return HSE_STATUS_SUCCESS;
}

DWORD Identity(EXTENSION_CONTROL_BLOCK *ecb) {
    uid_t real = 0, effective = 0, saved = 0;
    // Linux keeps user ids per thread, and the system call reports those of the thread it runs on.
    syscall(SYS_getresuid, &real, &effective, &saved);
    return Reply(ecb, "real=" + std::to_string(real) + " effective=" + std::to_string(effective) + "\n");
}

// A body its client cut short, taken as far as it came: recorded with its
// length and whether it is the start of the byte pattern.
DWORD CutShort(EXTENSION_CONTROL_BLOCK *ecb, const std::string &path) {
    std::string body(reinterpret_cast<const char *>(ecb->lpbData), ecb->cbAvailable);
    std::vector<char> chunk(65536);
    // Unlike in Echo, a failed read is the expected end here: the loop stops and keeps what
    // arrived.
    while (body.size() < ecb->cbTotalBytes) {
        DWORD size = static_cast<DWORD>(chunk.size());
        if (!ecb->ReadClient(ecb->ConnID, chunk.data(), &size) || size == 0)
            break;
        body.append(chunk.data(), size);
    }
    // Checks against the same a to z cycle that WritePattern sends, so byte 26 must be 'a' again.
    // An empty body passes as "as sent".
    bool pattern = true;
    for (std::size_t i = 0; i < body.size() && pattern; ++i)
        pattern = body[i] == static_cast<char>('a' + i % 26);
    Record("cut short " + path + ": " + std::to_string(body.size()) + " of " + std::to_string(ecb->cbTotalBytes) +
           " bytes, " + (pattern ? "as sent" : "garbled"));
    return Reply(ecb, "cut short\n");
}

DWORD Events(EXTENSION_CONTROL_BLOCK *ecb) {
    std::string body;
    {
        // The list is copied under the lock and sent after it is released, so a slow client does
        // not hold up Record or the worker. Entries are not removed, and later calls return them
        // again.
        std::lock_guard lock(gMutex);
        for (const auto &event : gEvents)
            body += event + "\n";
    }
    return Reply(ecb, body);
}

} // namespace

EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO *version) {
    version->dwExtensionVersion = HSE_MAKE_VERSION(HSE_VERSION_MAJOR, HSE_VERSION_MINOR);
    std::strcpy(version->lpszExtensionDesc, "host test extension");
    // Started here, before requests arrive, because /pending relies on this thread for its
    // answers; TerminateExtension joins it.
    gWorker = std::thread(WorkerLoop);
    return TRUE;
}

EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK *ecb) {
    // Counted before any routing, so requests with other paths or cut-short bodies are included,
    // and /count reports its own number even if others arrive meanwhile.
    const int calls = ++gCalls;
    const std::string path = ecb->lpszPathInfo;
    // Asked before the path is looked at, so a cut-short request goes to CutShort and not to the
    // handler its path names.
    if (ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_OSTREL_BODY_CUT_SHORT, nullptr, nullptr, nullptr))
        return CutShort(ecb, path);
    if (path == "/take-cut-short") {
        const BOOL taken =
            ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_OSTREL_TAKE_CUT_SHORT_BODIES, nullptr, nullptr, nullptr);
        return Reply(ecb, taken ? "taken\n" : "refused\n");
    }
    if (path == "/count")
        return Reply(ecb, std::to_string(calls));
    // The slash in the prefix keeps paths such as "/varsity" out; they get the default reply.
    if (path == "/vars" || path.rfind("/vars/", 0) == 0)
        return Vars(ecb);
    if (path == "/echo")
        return Echo(ecb);
    if (path == "/consume")
        return Consume(ecb);
    if (path == "/stream")
        return Stream(ecb);
    if (path == "/called-on")
        return Reply(ecb, ThreadName());
    if (path == "/pending") {
        const int holdMs = std::atoi(QueryValue(ecb->lpszQueryString, "hold-ms").c_str());
        // The hold comes before queuing, so it keeps the calling thread busy and the worker cannot
        // answer during it.
        if (holdMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
        {
            std::lock_guard lock(gMutex);
            // The name is taken here because on the worker ThreadName would give the worker's own.
            // From this point the worker owns the request, and ecb is not used again in this call.
            gPending.push_back(PendingRequest{ecb, ThreadName()});
        }
        gWake.notify_one();
        return HSE_STATUS_PENDING;
    }
    if (path == "/redirect") {
        const std::string to = QueryValue(ecb->lpszQueryString, "to");
        const std::string url = to.empty() ? "/elsewhere" : to;
        return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP, const_cast<char *>(url.c_str()),
                                          nullptr, nullptr)
                   ? HSE_STATUS_SUCCESS
                   : HSE_STATUS_ERROR;
    }
    if (path == "/error")
        return HSE_STATUS_ERROR;
    if (path == "/sleep") {
        const int ms = std::atoi(QueryValue(ecb->lpszQueryString, "ms").c_str());
        // The length is 11 because "start\n" has 6 bytes and "done\n" 5; both must change together
        // with it.
        SendHead(ecb, "200 OK", "Content-Type: text/plain\r\nContent-Length: 11\r\n\r\n");
        Write(ecb, "start\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        Write(ecb, "done\n");
        return HSE_STATUS_SUCCESS;
    }
    if (path == "/bad-header")
        return BadHeader(ecb);
    if (path == "/gather")
        return Gather(ecb);
    if (path == "/overlong") {
        SendHead(ecb, "200 OK", "Content-Length: 5\r\n\r\n");
        const bool whole = Write(ecb, "0123456789");
        // The head has already announced 5 bytes, so the outcome of the 10-byte write is left for
        // /events to report.
        Record(std::string("overlong write ") + (whole ? "accepted" : "refused"));
        return HSE_STATUS_SUCCESS;
    }
    if (path == "/identity")
        return Identity(ecb);
    if (path == "/events")
        return Events(ecb);
    return Reply(ecb, "test extension: " + path + "\n");
}

// Lets the worker finish what is queued, then waits for it, so that no thread is still running the
// extension's code when it is unloaded.
EXPORT BOOL TerminateExtension(DWORD) {
    {
        // Setting the flag under the mutex prevents the worker from testing it just before the
        // change and then sleeping through the notification.
        std::lock_guard lock(gMutex);
        gStopping = true;
    }
    gWake.notify_all();
    // A thread that was never started is not joinable, and joining it would throw.
    if (gWorker.joinable())
        gWorker.join();
    return TRUE;
}
