// Static files through the file dispatcher: which requests it takes, and how
// it answers them.

#include "file_dispatcher_fixture.h"

#include <platform/code_page.h>
#include <platform/errors.h>
#include <platform/http_date.h>
#include <platform/shared_file.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ostrel::testing {
namespace {

// The UTF-8 byte order mark. None of its three bytes is zero, so it converts to a std::string
// whole.
constexpr char kMark[] = "\xEF\xBB\xBF";

// Sets a file's last-write time to a whole second.
void SetLastWrite(const std::string &file, std::time_t seconds) {
    // Access time first, then write time. A failed assertion leaves only this helper, and the
    // calling test goes on.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// GoogleTest builds a new object for each test, so changed settings and files do not reach the
// next one.
class FileDispatcherTest : public ::testing::Test, protected FileDispatcherFixture {};

// Whether a file was opened since the last look, as the kernel reports it.
class OpenWatch {
public:
    // The descriptor is non-blocking so that Opened can empty the queue and return instead of
    // waiting for another event.
    explicit OpenWatch(const std::string &file)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), watch_(::inotify_add_watch(fd_, file.c_str(), IN_OPEN)) {}
    ~OpenWatch() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    OpenWatch(const OpenWatch &) = delete;
    OpenWatch &operator=(const OpenWatch &) = delete;

    bool Watching() const { return fd_ >= 0 && watch_ >= 0; }
    // Reads the queued events: repeated opens may arrive as one.
    bool Opened() {
        // The events are read in place through an inotify_event pointer, so the buffer needs that
        // type's alignment.
        alignas(inotify_event) char events[4096];
        bool opened = false;
        // Reading goes on until the queue is empty and read returns -1. That also resets the
        // watch: the next call reports only later opens.
        for (ssize_t n; (n = ::read(fd_, events, sizeof events)) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(events + at);
                opened = opened || (event->mask & IN_OPEN) != 0;
                // Events vary in size: a fixed header, then len bytes of name. Stepping by the
                // header alone would land inside a name.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        return opened;
    }

private:
    // Must stay declared before watch_: members are initialized in this order, and the watch is
    // added to this descriptor.
    int fd_;
    int watch_;
};

// One entry may list several extensions: "htm;html" has to serve both z.htm and w.Html. The type
// is sent as configured, whatever the case of the requested name.
TEST_F(FileDispatcherTest, ContentTypeByExtensionInAnyCase) {
    struct Row {
        const char *file, *type;
    };
    for (const Row &row : {Row{"s.css", "text/css"}, Row{"js/a.js", "text/javascript"}, Row{"p.PNG", "image/x-png"},
                           Row{"p2.png", "image/x-png"}, Row{"z.htm", "text/html"}, Row{"w.Html", "text/html"},
                           Row{"x.jpe", "image/jpeg"}, Row{"x.JPE", "image/jpeg"}, Row{"y.jpg", "image/jpeg"},
                           Row{"y.jpeg", "image/jpeg"}, Row{"g.gif", "image/gif"}}) {
        SCOPED_TRACE(row.file);
        Put(row.file, "data");
        const auto reply = Serve({.path = std::string("/") + row.file});
        EXPECT_TRUE(reply.handled);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.contentType, row.type);
        EXPECT_EQ(reply.body, "data");
        EXPECT_EQ(reply.contentLength, "4");
    }
}

TEST_F(FileDispatcherTest, Utf8MarkOfTextFilesIsDroppedAndNamedAsCharset) {
    struct Row {
        const char *file;
        std::string bytes;
        const char *type;
        std::string body;
    };
    // Longer than one read of a text file: the rest follows what was read first.
    std::string longText(20000, '\0');
    // The letters run a, h, o, v, c and repeat only after 26 bytes, so a part that is lost,
    // doubled or out of place shows up unless the shift is a multiple of 26.
    for (std::size_t i = 0; i < longText.size(); ++i)
        longText[i] = static_cast<char>('a' + i * 7 % 26);
    const std::vector<Row> rows = {
        {"plain.css", "a{}", "text/css", "a{}"},
        {"long.css", longText, "text/css", longText},
        {"long-marked.css", std::string(kMark) + longText, "text/css; charset=utf-8", longText},
        {"marked.css", std::string(kMark) + "a{}", "text/css; charset=utf-8", "a{}"},
        {"only.css", kMark, "text/css; charset=utf-8", ""},
        {"short.js", "\xEF\xBB", "text/javascript", "\xEF\xBB"},                               // fewer than three bytes
        {"utf16.html", "\xFF\xFEh\0", "text/html", "\xFF\xFEh\0"},                             // other marks stay
        {"marked.png", std::string(kMark) + "PNG", "image/x-png", std::string(kMark) + "PNG"}, // not text
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.file);
        Put(row.file, row.bytes);
        const auto reply = Serve({.path = std::string("/") + row.file});
        EXPECT_EQ(reply.contentType, row.type);
        EXPECT_EQ(reply.body, row.body);
        // The length counts what is sent, not what is stored: marked.css has six bytes on disk and
        // announces three.
        EXPECT_EQ(reply.contentLength, std::to_string(row.body.size()));
    }
}

