/*
 * Checks how a web module chooses who answers a request and what it does when that fails. Most
 * tests build an Exchange, a fake server block with its request and response, and pass it to
 * HandleRequest(). For the order of dispatch, the spies, actions and BeforeDispatch write their
 * names to one shared log, which is compared with the expected sequence. Other tests cover the
 * action list, producers, the error page and what remains of a request once dispatch is over.
 */
#include <web/web_module.h>

#include <web/isapi_request.h>
#include <web/produce_content.h>
#include <web/web_errors.h>

#include <platform/errors.h>

#include "fake_ecb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::web {
namespace {

using testing::FakeEcb;

// A dispatch component that records that it was asked and answers as told.
class SpyDispatcher : public IWebDispatch {
public:
    // Keeps a reference to the log, so the log must outlive the component.
    SpyDispatcher(std::u16string mask, std::vector<std::string> &log, std::string name)
        : mask_(std::move(mask)), log_(log), name_(std::move(name)) {}
    bool Enabled = true;
    TMethodType Method = TMethodType::Any;
    bool Answers = false;
    bool TakesCutShort = false;

    bool DispatchEnabled() const override { return Enabled; }
    bool TakesCutShortBodies() const override { return TakesCutShort; }
    TMethodType DispatchMethodType() const override { return Method; }
    std::u16string DispatchMask() const override { return mask_; }
    // Logged before the answer is decided, so the log also shows components that were asked and
    // declined. An answer only sets the content; it does not send it.
    bool DispatchRequest(TWebModule &, TISAPIRequest &, TISAPIResponse &response) override {
        log_.push_back(name_);
        if (Answers)
            response.SetContent(u"from " + std::u16string(name_.begin(), name_.end()));
        return Answers;
    }

private:
    std::u16string mask_;
    std::vector<std::string> &log_;
    std::string name_;
};

class FixedProducer : public IProduceContent {
public:
    explicit FixedProducer(std::u16string text) : text_(std::move(text)) {}
    std::u16string Content() override { return text_; }

private:
    std::u16string text_;
};

// The log is captured by reference and must outlive the event; the name and the result are copied.
// Writing `h` either way shows that the handler, not the module, has the last word.
TActionEvent Logging(std::vector<std::string> &log, std::string name, bool handled = true) {
    return [&log, name, handled](TWebActionItem &, TISAPIRequest &, TISAPIResponse &, bool &h) {
        log.push_back(name);
        h = handled;
    };
}

// The members are built in the order block, request, response, as each needs the one before. The
// constructor body runs after that, so path and method are set on the block when the request
// already exists, and the tests rely on the request reading them later.
struct Exchange {
    explicit Exchange(std::string path, std::string method = "GET") {
        ecb.PathInfo(std::move(path)).Method(std::move(method));
    }
    FakeEcb ecb;
    TISAPIRequest request{ecb.Ecb()};
    TISAPIResponse response{request};
};

TEST(WebActionItemsTest, PathInfoIsNormalised) {
    TWebActionItems actions;
    TWebActionItem &action = actions.Add(u"A");
    // A missing leading slash is added, backslashes are turned round, and an empty path is stored
    // as "/".
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"/ReverseString", u"/ReverseString"},
        {u"ReverseString", u"/ReverseString"},
        {u"\\a\\b", u"/a/b"},
        {u"", u"/"},
        {u"/", u"/"},
    };
    for (const auto &[given, stored] : cases) {
        action.SetPathInfo(given);
        EXPECT_EQ(action.PathInfo(), stored);
    }
}

TEST(WebActionItemsTest, NamesAreUniqueWithoutRegardToCase) {
    TWebActionItems actions;
    actions.Add(u"DefaultAction");
    try {
        actions.Add(u"defaultaction");
        FAIL() << "duplicate accepted";
    } catch (const EWebBrokerException &e) {
        EXPECT_EQ(e.Message(), u"Duplicate action name");
    }
    // The refused action has left no entry behind.
    EXPECT_EQ(actions.Count(), 1u);
    TWebActionItem &other = actions.Add(u"Other");
    // Renaming is held to the same rule as adding.
    EXPECT_THROW(other.SetName(u"DEFAULTACTION"), EWebBrokerException);
    other.SetName(u"other"); // its own name in another case is fine
    EXPECT_EQ(other.Name(), u"other");
}

