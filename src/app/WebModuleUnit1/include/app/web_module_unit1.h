#pragma once
// The web module of the extension: its components in form order, its actions
// and its handlers.

#include "app/resumable_upload_settings.h"

#include <rest/protocol/ds_rest_web_dispatcher.h>
#include <rest/proxy/ds_proxy_generator.h>
#include <rest/proxy/ds_server_metadata_provider.h>
#include <rest/server/ds_server.h>
#include <rest/server/ds_server_class.h>
#include <tus/tus_upload_dispatcher.h>
#include <web/page_producer.h>
#include <web/web_file_dispatcher.h>
#include <web/web_module.h>

#include <memory>
#include <string>

namespace ostrel::app {

class TWebModule1 : public web::TWebModule {
public:
    explicit TWebModule1(const TResumableUploadSettings &uploadSettings = {});

    // Components, in the order the form creates them.
    rest::TDSServer DSServer1;
    rest::TDSRESTWebDispatcher DSRESTWebDispatcher1;
    rest::TDSServerClass DSServerClass1;
    web::TPageProducer ServerFunctionInvoker;
    web::TPageProducer ReverseString;
    web::TWebFileDispatcher WebFileDispatcher1;
    rest::TDSProxyGenerator DSProxyGenerator1;
    rest::TDSServerMetaDataProvider DSServerMetaDataProvider1;
    // Resumable uploads (tus) below /uploads, into the same session folders.
    tus::TTusUploadDispatcher TusUploadDispatcher1;

    // The local-caller rule: RemoteAddr is "127.0.0.1", "0:0:0:0:0:0:0:1" or "::1".
    bool AllowServerFunctionInvoker() const;

    void WebModuleCreate(web::TWebModule &sender);
    // Publishes TOstrelHelper: asked once, when DSServer1 starts.
    void DSServerClass1GetClass(rest::TDSServerClass &sender, rest::TDSPersistentClass &persistentClass);
    void WebModuleBeforeDispatch(web::TWebModule &sender, web::TISAPIRequest &request, web::TISAPIResponse &response,
                                 bool &handled);
    void WebModuleDefaultAction(web::TWebActionItem &sender, web::TISAPIRequest &request, web::TISAPIResponse &response,
                                bool &handled);
    void ServerFunctionInvokerHTMLTag(web::TPageProducer &sender, web::TTag tag, const std::u16string &tagString,
                                      const web::TStrings &tagParams, std::u16string &replaceText);
    // Writes the JavaScript proxy anew when serverfunctions.js (in any letter
    // case) is asked for and is missing or older than the extension file;
    // AFileName becomes the lower-case name.
    void WebFileDispatcher1BeforeDispatch(web::TWebFileDispatcher &sender, std::string &AFileName,
                                          web::TISAPIRequest &request, web::TISAPIResponse &response, bool &handled);
    // A resumable upload may begin when its metadata "sessionid" and
    // "filename" would let UploadImage store it; its session id is its group.
    void TusUploadDispatcher1CreateUpload(tus::TTusUploadDispatcher &sender, const tus::TTusMetadata &metadata,
                                          std::uint64_t length, tus::TTusDecision &decision);
    // A finished one is stored as UploadImage stores an image.
    void TusUploadDispatcher1UploadFinished(tus::TTusUploadDispatcher &sender, const tus::TTusMetadata &metadata,
                                            const std::string &dataPath, tus::TTusDecision &decision);

private:
    web::TWebActionItem *FServerFunctionInvokerAction = nullptr;
};

// The application's WebModuleClass, with the settings the host gave.
std::unique_ptr<web::TWebModule> NewWebModule1(const TResumableUploadSettings &uploadSettings = {});

// The store of TusUploadDispatcher1 in an extension folder.
tus::TTusUploadStore ResumableUploadStore(const std::string &extensionFolder);

} // namespace ostrel::app