TEST_F(FileDispatcherTest, CharsetIsNotAddedTwice) {
    // Added before the first request, while the extension map is not built yet. The type already
    // names a charset in mixed case, so the check for it must ignore case. The mark is still
    // dropped from the body.
    dispatcher.WebFileExtensions.push_back({u"TEXT/plain; CharSet=utf-8", u"tst"});
    Put("a.tst", std::string(kMark) + "x");
    const auto reply = Serve({.path = "/a.tst"});
    EXPECT_EQ(reply.contentType, "TEXT/plain; CharSet=utf-8");
    EXPECT_EQ(reply.body, "x");
}

TEST_F(FileDispatcherTest, MissingFileOfAListedExtensionIs404WithEmptyBody) {
    // A folder whose name ends in a listed extension is still no file to send.
    std::filesystem::create_directories(Site("folder.css"));
    // A FIFO without a writer must not hold the request up; a socket cannot be opened at all.
    ASSERT_EQ(::mkfifo(Site("pipe.css").c_str(), 0600), 0);
    // Binding a Unix socket creates an entry of that name in the file system, which is all this
    // test needs of it.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketName = Site("socket.css");
    // Strictly less leaves room for the final zero. The copy below adds none and relies on the
    // address having been zeroed.
    ASSERT_LT(socketName.size(), sizeof address.sun_path);
    socketName.copy(address.sun_path, socketName.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    for (const char *path : {"/missing.css", "/js/missing.js", "/folder.css", "/pipe.css", "/socket.css"}) {
        SCOPED_TRACE(path);
        const auto reply = Serve({.path = path});
        // A 404 is an answer, not a refusal: the listed extension is enough for the dispatcher to
        // take the request.
        EXPECT_TRUE(reply.handled);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.raw.statusText, "404 Not Found");
        EXPECT_EQ(reply.body, "");
        // The folder, the pipe and the socket do have a write time, but a 404 must not carry it.
        EXPECT_EQ(reply.lastModified, "");
    }
    ::close(listener);
}

TEST_F(FileDispatcherTest, ClimbingAboveTheFolderIs404AndCallsNoHandler) {
    // Written beside the site folder, one level up, so a path that got out would find a real file
    // and return "outside".
    folder.Write("secret.css", "outside");
    Put("a.css", "inside");
    int calls = 0;
    dispatcher.BeforeDispatch = [&](auto &, const std::string &, auto &, auto &, bool &) { ++calls; };
    // The second path goes down one level and up two, and the third uses a backslash as separator.
    // Both end at the same file above the site.
    for (const char *path : {"/../secret.css", "/js/../../secret.css", "/..\\secret.css", "/./../secret.css"}) {
        SCOPED_TRACE(path);
        const auto reply = Serve({.path = path});
        EXPECT_TRUE(reply.handled);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, "");
    }
    // A handler receives a full file name and may act on it, so it must not be called with one
    // outside the folder.
    EXPECT_EQ(calls, 0);
    // This test creates no js folder, and the system could not open a path through it. The 200
    // shows that the dots are resolved in the text of the path before the file is looked up.
    const auto inside = Serve({.path = "/js/../a.css"});
    EXPECT_EQ(inside.status, 200);
    EXPECT_EQ(inside.body, "inside");
}

