/*
 * Wires the web module together and answers its events. The constructor sets properties and
 * handlers, adds actions and dispatchers, and only then loads the server and the REST dispatcher,
 * which need that wiring. Before each dispatch the module enables or disables the invoker page by
 * the caller's address. Both upload handlers read the metadata, let a check or the storing give an
 * outcome, turn it into a decision and report to the request; the session id set as group when an
 * upload begins is what the per-session limit counts by.
 */
#include "app/web_module_unit1.h"

#include "app/ostrel_helper_class.h"
#include "app/resumable_upload.h"
#include "app/resumable_upload_settings.h"
#include "app/server_time.h"
#include "app/upload_report.h"

#include <platform/ascii_case.h>
#include <platform/code_page.h>
#include <platform/file_store.h>
#include <web/isapi_request.h>

#include <chrono>
#include <filesystem>
#include <optional>

namespace ostrel::app {
namespace {

using web::TWebDirectoryAction;

// For the byte strings of the request, such as script name and host, which are read in the ANSI
// code page; upload metadata goes through MetadataText instead, as UTF-8.
std::u16string Text(const std::string &bytes) {
    return platform::AnsiToUtf16(bytes);
}

// A metadata value is UTF-8 text, as tus clients encode it.
std::optional<std::u16string> MetadataText(const tus::TTusMetadata &metadata, std::string_view key) {
    // An absent key stays apart from an empty text: it becomes nullopt here, a null pointer in
    // Pointer, and so reaches the check as missing.
    const std::optional<std::string_view> value = metadata.Value(key);
    if (!value)
        return std::nullopt;
    return platform::Utf8ToUtf16(*value);
}

// The result points into `value`, so the optional must outlive its use.
const std::u16string *Pointer(const std::optional<std::u16string> &value) {
    return value ? &*value : nullptr;
}

// What the upload's checks say, as the dispatcher answers it.
void Decide(const TResumableUploadCheck &check, tus::TTusDecision &decision) {
    // Accepted leaves the decision untouched, and the callers read that as no refusal. Missing
    // metadata gets a text of its own, the other refusals pass on the check's reply; only an
    // invalid session answers 403, the rest 400.
    switch (check.Outcome) {
    case TResumableUploadOutcome::Accepted:
        break;
    case TResumableUploadOutcome::NoSessionId:
        decision.Refuse(400, u"Upload-Metadata has no sessionid.");
        break;
    case TResumableUploadOutcome::NoFileName:
        decision.Refuse(400, u"Upload-Metadata has no filename.");
        break;
    case TResumableUploadOutcome::InvalidSession:
        decision.Refuse(403, check.Reply);
        break;
    case TResumableUploadOutcome::CannotCreate:
        decision.Refuse(400, check.Reply);
        break;
    }
}

} // namespace

TWebModule1::TWebModule1(const TResumableUploadSettings &uploadSettings)
    : ServerFunctionInvoker(*this), ReverseString(*this) {
    // The handlers set from here on capture `this`, so the module must stay at its address for as
    // long as they can be called.
    OnCreate = [this](web::TWebModule &sender) { WebModuleCreate(sender); };
    BeforeDispatch = [this](web::TWebModule &sender, web::TISAPIRequest &request, web::TISAPIResponse &response,
                            bool &handled) { WebModuleBeforeDispatch(sender, request, response, handled); };

    DSRESTWebDispatcher1.Server = &DSServer1;
    DSRESTWebDispatcher1.WebDispatch.PathInfo = u"datasnap*";
    DSServerClass1.SetServer(&DSServer1);
    DSServerClass1.OnGetClass = [this](rest::TDSServerClass &sender, rest::TDSPersistentClass &persistentClass) {
        DSServerClass1GetClass(sender, persistentClass);
    };

    // One handler serves both pages, so both templates know the same tags.
    auto tagHandler = [this](web::TPageProducer &sender, web::TTag tag, const std::u16string &tagString,
                             const web::TStrings &tagParams, std::u16string &replaceText) {
        ServerFunctionInvokerHTMLTag(sender, tag, tagString, tagParams, replaceText);
    };
    ServerFunctionInvoker.HTMLFile = "templates/ServerFunctionInvoker.html";
    ServerFunctionInvoker.OnHTMLTag = tagHandler;
    ReverseString.HTMLFile = "templates/ReverseString.html";
    ReverseString.OnHTMLTag = tagHandler;

    WebFileDispatcher1.WebFileExtensions = {
        {u"text/css", u"css"},       {u"text/javascript", u"js"},      {u"image/x-png", u"png"},
        {u"text/html", u"htm;html"}, {u"image/jpeg", u"jpg;jpeg;jpe"}, {u"image/gif", u"gif"},
    };
    // All folders are included first and the templates then taken out: they are raw sources with
    // unfilled tags, meant to be read by the page producers only.
    WebFileDispatcher1.WebDirectories = {
        {TWebDirectoryAction::Include, u"*"},
        {TWebDirectoryAction::Exclude, u"\\templates\\*"},
    };
    WebFileDispatcher1.RootDirectory = ".";
    WebFileDispatcher1.BeforeDispatch = [this](web::TWebFileDispatcher &sender, std::string &AFileName,
                                               web::TISAPIRequest &request, web::TISAPIResponse &response,
                                               bool &handled) {
        WebFileDispatcher1BeforeDispatch(sender, AFileName, request, response, handled);
    };

    DSProxyGenerator1.Writer = u"Java Script REST";
    DSProxyGenerator1.ExcludeClasses = u"DSMetadata";
    DSProxyGenerator1.MetaDataProvider = &DSServerMetaDataProvider1;
    DSServerMetaDataProvider1.Server = &DSServer1;

    // Copies the limits, so uploadSettings need not outlive the constructor.
    uploadSettings.ApplyTo(TusUploadDispatcher1);
    // Made by a request, after the application has asked the host.
    TusUploadDispatcher1.Durability = platform::UploadDurability();
    TusUploadDispatcher1.OnCreateUpload = [this](tus::TTusUploadDispatcher &sender, const tus::TTusMetadata &metadata,
                                                 std::uint64_t length, tus::TTusDecision &decision) {
        TusUploadDispatcher1CreateUpload(sender, metadata, length, decision);
    };
    TusUploadDispatcher1.OnUploadFinished = [this](tus::TTusUploadDispatcher &sender, const tus::TTusMetadata &metadata,
                                                   const std::string &dataPath, tus::TTusDecision &decision) {
        TusUploadDispatcher1UploadFinished(sender, metadata, dataPath, decision);
    };

    web::TWebActionItem &reverseStringAction = Actions().Add(u"ReverseStringAction");
    reverseStringAction.SetPathInfo(u"/ReverseString");
    reverseStringAction.Producer = &ReverseString;

    // WebModuleCreate finds this action again by its name, so the two spellings must agree.
    web::TWebActionItem &serverFunctionInvokerAction = Actions().Add(u"ServerFunctionInvokerAction");
    serverFunctionInvokerAction.SetPathInfo(u"/ServerFunctionInvoker");
    serverFunctionInvokerAction.Producer = &ServerFunctionInvoker;

    web::TWebActionItem &defaultAction = Actions().Add(u"DefaultAction");
    defaultAction.SetPathInfo(u"/");
    // As the default it also receives paths that no other action takes, which is why
    // WebModuleDefaultAction has to deal with more than "/".
    defaultAction.SetDefault(true);
    defaultAction.OnAction = [this](web::TWebActionItem &sender, web::TISAPIRequest &request,
                                    web::TISAPIResponse &response,
                                    bool &handled) { WebModuleDefaultAction(sender, request, response, handled); };

    // The broadest comes last: the file dispatcher includes "*", while the two before it serve
    // paths of their own.
    AddDispatcher(DSRESTWebDispatcher1);
    AddDispatcher(TusUploadDispatcher1);
    AddDispatcher(WebFileDispatcher1);

    // The end of loading the form: the server starts (AutoStart) and the
    // dispatcher makes its REST server object.
    DSServer1.Loaded();
    DSRESTWebDispatcher1.Loaded();
}

bool TWebModule1::AllowServerFunctionInvoker() const {
    std::string address = Request().RemoteAddr();
    return address == "127.0.0.1" || address == "0:0:0:0:0:0:0:1" || address == "::1";
}

void TWebModule1::WebModuleCreate(web::TWebModule &) {
    // Kept so that WebModuleBeforeDispatch needs no search by name for every request; while it is
    // null, that handler does nothing.
    FServerFunctionInvokerAction = ActionByName(u"ServerFunctionInvokerAction");
}

void TWebModule1::DSServerClass1GetClass(rest::TDSServerClass &, rest::TDSPersistentClass &persistentClass) {
    persistentClass = OstrelHelperPersistentClass();
}

// Sets Enabled anew each time, since the next request may come from another address. `handled` is
// left alone, so dispatching goes on.
void TWebModule1::WebModuleBeforeDispatch(web::TWebModule &, web::TISAPIRequest &, web::TISAPIResponse &, bool &) {
    if (FServerFunctionInvokerAction)
        FServerFunctionInvokerAction->Enabled = AllowServerFunctionInvoker();
}

void TWebModule1::WebModuleDefaultAction(web::TWebActionItem &, web::TISAPIRequest &request,
                                         web::TISAPIResponse &response, bool &) {
    std::string path = request.InternalPathInfo();
    // The script name with or without a closing slash gets the page. A longer path is sent back to
    // the root: /app.dll/other is redirected to /app.dll/.
    if (path.empty() || path == "/")
        response.SetContent(ReverseString.Content());
    else
        response.SendRedirect(Text(request.InternalScriptName()) + u"/");
}

// Tag names match in any letter case, and a tag not listed leaves replaceText as it came.
void TWebModule1::ServerFunctionInvokerHTMLTag(web::TPageProducer &, web::TTag, const std::u16string &tagString,
                                               const web::TStrings &, std::u16string &replaceText) {
    using platform::AsciiSameText;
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
        // The constructor sets no AuthenticationManager, so this is "false" unless one is assigned
        // later.
        replaceText = DSRESTWebDispatcher1.AuthenticationManager ? u"true" : u"false";
    } else if (AsciiSameText(tagString, u"serverfunctionsjs")) {
        // WebFileDispatcher1BeforeDispatch brings the file of this name up to date when it is
        // asked for.
        replaceText = Text(request.InternalScriptName()) + u"/js/serverfunctions.js";
    } else if (AsciiSameText(tagString, u"servertime")) {
        replaceText = DateTimeToStr(LocalDateTime(std::chrono::system_clock::now()));
    } else if (AsciiSameText(tagString, u"serverfunctioninvoker")) {
        // The same rule that enables the action, so the link appears only for callers who can open
        // it.
        if (AllowServerFunctionInvoker())
            replaceText = u"<div><a href=\"" + Text(request.InternalScriptName()) +
                          u"/ServerFunctionInvoker\" target=\"_blank\">Server Functions</a></div>";
    }
}

