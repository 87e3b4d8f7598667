/*
 * Answers the requests of the tus resumable upload protocol on top of TTusUploadStore.
 * DispatchRequest decides from the path whether a request belongs here and gives it to a
 * TExchange, which lives for that one request; Run checks the protocol version and picks the
 * handler. Create and Patch go the same way: lock the upload, let TakeBody write and check the
 * body, then call Finish if all bytes are there or Commit if not. Only those last steps move the
 * recorded offset, so a body refused earlier leaves the upload's progress as it was. The
 * application can refuse an upload through the two callbacks, before it is created and once it is
 * complete.
 */
#include "tus/tus_upload_dispatcher.h"

#include "tus/tus_checksum.h"

#include <platform/ascii_case.h>
#include <platform/code_page.h>
#include <platform/errors.h>
#include <platform/http_date.h>
#include <web/isapi_request.h>
#include <web/web_module.h>

#include <algorithm>
#include <optional>
#include <system_error>

namespace ostrel::tus {
namespace {

constexpr std::string_view kOffsetStream = "application/offset+octet-stream";
// Bodies not lent whole are read in pieces of this size.
constexpr std::size_t kBodyPiece = std::size_t{256} * 1024;

// Widens each char to one UTF-16 unit, which is right for ASCII alone.
std::u16string Text(std::string_view ascii) {
    return {ascii.begin(), ascii.end()};
}

std::u16string Number(std::uint64_t value) {
    return Text(std::to_string(value));
}

// Parameters and the blanks before them are dropped and case is ignored, so
// "Application/Offset+Octet-Stream ; x=1" passes.
bool IsOffsetStream(std::string_view contentType) {
    const std::string_view type = contentType.substr(0, contentType.find(';'));
    std::string_view trimmed = type;
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t'))
        trimmed.remove_suffix(1);
    return platform::AsciiSameText(trimmed, kOffsetStream);
}

// What a failure of the store's files is answered with.
int StatusOf(const std::system_error &error) {
    const int code = error.code().value();
    // A full disk or an exhausted quota is told apart as 507, Insufficient Storage; other failures
    // become 500.
    return code == ENOSPC || code == EDQUOT ? 507 : 500;
}

} // namespace

// The state of one request. It keeps references to the dispatcher, request and response, so it
// must not outlive the DispatchRequest call that makes it.
class TTusUploadDispatcher::TExchange {
public:
    TExchange(TTusUploadDispatcher &dispatcher, web::TWebModule &module, web::TISAPIRequest &request,
              web::TISAPIResponse &response)
        : dispatcher_(dispatcher), request_(request), response_(response),
          store_(dispatcher.StoreIn(module.ExtensionFolder())), cutShort_(request.BodyCutShort()) {}

    void Run(std::string_view method, std::string_view id);

private:
    void Options();
    void Create();
    void Head(std::string_view id);
    void Patch(std::string_view id);
    void Terminate(std::string_view id);

    // Takes the request body into the upload; false when it was answered.
    bool TakeBody(TTusUploadWriter &writer);
    // The upload has all its bytes: stored by the application, or answered.
    bool Finish(TTusUploadWriter &writer);
    void Reply(int status, std::u16string_view text = {});
    void ReplyNotFound() { Reply(404, u"No upload has this address."); }
    void SetExpires(TTusTime expires);
    std::string Field(std::string_view name) const { return request_.GetFieldByName(name); }
    // Whole seconds, as the record keeps them and Upload-Expires tells them,
    // and never earlier than promised.
    TTusTime NewExpiry() const {
        // Rounding is upward: a clock and lifetime that add up to 99.2 seconds give 100.
        return std::chrono::ceil<std::chrono::seconds>(dispatcher_.Clock() + dispatcher_.ExpiresAfter);
    }
    std::uint64_t BodySize() const { return request_.ECB().cbTotalBytes; }