TEST_F(FileDispatcherTest, DeclinedRequestsSendNothing) {
    // The files exist, so a refusal comes from the method, the extension or the folder and not
    // from a missing file.
    Put("a.css", "css");
    Put("b.bmp", "bmp");
    Put("c.txt", "txt");
    Put("templates/ReverseString.html", "template");
    Put("templates/sub/x.css", "template css");
    struct Row {
        const char *method, *path;
    };
    // The rows cover methods other than GET and HEAD, including "get" in lower case, then names
    // without a listed extension, then spellings of the templates folder. Html and css are listed,
    // so in that last group only the exclusion can decline. The row with templates/sub shows that
    // the star in the mask also spans further separators.
    for (const Row &row :
         {Row{"POST", "/a.css"}, Row{"PUT", "/a.css"}, Row{"DELETE", "/a.css"}, Row{"get", "/a.css"},
          Row{"GET", "/b.bmp"}, Row{"GET", "/c.txt"}, Row{"GET", "/noextension"}, Row{"GET", "/a.css/"},
          Row{"GET", "/templates/ReverseString.html"}, Row{"GET", "/TEMPLATES/ReverseString.html"},
          Row{"GET", "/Templates/ReverseString.html"}, Row{"GET", "/templates\\ReverseString.html"},
          Row{"GET", "\\templates\\ReverseString.html"}, Row{"GET", "//templates/ReverseString.html"},
          Row{"GET", "/./templates/ReverseString.html"}, Row{"GET", "/js/../templates/ReverseString.html"},
          Row{"GET", "/templates/sub/x.css"}, Row{"HEAD", "/templates/ReverseString.html"}}) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path);
        const auto reply = Serve({.method = row.method, .path = row.path});
        EXPECT_FALSE(reply.handled);
        // Unlike a 404, a declined request leaves the control block untouched.
        EXPECT_EQ(reply.raw.headerCalls, 0);
        EXPECT_EQ(reply.body, "");
    }
}

TEST_F(FileDispatcherTest, DirectoryMasksAreTrimmedAndStartWithABackslash) {
    // The new list replaces the fixture's whole list. After trimming and adding the backslash its
    // masks work as "\*" and "\private\*".
    Put("a.css", "top");
    Put("private/b.css", "hidden");
    Put("public/c.css", "shown");
    // Written without their leading backslash and with blanks around them.
    dispatcher.WebDirectories = {
        {web::TWebDirectoryAction::Include, u" \t*\t "},
        {web::TWebDirectoryAction::Exclude, u"  private\\*  "},
    };
    EXPECT_EQ(Serve({.path = "/a.css"}).body, "top");
    EXPECT_EQ(Serve({.path = "/public/c.css"}).body, "shown");
    EXPECT_FALSE(Serve({.path = "/private/b.css"}).handled);
    // The folder on disk is in lower case, so masks are compared without regard to case even where
    // the file system does regard it.
    EXPECT_FALSE(Serve({.path = "/PRIVATE/b.css"}).handled);
}

// The mask "\templates\*" has to match from the start of the path: "\js\templates\a.css" begins
// differently, and "\templatesX\a.css" has an X where the mask wants a backslash.
TEST_F(FileDispatcherTest, OnlyTheTopTemplatesFolderIsExcluded) {
    Put("js/templates/a.css", "nested");
    Put("templatesX/a.css", "sibling");
    EXPECT_EQ(Serve({.path = "/js/templates/a.css"}).body, "nested");
    EXPECT_EQ(Serve({.path = "/templatesX/a.css"}).body, "sibling");
}

TEST_F(FileDispatcherTest, IfModifiedSinceWithinASecondIs304) {
    Put("a.css", "body");
    SetLastWrite(Site("a.css"), 784111777); // Sun, 06 Nov 1994 08:49:37 GMT
    const auto first = Serve({.path = "/a.css"});
    ASSERT_EQ(first.lastModified, "Sun, 06 Nov 1994 08:49:37 GMT");

    // Sends back the very date the first reply gave, as a browser does when it checks its cached
    // copy.
    const auto same = Serve({.path = "/a.css", .ifModifiedSince = first.lastModified});
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.raw.statusText, "304 Not Modified");
    EXPECT_EQ(same.body, "");
    // The 304 leaves out the date but keeps the content type.
    EXPECT_EQ(same.lastModified, "");
    EXPECT_EQ(same.contentType, "text/css");

    // A date one second later than the file also brings the whole file: the two times must agree,
    // it is not enough that the client's is newer. The last two are no valid HTTP dates, the
    // fourth for lack of its GMT, and count as if no header had been sent.
    for (const char *other :
         {"Sun, 06 Nov 1994 08:49:38 GMT", "Sun, 06 Nov 1994 08:49:36 GMT", "yesterday", "Sun, 06 Nov 1994 08:49:37"}) {
        SCOPED_TRACE(other);
        const auto reply = Serve({.path = "/a.css", .ifModifiedSince = other});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "body");
    }
}

