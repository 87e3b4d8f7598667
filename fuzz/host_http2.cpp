// Frames from a client, after its connection preface, through the HTTP/2
// session into a test exchange: libnghttp2 reads them, each stream that
// asks becomes an exchange whose call runs at once and answers with what it
// read (its path, its body), and the replies go back out. The input comes
// in two pieces, as two reads of the socket would bring it, with the calls'
// news and the session's output taken between them.

#include "fuzz_input.h"

#include <http2/session.h>

#include <isapi.h>

#include <string>

namespace {

using namespace ostrel::host;

DWORD Answer(EXTENSION_CONTROL_BLOCK *ecb) {
    std::string body(ecb->lpszPathInfo);
    body.append(reinterpret_cast<const char *>(ecb->lpbData), ecb->cbAvailable);
    char chunk[4096];
    DWORD size = sizeof chunk;
    while (ecb->ReadClient(ecb->ConnID, chunk, &size) && size > 0) {
        body.append(chunk, size);
        size = sizeof chunk;
    }
    std::string head = "Content-Type: text/plain\r\n";
    // Every other reply leaves its length to the stream's end.
    if (body.size() % 2 == 0)
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "\r\n";
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char *>("200 OK"), nullptr,
                               reinterpret_cast<DWORD *>(head.data()));
    DWORD bytes = static_cast<DWORD>(body.size());
    ecb->WriteClient(ecb->ConnID, body.data(), &bytes, 0);
    return HSE_STATUS_SUCCESS;
}

class Inline final : public Http2Session::Owner {
public:
    void RunCall(ExtensionCall &call) override { call.RunInline(); }
    void BytesMoved(std::uint64_t) override {}
};

struct World {
    World() {
        settings.maxBodyBytes = 1 << 16;
        settings.http2MaxStreams = 16;
        settings.http2MaxCalls = 4;
        environment.httpExtensionProc = &Answer;
    }
    Settings settings;
    Metrics metrics;
    AccessLog accessLog{""};
    ByteBudget memory{1 << 20};
    ByteBudget disk{1 << 20};
    ExchangeServices services{metrics, accessLog, memory, disk, 1024};
    CallEnvironment environment;
    std::atomic<bool> draining{false};
    WaitPlaces waits{4};
    ConnectionEnds ends{"127.0.0.1", 1000, "127.0.0.1", 80};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static World world;
    if (size == 0)
        return 0;
    const std::string_view input = ostrel::fuzz::Bytes(data + 1, size - 1);
    const std::size_t cut = std::min<std::size_t>(data[0] * 16, input.size());

    Inline owner;
    bool woken = false;
    CallNews news([&woken] { woken = true; });
    Http2Session session(Http2Session::Shared{world.settings, world.services, world.environment, "/site", world.metrics,
                                              world.draining, world.waits},
                         world.ends, nullptr, owner, news);
    std::string preface(kHttp2Preface);
    preface.append("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9); // an empty SETTINGS
    session.Receive(reinterpret_cast<const std::uint8_t *>(preface.data()), preface.size());
    std::string out;
    for (const std::string_view piece : {input.substr(0, cut), input.substr(cut)}) {
        if (!session.Receive(reinterpret_cast<const std::uint8_t *>(piece.data()), piece.size()))
            break;
        for (int round = 0; round < 8 && (woken || session.WantsWrite()); ++round) {
            if (std::exchange(woken, false))
                session.TakeCallNews();
            out.clear();
            session.Output(out, 1 << 16);
        }
    }
    session.Sweep(Http2Session::Clock::now() + std::chrono::hours(1));
    session.CancelAll();
    return 0;
}
