// The store alone, without HTTP: threads storing files of one size into one
// folder on the disk (STORE_BENCH_DIR, default /var/tmp), flushed or not, with
// the flushes per store that the disk was sent. bench/rest/durable_uploads.sh
// sets it beside fio and the host.

#include "platform/file_store.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using ostrel::platform::TDurability;

fs::path Folder() {
    const char *parent = std::getenv("STORE_BENCH_DIR"); // NOLINT(concurrency-mt-unsafe): read before the threads
    static const fs::path folder =
        fs::path(parent && *parent ? parent : "/var/tmp") / ("ostrel-store-bench-" + std::to_string(::getpid()));
    return folder;
}

// The flush requests the folder's disk has completed, from /sys; 0 when unknown.
double DiskFlushes() {
    struct stat info {};
    if (::stat(Folder().c_str(), &info) != 0)
        return 0;
    std::ifstream stat("/sys/dev/block/" + std::to_string(major(info.st_dev)) + ":" +
                       std::to_string(minor(info.st_dev)) + "/stat");
    double field = 0;
    for (int i = 0; i < 16 && stat >> field; ++i) {
    }
    return field;
}

std::atomic<double> flushesAtStart{0};

void Store(benchmark::State &state, TDurability durability) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string bytes(size, 'x');
    if (state.thread_index() == 0) {
        fs::create_directories(Folder());
        flushesAtStart = DiskFlushes();
    }
    // Names of this thread's own, as many as a connection of the host uses.
    const std::string prefix = (Folder() / ("t" + std::to_string(state.thread_index()) + "-")).string();
    int turn = 0;
    for (auto _ : state)
        ostrel::platform::StoreFile(prefix + std::to_string(turn++ % 8), bytes.data(), bytes.size(), durability);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    if (state.thread_index() == 0) {
        // Every thread's stores are counted: the rate is over all of them.
        state.counters["flushes"] = benchmark::Counter(DiskFlushes() - flushesAtStart, benchmark::Counter::kIsRate);
        fs::remove_all(Folder());
    }
}

void Flushed(benchmark::State &state) {
    Store(state, TDurability::Flushed);
}
void Unflushed(benchmark::State &state) {
    Store(state, TDurability::Unflushed);
}

void Arguments(benchmark::internal::Benchmark *bench) {
    bench->ArgName("bytes")->Arg(1024)->Arg(100 << 10)->Arg(1 << 20)->UseRealTime();
    // Sixteen threads, and the extension's 25 workers.
    bench->Threads(16)->Threads(25);
}

BENCHMARK(Flushed)->Apply(Arguments);
BENCHMARK(Unflushed)->Apply(Arguments);

} // namespace

BENCHMARK_MAIN();
