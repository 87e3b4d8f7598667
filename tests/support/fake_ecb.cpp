/*
 * Plays a web server for one request: the setters fill the control block and the server variables,
 * the extension calls back through four static functions, and what it sends is kept for the test
 * to read. ConnID carries the object's address, which is how the static callbacks find their
 * object. Set up the request before handing out the block, because the setters for method, path,
 * query, headers and body take no lock. The callbacks and the readers of captured data share one
 * mutex.
 */
#include "fake_ecb.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <unistd.h>

namespace ostrel::testing {

// The control block holds pointers into its own object, so the object is made on the heap at once
// and only the owning pointer is passed on.
std::unique_ptr<FakeEcb> FakeEcb::ForPath(std::string path) {
    auto ecb = std::make_unique<FakeEcb>();
    ecb->PathInfo(std::move(path));
    return ecb;
}

FakeEcb::FakeEcb() {
    ecb_.cbSize = sizeof(ecb_);
    ecb_.dwVersion = HSE_MAKE_VERSION(HSE_VERSION_MAJOR, HSE_VERSION_MINOR);
    // Self casts this back to the object, so the object must stay at its address until the last
    // callback.
    ecb_.ConnID = this;
    ecb_.GetServerVariable = &FakeEcb::GetServerVariable;
    ecb_.WriteClient = &FakeEcb::WriteClient;
    ecb_.ReadClient = &FakeEcb::ReadClient;
    ecb_.ServerSupportFunction = &FakeEcb::ServerSupportFunction;
    variables_["REMOTE_ADDR"] = "127.0.0.1";
    variables_["SERVER_NAME"] = "localhost";
    variables_["SERVER_PORT"] = "80";
    variables_["SERVER_PROTOCOL"] = "HTTP/1.1";
    variables_["HTTP_HOST"] = "localhost";
    // These three calls point the block's strings at members, so a request with nothing else set
    // still has valid pointers.
    Method("GET");
    Body("");
    RefreshUrls();
}

FakeEcb &FakeEcb::Method(std::string method) {
    method_ = std::move(method);
    variables_["REQUEST_METHOD"] = method_;
    // The block points into the member string, so the pointer is taken again after each
    // assignment, which may change the buffer.
    ecb_.lpszMethod = method_.data();
    return *this;
}

FakeEcb &FakeEcb::PathInfo(std::string path) {
    pathInfo_ = std::move(path);
    RefreshUrls();
    return *this;
}

FakeEcb &FakeEcb::Query(std::string query) {
    query_ = std::move(query);
    RefreshUrls();
    return *this;
}

FakeEcb &FakeEcb::ScriptName(std::string script) {
    scriptName_ = std::move(script);
    RefreshUrls();
    return *this;
}

FakeEcb &FakeEcb::RemoteAddr(std::string addr) {
    return Variable("REMOTE_ADDR", std::move(addr));
}

FakeEcb &FakeEcb::Header(const std::string &name, std::string value) {
    // "X-Forwarded-For" becomes "HTTP_X_FORWARDED_FOR".
    std::string key = "HTTP_" + name;
    for (char &c : key)
        c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Variable(key, std::move(value));
}

FakeEcb &FakeEcb::Variable(const std::string &name, std::string value) {
    // Changes the table only: setting REQUEST_METHOD here leaves lpszMethod as it was.
    variables_[name] = std::move(value);
    return *this;
}

FakeEcb &FakeEcb::RemoveVariable(const std::string &name) {
    variables_.erase(name);
    return *this;
}

FakeEcb &FakeEcb::Body(std::string body, std::size_t preload, std::string contentType) {
    body_ = std::move(body);
    // With a body of 100 bytes and a preload of 40, cbTotalBytes is 100, cbAvailable is 40 and
    // ReadClient starts at byte 40. A preload larger than the body is cut to its size.
    bodyReadPos_ = std::min(preload, body_.size());
    contentType_ = std::move(contentType);
    ecb_.cbTotalBytes = static_cast<DWORD>(body_.size());
    ecb_.cbAvailable = static_cast<DWORD>(bodyReadPos_);
    ecb_.lpbData = reinterpret_cast<unsigned char *>(body_.data());
    ecb_.lpszContentType = contentType_.data();
    variables_["CONTENT_TYPE"] = contentType_;
    // An empty body has no CONTENT_LENGTH at all, so asking for it fails; CONTENT_TYPE stays
    // present even when empty.
    if (body_.empty())
        variables_.erase("CONTENT_LENGTH");
    else
        variables_["CONTENT_LENGTH"] = std::to_string(body_.size());
    return *this;
}

FakeEcb &FakeEcb::LendsBody() {
    constexpr std::size_t kTail = 16;
    // make_unique zeroes the array, so the body is followed by 16 zero bytes. The copy is taken
    // from the current body, and a later Body call would point lpbData back at body_.
    lendable_ = std::make_unique<unsigned char[]>(body_.size() + kTail);
    std::memcpy(lendable_.get(), body_.data(), body_.size());
    ecb_.lpbData = lendable_.get();
    return *this;
}

FakeEcb &FakeEcb::DurableUploads(bool durable) {
    std::lock_guard lock(mutex_);
    durableUploads_ = durable;
    return *this;
}

int FakeEcb::DurableUploadsQuestions() const {
    std::lock_guard lock(mutex_);
    return durableUploadsQuestions_;
}

FakeEcb &FakeEcb::CutShort() {
    std::lock_guard lock(mutex_);
    cutShort_ = true;
    return *this;
}

int FakeEcb::CutShortBodiesTaken() const {
    std::lock_guard lock(mutex_);
    return cutShortBodiesTaken_;
}

bool FakeEcb::BodyLent() const {
    std::lock_guard lock(mutex_);
    return lent_;
}

std::size_t FakeEcb::BytesReadClient() const {
    std::lock_guard lock(mutex_);
    return bytesRead_;
}

// Run after each change of path, query or script name, since it renews the pointers and all
// derived variables. A value given to HTTP_URL through Variable is therefore overwritten by the
// next such setter.
void FakeEcb::RefreshUrls() {
    ecb_.lpszPathInfo = pathInfo_.data();
    ecb_.lpszQueryString = query_.data();
    pathTranslated_ = "/srv/site" + pathInfo_;
    ecb_.lpszPathTranslated = pathTranslated_.data();
    variables_["SCRIPT_NAME"] = scriptName_;
    variables_["URL"] = scriptName_;
    variables_["PATH_INFO"] = pathInfo_;
    variables_["PATH_TRANSLATED"] = pathTranslated_;
    variables_["QUERY_STRING"] = query_;
    // For example "/scripts/OstrelHelper.dll" + "/datasnap/rest/A" + "?x=1"; an empty query adds
    // no question mark.
    std::string raw = scriptName_ + pathInfo_;
    if (!query_.empty())
        raw += "?" + query_;
    variables_["HTTP_URL"] = raw;
    variables_["UNENCODED_URL"] = raw;
}

FakeEcb::Reply FakeEcb::Captured() const {
    std::lock_guard lock(mutex_);
    return reply_;
}

std::vector<OSTREL_SESSION_COUNT> FakeEcb::SessionCountOffers() const {
    std::lock_guard lock(mutex_);
    return sessionCountOffers_;
}

bool FakeEcb::WaitDone(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so a signal that came earlier is not missed.
    return doneSignal_.wait_for(lock, timeout, [&] { return reply_.doneCalls > 0; });
}

int FakeEcb::Status() const {
    std::lock_guard lock(mutex_);
    // A redirect sent without a header call has no status line, so 302 is reported for it.
    // Otherwise the leading digits count: "200 OK" gives 200, and no reply yet gives 0.
    if (!reply_.redirect.empty() && reply_.headerCalls == 0)
        return 302;
    return std::atoi(reply_.statusText.c_str());
}

std::string FakeEcb::HeaderValue(const std::string &name) const {
    std::lock_guard lock(mutex_);
    const std::string &h = reply_.headers;
    std::size_t pos = 0;
    while (pos < h.size()) {
        std::size_t end = h.find("\r\n", pos);
        if (end == std::string::npos)
            end = h.size();
        std::string_view line(h.data() + pos, end - pos);
        std::size_t colon = line.find(':');
        // The colon's position must equal the name's length, 12 for "Content-Type", which also
        // keeps the comparison inside the line. The first matching header wins.
        if (colon != std::string_view::npos && colon == name.size() &&
            std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            return std::string(value);
        }
        pos = end + 2;
    }
    return "";
}

void FakeEcb::FailWrites(bool fail) {
    std::lock_guard lock(mutex_);
    failWrites_ = fail;
}

FakeEcb &FakeEcb::RefuseUploadReports() {
    std::lock_guard lock(mutex_);
    refuseUploadReports_ = true;
    return *this;
}

// The caller must hold mutex_. Both lists grow together, so equal indexes describe the same
// callback.
void FakeEcb::NoteCallback() {
    reply_.callbackThreads.push_back(std::this_thread::get_id());
    reply_.callbackEuids.push_back(static_cast<unsigned>(geteuid()));
}

FakeEcb &FakeEcb::OnServerVariable(std::function<void(const std::string &name)> hook) {
    onServerVariable_ = std::move(hook);
    return *this;
}

BOOL FakeEcb::GetServerVariable(HCONN conn, char *name, void *buffer, DWORD *size) {
    FakeEcb &self = Self(conn);
    // Runs before the lock is taken, so a hook that blocks does not hold up other callbacks or the
    // test's own readers.
    if (self.onServerVariable_)
        self.onServerVariable_(name);
    std::lock_guard lock(self.mutex_);
    self.NoteCallback();
    auto it = self.variables_.find(name);
    if (it == self.variables_.end()) {
        *size = 0;
        return FALSE;
    }
    const std::string &value = it->second;
    // Counts the closing zero, so "GET" needs 4 bytes. A buffer too small gets the needed size
    // back, while an unknown name gets 0, which lets the caller tell the two failures apart.
    DWORD needed = static_cast<DWORD>(value.size() + 1);
    if (*size < needed) {
        *size = needed;
        return FALSE;
    }
    std::memcpy(buffer, value.c_str(), needed);
    *size = needed;
    return TRUE;
}

BOOL FakeEcb::WriteClient(HCONN conn, void *buffer, DWORD *bytes, DWORD) {
    FakeEcb &self = Self(conn);
    std::lock_guard lock(self.mutex_);
    self.NoteCallback();
    // A failed write is still noted as a callback, but adds nothing to the body, sizes or events.
    if (self.failWrites_)
        return FALSE;
    self.reply_.body.append(static_cast<const char *>(buffer), *bytes);
    self.reply_.writeSizes.push_back(*bytes);
    self.reply_.events.push_back("write");
    return TRUE;
}

BOOL FakeEcb::ReadClient(HCONN conn, void *buffer, DWORD *size) {
    FakeEcb &self = Self(conn);
    std::lock_guard lock(self.mutex_);
    self.NoteCallback();
    if (self.lent_) {
        *size = 0; // the extension has it all
        return TRUE;
    }
    // With 60 bytes left and a buffer of 50, the calls give 50, then 10, then 0. The end of the
    // body is TRUE with size 0, not a failure.
    std::size_t n = std::min<std::size_t>(*size, self.body_.size() - self.bodyReadPos_);
    std::memcpy(buffer, self.body_.data() + self.bodyReadPos_, n);
    self.bodyReadPos_ += n;
    self.bytesRead_ += n;
    // A request for zero bytes does not count as a read, so the body can still be lent after it.
    if (*size > 0)
        self.readStarted_ = true; // lent only before the first read
    *size = static_cast<DWORD>(n);
    return TRUE;
}

BOOL FakeEcb::ServerSupportFunction(HCONN conn, DWORD request, void *buffer, DWORD *, DWORD *dataType) {
    FakeEcb &self = Self(conn);
    std::lock_guard lock(self.mutex_);
    self.NoteCallback();
    switch (request) {
    case HSE_REQ_SEND_RESPONSE_HEADER:
        self.reply_.statusText = buffer ? static_cast<const char *>(buffer) : "200 OK";
        // For this request the header block arrives through the dataType parameter, hence the cast
        // from DWORD pointer to text.
        self.reply_.headers = dataType ? reinterpret_cast<const char *>(dataType) : "";
        self.reply_.statusCode = self.ecb_.dwHttpStatusCode;
        ++self.reply_.headerCalls;
        self.reply_.events.push_back("header");
        return TRUE;
    case HSE_REQ_SEND_URL_REDIRECT_RESP:
        self.reply_.redirect = buffer ? static_cast<const char *>(buffer) : "";
        self.reply_.events.push_back("redirect");
        return TRUE;
    case HSE_REQ_DONE_WITH_SESSION:
        ++self.reply_.doneCalls;
        self.reply_.events.push_back("done");
        self.doneSignal_.notify_all();
        return TRUE;
    case HSE_REQ_OSTREL_SESSION_COUNT:
        self.sessionCountOffers_.push_back(*static_cast<const OSTREL_SESSION_COUNT *>(buffer));
        return TRUE;
    case HSE_REQ_OSTREL_DURABLE_UPLOADS:
        // Counted before the answer is chosen, so refused questions count too. FALSE means the
        // question is refused; a server set to false returns TRUE and writes FALSE into the
        // buffer.
        ++self.durableUploadsQuestions_;
        if (!self.durableUploads_ || !buffer)
            return FALSE;
        *static_cast<BOOL *>(buffer) = *self.durableUploads_ ? TRUE : FALSE;
        return TRUE;
    case HSE_REQ_OSTREL_TAKE_CUT_SHORT_BODIES:
        ++self.cutShortBodiesTaken_;
        return TRUE;
    case HSE_REQ_OSTREL_BODY_CUT_SHORT:
        return self.cutShort_ ? TRUE : FALSE;
    case HSE_REQ_OSTREL_UPLOAD: {
        const auto *upload = static_cast<const OSTREL_UPLOAD *>(buffer);
        // cbSize is checked before the other fields are read, as a smaller structure may not hold
        // them.
        if (!upload || upload->cbSize < sizeof(OSTREL_UPLOAD))
            return FALSE;
        // Recorded even when reports are refused, so a test can see what was sent in both cases.
        self.reply_.uploads.push_back(
            upload->fStored ? "stored" : "failed: " + std::string(upload->lpszReason ? upload->lpszReason : "(none)"));
        return self.refuseUploadReports_ ? FALSE : TRUE;
    }
    case HSE_REQ_OSTREL_LEND_BODY: {
        auto *lent = static_cast<OSTREL_LENT_BODY *>(buffer);
        // The body is lent once at most, and only before ReadClient has been asked for bytes, so
        // no part of it is delivered both ways.
        if (!self.lendable_ || self.lent_ || self.readStarted_ || !lent || lent->cbSize < sizeof(OSTREL_LENT_BODY))
            return FALSE;
        lent->lpbBody = self.lendable_.get();
        // The length leaves out the zero bytes that follow the body.
        lent->cbBody = self.body_.size();
        self.lent_ = true;
        return TRUE;
    }
    default:
        return FALSE;
    }
}

} // namespace ostrel::testing
