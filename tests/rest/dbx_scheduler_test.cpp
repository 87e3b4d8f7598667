/*
 * Tests a scheduler that runs delayed jobs on one named thread: when the thread starts and ends,
 * the order of jobs, cancelling, failing jobs and the shared instance. Most tests drive it with a
 * hand-set clock, moving the time and then calling ClockChanged. Jobs record themselves in a
 * journal, and the tests wait on that journal before checking results, since jobs run on another
 * thread.
 */
#include <rest/sessions/dbx_scheduler.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::rest {
namespace {

using namespace std::chrono_literals;

// The kernel keeps the first 15 characters of a thread's name.
const std::string kKernelThreadName(TDBXScheduler::ThreadName.substr(0, 15));

// Counts over the whole process by reading each task's comm file, so a thread left behind by an
// earlier test would show up here too. A thread that ends between the listing and the read yields
// no line and is not counted.
int ThreadsNamed(const std::string &name) {
    int count = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++count;
    }
    return count;
}

// Time that moves only through Advance. The mutex is needed because the scheduler's thread may
// read the time while a test changes it. The returned function holds a pointer to this object, so
// the tests declare the clock before the scheduler that uses it.
class ManualClock {
public:
    TDBXScheduler::TClock Clock() {
        return [this] {
            std::lock_guard lock(mutex_);
            return now_;
        };
    }
    void Advance(std::chrono::milliseconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }

private:
    std::mutex mutex_;
    TDBXScheduler::TTimePoint now_{};
};

// What the jobs did, in order, and on which thread.
class Journal {
public:
    TDBXScheduler::TJob Job(std::string name) {
        return [this, name] {
            // Room for the 15 characters the kernel keeps and the closing zero.
            char thread[16] = {};
            pthread_getname_np(pthread_self(), thread, sizeof thread);
            std::lock_guard lock(mutex_);
            entries_.push_back(name);
            threads_.push_back(thread);
            changed_.notify_all();
        };
    }
    // Waits until `count` jobs ran; the scheduler must make progress for this to return.
    std::vector<std::string> WaitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The condition looks at the entries themselves, so jobs that finished before the call are
        // not missed. The result holds everything recorded so far, which can be more than count.
        changed_.wait(lock, [&] { return entries_.size() >= count; });
        return entries_;
    }
    std::vector<std::string> Threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_, threads_;
};

TEST(TDBXScheduler, ThreadStartsWithTheFirstJobAndCarriesItsName) {
    ManualClock clock;
    TDBXScheduler scheduler(clock.Clock());
    EXPECT_FALSE(scheduler.ThreadRunning());
    EXPECT_EQ(ThreadsNamed(kKernelThreadName), 0);
    Journal journal;
    scheduler.AddEvent(journal.Job("now"), 0ms);
    EXPECT_TRUE(scheduler.ThreadRunning());
    journal.WaitFor(1);
    EXPECT_EQ(journal.Threads(), std::vector<std::string>{kKernelThreadName});
    EXPECT_EQ(ThreadsNamed(kKernelThreadName), 1);
    scheduler.AddEvent(journal.Job("again"), 0ms);
    journal.WaitFor(2);
    EXPECT_EQ(ThreadsNamed(kKernelThreadName), 1); // still the one thread
}