TEST(WebActionItemsTest, ActionByNameIgnoresCase) {
    TWebModule module;
    module.Actions().Add(u"First");
    TWebActionItem &second = module.Actions().Add(u"ServerFunctionInvokerAction");
    EXPECT_EQ(module.ActionByName(u"serverfunctioninvokeraction"), &second);
    EXPECT_EQ(module.ActionByName(u"Missing"), nullptr);
}

TEST(WebActionItemsTest, OnlyOneActionIsTheDefault) {
    TWebActionItems actions;
    // Both references are used after the second Add(), so a new action must not move those already
    // in the list.
    TWebActionItem &a = actions.Add(u"A");
    TWebActionItem &b = actions.Add(u"B");
    a.SetDefault(true);
    b.SetDefault(true);
    EXPECT_FALSE(a.Default());
    EXPECT_TRUE(b.Default());
    // Clearing the default does not hand it back to the action that had it earlier; the list may
    // have none.
    b.SetDefault(false);
    EXPECT_FALSE(a.Default());
    EXPECT_FALSE(b.Default());
}

// A module with actions "/one", "/" (default) and two dispatch components.
class DispatchTest : public ::testing::Test {
protected:
    DispatchTest() : rest(u"/datasnap*", log, "rest"), files(u"/*", log, "files") {
        // The flag is read at dispatch time, so a test can set it after the fixture is built.
        module.BeforeDispatch = [this](TWebModule &, TISAPIRequest &, TISAPIResponse &, bool &handled) {
            log.push_back("before");
            handled = beforeHandles;
        };
        TWebActionItem &one = module.Actions().Add(u"One");
        one.SetPathInfo(u"/one");
        one.OnAction = Logging(log, "one");
        TWebActionItem &def = module.Actions().Add(u"Default");
        def.SetPathInfo(u"/");
        def.SetDefault(true);
        def.OnAction = Logging(log, "default");
        module.AddDispatcher(rest);
        module.AddDispatcher(files);
    }

    // Starts each run with an empty log and a new Exchange, but keeps the module, so settings
    // changed by a test apply to later calls. The result of HandleRequest() is left in `handled`
    // and describes the last run only.
    std::vector<std::string> Dispatch(const std::string &path, const std::string &method = "GET",
                                      bool cutShort = false) {
        log.clear();
        Exchange x(path, method);
        if (cutShort)
            x.ecb.CutShort();
        handled = module.HandleRequest(x.request, x.response);
        return log;
    }

    // Declared before the spies, which hold a reference to it.
    std::vector<std::string> log;
    TWebModule module;
    SpyDispatcher rest, files;
    bool beforeHandles = false;
    bool handled = false;
};

using Log = std::vector<std::string>;

TEST_F(DispatchTest, ActionsThenComponentsThenTheDefaultAction) {
    // The parentheses around Log keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(Dispatch("/one"), (Log{"before", "one"}));
    EXPECT_EQ(Dispatch("/ONE"), (Log{"before", "one"}));
    EXPECT_EQ(Dispatch(""), (Log{"before", "default"}));  // the default action's own path
    EXPECT_EQ(Dispatch("/"), (Log{"before", "default"})); // "/" counts as empty for actions
    // Both masks match and both components decline, so the default action gets the request as a
    // last resort, though its own path is "/". For "/foo" below, the REST mask does not match and
    // that spy is never asked.
    EXPECT_EQ(Dispatch("/datasnap/rest/x"), (Log{"before", "rest", "files", "default"}));
    EXPECT_EQ(Dispatch("/foo"), (Log{"before", "files", "default"}));
    EXPECT_TRUE(handled);
}

TEST_F(DispatchTest, ComponentsSeeSlashAsItIs) {
    // "/" is not the empty path for components: the file mask "/*" takes it,
    // but the default action answers it first in normal mode.
    EXPECT_EQ(Dispatch("/"), (Log{"before", "default"}));
    // Disabled, the default action is passed over in the normal round, which lets the file
    // component see "/". It still runs at the end, when only its being the default counts.
    module.ActionByName(u"Default")->Enabled = false;
    EXPECT_EQ(Dispatch("/"), (Log{"before", "files", "default"}));
    EXPECT_EQ(Dispatch(""), (Log{"before", "default"})); // "" does not match "/*"
}

