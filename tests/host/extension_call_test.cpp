// The extension's handle to a call: valid while the call is under way, and
// refused by every callback once it has ended, although the object behind
// it lives on for the connection's next request.

#include "exchange/extension_call.h"
#include "ops/access_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ostrel::host {
namespace {

// What an exchange of these tests reports to: nothing is logged.
struct Services {
    // One set per test or per case, so the counters and budgets start fresh. The 1 MiB of memory
    // and 1 GiB of disk are far above the 28-byte body used below, so neither budget refuses
    // anything by itself.
    Metrics metrics;
    AccessLog accessLog{""};
    ByteBudget memory{1 << 20};
    ByteBudget disk{1 << 30};
    ExchangeServices Of(std::size_t preloadBytes) { return {metrics, accessLog, memory, disk, preloadBytes}; }
};

// Stands in for the connection. Sending succeeds at once, and the tests read the two counters to
// see whether body bytes went out and how many times the end of a call was reported.
class NoTransport final : public ReplySink {
public:
    boost::system::error_code Send(const ReplyHead *, std::span<const SendPiece> body) override {
        // Only body pieces are added up, so a reply that is a head alone leaves the count at 0.
        written += PieceCursor(body).Left();
        return {};
    }
    void CallEnded(const CallOutcome &) override { ++finished; }

    std::size_t written = 0;
    int finished = 0;
};

// Serves as a probe of the handle: it goes through the control block's own function pointer, as an
// extension would, and its result tells whether the host still accepts the handle. The 16 bytes
// hold "GET" with its terminating zero.
BOOL ReadMethod(EXTENSION_CONTROL_BLOCK &ecb) {
    char buffer[16];
    DWORD size = sizeof buffer;
    return ecb.GetServerVariable(ecb.ConnID, const_cast<char *>("REQUEST_METHOD"), buffer, &size);
}

// What the extension keeps of its call: the control block it was given.
EXTENSION_CONTROL_BLOCK *kept = nullptr;
// The extension procedure is a plain function that receives nothing but the control block, so a
// test passes its wishes in and its findings out through variables like these. Inputs have to be
// set before RunInline.
BOOL readInCall = FALSE;
DWORD returnedStatus = HSE_STATUS_SUCCESS;

// Lets the pointer outlive the call on purpose. The status it returns decides what happens next:
// with success the call ends on return, with pending it stays under way until the extension says
// it is done.
DWORD KeepingProc(EXTENSION_CONTROL_BLOCK *ecb) {
    kept = ecb;
    readInCall = ReadMethod(*ecb);
    return returnedStatus;
}

// Tries to send a single byte. The test calls it only after the call has ended, where both the
// FALSE and an unchanged byte count matter.
BOOL Write(EXTENSION_CONTROL_BLOCK &ecb) {
    char byte = 'x';
    DWORD size = 1;
    return ecb.WriteClient(ecb.ConnID, &byte, &size, 0);
}

// Follows one handle through its life: usable inside the procedure, still usable while pending,
// refused after the end, and usable again after the next Prepare. The two cases differ only in who
// ends the call, the return or the extension.
TEST(ExtensionCall, AHandleKeptFromAnEndedCallIsRefusedUntilTheNextCallIsPrepared) {
    struct Case {
        const char *name;
        DWORD status;
        bool doneWithSession; // the extension ends a pending call itself
    } cases[] = {
        {"answered on return", HSE_STATUS_SUCCESS, false},
        {"pending, then done with session", HSE_STATUS_PENDING, true},
    };
    for (const Case &c : cases) {
        NoTransport transport;
        Services services;
        CallEnvironment environment;
        environment.httpExtensionProc = &KeepingProc;
        ExtensionCall call(environment);
        Exchange setup(services.Of(0), transport);
        setup.Request().method = "GET";

        // Prepare ties the call to the exchange and has to come before RunInline, which hands the
        // control block to the procedure.
        call.Prepare(setup);
        returnedStatus = c.status;
        call.RunInline();
        // Fatal on a mismatch, because the next line dereferences the pointer. It also proves that
        // the block belongs to the call object, so it can be used here after the procedure has
        // returned.
        ASSERT_EQ(kept, &call.Ecb()) << c.name;
        EXTENSION_CONTROL_BLOCK &ecb = *kept;
        EXPECT_TRUE(readInCall) << c.name;
        if (c.doneWithSession) {
            // Returning pending must not report an end; the count moves from 0 to 1 only through
            // the request two lines down.
            EXPECT_EQ(transport.finished, 0) << c.name;
            EXPECT_TRUE(ReadMethod(ecb)) << c.name; // still under way until done
            EXPECT_TRUE(ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr, nullptr));
        }
        ASSERT_EQ(transport.finished, 1) << c.name;

        // Ended: the same handle, the same object, but no call behind it.
        EXPECT_FALSE(ReadMethod(ecb)) << c.name;
        EXPECT_FALSE(Write(ecb)) << c.name;
        // A second end for the same call has to be refused; if it were accepted, the transport
        // would be told twice and the count below would be 2.
        EXPECT_FALSE(ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr, nullptr))
            << c.name;
        EXPECT_EQ(transport.finished, 1) << c.name;
        EXPECT_EQ(transport.written, 0u) << c.name;