TEST_F(FileDispatcherTest, SubSecondFileTimeStillMatchesItsHttpDate) {
    Put("a.css", "body");
    // The file time is 08:49:37.6, while an HTTP date holds whole seconds only. An exact
    // comparison would never match such a file, and rounding up would turn it into 08:49:38.
    const timespec times[2] = {{784111777, 600000000}, {784111777, 600000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Site("a.css").c_str(), times, 0), 0);
    EXPECT_EQ(Serve({.path = "/a.css", .ifModifiedSince = "Sun, 06 Nov 1994 08:49:37 GMT"}).status, 304);
}

TEST_F(FileDispatcherTest, NotModifiedLeavesTheFileUnopened) {
    Put("a.css", "body");
    SetLastWrite(Site("a.css"), 784111777);
    // Set up after the file is written, so that the opens of the preparation are not counted.
    OpenWatch watch(Site("a.css"));
    ASSERT_TRUE(watch.Watching());
    EXPECT_EQ(Serve({.path = "/a.css", .ifModifiedSince = "Sun, 06 Nov 1994 08:49:37 GMT"}).status, 304);
    // Looking also empties the queue, so the check at the end sees only the opens of the second
    // request.
    EXPECT_FALSE(watch.Opened());
    // The counter-check: a date two seconds off makes the dispatcher read the file, which proves
    // that the watch does report an open.
    EXPECT_EQ(Serve({.path = "/a.css", .ifModifiedSince = "Sun, 06 Nov 1994 08:49:39 GMT"}).body, "body");
    EXPECT_TRUE(watch.Opened());
}

TEST_F(FileDispatcherTest, NotModifiedNeedsNoOpenableFile) {
    Put("a.css", "body");
    SetLastWrite(Site("a.css"), 784111777);
    // Held until the end of the test. A plain GET of a file held like this raises an open error,
    // so the 304 has to come from the file's date alone.
    auto writer = platform::SharedFile::OpenWrite(Site("a.css"), false);
    EXPECT_EQ(Serve({.path = "/a.css", .ifModifiedSince = "Sun, 06 Nov 1994 08:49:37 GMT"}).status, 304);
}

// Nine bytes are stored and six announced. To get that length and the charset right, a HEAD
// request has to look for the mark at the start of the file just as a GET does.
TEST_F(FileDispatcherTest, HeadSendsTheLengthOfAGetWithoutBody) {
    Put("marked.css", std::string(kMark) + "abcdef");
    SetLastWrite(Site("marked.css"), 784111777);
    const auto reply = Serve({.method = "HEAD", .path = "/marked.css"});
    EXPECT_TRUE(reply.handled);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.contentLength, "6");
    EXPECT_EQ(reply.contentType, "text/css; charset=utf-8");
    EXPECT_EQ(reply.lastModified, "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(Serve({.method = "HEAD", .path = "/missing.css"}).status, 404);
}

TEST_F(FileDispatcherTest, LargeFileIsSentWholeFromAStream) {
    // The odd five bytes keep the size from being a multiple of an even block size, so the last
    // block sent is a partial one.
    std::string bytes(1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 131 % 251);
    Put("big.png", bytes);

    // Done by hand instead of through Serve, because the response has to be examined between
    // dispatching and sending.
    auto ecb = std::make_shared<FakeEcb>();
    ecb->PathInfo("/big.png");
    web::TISAPIRequest req(ecb->Ecb());
    web::TISAPIResponse resp(req);
    ASSERT_TRUE(dispatcher.DispatchRequest(module, req, resp));
    // Nothing of the file is held in the reply before it is sent.
    EXPECT_EQ(resp.Content(), "");
    ASSERT_NE(resp.ContentStream(), nullptr);
    resp.SendResponse();
    EXPECT_EQ(ecb->HeaderValue("Content-Length"), std::to_string(bytes.size()));
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both megabyte strings on a failure.
    EXPECT_TRUE(ecb->Captured().body == bytes);
}

TEST_F(FileDispatcherTest, FileHeldByAWriterRaisesOpenError) {
    Put("a.css", "body");
    // One text file, which is searched for a mark, and one image, which is not: both kinds must
    // report the failure alike.
    Put("b.png", "image");
    auto css = platform::SharedFile::OpenWrite(Site("a.css"), false);
    auto png = platform::SharedFile::OpenWrite(Site("b.png"), false);
    for (const char *method : {"GET", "HEAD"})
        for (const char *name : {"a.css", "b.png"}) {
            SCOPED_TRACE(std::string(method) + " " + name);
            try {
                Serve({.method = method, .path = std::string("/") + name});
                // Reached only if Serve returned normally. An exception of another type passes the
                // catch below and fails the test too.
                ADD_FAILURE() << "no error";
            } catch (const platform::EFOpenError &e) {
                EXPECT_EQ(platform::Utf16ToUtf8(e.Message()),
                          "Cannot open file \"" + Site(name) + "\". " + platform::kSharingViolationMessage);
            }
        }
}