TEST_F(DispatchTest, AComponentThatAnswersEndsDispatch) {
    rest.Answers = true;
    // The files spy matches this path too but is not asked once the first one has answered.
    EXPECT_EQ(Dispatch("/DataSnapX"), (Log{"before", "rest"}));
    EXPECT_TRUE(handled);
}

TEST_F(DispatchTest, ComponentsAreTriedOnlyWhenEnabledWithTheirMethod) {
    rest.Enabled = false;
    EXPECT_EQ(Dispatch("/datasnap"), (Log{"before", "files", "default"}));
    rest.Enabled = true;
    // The component is now enabled but bound to POST, so a GET passes it by.
    rest.Method = TMethodType::Post;
    EXPECT_EQ(Dispatch("/datasnap", "GET"), (Log{"before", "files", "default"}));
    EXPECT_EQ(Dispatch("/datasnap", "POST"), (Log{"before", "rest", "files", "default"}));
}

TEST_F(DispatchTest, ActionsApplyOnlyWhenEnabledWithTheirMethod) {
    TWebActionItem &one = *module.ActionByName(u"One");
    one.Enabled = false;
    EXPECT_EQ(Dispatch("/one"), (Log{"before", "files", "default"}));
    one.Enabled = true;
    // A GET to the action's own path is now treated as an unclaimed path and ends at the default
    // action.
    one.MethodType = TMethodType::Put;
    EXPECT_EQ(Dispatch("/one", "GET"), (Log{"before", "files", "default"}));
    EXPECT_EQ(Dispatch("/one", "PUT"), (Log{"before", "one"}));
}

// Disabled, bound to another method and with a path that does not match, the action still runs:
// the last step looks only at the default flag.
TEST_F(DispatchTest, TheDefaultActionInDefaultModeIgnoresItsSettings) {
    TWebActionItem &def = *module.ActionByName(u"Default");
    def.Enabled = false;
    def.MethodType = TMethodType::Delete;
    EXPECT_EQ(Dispatch("/nothing/else", "GET"), (Log{"before", "files", "default"}));
    EXPECT_TRUE(handled);
}

// Clearing the flag means "not answered", so the search continues with the components and does not
// stop at the matching action.
TEST_F(DispatchTest, AnActionThatClearsHandledLetsDispatchGoOn) {
    module.ActionByName(u"One")->OnAction = Logging(log, "one", false);
    EXPECT_EQ(Dispatch("/one"), (Log{"before", "one", "files", "default"}));
}

TEST_F(DispatchTest, BeforeDispatchCanEndDispatch) {
    beforeHandles = true;
    // BeforeDispatch set the flag, so no action or component is looked at and the request counts
    // as handled.
    EXPECT_EQ(Dispatch("/one"), (Log{"before"}));
    EXPECT_TRUE(handled);
}

// The handler leaves its flag alone; the redirect already sent is enough to end dispatch and to
// count as handled.
TEST_F(DispatchTest, ASentReplyEndsDispatchAfterBeforeDispatch) {
    module.BeforeDispatch = [this](TWebModule &, TISAPIRequest &, TISAPIResponse &response, bool &) {
        log.push_back("before");
        response.SendRedirect(u"/x");
    };
    EXPECT_EQ(Dispatch("/one"), (Log{"before"}));
    EXPECT_TRUE(handled);
}

TEST_F(DispatchTest, ABodyCutShortReachesOnlyAComponentThatTakesOne) {
    // Neither spy takes incomplete bodies yet, so nothing runs, not even BeforeDispatch or the
    // default action, and the request stays unhandled.
    EXPECT_EQ(Dispatch("/datasnap/x", "POST", true), Log{});
    EXPECT_FALSE(handled);
    files.TakesCutShort = true;
    files.Answers = true;
    EXPECT_EQ(Dispatch("/datasnap/x", "POST", true), Log{"files"}); // no BeforeDispatch, no action
    EXPECT_TRUE(handled);
    // The action's own path makes no difference: with a body cut short the actions are skipped.
    EXPECT_EQ(Dispatch("/one", "POST", true), Log{"files"});
    // Taking such bodies does not override being disabled. The component stays off for the last
    // check as well, which is why "files" is missing from that list.
    files.Enabled = false;
    EXPECT_EQ(Dispatch("/datasnap/x", "POST", true), Log{});
    // A whole body goes the usual way.
    EXPECT_EQ(Dispatch("/datasnap/x", "POST"), (Log{"before", "rest", "default"}));
}