        // The same object and the same exchange are prepared again without being run. That alone
        // has to make the handle valid, so validity follows Prepare and not the procedure being
        // entered.
        call.Prepare(setup); // the connection's next request
        EXPECT_TRUE(ReadMethod(call.Ecb())) << c.name;
    }
}

// What an extension saw of its body: the lend's answer and what it gave, then
// what ReadClient gave.
struct BodySeen {
    bool readFirst = false; // ReadClient before asking for the lend
    DWORD lendSize = sizeof(OSTREL_LENT_BODY);
    BOOL lent = FALSE;
    std::string lentBody;
    std::string read;
} seen;

// The structure states its own size in cbSize, which is how the case with a too small structure is
// made. The lent bytes come as a pointer and a length, and are copied into a string while the call
// is still running. A refusal leaves lentBody empty.
BOOL LendInto(EXTENSION_CONTROL_BLOCK &ecb) {
    OSTREL_LENT_BODY lent{};
    lent.cbSize = seen.lendSize;
    const BOOL ok = ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_OSTREL_LEND_BODY, &lent, nullptr, nullptr);
    if (ok)
        seen.lentBody.assign(reinterpret_cast<const char *>(lent.lpbBody), lent.cbBody);
    return ok;
}

// Optionally reads 4 bytes, then asks for the lend, then reads until ReadClient fails or gives 0
// bytes. All reads append to one string, so in the "asked after a read" case "the " and "rest of
// the body" join into one text.
DWORD BodyProc(EXTENSION_CONTROL_BLOCK *ecb) {
    char buffer[64];
    DWORD size = 0;
    if (seen.readFirst) {
        size = 4;
        ecb->ReadClient(ecb->ConnID, buffer, &size);
        seen.read.append(buffer, size);
    }
    seen.lent = LendInto(*ecb);
    // The size is the room on the way in and the bytes given on the way out, so it has to be set
    // back to the full buffer before each read.
    size = sizeof buffer;
    while (ecb->ReadClient(ecb->ConnID, buffer, &size) && size > 0) {
        seen.read.append(buffer, size);
        size = sizeof buffer;
    }
    return HSE_STATUS_SUCCESS;
}

// A body as a protocol receives it: in memory in one piece of its announced
// length, or (no memory to spare) in a file.
void Receive(BodySource &body, std::string_view bytes, bool inOnePiece) {
    // The 8 matches the preload length given to the exchange in the test below. The last argument
    // asks for memory in one piece, which the store can provide only if its budget allows.
    body.Store().Expect(8, bytes.size(), inOnePiece);
    while (!bytes.empty()) {
        unsigned char *at = nullptr;
        std::size_t room = 0;
        // A fatal assertion returns from the function it stands in, which is why this helper
        // returns void. It does not stop the test that called it.
        ASSERT_TRUE(body.Store().Room(bytes.size(), at, room));
        // The store may offer more or less room than was asked for. Copying the smaller of the two
        // and committing exactly that amount keeps the loop right either way.
        room = std::min(room, bytes.size());
        std::memcpy(at, bytes.data(), room);
        ASSERT_TRUE(body.Store().Commit(room));
        bytes.remove_prefix(room);
    }
    body.Finish(BodyEnd::Complete);
}