void TWebModule1::WebFileDispatcher1BeforeDispatch(web::TWebFileDispatcher &, std::string &AFileName,
                                                   web::TISAPIRequest &, web::TISAPIResponse &, bool &handled) {
    // Stays false on every path, even after writing the proxy: this handler only prepares the file
    // and leaves the answer to the dispatcher.
    handled = false;
    // For "js/ServerFunctions.js" the cut is at 2, which gives the name "ServerFunctions.js" and
    // the folder "js/"; without a separator the folder is empty.
    const std::size_t cut = AFileName.find_last_of("/\\:");
    // A view into AFileName, no longer usable once AFileName is assigned below.
    const std::string_view name = std::string_view(AFileName).substr(cut == std::string::npos ? 0 : cut + 1);
    if (!platform::AsciiSameText(name, "serverfunctions.js"))
        return;
    // Every letter case names the one proxy file, as on a case-insensitive
    // file system; a file per spelling would be a write per request.
    const std::string folder = cut == std::string::npos ? std::string() : AFileName.substr(0, cut + 1);
    AFileName = folder + "serverfunctions.js";

    // With an error code these calls do not throw. If either file's time cannot be read, the
    // existing proxy is kept rather than written again.
    std::error_code error;
    if (std::filesystem::exists(AFileName, error)) {
        const auto proxyTime = std::filesystem::last_write_time(AFileName, error);
        if (error)
            return;
        const auto extensionTime = std::filesystem::last_write_time(ExtensionFileName(), error);
        // Equal times count as up to date; the proxy is written again only when the extension is
        // strictly newer.
        if (error || proxyTime >= extensionTime)
            return;
    }
    DSProxyGenerator1.TargetDirectory = folder;
    DSProxyGenerator1.TargetUnitName = "serverfunctions.js";
    DSProxyGenerator1.Write();
}

