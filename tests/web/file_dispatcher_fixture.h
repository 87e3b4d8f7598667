/*
 * Tests put files into a scratch site folder, adjust the dispatcher's public settings where
 * needed, and pass a request to Serve, which builds a new control block, request and response per
 * call. The module and the dispatcher live as long as the fixture, so whatever the dispatcher
 * keeps from one request carries over to the next. The reply is filled from what the fake control
 * block captured, so it shows what was really sent.
 */
#pragma once
// A file dispatcher with the extension's settings over a scratch extension
// folder, and one request through it on an in-memory control block.

#include "fake_ecb.h"
#include "temp_folder.h"

#include <web/isapi_request.h>
#include <web/web_file_dispatcher.h>
#include <web/web_module.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace ostrel::testing {

struct FileRequest {
    std::string method = "GET";
    std::string path;
    std::string ifModifiedSince{}; // empty: no header
};

struct FileReply {
    bool handled = false;
    int status = 0;
    std::string body, contentType, contentLength, lastModified;
    FakeEcb::Reply raw;
    std::function<std::string(const std::string &)> header;
};

class FileDispatcherFixture {
public:
    FileDispatcherFixture();

    // The extension folder: the scratch folder's "site".
    std::string Site(std::string_view relative = {}) const;
    void Put(std::string_view relative, std::string_view bytes) const {
        folder.Write("site/" + std::string(relative), bytes);
    }

    // Dispatches through the file dispatcher alone and sends the reply when handled.
    FileReply Serve(const FileRequest &request);

    TempFolder folder;
    web::TWebModule module;
    web::TWebFileDispatcher dispatcher;
};

inline FileDispatcherFixture::FileDispatcherFixture() {
    std::filesystem::create_directories(folder.Path() / "site");
    // Only the path counts here: no such file is written. It is how the module learns where the
    // scratch site lies.
    module.SetExtensionFileName(Site("OstrelHelper.dll"));
    dispatcher.WebFileExtensions = {
        {u"text/css", u"css"},       {u"text/javascript", u"js"},      {u"image/x-png", u"png"},
        {u"text/html", u"htm;html"}, {u"image/jpeg", u"jpg;jpeg;jpe"}, {u"image/gif", u"gif"},
    };
    dispatcher.WebDirectories = {
        {web::TWebDirectoryAction::Include, u"*"},
        {web::TWebDirectoryAction::Exclude, u"\\templates\\*"},
    };
}

inline std::string FileDispatcherFixture::Site(std::string_view relative) const {
    std::string site = (folder.Path() / "site").string();
    return relative.empty() ? site : site + "/" + std::string(relative);
}

inline FileReply FileDispatcherFixture::Serve(const FileRequest &request) {
    // Shared, because the header lookup in the reply outlives this call and reads from the same
    // control block.
    auto ecb = std::make_shared<FakeEcb>();
    ecb->Method(request.method).PathInfo(request.path);
    if (!request.ifModifiedSince.empty())
        ecb->Header("If-Modified-Since", request.ifModifiedSince);
    web::TISAPIRequest req(ecb->Ecb());
    web::TISAPIResponse resp(req);
    FileReply reply;
    reply.handled = dispatcher.DispatchRequest(module, req, resp);
    // A declined request is left unsent, so a header call found afterwards can only come from the
    // dispatcher itself.
    if (reply.handled)
        resp.SendResponse();
    reply.raw = ecb->Captured();
    // Status 0 means that no headers went out.
    reply.status = reply.raw.headerCalls ? ecb->Status() : 0;
    reply.body = reply.raw.body;
    reply.contentType = ecb->HeaderValue("Content-Type");
    reply.contentLength = ecb->HeaderValue("Content-Length");
    reply.lastModified = ecb->HeaderValue("Last-Modified");
    reply.header = [ecb](const std::string &name) { return ecb->HeaderValue(name); };
    return reply;
}

} // namespace ostrel::testing