// Each refused case breaks one condition and keeps the others. The 28-byte body has 8 bytes of
// preload, so a refused lend must leave the 20 bytes "the rest of the body" to ReadClient, while a
// granted one gives all 28 and leaves nothing to read.
TEST(ExtensionCall, TheWholeBodyIsLentOnlyBeforeAnyReadAndThenCountsAsRead) {
    const std::string body = "preload|the rest of the body";
    const struct {
        const char *name;
        bool held;
        bool readFirst;
        DWORD lendSize;
        bool lent;
    } cases[] = {
        {"lent", true, false, sizeof(OSTREL_LENT_BODY), true},
        {"asked after a read", true, true, sizeof(OSTREL_LENT_BODY), false},
        {"not held in one piece", false, false, sizeof(OSTREL_LENT_BODY), false},
        {"a structure too small", true, false, sizeof(DWORD), false},
    };
    for (const auto &c : cases) {
        NoTransport transport;
        Services services;
        // A budget of 0 grants no memory, which forces the body out of the single piece in memory
        // that a lend needs.
        ByteBudget noMemory(0);
        CallEnvironment environment;
        environment.httpExtensionProc = &BodyProc;
        ExtensionCall call(environment);
        Exchange setup({services.metrics, services.accessLog, c.held ? services.memory : noMemory, services.disk, 8},
                       transport);
        setup.Request().method = "POST";
        Receive(setup.Body(), body, c.held);
        // The procedure appends to its record, so text from the case before would otherwise run
        // into this one. The reset comes first because it also clears the two inputs set next.
        seen = BodySeen{};
        seen.readFirst = c.readFirst;
        seen.lendSize = c.lendSize;
        call.Prepare(setup);
        call.RunInline();
        EXPECT_EQ(seen.lent == TRUE, c.lent) << c.name;
        EXPECT_EQ(seen.lentBody, c.lent ? body : "") << c.name;
        EXPECT_EQ(seen.read, c.lent ? "" : body.substr(8)) << c.name << ": ReadClient gives what was not lent";
    }
}

// The reports an extension makes of its upload, in order.
struct UploadReport {
    // The full size by default; a case that gives a smaller one checks that the host refuses a
    // structure it cannot read whole.
    DWORD size = sizeof(OSTREL_UPLOAD);
    BOOL stored = FALSE;
    const char *reason = nullptr;
};
std::vector<UploadReport> reports;
std::vector<BOOL> answers;

// Makes the reports one after another within a single call and keeps one answer for each, in the
// same order. That lets a case show that a second report in the same request is answered FALSE.
DWORD ReportingProc(EXTENSION_CONTROL_BLOCK *ecb) {
    answers.clear();
    for (const UploadReport &report : reports) {
        OSTREL_UPLOAD upload{report.size, report.stored, report.reason};
        answers.push_back(ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_OSTREL_UPLOAD, &upload, nullptr, nullptr));
    }
    return HSE_STATUS_SUCCESS;
}

// The extension's questions for its settings (a name and the room it gives
// the value), and each answer as "TRUE|FALSE cchValue value".
std::vector<std::pair<std::string, DWORD>> settingQuestions;
std::vector<std::string> settingAnswers;

DWORD AskingSettingsProc(EXTENSION_CONTROL_BLOCK *ecb) {
    settingAnswers.clear();
    for (const auto &[name, room] : settingQuestions) {
        // The filler shows whether the host wrote the terminating zero: without it, '#' characters
        // would follow the value in the answer. A room of 0 gives an empty buffer.
        std::string buffer(room, '#');
        OSTREL_EXTENSION_SETTING setting{sizeof setting, name.c_str(), buffer.data(), room};
        const BOOL answer =
            ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_OSTREL_EXTENSION_SETTING, &setting, nullptr, nullptr);
        // The count is read back after the call, since the host replaces the room offered with the
        // size needed. The value itself is added only on success, as a refused buffer holds
        // nothing to compare.
        settingAnswers.push_back(std::string(answer ? "TRUE " : "FALSE ") + std::to_string(setting.cchValue) +
                                 (answer ? " " + std::string(buffer.c_str()) : ""));
    }
    return HSE_STATUS_SUCCESS;
}