TEST_F(FileDispatcherTest, ReadersShareTheFile) {
    Put("a.css", "body");
    // Stays open during the request: unlike a writer, another reader does not keep the dispatcher
    // out.
    auto reader = platform::SharedFile::OpenRead(Site("a.css"));
    EXPECT_EQ(Serve({.path = "/a.css"}).body, "body");
}

TEST_F(FileDispatcherTest, BeforeDispatchGetsTheFullPathAndMayAnswerItself) {
    Put("js/a.js", "script");
    std::vector<std::string> names;
    bool take = false;
    // Captures by reference, so changing take between requests switches this one handler from
    // watching to answering.
    dispatcher.BeforeDispatch = [&](web::TWebFileDispatcher &, const std::string &name, web::TISAPIRequest &,
                                    web::TISAPIResponse &response, bool &handled) {
        EXPECT_FALSE(handled);
        names.push_back(name);
        if (take) {
            response.SetContentBytes("from handler");
            handled = true;
        }
    };
    EXPECT_EQ(Serve({.path = "/js/./a.js"}).body, "script");
    take = true;
    const auto answered = Serve({.path = "/js/a.js"});
    EXPECT_TRUE(answered.handled);
    EXPECT_EQ(answered.body, "from handler");
    // The dispatcher does not add the type of .js to a reply that the handler made.
    EXPECT_EQ(answered.contentType, "text/html");
    // Called also for a missing file: the handler may write it.
    take = false;
    Serve({.path = "/JS/Missing.JS"});
    // The first request arrives with "./" already removed. The last keeps the client's capitals,
    // although the folder on disk is named js.
    EXPECT_EQ(names, (std::vector<std::string>{Site("js/a.js"), Site("js/a.js"), Site("JS/Missing.JS")}));
}

TEST_F(FileDispatcherTest, UploadsBelowMobileLogCannotRunAsPagesOfTheSite) {
    Put("MobileLog/42/picture.png", "png");
    Put("MobileLog/42/page.html", "<script>alert(1)</script>");
    Put("js/a.js", "script");
    // The second path starts in a folder of another name and enters MobileLog through "..", so the
    // folder must be judged after the path is resolved.
    for (const char *path : {"/MobileLog/42/picture.png", "/mobilelog/../MobileLog/42/page.html"}) {
        SCOPED_TRACE(path);
        const auto reply = Serve({.path = path});
        EXPECT_EQ(reply.status, 200);
        // With nosniff a browser keeps to the announced type instead of guessing one from the
        // bytes. The sandbox policy opens a page without scripts and in an origin of its own, so
        // it cannot act as part of the site.
        EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(reply.header("Content-Security-Policy"), "sandbox");
    }
    EXPECT_EQ(Serve({.path = "/MobileLog/42/picture.png"}).contentType, "image/x-png");
    // The site's own scripts get neither header.
    const auto own = Serve({.path = "/js/a.js"});
    EXPECT_EQ(own.header("X-Content-Type-Options"), "");
    EXPECT_EQ(own.header("Content-Security-Policy"), "");
}

TEST_F(FileDispatcherTest, ExtensionMapIsBuiltOnceOnTheFirstRequest) {
    Put("a.css", "css");
    Put("b.txt", "txt");
    // This lookup already builds the map, before any request is served. The list replaced on the
    // next line therefore changes nothing: .css is still served and .txt stays unknown. Extensions
    // have to be set before the first use.
    EXPECT_EQ(dispatcher.MimeTypeOf(".CSS"), u"text/css");
    dispatcher.WebFileExtensions = {{u"text/plain", u"txt"}};
    EXPECT_EQ(Serve({.path = "/a.css"}).body, "css");
    EXPECT_FALSE(Serve({.path = "/b.txt"}).handled);
}

TEST_F(FileDispatcherTest, RootDirectoryBelowTheFolder) {
    Put("static/a.css", "static");
    // Taken relative to the extension folder, so "/a.css" becomes static/a.css below the site. No
    // a.css lies at the top, which leaves only that one to be found.
    dispatcher.RootDirectory = "static";
    EXPECT_EQ(Serve({.path = "/a.css"}).body, "static");
}

} // namespace
} // namespace ostrel::testing
