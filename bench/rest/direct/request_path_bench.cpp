// The extension's own work per small request, without the network and the
// worker hand-off: this program is named HTTPD.EXE, so the loaded library
// answers on the calling thread. The server side is a minimal in-memory one
// (a fixed table of variables, replies counted and dropped), so that what is
// measured is the library's. Each benchmark reports the allocations per
// request of the whole program beside the time.

#include "allocation_counter.h"
#include "loaded_extension.h"

#include <isapi.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using ostrel::testing::LoadedExtension;

constexpr char kScript[] = "/scripts/OstrelHelper.dll";
constexpr char kEchoPath[] = "/datasnap/rest/TOstrelHelper/EchoString/abc";
// Must name the file that Extension() writes into the library's folder.
constexpr char kStaticPath[] = "/bench.css";

// One request as a web server hands it over, replayed as often as asked.
class BenchRequest {
public:
    // Fills the table that GetServerVariable searches. SCRIPT_NAME and URL hold the script alone,
    // while HTTP_URL holds the script with the path info after it.
    explicit BenchRequest(std::string pathInfo) : pathInfo_(std::move(pathInfo)) {
        std::string url = std::string(kScript) + pathInfo_;
        variables_ = {
            {"REMOTE_ADDR", "127.0.0.1"},
            {"SERVER_NAME", "127.0.0.1"},
            {"SERVER_PORT", "8080"},
            {"SERVER_PROTOCOL", "HTTP/1.1"},
            {"REQUEST_METHOD", "GET"},
            {"SCRIPT_NAME", kScript},
            {"URL", kScript},
            {"PATH_INFO", pathInfo_},
            {"HTTP_URL", url},
            {"HTTP_HOST", "127.0.0.1:8080"},
            {"HTTP_ACCEPT", "*/*"},
        };
    }

    void AddHeader(std::string variable, std::string value) {
        variables_.emplace_back(std::move(variable), std::move(value));
    }

    // Runs the request once; the status the extension set.
    DWORD Run(LoadedExtension &extension) {
        // Zeroed first, so the byte counts of the body are 0 and the request carries none. The
        // block lives on this stack frame, which works because the library answers before
        // HttpExtensionProc returns.
        EXTENSION_CONTROL_BLOCK ecb{};
        ecb.cbSize = sizeof ecb;
        ecb.dwVersion = HSE_MAKE_VERSION(HSE_VERSION_MAJOR, HSE_VERSION_MINOR);
        // The callbacks are static; the connection handle is how they find this object again.
        ecb.ConnID = this;
        ecb.lpszMethod = method_;
        ecb.lpszQueryString = empty_;
        ecb.lpszPathInfo = pathInfo_.data();
        ecb.lpszPathTranslated = empty_;
        ecb.lpszContentType = empty_;
        ecb.GetServerVariable = &GetServerVariable;
        ecb.WriteClient = &WriteClient;
        ecb.ReadClient = &ReadClient;
        ecb.ServerSupportFunction = &ServerSupportFunction;
        // Cleared on each run, or the reply to an earlier run could pass for one to this run.
        headerSent_ = false;
        if (extension.HttpExtensionProc(&ecb) == HSE_STATUS_ERROR || !headerSent_)
            throw std::runtime_error("the request failed: " + pathInfo_);
        return ecb.dwHttpStatusCode;
    }

    // The header block of the last reply.
    const std::string &LastHeaders() const noexcept { return lastHeaders_; }

private:
    static BenchRequest &Self(HCONN conn) { return *static_cast<BenchRequest *>(conn); }