TEST(TDBXScheduler, JobsRunWhenDueInDueOrderTiesInAddingOrder) {
    ManualClock clock;
    TDBXScheduler scheduler(clock.Clock());
    Journal journal;
    scheduler.AddEvent(journal.Job("late"), 40min);
    scheduler.AddEvent(journal.Job("first"), 20min);
    scheduler.AddEvent(journal.Job("second"), 20min);
    // The clock stands still, so nothing can become due before this check.
    EXPECT_EQ(scheduler.PendingCount(), 3u);

    clock.Advance(20min);
    scheduler.ClockChanged();
    // At 20 minutes both equal delays are due and "late", added first but set for 40, is not;
    // running in adding order alone would fail here.
    EXPECT_EQ(journal.WaitFor(2), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(scheduler.PendingCount(), 1u); // "late" is not due

    clock.Advance(20min);
    scheduler.ClockChanged();
    EXPECT_EQ(journal.WaitFor(3), (std::vector<std::string>{"first", "second", "late"}));
    EXPECT_EQ(scheduler.PendingCount(), 0u);
}

TEST(TDBXScheduler, JobsWaitForTheRealClockByDefault) {
    TDBXScheduler scheduler;
    Journal journal;
    scheduler.AddEvent(journal.Job("soon"), 5ms);
    EXPECT_EQ(journal.WaitFor(1), std::vector<std::string>{"soon"});
}

TEST(TDBXScheduler, CancelledJobNeverRuns) {
    ManualClock clock;
    TDBXScheduler scheduler(clock.Clock());
    Journal journal;
    auto cancelled = scheduler.AddEvent(journal.Job("cancelled"), 1min);
    scheduler.AddEvent(journal.Job("kept"), 2min);
    // The first cancel succeeds and uses up the id, so repeating it reports false.
    EXPECT_TRUE(scheduler.CancelEvent(cancelled));
    EXPECT_FALSE(scheduler.CancelEvent(cancelled));
    EXPECT_FALSE(scheduler.CancelEvent(12345));
    // This jump passes both due times at once. Had the cancelled job stayed queued, its 1 minute
    // would put it ahead of "kept" at 2, and it would be the first entry.
    clock.Advance(2min);
    scheduler.ClockChanged();
    EXPECT_EQ(journal.WaitFor(1), std::vector<std::string>{"kept"});
}

TEST(TDBXScheduler, FailingJobLeavesTheThreadInService) {
    TDBXScheduler scheduler;
    Journal journal;
    // Both jobs have no delay, so the throwing one, added first, runs first; "after" is recorded
    // only if the thread outlives the exception.
    scheduler.AddEvent([] { throw std::runtime_error("job failed"); }, 0ms);
    scheduler.AddEvent(journal.Job("after"), 0ms);
    EXPECT_EQ(journal.WaitFor(1), std::vector<std::string>{"after"});
}

TEST(TDBXScheduler, StopDropsPendingJobsAndEndsTheThread) {
    ManualClock clock;
    TDBXScheduler scheduler(clock.Clock());
    Journal journal;
    scheduler.AddEvent(journal.Job("ran"), 0ms);
    // Makes sure the thread is up and has done its work, so that Stop has a live thread to end and
    // just the one pending job to drop.
    journal.WaitFor(1);
    scheduler.AddEvent(journal.Job("dropped"), 1min);
    scheduler.Stop();
    EXPECT_FALSE(scheduler.ThreadRunning());
    EXPECT_EQ(scheduler.PendingCount(), 0u);
    EXPECT_EQ(ThreadsNamed(kKernelThreadName), 0);
    // After Stop a job is turned away with id 0, and the attempt must not start the thread again.
    EXPECT_EQ(scheduler.AddEvent(journal.Job("refused"), 0ms), 0u);
    EXPECT_FALSE(scheduler.ThreadRunning());
    scheduler.Stop(); // again: nothing to do
}

TEST(TDBXScheduler, StoppingANeverStartedSchedulerStartsNothing) {
    TDBXScheduler scheduler;
    scheduler.Stop();
    EXPECT_EQ(ThreadsNamed(kKernelThreadName), 0);
}

TEST(TDBXSchedulerSingleton, ReleaseStopsTheThreadAndClearsTheReferenceOnce) {
    // Holds only while nothing else in the process has created the instance before this test.
    EXPECT_EQ(TDBXScheduler::Instance(), nullptr);
    EXPECT_FALSE(TDBXScheduler::Release());
    ManualClock clock;
    TDBXScheduler::Create(clock.Clock());
    auto scheduler = TDBXScheduler::Instance();
    ASSERT_NE(scheduler, nullptr);
    Journal journal;
    scheduler->AddEvent(journal.Job("ran"), 0ms);
    journal.WaitFor(1);
    EXPECT_EQ(ThreadsNamed(kKernelThreadName), 1);

    // The local scheduler variable is still in scope here, so the thread must end through Release
    // itself and not through that variable going away.
    EXPECT_TRUE(TDBXScheduler::Release());
    EXPECT_EQ(TDBXScheduler::Instance(), nullptr);
    EXPECT_EQ(ThreadsNamed(kKernelThreadName), 0);
    EXPECT_FALSE(TDBXScheduler::Release());
}

} // namespace
} // namespace ostrel::rest