    TTusUploadDispatcher &dispatcher_;
    web::TISAPIRequest &request_;
    web::TISAPIResponse &response_;
    TTusUploadStore store_;
    bool cutShort_; // the body is what arrived before its client went
};

TTusUploadStore TTusUploadDispatcher::StoreIn(const std::string &extensionFolder) const {
    // A folder that does not begin with '/' is taken as relative to the extension's folder.
    const bool absolute = !UploadFolder.empty() && UploadFolder.front() == '/';
    return {absolute ? UploadFolder : extensionFolder + "/" + UploadFolder, Durability};
}

bool TTusUploadDispatcher::DispatchRequest(web::TWebModule &sender, web::TISAPIRequest &request,
                                           web::TISAPIResponse &response) {
    // The mask lets through whatever begins like the collection; only the
    // collection and the uploads in it are taken.
    const std::string path = request.InternalPathInfo();
    const std::string collection = platform::Utf16ToAnsi(PathInfo);
    // The minimum keeps substr from throwing when the path is shorter than the collection. With
    // the collection "/files", "/files/ab" leaves "/ab" and then the id "ab", "/files" leaves an
    // empty id that stands for the collection, and "/filesystem" leaves "ystem", which is not
    // taken.
    std::string_view rest = std::string_view(path).substr(std::min(path.size(), collection.size()));
    if (!rest.empty() && rest.front() != '/')
        return false;
    if (!rest.empty())
        rest.remove_prefix(1);
    if (rest.find('/') != std::string_view::npos)
        return false;

    // Clients that can only POST name the method they mean.
    std::string method = request.Method();
    // Only a POST can be renamed; the header is ignored on other methods.
    if (method == "POST") {
        if (std::string override = request.GetFieldByName("X-HTTP-Method-Override"); !override.empty())
            method = std::move(override);
    }
    TExchange(*this, sender, request, response).Run(method, rest);
    return true;
}

void TTusUploadDispatcher::TExchange::Run(std::string_view method, std::string_view id) {
    response_.SetCustomHeader(u"Tus-Resumable", std::u16string(Version));
    // OPTIONS comes before the version check because a client uses it to learn which version the
    // server speaks.
    if (method == "OPTIONS") {
        Options();
        return;
    }
    if (Field("Tus-Resumable") != platform::Utf16ToAnsi(Version)) {
        response_.SetCustomHeader(u"Tus-Version", std::u16string(Version));
        Reply(412, u"This server speaks tus 1.0.0 only.");
        return;
    }
    // The store reports failed system calls as std::system_error, and they are answered here.
    // Other exceptions pass on to the caller.
    try {
        // Without an id the request is for the collection, which takes POST; with one it is for a
        // single upload. A method that does not fit sets Allow and falls through to the 405 below.
        if (id.empty()) {
            if (method == "POST") {
                Create();
                return;
            }
            response_.SetCustomHeader(u"Allow", u"POST, OPTIONS");
        } else if (method == "HEAD") {
            Head(id);
            return;
        } else if (method == "PATCH") {
            Patch(id);
            return;
        } else if (method == "DELETE") {
            Terminate(id);
            return;
        } else {
            response_.SetCustomHeader(u"Allow", u"HEAD, PATCH, DELETE, OPTIONS");
        }
        Reply(405, u"This method does not apply here.");
    } catch (const std::system_error &error) {
        Reply(StatusOf(error), platform::Utf8ToUtf16(error.what()));
    }
}

// Sets status, type and content together, so a later Reply replaces an earlier one. Headers set
// before it stay, which is why callers add theirs first.
void TTusUploadDispatcher::TExchange::Reply(int status, std::u16string_view text) {
    response_.SetStatusCode(status);
    // 460 is tus's own status and has no standard reason phrase, so it is given one.
    if (status == 460)
        response_.SetReasonString(u"Checksum Mismatch");
    if (text.empty()) {
        response_.SetContentType(u"");
        response_.SetContentBytes({});
    } else {
        response_.SetContentType(u"text/plain; charset=utf-8");
        // The text may come from the application or from an error message; nosniff keeps a browser
        // from treating it as anything but plain text.
        response_.SetCustomHeader(u"X-Content-Type-Options", u"nosniff");
        response_.SetContent(text);
    }
}

void TTusUploadDispatcher::TExchange::SetExpires(TTusTime expires) {
    response_.SetCustomHeader(u"Upload-Expires", Text(platform::FormatHttpDate(expires)));
}

void TTusUploadDispatcher::TExchange::Options() {
    response_.SetCustomHeader(u"Tus-Version", std::u16string(Version));
    response_.SetCustomHeader(u"Tus-Extension", std::u16string(Extensions));
    response_.SetCustomHeader(u"Tus-Max-Size", Number(dispatcher_.MaxSize));
    response_.SetCustomHeader(u"Tus-Checksum-Algorithm", Text(TTusChecksum::Algorithms));
    Reply(204);
}

void TTusUploadDispatcher::TExchange::Create() {
    // Its client is gone and would never learn the upload's address.
    if (cutShort_) {
        Reply(400, u"The request ended before its body.");
        return;
    }
    const std::optional<std::uint64_t> length = ParseUploadNumber(Field("Upload-Length"));
    if (!length) {
        // Both cases lack a usable length; the text tells a client that wanted to defer the length
        // apart from one that sent none or a bad one.
        Reply(400, Field("Upload-Defer-Length").empty() ? u"Upload-Length is missing or not a number."
                                                        : u"Upload-Defer-Length is not supported.");
        return;
    }
    if (*length > dispatcher_.MaxSize) {
        response_.SetCustomHeader(u"Tus-Max-Size", Number(dispatcher_.MaxSize));
        Reply(413, u"The upload is larger than Tus-Max-Size.");
        return;
    }
    // The raw text is kept beside the parsed pairs: the store records it and Head returns it as it
    // was sent, while the pairs go to the callback.
    const std::string metadataText = Field("Upload-Metadata");
    const std::optional<TTusMetadata> metadata = TTusMetadata::Parse(metadataText);
    if (!metadata) {
        Reply(400, u"Upload-Metadata is malformed.");
        return;
    }
    // A body on creation is optional, so its type matters only if there is one.
    if (BodySize() > 0 && !IsOffsetStream(request_.ContentType())) {
        Reply(415, u"An upload's bytes come as application/offset+octet-stream.");
        return;
    }
    if (BodySize() > *length) {
        Reply(413, u"The body is longer than the upload.");
        return;
    }

    TTusDecision decision;
    // Asked before the store is touched, so a refusal here has nothing to undo.
    if (dispatcher_.OnCreateUpload)
        dispatcher_.OnCreateUpload(dispatcher_, *metadata, *length, decision);
    if (decision.Refused()) {
        Reply(decision.RefusalStatus, decision.RefusalText);
        return;
    }
    // Taken once, so that the record and the Upload-Expires header tell the same time.
    const TTusTime expires = NewExpiry();
    const TTusUploadStore::TCreated created =
        store_.Create(*length, metadataText, decision.Group, expires, dispatcher_.Limits);
    switch (created.Outcome) {
    case TTusUploadStore::TCreateOutcome::Created:
        break;
    case TTusUploadStore::TCreateOutcome::TooManyInGroup:
        Reply(429, u"Too many unfinished uploads of this kind: finish or terminate one first.");
        return;
    case TTusUploadStore::TCreateOutcome::TooManyUploads:
        response_.SetCustomHeader(u"Retry-After", u"60");
        Reply(503, u"Too many unfinished uploads; try again later.");
        return;
    case TTusUploadStore::TCreateOutcome::NoRoom:
        Reply(507, u"No room for an upload of this length; try again later.");
        return;
    }

    // Create leaves the upload unlocked, so it is locked here like any other before bytes are
    // written to it.
    TTusUploadStore::TLocked locked = store_.Lock(created.Id);
    if (!locked.Writer) {
        Reply(500, u"The new upload could not be opened.");
        return;
    }
    TTusUploadWriter &writer = *locked.Writer;
    // The client gets an error and no Location, so an upload whose first body failed is removed at
    // once instead of holding room until it expires.
    if (BodySize() > 0 && !TakeBody(writer)) {
        writer.Remove();
        return;
    }
    // This also covers an upload of length 0 without a body: 0 equals 0, and it is finished at
    // once.
    if (writer.Written() == *length) {
        // A client told of no upload has none to come back to.
        if (!Finish(writer)) {
            writer.Remove();
            return;
        }
    } else {
        // Records the bytes that came with the creation. Without a body it writes offset 0 again.
        writer.Commit(expires);
        SetExpires(expires);
    }
    // Read after Commit or Finish, which move Offset forward.
    if (BodySize() > 0)
        response_.SetCustomHeader(u"Upload-Offset", Number(writer.Upload().Offset));
    // Built from the script's name, the collection's path and the id, the same form that
    // DispatchRequest takes apart.
    response_.SetLocation(platform::AnsiToUtf16(request_.InternalScriptName()) + dispatcher_.PathInfo + u"/" +
                          Text(created.Id));
    Reply(201);
}

// Reads the record without the writer's lock, so it answers while a PATCH is under way, with the
// last committed offset.
void TTusUploadDispatcher::TExchange::Head(std::string_view id) {
    const std::optional<TTusUpload> upload = store_.Find(id);
    const TTusTime now = dispatcher_.Clock();
    // A finished upload past its time counts as removed already.
    if (!upload || (upload->Finished && upload->Expires <= now)) {
        ReplyNotFound();
        return;
    }
    // An unfinished upload past its time is told as 410 as long as its record is still there;
    // after the store has removed it, the answer is 404.
    if (upload->Expires <= now) {
        Reply(410, u"The upload has expired.");
        return;
    }
    // The offset changes with each PATCH, and a cached one would make the client resume at the
    // wrong place.
    response_.SetCustomHeader(u"Cache-Control", u"no-store");
    response_.SetCustomHeader(u"Upload-Offset", Number(upload->Offset));
    response_.SetCustomHeader(u"Upload-Length", Number(upload->Length));
    if (!upload->Metadata.empty())
        response_.SetCustomHeader(u"Upload-Metadata", Text(upload->Metadata));
    if (!upload->Finished)
        SetExpires(upload->Expires);
    Reply(200);
}

void TTusUploadDispatcher::TExchange::Patch(std::string_view id) {
    if (!IsOffsetStream(request_.ContentType())) {
        Reply(415, u"An upload's bytes come as application/offset+octet-stream.");
        return;
    }
    const std::optional<std::uint64_t> offset = ParseUploadNumber(Field("Upload-Offset"));
    if (!offset) {
        Reply(400, u"Upload-Offset is missing or not a number.");
        return;
    }
    // The lock comes before the offset is compared. Otherwise two requests could both match the
    // same offset and write over each other.
    TTusUploadStore::TLocked locked = store_.Lock(id);
    if (locked.Outcome == TTusUploadStore::TLockOutcome::Busy) {
        Reply(423, u"Another request is writing this upload.");
        return;
    }
    // No writer and not busy: the upload is unknown or has already finished. A client that lost
    // the answer to its last PATCH may ask again; with the final offset and no body it gets 204,
    // with anything else 409 and the offset that holds.
    if (!locked.Writer) {
        const std::optional<TTusUpload> finished = store_.Find(id);
        if (!finished || !finished->Finished || finished->Expires <= dispatcher_.Clock()) {
            ReplyNotFound();
            return;
        }
        response_.SetCustomHeader(u"Upload-Offset", Number(finished->Offset));
        if (*offset == finished->Offset && BodySize() == 0)
            Reply(204);
        else
            Reply(409, u"The upload is complete.");
        return;
    }
    TTusUploadWriter &writer = *locked.Writer;
    const TTusUpload &upload = writer.Upload();
    if (upload.Expires <= dispatcher_.Clock()) {
        Reply(410, u"The upload has expired.");
        return;
    }
    // The answer carries the offset that holds, so the client can go on from it without a HEAD.
    if (*offset != upload.Offset) {
        response_.SetCustomHeader(u"Upload-Offset", Number(upload.Offset));
        Reply(409, u"Upload-Offset is not the upload's offset.");
        return;
    }
    // The subtraction cannot wrap, since a record whose offset exceeds its length is not accepted
    // when read. With length 100 and offset 60, a body of 41 bytes is refused and one of 40
    // completes the upload.
    if (BodySize() > upload.Length - upload.Offset) {
        Reply(413, u"The body goes past the upload's length.");
        return;
    }
    // TakeBody has already answered. Bytes it wrote past the recorded offset are cut off by the
    // first Write of the next request.
    if (!TakeBody(writer))
        return;
    // Tested before Commit, which adds the written bytes to the offset and resets their count.
    if (upload.Offset + writer.Written() == upload.Length) {
        if (!Finish(writer))
            return;
    } else {
        // Each PATCH that leaves the upload unfinished gives it a fresh lifetime.
        const TTusTime expires = NewExpiry();
        writer.Commit(expires);
        SetExpires(expires);
    }
    response_.SetCustomHeader(u"Upload-Offset", Number(writer.Upload().Offset));
    Reply(204);
}

void TTusUploadDispatcher::TExchange::Terminate(std::string_view id) {
    TTusUploadStore::TLocked locked = store_.Lock(id);
    if (locked.Outcome == TTusUploadStore::TLockOutcome::Busy) {
        Reply(423, u"Another request is writing this upload.");
        return;
    }
    // An unfinished upload is removed by its writer under the lock. A finished one has only its
    // record left to remove, and that needs no lock.
    if (locked.Writer)
        locked.Writer->Remove();
    else if (!store_.RemoveFinished(id)) {
        ReplyNotFound();
        return;
    }
    Reply(204);
}

// Checks the checksum header first, so a bad one is refused before a byte is written. Nothing is
// committed here: on true the caller must still call Commit or Finish.
bool TTusUploadDispatcher::TExchange::TakeBody(TTusUploadWriter &writer) {
    std::optional<TTusChecksum> checksum;
    std::string expected;
    if (const std::string header = Field("Upload-Checksum"); !header.empty()) {
        std::optional<TTusChecksumHeader> parsed = ParseUploadChecksum(header);
        if (!parsed) {
            Reply(400, u"Upload-Checksum is malformed.");
            return false;
        }
        checksum = TTusChecksum::ForAlgorithm(parsed->Algorithm);
        if (!checksum) {
            Reply(400, u"This checksum algorithm is not supported.");
            return false;
        }
        if (parsed->Digest.size() != checksum->DigestSize()) {
            Reply(400, u"Upload-Checksum has a digest of the wrong size.");
            return false;
        }
        expected = std::move(parsed->Digest);
        // The digest is of the whole body: part of it cannot be checked.
        if (cutShort_) {
            Reply(460, u"The body ended before its length; it cannot be checked.");
            return false;
        }
    }
    // Each piece goes through here, so the digest covers exactly the bytes written, in the same
    // order.
    const auto take = [&](const void *data, std::size_t size) {
        writer.Write(data, size);
        if (checksum)
            checksum->Update(data, size);
    };

    const std::uint64_t size = BodySize();
    // A body that is lent whole is written in one go. Otherwise the part already received comes
    // first and ReadClient supplies the rest.
    if (const auto lent = request_.LendBody()) {
        take(lent->data(), lent->size());
    } else {
        const std::string_view preloaded = request_.RawContent();
        take(preloaded.data(), preloaded.size());
        // The buffer is no larger than the body: 1000 bytes for a body of 1000, 256 KiB for
        // anything from that size up.
        std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(kBodyPiece, size)), '\0');
        // Written counts this request's bytes. For a body of 600 KiB with 40 KiB preloaded, reads
        // that fill the buffer bring 256, 256 and 48 KiB. The request size shrinks with what
        // remains, so nothing past the body is asked for.
        while (writer.Written() < size) {
            const std::size_t got = request_.ReadClient(
                piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - writer.Written())));
            // The end came early; the size test after the loop answers it.
            if (got == 0)
                break;
            take(piece.data(), got);
        }
    }
    if (writer.Written() != size) {
        Reply(400, u"The body ended before its length.");
        return false;
    }
    // Matches ends the digest, so it is called once, after the last piece.
    if (checksum && !checksum->Matches(expected)) {
        Reply(460, u"The body does not match Upload-Checksum.");
        return false;
    }
    return true;
}

// Runs the application's handler on the complete data file before the record says the upload is
// done. With length 100 and offset 60, a handler that throws after the last 40 bytes leaves the
// record at 60, and the client of a PATCH can send those 40 again.
bool TTusUploadDispatcher::TExchange::Finish(TTusUploadWriter &writer) {
    const std::optional<TTusMetadata> metadata = TTusMetadata::Parse(writer.Upload().Metadata);
    TTusDecision decision;
    try {
        if (dispatcher_.OnUploadFinished && metadata)
            dispatcher_.OnUploadFinished(dispatcher_, *metadata, writer.DataPath(), decision);
    } catch (const platform::Exception &error) {
        // The bytes stay as they were before this request.
        Reply(500, error.Message());
        return false;
    }
    if (decision.Refused()) {
        // A refusal is final, unlike an exception: the upload goes. When Create is the caller it
        // calls Remove a second time, which finds nothing left.
        writer.Remove();
        Reply(decision.RefusalStatus, decision.RefusalText);
        return false;
    }
    // This unlinks the data file's path, so a handler that wants the bytes must have moved or
    // copied them before it returned.
    writer.Finish(NewExpiry());
    return true;
}

} // namespace ostrel::tus
