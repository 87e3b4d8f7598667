/*
 * Measures an image upload stage by stage: a plain memcpy as the yardstick, Base64 decoding,
 * parsing of the JSON body, and the whole app::UpdateUploadImage call, first for time and then for
 * memory. The inputs come from a seeded generator, and the shared ones are built once in function
 * statics, so runs work on the same bytes. Timed results go through DoNotOptimize, or are
 * compared, so that the work cannot be dropped. The memory benchmarks depend on an order of calls:
 * ResetPeak, HeldBytes, the work, then PeakHeldBytes.
 */
#include "allocation_counter.h"
#include "session_folder.h"

#include "app/ostrel_helper_methods.h"

#include "platform/code_page.h"
#include "platform/json/json_document.h"
#include "platform/mime/base64_groups.h"
#include "platform/mime/id_decoder_mime.h"
#include "platform/streams/memory_stream.h"
#include "upload_bytes.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace ostrel;

constexpr std::size_t kTenMiB = 10u << 20;

// The fixed seed yields the same bytes on each call. Only whole words of 8 bytes are filled, so a
// size of 20 gets 16 random bytes and keeps 4 zeros at its end.
std::string RandomBytes(std::size_t size) {
    std::mt19937_64 random(42);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

using ::ostrel::testing::Base64;

// 10 MiB of Base64 text.
const std::string &AsciiText() {
    // 10485760 / 4 * 3 is 7864320 bytes, a multiple of 3, so the Base64 has no padding and is
    // exactly 10485760 characters long. The group benchmark below relies on that.
    static const std::string text = Base64(RandomBytes(kTenMiB / 4 * 3));
    return text;
}

std::string UploadBody(const std::string &imageText) {
    return R"({"sessionid":"42","filename":"picture.png","image":")" + imageText + "\"}";
}

// An upload body of 10 MiB in all.
const std::string &TenMiBBody() {
    static const std::string body = [] {
        // The body with an empty image gives the length of the fixed part, 54 characters. What
        // remains holds 2621426 whole groups of four, made from 7864278 bytes, and the body comes
        // to 10485758 characters, two short of 10 MiB.
        const std::string frame = UploadBody("");
        return UploadBody(Base64(RandomBytes((kTenMiB - frame.size()) / 4 * 3)));
    }();
    return body;
}

// The rate of a bare copy of the same text, to set the decoding and parsing rates against.
void CopyBench(benchmark::State &state, const std::string &source) {
    std::vector<char> target(source.size());
    std::memcpy(target.data(), source.data(), source.size()); // touch every page first
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        // Together with ClobberMemory this makes the compiler treat the target as read, or it
        // could drop copies whose result nobody uses.
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source.size()));
}

void BM_MemcpyBase64Text(benchmark::State &state) {
    CopyBench(state, AsciiText());
}
BENCHMARK(BM_MemcpyBase64Text)->Unit(benchmark::kMillisecond);