TEST_F(DispatchTest, WithoutADefaultNothingAnswersAnUnclaimedPath) {
    module.ActionByName(u"Default")->SetDefault(false);
    Exchange x("/foo");
    // False comes with an untouched reply: neither a header nor a redirect has been sent.
    EXPECT_FALSE(module.HandleRequest(x.request, x.response));
    EXPECT_EQ(x.ecb.Captured().headerCalls, 0);
    EXPECT_EQ(x.ecb.Captured().redirect, "");
}

TEST(WebModuleTest, AProducerFillsTheReplyAndTheHandlerMayAddToIt) {
    TWebModule module;
    FixedProducer producer(u"page");
    TWebActionItem &action = module.Actions().Add(u"Page");
    action.SetPathInfo(u"/page");
    action.Producer = &producer;
    Exchange x("/page");
    EXPECT_TRUE(module.HandleRequest(x.request, x.response));
    EXPECT_EQ(x.response.Content(), "page");

    bool seenHandled = false;
    action.OnAction = [&](TWebActionItem &, TISAPIRequest &, TISAPIResponse &response, bool &handled) {
        // The flag is already true when the handler starts, so a handler that does nothing with it
        // has answered the request.
        seenHandled = handled;
        // Setting the content again replaces the producer's page; it is not appended.
        response.SetContent(u"page, then handler");
    };
    Exchange y("/page");
    EXPECT_TRUE(module.HandleRequest(y.request, y.response));
    EXPECT_TRUE(seenHandled);
    EXPECT_EQ(y.response.Content(), "page, then handler");
}

TEST(WebModuleTest, CurrentRequestIsKnownOnlyDuringDispatch) {
    TWebModule module;
    const TISAPIRequest *seen = nullptr;
    TWebActionItem &action = module.Actions().Add(u"A");
    action.OnAction = [&](TWebActionItem &, TISAPIRequest &, TISAPIResponse &, bool &) {
        // Only the address is kept, for comparison after dispatch.
        seen = &module.Request();
        EXPECT_EQ(&module.Response().Request(), seen);
    };
    action.SetDefault(true);
    Exchange x("/anything");
    module.HandleRequest(x.request, x.response);
    EXPECT_EQ(seen, &x.request);
    // Once dispatch is over, asking for the request raises an error instead of giving a reference
    // to one that may be gone.
    EXPECT_THROW(module.Request(), EWebBrokerException);
}

TEST(WebModuleTest, OnCreateRunsOnce) {
    TWebModule module;
    int runs = 0;
    module.OnCreate = [&](TWebModule &) { ++runs; };
    // Called twice on purpose: the module itself remembers that the event has run, so a caller
    // need not keep track.
    module.DoCreate();
    module.DoCreate();
    EXPECT_EQ(runs, 1);
}

TEST(WebModuleTest, ExtensionFolderIsTheFolderOfTheLibrary) {
    TWebModule module;
    module.SetExtensionFileName("/srv/site/OstrelHelper.dll");
    EXPECT_EQ(module.ExtensionFolder(), "/srv/site");
}

// A module whose one action raises `error`.
template <typename Raise>
bool DispatchRaising(Exchange &x, Raise raise) {
    // The module lives only for this call, but the Exchange belongs to the caller, who can read
    // the reply afterwards. As the default action, the failing one is reached from any path.
    TWebModule module;
    TWebActionItem &action = module.Actions().Add(u"Fails");
    action.SetDefault(true);
    action.OnAction = [&](TWebActionItem &, TISAPIRequest &, TISAPIResponse &, bool &) { raise(); };
    return module.HandleRequest(x.request, x.response);
}