void TWebModule1::TusUploadDispatcher1CreateUpload(tus::TTusUploadDispatcher &, const tus::TTusMetadata &metadata,
                                                   std::uint64_t, tus::TTusDecision &decision) {
    // Checks before any data is taken, so that a client learns of a bad session or file name
    // without sending the whole image.
    const std::optional<std::u16string> sessionId = MetadataText(metadata, "sessionid");
    const std::optional<std::u16string> fileName = MetadataText(metadata, "filename");
    Decide(CheckResumableUpload(platform::Utf8ToUtf16(ExtensionFileName()), Pointer(sessionId), Pointer(fileName)),
           decision);
    // Only a refusal is reported here, since nothing is stored yet; success is reported when the
    // upload finishes. Setting the group relies on the check having refused a missing session id.
    if (decision.Refused())
        ReportUploadFailure(Request(), decision.RefusalText);
    else
        decision.Group = platform::Utf16ToUtf8(*sessionId);
}

void TWebModule1::TusUploadDispatcher1UploadFinished(tus::TTusUploadDispatcher &, const tus::TTusMetadata &metadata,
                                                     const std::string &dataPath, tus::TTusDecision &decision) {
    const std::optional<std::u16string> sessionId = MetadataText(metadata, "sessionid");
    const std::optional<std::u16string> fileName = MetadataText(metadata, "filename");
    // Tested again although the upload passed a check at its start, because both values are
    // dereferenced below.
    if (!sessionId || !fileName) {
        decision.Refuse(400, u"Upload-Metadata has no sessionid or filename.");
    } else {
        try {
            // Storing can still refuse, for instance when the session is no longer valid, and
            // Decide turns that into the same answers as at the start.
            Decide(StoreResumableUpload(platform::Utf8ToUtf16(ExtensionFileName()), *sessionId, *fileName, dataPath),
                   decision);
        } catch (const std::exception &error) {
            // The upload stays for the client to send its last piece again.
            ReportUploadFailure(Request(), error);
            throw;
        }
    }
    // Reached only without an exception, so each call reports one outcome: the error above, a
    // refusal or success.
    if (decision.Refused())
        ReportUploadFailure(Request(), decision.RefusalText);
    else
        Request().ReportUpload(true, {});
}

std::unique_ptr<web::TWebModule> NewWebModule1(const TResumableUploadSettings &uploadSettings) {
    return std::make_unique<TWebModule1>(uploadSettings);
}

tus::TTusUploadStore ResumableUploadStore(const std::string &extensionFolder) {
    // A temporary dispatcher with default settings names the store. That matches
    // TusUploadDispatcher1 because neither its constructor nor ApplyTo sets a location; if one is
    // ever set there, it has to be set here too.
    return tus::TTusUploadDispatcher().StoreIn(extensionFolder);
}

} // namespace ostrel::app
