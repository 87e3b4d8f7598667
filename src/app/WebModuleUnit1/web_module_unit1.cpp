#include "app/web_module_unit1.h"

#include "app/server_time.h"

#include <platform/code_page.h>
#include <web/ascii_text.h>
#include <web/isapi_request.h>

#include <chrono>

namespace ostrel::app {
namespace {

using web::TWebDirectoryAction;

std::u16string Text(const std::string &bytes) { return platform::AnsiToUtf16(bytes); }

} // namespace

TWebModule1::TWebModule1() : ServerFunctionInvoker(*this), ReverseString(*this) {
    OnCreate = [this](web::TWebModule &sender) { WebModuleCreate(sender); };
    BeforeDispatch = [this](web::TWebModule &sender, web::TISAPIRequest &request, web::TISAPIResponse &response,
                            bool &handled) { WebModuleBeforeDispatch(sender, request, response, handled); };

    DSRESTWebDispatcher1.WebDispatch.PathInfo = u"datasnap*";

    auto tagHandler = [this](web::TPageProducer &sender, web::TTag tag, const std::u16string &tagString,
                             const web::TStrings &tagParams, std::u16string &replaceText) {
        ServerFunctionInvokerHTMLTag(sender, tag, tagString, tagParams, replaceText);
    };
    ServerFunctionInvoker.HTMLFile = "templates/ServerFunctionInvoker.html";
    ServerFunctionInvoker.OnHTMLTag = tagHandler;
    ReverseString.HTMLFile = "templates/ReverseString.html";
    ReverseString.OnHTMLTag = tagHandler;

    WebFileDispatcher1.WebFileExtensions = {
        {u"text/css", u"css"},          {u"text/javascript", u"js"}, {u"image/x-png", u"png"},
        {u"text/html", u"htm;html"},    {u"image/jpeg", u"jpg;jpeg;jpe"}, {u"image/gif", u"gif"},
    };
    WebFileDispatcher1.WebDirectories = {
        {TWebDirectoryAction::dirInclude, u"*"},
        {TWebDirectoryAction::dirExclude, u"\\templates\\*"},
    };
    WebFileDispatcher1.RootDirectory = ".";
    // BeforeDispatch (WebFileDispatcher1BeforeDispatch) is hooked here with the
    // proxy generator.

    web::TWebActionItem &reverseStringAction = Actions().Add(u"ReverseStringAction");
    reverseStringAction.SetPathInfo(u"/ReverseString");
    reverseStringAction.Producer = &ReverseString;

    web::TWebActionItem &serverFunctionInvokerAction = Actions().Add(u"ServerFunctionInvokerAction");
    serverFunctionInvokerAction.SetPathInfo(u"/ServerFunctionInvoker");
    serverFunctionInvokerAction.Producer = &ServerFunctionInvoker;

    web::TWebActionItem &defaultAction = Actions().Add(u"DefaultAction");
    defaultAction.SetPathInfo(u"/");
    defaultAction.SetDefault(true);
    defaultAction.OnAction = [this](web::TWebActionItem &sender, web::TISAPIRequest &request,
                                    web::TISAPIResponse &response, bool &handled) {
        WebModuleDefaultAction(sender, request, response, handled);
    };

    AddDispatcher(DSRESTWebDispatcher1);
    AddDispatcher(WebFileDispatcher1);
}

bool TWebModule1::AllowServerFunctionInvoker() const {
    std::string address = Request().RemoteAddr();
    return address == "127.0.0.1" || address == "0:0:0:0:0:0:0:1" || address == "::1";
}

void TWebModule1::WebModuleCreate(web::TWebModule &) {
    FServerFunctionInvokerAction = ActionByName(u"ServerFunctionInvokerAction");
}

void TWebModule1::WebModuleBeforeDispatch(web::TWebModule &, web::TISAPIRequest &, web::TISAPIResponse &, bool &) {
    if (FServerFunctionInvokerAction) FServerFunctionInvokerAction->Enabled = AllowServerFunctionInvoker();
}

void TWebModule1::WebModuleDefaultAction(web::TWebActionItem &, web::TISAPIRequest &request,
                                         web::TISAPIResponse &response, bool &) {
    std::string path = request.InternalPathInfo();
    if (path.empty() || path == "/")
        response.SetContent(ReverseString.Content());
    else
        response.SendRedirect(Text(request.InternalScriptName()) + u"/");
}

void TWebModule1::ServerFunctionInvokerHTMLTag(web::TPageProducer &, web::TTag, const std::u16string &tagString,
                                               const web::TStrings &, std::u16string &replaceText) {
    using web::AsciiSameText;
    const web::TISAPIRequest &request = Request();
    if (AsciiSameText(tagString, u"urlpath")) {
        replaceText = Text(request.InternalScriptName());
    } else if (AsciiSameText(tagString, u"port")) {
        replaceText = Text(std::to_string(request.ServerPort()));
    } else if (AsciiSameText(tagString, u"host")) {
        replaceText = Text(request.Host());
    } else if (AsciiSameText(tagString, u"classname")) {
        replaceText = u"TOstrelHelper";
    } else if (AsciiSameText(tagString, u"loginrequired")) {
        replaceText = DSRESTWebDispatcher1.AuthenticationManager ? u"true" : u"false";
    } else if (AsciiSameText(tagString, u"serverfunctionsjs")) {
        replaceText = Text(request.InternalScriptName()) + u"/js/serverfunctions.js";
    } else if (AsciiSameText(tagString, u"servertime")) {
        replaceText = DateTimeToStr(LocalDateTime(std::chrono::system_clock::now()));
    } else if (AsciiSameText(tagString, u"serverfunctioninvoker")) {
        if (AllowServerFunctionInvoker())
            replaceText = u"<div><a href=\"" + Text(request.InternalScriptName()) +
                          u"/ServerFunctionInvoker\" target=\"_blank\">Server Functions</a></div>";
    }
}

std::unique_ptr<web::TWebModule> NewWebModule1() { return std::make_unique<TWebModule1>(); }

} // namespace ostrel::app
