#pragma once
// The dispatch component of resumable uploads: tus 1.0.0 below its path,
// with the extensions creation, creation-with-upload, termination,
// expiration and checksum, over a TTusUploadStore. The application decides
// through its two events whether an upload may begin and where a finished
// one goes; the component knows nothing of either. Every reply carries
// Tus-Resumable. A PATCH whose client went away part-way keeps what arrived.
// Like the module's other components it serves one request
// at a time; what requests share lies in the store's folder.

#include "tus/tus_headers.h"
#include "tus/tus_upload_store.h"

#include <web/web_dispatch.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace ostrel::tus {

class TTusUploadDispatcher;

// The application's answer to an upload about to be created, or about to be
// stored once finished: left alone it lets the upload go on; Refuse answers
// the request with `status` and `text` instead.
struct TTusDecision {
    // Uploads of one group are bounded together (creation only).
    std::string Group;
    int RefusalStatus = 0;
    std::u16string RefusalText;

    void Refuse(int status, std::u16string text) {
        RefusalStatus = status;
        RefusalText = std::move(text);
    }
    bool Refused() const noexcept { return RefusalStatus != 0; }
};

// Before any byte of a new upload is taken.
using TTusCreateUploadEvent = std::function<void(TTusUploadDispatcher &sender, const TTusMetadata &metadata,
                                                 std::uint64_t length, TTusDecision &decision)>;
// Once its last byte is in `dataPath`: the handler stores the upload, and
// may take that file for it. An error it raises is answered 500 and the
// upload stays as it was before the request, so that the client sends its
// last piece again; a refusal ends it.
using TTusUploadFinishedEvent = std::function<void(TTusUploadDispatcher &sender, const TTusMetadata &metadata,
                                                   const std::string &dataPath, TTusDecision &decision)>;

class TTusUploadDispatcher : public web::IWebDispatch {
public:
    static constexpr std::u16string_view Version = u"1.0.0";
    static constexpr std::u16string_view Extensions = u"creation,creation-with-upload,termination,expiration,checksum";

    // The collection that uploads are created in; each upload is PathInfo,
    // "/" and its id.
    std::u16string PathInfo = u"/uploads";
    // Where unfinished uploads are kept; a relative folder is below the
    // extension folder.
    std::string UploadFolder = "PartialUploads";
    std::uint64_t MaxSize = 0; // Tus-Max-Size: the largest upload
    TTusStoreLimits Limits;
    // An upload not written for this long expires; a finished one's record
    // is kept as long.
    std::chrono::seconds ExpiresAfter{std::chrono::hours(24)};
    // Flushed: every change of an upload is on the disk before it is answered.
    platform::TDurability Durability = platform::TDurability::Flushed;
    // What "now" is; tests move it by hand.
    std::function<TTusTime()> Clock = &std::chrono::system_clock::now;

    TTusCreateUploadEvent OnCreateUpload;
    TTusUploadFinishedEvent OnUploadFinished;

    // The store of an extension folder (without a trailing "/").
    TTusUploadStore StoreIn(const std::string &extensionFolder) const;

    bool DispatchEnabled() const override { return true; }
    web::TMethodType DispatchMethodType() const override { return web::TMethodType::Any; }
    // PathInfo followed by anything: paths that only begin like it are declined.
    std::u16string DispatchMask() const override { return PathInfo + u"*"; }
    bool DispatchRequest(web::TWebModule &sender, web::TISAPIRequest &request, web::TISAPIResponse &response) override;
    // What arrived of a PATCH whose client went counts: that is the point of
    // resuming. Unless its checksum cannot be checked.
    bool TakesCutShortBodies() const override { return true; }

private:
    class TExchange;
};

} // namespace ostrel::tus