TEST(WebModuleTest, AnErrorBecomesTheInternalApplicationErrorPage) {
    Exchange x("/a<b>&\"c\"");
    // The message and the path both contain characters special in HTML, and both must arrive
    // escaped in the page.
    bool handled = DispatchRaising(x, [] { throw platform::Exception(u"bad <input> & 'more'"); });
    EXPECT_FALSE(handled);
    FakeEcb::Reply reply = x.ecb.Captured();
    EXPECT_EQ(reply.statusText, "500 Internal Server Error");
    EXPECT_EQ(reply.statusCode, 500u);
    EXPECT_EQ(reply.body, "<html><body><h1>Internal Application Error</h1>\r\n"
                          "<p>bad &lt;input&gt; &amp; &#39;more&#39;\r\n"
                          "<p><hr width=\"100%\"><i>/a&lt;b&gt;&amp;&quot;c&quot;</i></body></html>");
    // The length counts the body after escaping, which is longer than the raw message and path.
    EXPECT_EQ(x.ecb.HeaderValue("Content-Length"), std::to_string(reply.body.size()));
    EXPECT_EQ(x.ecb.HeaderValue("Content-Type"), "text/html");
    // These two headers tell a browser not to guess another content type and to show the page
    // without running scripts.
    EXPECT_EQ(x.ecb.HeaderValue("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(x.ecb.HeaderValue("Content-Security-Policy"), "sandbox");
}

TEST(WebModuleTest, ErrorsOfAnyKindAreAnswered) {
    Exchange a("/x");
    DispatchRaising(a, [] { throw std::runtime_error("plain error"); });
    EXPECT_NE(a.ecb.Captured().body.find("<p>plain error\r\n"), std::string::npos);

    Exchange b("/x");
    // An int has no message and does not derive from std::exception, so it must be caught
    // separately; only the status is checked.
    DispatchRaising(b, [] { throw 42; });
    EXPECT_EQ(b.ecb.Status(), 500);

    // A malformed number from the server.
    Exchange d("/x");
    // The text is converted when ContentLength() is called, which happens inside the action, so
    // the failure is raised where the module can turn it into a page.
    d.ecb.Variable("CONTENT_LENGTH", "12abc");
    DispatchRaising(d, [&d] { d.request.ContentLength(); });
    EXPECT_EQ(d.ecb.Status(), 500);
    EXPECT_NE(d.ecb.Captured().body.find("&#39;12abc&#39; is not a valid integer value"), std::string::npos);
}

TEST(WebModuleTest, AnErrorAfterTheReplyWentOutSendsNothingMore) {
    Exchange x("/x");
    // The reply is sent from within the action, before the exception. Its status can no longer be
    // changed, so the error must not add a second header or an error page to the body.
    DispatchRaising(x, [&x] {
        x.response.SetContent(u"partial");
        x.response.SendResponse();
        throw platform::Exception(u"late");
    });
    FakeEcb::Reply reply = x.ecb.Captured();
    EXPECT_EQ(reply.headerCalls, 1);
    EXPECT_EQ(reply.statusText, "200 OK");
    EXPECT_EQ(reply.body, "partial");
}

// The same module fails once and then serves a new Exchange, so the error must leave no request or
// response behind in it.
TEST(WebModuleTest, TheModuleStaysUsableAfterAnError) {
    TWebModule module;
    bool fail = true;
    TWebActionItem &action = module.Actions().Add(u"A");
    action.SetDefault(true);
    action.OnAction = [&](TWebActionItem &, TISAPIRequest &, TISAPIResponse &response, bool &) {
        // Read through a reference, so changing the variable between the two requests changes what
        // the action does.
        if (fail)
            throw platform::Exception(u"once");
        response.SetContent(u"fine");
    };
    Exchange x("/");
    EXPECT_FALSE(module.HandleRequest(x.request, x.response));
    fail = false;
    Exchange y("/");
    EXPECT_TRUE(module.HandleRequest(y.request, y.response));
    EXPECT_EQ(y.response.Content(), "fine");
}

TEST(HtmlEscapeTest, EscapesTheCharactersSpecialInHtml) {
    // Each character is replaced once: the ampersands brought in by the replacements are not
    // escaped again.
    EXPECT_EQ(HtmlEscape(u"<a href=\"x\">'&'</a>"), u"&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
    // Letters outside ASCII are left as they are and not turned into numeric entities.
    EXPECT_EQ(HtmlEscape(u"plain \u00E9"), u"plain \u00E9");
}

} // namespace
} // namespace ostrel::web