    // Follows the ISAPI contract: *size brings the room in the buffer and returns the length with
    // the closing null.
    static BOOL GetServerVariable(HCONN conn, char *name, void *buffer, DWORD *size) {
        for (const auto &[variable, value] : Self(conn).variables_) {
            if (variable != name)
                continue;
            // Equal is also too small, as the null needs a byte: for GET a buffer of 3 is refused,
            // and *size becomes 4.
            if (*size <= value.size()) {
                *size = static_cast<DWORD>(value.size() + 1);
                return FALSE;
            }
            std::memcpy(buffer, value.c_str(), value.size() + 1);
            *size = static_cast<DWORD>(value.size() + 1);
            return TRUE;
        }
        *size = 0;
        // A size of 0 tells an unknown variable from a buffer that is too small.
        return FALSE;
    }
    static BOOL WriteClient(HCONN conn, void *, DWORD *bytes, DWORD) {
        benchmark::DoNotOptimize(*bytes);
        Self(conn).written_ += *bytes;
        return TRUE;
    }
    // Success with zero bytes means the end of the body.
    static BOOL ReadClient(HCONN, void *, DWORD *size) {
        *size = 0;
        return TRUE;
    }
    // Only the sending of the header is supported; other requests get FALSE.
    static BOOL ServerSupportFunction(HCONN conn, DWORD request, void *, DWORD *, DWORD *headers) {
        if (request != HSE_REQ_SEND_RESPONSE_HEADER)
            return FALSE;
        BenchRequest &self = Self(conn);
        self.headerSent_ = true;
        // For this request ISAPI passes the header text through the DWORD pointer, hence the cast.
        // assign reuses the string's memory when the text fits, so repeated runs add no allocation
        // of their own here.
        self.lastHeaders_.assign(headers ? reinterpret_cast<const char *>(headers) : "");
        return TRUE;
    }

    std::string pathInfo_;
    std::vector<std::pair<std::string, std::string>> variables_;
    // Writable arrays, because the control block takes plain char pointers and not const ones.
    char method_[4] = "GET";
    char empty_[1] = "";
    bool headerSent_ = false;
    std::size_t written_ = 0;
    std::string lastHeaders_;
};

// Loads and announces the library on the first call only. A failed announcement is remembered, so
// later calls throw as well.
LoadedExtension &Extension() {
    static LoadedExtension extension;
    static const bool announced = [] {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the library is announced.
        std::ofstream(extension.Folder() / "bench.css") << std::string(1024, 'a');
        return extension.Announce() == TRUE;
    }();
    if (!announced)
        throw std::runtime_error("GetExtensionVersion failed");
    return extension;
}

void RunRequests(benchmark::State &state, BenchRequest &request) {
    LoadedExtension &extension = Extension();
    request.Run(extension); // warm: the web module, the file's pages
    // Read after the warm run, so what the library sets up once is not charged to the requests.
    // 40000 further allocations over 1000 rounds would report 40.
    const std::size_t allocationsBefore = ostrel::bench::AllocationCount();
    for (auto _ : state)
        benchmark::DoNotOptimize(request.Run(extension));
    const double allocations = static_cast<double>(ostrel::bench::AllocationCount() - allocationsBefore);
    state.counters["allocs/request"] = allocations / static_cast<double>(state.iterations());
}

void BM_EchoStringNewSession(benchmark::State &state) {
    BenchRequest request(kEchoPath);
    RunRequests(state, request);
}
BENCHMARK(BM_EchoStringNewSession);

void BM_EchoStringInSession(benchmark::State &state) {
    BenchRequest opening(kEchoPath);
    opening.Run(Extension());
    // A reference into opening, which therefore has to outlive the parsing below.
    const std::string &headers = opening.LastHeaders();
    // Cuts the session out of the reply: from "dssession=1.2.3,dssessionexpires=1200000" it takes
    // "dssession=1.2.3". The equals sign in the search keeps it from matching dssessionexpires.
    const std::size_t start = headers.find("dssession=");
    const std::size_t end = headers.find(',', start);
    if (start == std::string::npos || end == std::string::npos)
        throw std::runtime_error("no session in the reply");
    BenchRequest request(kEchoPath);
    request.AddHeader("HTTP_PRAGMA", headers.substr(start, end - start));
    RunRequests(state, request);
}
BENCHMARK(BM_EchoStringInSession);

// Asks for the 1024-byte file, so the figure covers the library's file path without any REST
// method.
void BM_StaticFile(benchmark::State &state) {
    BenchRequest request(kStaticPath);
    RunRequests(state, request);
}
BENCHMARK(BM_StaticFile);

} // namespace

BENCHMARK_MAIN();
