// The memory one upload request holds at its peak, per byte of its body,
// for bodies of 30 MB in each shape a client may choose: the body read into
// its buffer, parsed as the REST layer does, and the upload call run on the
// object (which refuses every shape but the image upload, as a request
// would). Bodies whose values would need more memory than the bound are
// refused by the parse; "refused" counts them.

#include "allocation_counter.h"
#include "session_folder.h"

#include "app/ostrel_helper_methods.h"

#include "platform/code_page.h"
#include "platform/errors.h"
#include "platform/json/json_value.h"
#include "rest/protocol/rest_body_json.h"
#include "rest/protocol/rest_errors.h"
#include "upload_bytes.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace ostrel;

constexpr std::size_t kBody = 30000000;

// A body of about kBody bytes: head, then `item` repeated with commas, then tail.
std::string Repeated(const std::string &head, const std::string &item, const std::string &tail) {
    std::string body = head;
    body.reserve(kBody + item.size() + tail.size());
    while (body.size() + item.size() + 1 + tail.size() < kBody) {
        body += item;
        body += ',';
    }
    body += item;
    body += tail;
    return body;
}

std::string Shape(int shape) {
    switch (shape) {
    case 0: // many small numbers
        return Repeated(R"({"sessionid":"nosuch","filename":"a","x":[)", "0", "]}");
    case 1: // deep arrays, side by side
        return Repeated("[", std::string(32, '[') + std::string(32, ']'), "]");
    case 2: // many short strings
        return Repeated("[", R"("")", "]");
    case 3: // many members
        return Repeated("{", R"("":0)", "}");
    default: { // an image upload as the clients send it
        const std::string frame = R"({"sessionid":"42","filename":"picture.png","image":""})";
        return R"({"sessionid":"42","filename":"picture.png","image":")" +
               testing::Base64(testing::RandomBytes((kBody - frame.size()) / 4 * 3, 7)) + "\"}";
    }
    }
}

using ostrel::bench::SessionFolder;

void BM_PeakMemoryOfOneBody(benchmark::State &state) {
    const std::string body = Shape(static_cast<int>(state.range(0)));
    SessionFolder folder("ostrel_body_memory_bench");
    const std::u16string dll = folder.DllPath();
    bool refused = false;
    std::size_t extra = 0;
    for (auto _ : state) {
        ostrel::bench::ResetPeak();
        const std::size_t before = ostrel::bench::HeldBytes();
        try {
            const rest::TDSRequestBody parsed{platform::TTextBuffer(body)};
            refused = false;
            app::UpdateUploadImage(parsed.Value().AsObject(), dll);
        } catch (const rest::EDSRESTException &) {
            refused = true; // the usual error reply
        } catch (const platform::Exception &) {
            // parsed, and refused by the call
        }
        extra = ostrel::bench::PeakHeldBytes() - before;
    }
    state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
    state.counters["peak_MB"] = static_cast<double>(extra) / 1e6;
    state.counters["peak_per_body"] = static_cast<double>(extra) / static_cast<double>(body.size());
    state.counters["refused"] = refused ? 1 : 0;
}
BENCHMARK(BM_PeakMemoryOfOneBody)
    ->ArgName("shape") // 0 numbers, 1 deep arrays, 2 short strings, 3 members, 4 image
    ->DenseRange(0, 4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