TEST(ExtensionCall, AnExtensionSettingIsCopiedWhenItFitsAndItsSizeToldWhenNot) {
    // The environment is given a pointer to this map, so it is declared before the call and
    // outlives it.
    const ExtensionSettings given = {{"tus-expires", "60"}};
    settingQuestions = {
        {"tus-expires", 16}, {"tus-expires", 3}, {"tus-expires", 2}, {"tus-expires", 0}, {"not-given", 16}};
    NoTransport transport;
    Services services;
    CallEnvironment environment;
    environment.httpExtensionProc = &AskingSettingsProc;
    environment.extensionSettings = &given;
    ExtensionCall call(environment);
    Exchange setup(services.Of(0), transport);
    setup.Request().method = "GET";
    call.Prepare(setup);
    call.RunInline();
    // The terminating zero just fits in 3; with less, the size needed is told.
    // A name not given is refused with 0: the extension's default holds.
    EXPECT_EQ(settingAnswers, (std::vector<std::string>{"TRUE 3 60", "TRUE 3 60", "FALSE 3", "FALSE 3", "FALSE 0"}));
}

// Checks three results of each report together: the answer to the extension, the counters, and the
// log line read back through a pipe. In "only the first counts" the answers are TRUE then FALSE,
// stored is 1, failed is 0, and the reason "second" is not logged.
TEST(ExtensionCall, TheFirstUploadReportOfARequestIsCountedAndAFailureLoggedWithTheClient) {
    const struct {
        const char *name;
        std::vector<UploadReport> reports;
        std::vector<BOOL> answers;
        std::uint64_t stored, failed;
        std::string line; // the end of the one line logged, if any
    } cases[] = {
        {"stored", {{sizeof(OSTREL_UPLOAD), TRUE, nullptr}}, {TRUE}, 1, 0, ""},
        {"failed",
         {{sizeof(OSTREL_UPLOAD), FALSE, "Permission denied"}},
         {TRUE},
         0,
         1,
         "upload failed from 198.51.100.4: Permission denied"},
        {"failed without a reason",
         {{sizeof(OSTREL_UPLOAD), FALSE, nullptr}},
         {TRUE},
         0,
         1,
         "upload failed from 198.51.100.4: no reason given"},
        {"only the first counts",
         {{sizeof(OSTREL_UPLOAD), TRUE, nullptr}, {sizeof(OSTREL_UPLOAD), FALSE, "second"}},
         {TRUE, FALSE},
         1,
         0,
         ""},
        {"a structure too small", {{sizeof(DWORD), FALSE, "short"}}, {FALSE}, 0, 0, ""},
        {"none", {}, {}, 0, 0, ""},
    };
    for (const auto &c : cases) {
        int fds[2];
        // Non-blocking, because several cases log nothing. The write end is still open when the
        // pipe is read, so a blocking read would wait for ever there.
        ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        {
            const Log log(LogLevel::Info, fds[1]);
            const UploadFailureLog failures(log);
            NoTransport transport;
            Services services;
            CallEnvironment environment;
            environment.httpExtensionProc = &ReportingProc;
            // The same metrics object that the exchange reports to, so the snapshots below see
            // what the upload reports counted.
            environment.metrics = &services.metrics;
            environment.uploadFailures = &failures;
            ExtensionCall call(environment);
            Exchange setup(services.Of(0), transport);
            setup.Request().method = "POST";
            setup.Request().remoteAddr = "198.51.100.4";
            // Has to be in place before RunInline, since the procedure reads this list while it
            // runs.
            reports = c.reports;
            call.Prepare(setup);
            call.RunInline();
            EXPECT_EQ(answers, c.answers) << c.name;
            EXPECT_EQ(services.metrics.Snapshot().uploadsStored, c.stored) << c.name;
            EXPECT_EQ(services.metrics.Snapshot().uploadsFailed, c.failed) << c.name;
        }
        char buffer[4096];
        // Read once the log and the call are gone. An empty pipe gives -1, which becomes the empty
        // string that the quiet cases expect.
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        const std::string logged = got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
        close(fds[0]);
        close(fds[1]);
        // Only the end of the line is compared, as the log may put its own text in front. The
        // first newline being the last character proves that exactly one line was written.
        if (c.line.empty())
            EXPECT_EQ(logged, "") << c.name;
        else
            EXPECT_TRUE(logged.ends_with(c.line + "\n") && logged.find('\n') + 1 == logged.size())
                << c.name << ": " << logged;
    }
}

} // namespace
} // namespace ostrel::host
