#include "rest/server/ds_server.h"

#include "rest/protocol/rest_errors.h"
#include "rest/server/ds_admin.h"
#include "rest/server/ds_server_class.h"

#include <platform/ascii_case.h>

#include <algorithm>

namespace ostrel::rest {

std::size_t TDSServer::TKeyHash::operator()(std::u16string_view key) const noexcept {
    std::size_t hash = 14695981039346656037ull; // FNV-1a over the lower-case units
    for (char16_t c : key)
        hash = (hash ^ platform::AsciiLower(c)) * 1099511628211ull;
    return hash;
}

bool TDSServer::TKeyEqual::operator()(std::u16string_view a, std::u16string_view b) const noexcept {
    return platform::AsciiSameText(a, b);
}

TDSServer::~TDSServer() {
    for (TDSServerClass *serverClass : std::vector<TDSServerClass *>(serverClasses_))
        serverClass->SetServer(nullptr);
}

void TDSServer::Loaded() {
    if (AutoStart)
        Start();
}

void TDSServer::Start() {
    if (started_)
        return;
    try {
        Publish(DSAdminClass(*this), u"Session");
        Publish(DSMetadataClass(), u"Session");
        for (TDSServerClass *serverClass : serverClasses_)
            Publish(serverClass->GetClass(), serverClass->LifeCycle);
    } catch (...) {
        Stop(); // no half-built table
        throw;
    }
    started_ = true;
}

void TDSServer::Stop() {
    index_.clear();
    methods_.clear();
    classInfos_.clear();
    published_.clear();
    started_ = false;
}

void TDSServer::Publish(TDSPersistentClass persistentClass, std::u16string lifeCycle) {
    auto &entry = published_.emplace_back(
        std::make_unique<TPublishedClass>(TPublishedClass{std::move(persistentClass), std::move(lifeCycle)}));
    const TDSClassInfo &info = entry->Class.ClassInfo;
    classInfos_.push_back(info);
    for (const TDSMethodInfo &method : info.Methods) {
        std::u16string key = info.Name + u"." + method.Name;
        auto [at, fresh] = index_.try_emplace(key, methods_.size());
        if (!fresh)
            continue; // the first class to publish a key keeps it
        methods_.push_back(
            {std::move(key), &info, &method, &entry->Class, entry->LifeCycle, InputParameterCount(method)});
    }
}

const TDSServerMethod *TDSServer::FindMethod(std::u16string_view key) const {
    auto at = index_.find(key);
    return at == index_.end() ? nullptr : &methods_[at->second];
}

const std::vector<TDSClassInfo> &TDSServer::ClassInfos() const {
    if (!started_)
        throw EDSRESTException(u"The server is not started");
    return classInfos_;
}

std::u16string_view TDSServer::LifeCycleOf(std::u16string_view className) const {
    for (const auto &entry : published_)
        if (entry->Class.ClassInfo.Name == className)
            return entry->LifeCycle;
    return u"";
}

void TDSServer::RegisterServerClass(TDSServerClass &serverClass) {
    if (std::find(serverClasses_.begin(), serverClasses_.end(), &serverClass) == serverClasses_.end())
        serverClasses_.push_back(&serverClass);
}

void TDSServer::UnregisterServerClass(TDSServerClass &serverClass) {
    std::erase(serverClasses_, &serverClass);
}

} // namespace ostrel::rest
