// What one REST session costs: heap bytes per open session (every allocation
// counted, and the allocator's own view through mallinfo2), and the time of
// opening and of using one under the session manager's lock.

#include <rest/sessions/ds_session_table.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<std::size_t> liveBytes{0};

} // namespace

// Counts the bytes asked for; the size is kept in front of each block, which
// comes from malloc and goes back to free (the compiler cannot see the pairing).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t size) {
    void *block = std::malloc(size + 16);
    if (!block)
        throw std::bad_alloc();
    *static_cast<std::size_t *>(block) = size;
    liveBytes += size;
    return static_cast<char *>(block) + 16;
}
void operator delete(void *p) noexcept {
    if (!p)
        return;
    void *block = static_cast<char *>(p) - 16;
    liveBytes -= *static_cast<std::size_t *>(block);
    std::free(block);
}
void operator delete(void *p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

using ostrel::rest::TDSSessionTable;

// Arguments: the sessions opened, and the length of the Basic user name
// each one comes with (none, a usual one, a flood's long one).
void BM_SessionBytes(benchmark::State &state) {
    const std::size_t count = static_cast<std::size_t>(state.range(0));
    const std::string userName(static_cast<std::size_t>(state.range(1)), 'u');
    double asked = 0, heap = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto table = std::make_unique<TDSSessionTable>(ostrel::rest::SteadyTickCount, count);
        const std::size_t before = liveBytes;
        const std::size_t heapBefore = mallinfo2().uordblks;
        state.ResumeTiming();
        for (std::size_t i = 0; i < count; ++i)
            benchmark::DoNotOptimize(table->Open(1200000, userName));
        state.PauseTiming();
        asked = static_cast<double>(liveBytes - before) / static_cast<double>(count);
        heap = static_cast<double>(mallinfo2().uordblks - heapBefore) / static_cast<double>(count);
        table.reset();
        state.ResumeTiming();
    }
    // Bytes asked for per session (map node and buckets, the session, its
    // control block) and bytes the allocator handed out, headers included.
    state.counters["bytes_per_session"] = asked;
    state.counters["heap_bytes_per_session"] = heap;
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_SessionBytes)
    ->ArgNames({"sessions", "user_name"})
    ->Args({100000, 0})
    ->Args({100000, 12})
    ->Args({100000, 3000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Opening at the bound: every open ends the least recently used session.
void BM_OpenAtTheBound(benchmark::State &state) {
    static TDSSessionTable table(ostrel::rest::SteadyTickCount, 100000);
    if (state.thread_index() == 0)
        while (table.Count() < 100000)
            table.Open(1200000);
    for (auto _ : state)
        benchmark::DoNotOptimize(table.Open(1200000));
    state.counters["open_sessions"] =
        benchmark::Counter(static_cast<double>(table.Count()), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_OpenAtTheBound)->Threads(1)->Threads(4)->UseRealTime();

void BM_UseOpenSession(benchmark::State &state) {
    static TDSSessionTable table(ostrel::rest::SteadyTickCount, 100000);
    static const std::string name = table.Open(1200000)->SessionName();
    for (auto _ : state)
        benchmark::DoNotOptimize(table.Use(name));
}
BENCHMARK(BM_UseOpenSession)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