// The decoder into a buffer that already has room, as the speed of decoding.
void BM_DecodeBase64Text(benchmark::State &state) {
    const std::string &text = AsciiText();
    platform::TMemoryStream stream;
    platform::TIdDecoderMIME decoder;
    // An untimed first round makes the stream grow to its full size, so the timed rounds find the
    // room already there.
    decoder.DecodeStream(std::string_view(text), stream);
    for (auto _ : state) {
        // Back to the start, so that each round writes over the last one's output instead of
        // growing the stream.
        stream.SetPosition(0);
        decoder.DecodeStream(std::string_view(text), stream);
        benchmark::DoNotOptimize(stream.Memory());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DecodeBase64Text)->Unit(benchmark::kMillisecond);

// The same into a fresh buffer each time, as one upload call decodes.
void BM_DecodeBase64TextFreshBuffer(benchmark::State &state) {
    const std::string &text = AsciiText();
    platform::TIdDecoderMIME decoder;
    for (auto _ : state) {
        // Declared inside the loop, so getting and freeing the stream's memory is part of the
        // time.
        platform::TMemoryStream stream;
        decoder.DecodeStream(std::string_view(text), stream);
        benchmark::DoNotOptimize(stream.Memory());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DecodeBase64TextFreshBuffer)->Unit(benchmark::kMillisecond);

// Each inner loop alone, on the whole groups of the same text.
void BM_DecodeGroupsKernel(benchmark::State &state) {
    // The benchmark argument is the enumerator's number, as registered below.
    const auto kernel = static_cast<platform::base64::TKernel>(state.range(0));
    // Has to come before the kernel runs: its instructions may be missing on this processor. The
    // benchmark is then reported as skipped, and the others go on.
    if (!platform::base64::Supported(kernel)) {
        state.SkipWithError("not supported by this processor");
        return;
    }
    const std::string &text = AsciiText();
    // Four characters decode to three bytes. The text is all whole groups, so size / 4 covers it
    // to the last character and the output fits exactly.
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    for (auto _ : state) {
        platform::base64::DecodeGroups(kernel, reinterpret_cast<const std::uint8_t *>(text.data()), text.size() / 4,
                                       out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DecodeGroupsKernel)
    ->ArgName("kernel")
    ->Arg(static_cast<int>(platform::base64::TKernel::Scalar))
    ->Arg(static_cast<int>(platform::base64::TKernel::Ssse3))
    ->Arg(static_cast<int>(platform::base64::TKernel::Avx2))
    ->Unit(benchmark::kMillisecond);

// A UTF-16 text of the same characters, decoded through blocks of symbols.
void BM_DecodeBase64Utf16Text(benchmark::State &state) {
    const std::string &text = AsciiText();
    // Base64 is plain ASCII, so widening each char to one UTF-16 unit keeps its value.
    const std::u16string wide(text.begin(), text.end());
    platform::TMemoryStream stream;
    platform::TIdDecoderMIME decoder;
    decoder.DecodeStream(wide, stream);
    for (auto _ : state) {
        stream.SetPosition(0);
        decoder.DecodeStream(wide, stream);
        benchmark::DoNotOptimize(stream.Memory());
    }
    // Counts symbols, not the two bytes each one takes, so the rate compares directly with that of
    // the 8-bit text.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wide.size()));
}
BENCHMARK(BM_DecodeBase64Utf16Text)->Unit(benchmark::kMillisecond);

void BM_MemcpyUploadBody(benchmark::State &state) {
    CopyBench(state, TenMiBBody());
}
BENCHMARK(BM_MemcpyUploadBody)->Unit(benchmark::kMillisecond);

// Parsing in place writes over the text, so each round gets a fresh copy,
// made outside the timing.
void BM_ParseUploadBody(benchmark::State &state) {
    const std::string &body = TenMiBBody();
    for (auto _ : state) {
        state.PauseTiming();
        std::string text = body;
        state.ResumeTiming();
        std::optional<platform::TJSONDocument> document = platform::TJSONDocument::Parse(std::move(text));
        if (!document)
            state.SkipWithError("not parsed");
        benchmark::DoNotOptimize(document);
        state.PauseTiming();
        document.reset(); // freeing the 10 MiB text is not parsing
        state.ResumeTiming();
    }
    // Rated by the whole body, as BM_MemcpyUploadBody is, so the two figures can be set side by
    // side.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ParseUploadBody)->Unit(benchmark::kMillisecond);

using ostrel::bench::SessionFolder;

// One whole call with a 10 MiB image (about 13.3 MiB of Base64), the body
// parsed beforehand: decoding, and replacing the file in the session folder.
void BM_UpdateUploadImage(benchmark::State &state) {
    SessionFolder folder("ostrel_methods_bench");
    const std::u16string dll = folder.DllPath();
    // Parsed once and used by every round, so neither the parse nor building the body is timed.
    std::optional<platform::TJSONDocument> document =
        platform::TJSONDocument::Parse(UploadBody(Base64(RandomBytes(kTenMiB))));
    for (auto _ : state) {
        // The reply is compared each round, so a refused upload shows as an error and not as a
        // fast result.
        const std::u16string reply = app::UpdateUploadImage(document->Root().AsObject(), dll);
        if (reply != u"{\"result\":\"success\"}")
            state.SkipWithError("upload failed");
    }
    // Counts the decoded image, not its Base64 text, so this rate is not on the same scale as the
    // decoding ones, which count characters.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTenMiB));
}
// Wall time, because waiting for the file system would not show up as CPU time.
BENCHMARK(BM_UpdateUploadImage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The memory that parsing a body and running the upload call hold beyond the
// body itself, at their peak, for a 10 MiB body and a 10 MiB image.
void MemoryOfOneUpload(benchmark::State &state, std::string body) {
    SessionFolder folder("ostrel_methods_bench");
    const std::u16string dll = folder.DllPath();
    const double bodySize = static_cast<double>(body.size());
    for (auto _ : state) {
        // Copied before the peak is reset: this text is then already part of the bytes held
        // before, and only what parsing and the call add on top of it is reported.
        std::string text = body;
        ostrel::bench::ResetPeak();
        const std::size_t before = ostrel::bench::HeldBytes();
        std::optional<platform::TJSONDocument> document = platform::TJSONDocument::Parse(std::move(text));
        const std::u16string reply = app::UpdateUploadImage(document->Root().AsObject(), dll);
        // Taken while the document is still alive. If 30 MiB were held before and the peak reached
        // 38 MiB, extra would be 8 MiB.
        const std::size_t extra = ostrel::bench::PeakHeldBytes() - before;
        state.counters["body_MiB"] = bodySize / (1 << 20);
        state.counters["extra_MiB"] = static_cast<double>(extra) / (1 << 20);
        state.counters["extra_per_body"] = static_cast<double>(extra) / bodySize;
        if (reply != u"{\"result\":\"success\"}")
            state.SkipWithError("upload failed");
    }
}
void BM_MemoryOfTenMiBBodyUpload(benchmark::State &state) {
    MemoryOfOneUpload(state, TenMiBBody());
}
void BM_MemoryOfTenMiBImageUpload(benchmark::State &state) {
    // 10485760 image bytes become 13981016 characters of Base64, so this body is about a third
    // larger than the one above.
    MemoryOfOneUpload(state, UploadBody(Base64(RandomBytes(kTenMiB))));
}
// One round is enough: the counters are assigned anew each round, not summed or averaged.
BENCHMARK(BM_MemoryOfTenMiBBodyUpload)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryOfTenMiBImageUpload)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
