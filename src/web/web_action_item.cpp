#include "web/web_action_item.h"

#include "web/ascii_text.h"
#include "web/isapi_request.h"
#include "web/mask_match.h"
#include "web/produce_content.h"
#include "web/web_errors.h"

#include <algorithm>

namespace ostrel::web {
namespace {

// For actions a path or mask of exactly "/" is the empty path.
std::u16string_view SlashAsEmpty(std::u16string_view text) {
    return text == u"/" ? std::u16string_view() : text;
}

} // namespace

void TWebActionItem::SetName(std::u16string name) {
    if (!name.empty())
        for (const auto &other : owner_->items_)
            if (other.get() != this && AsciiSameText(other->name_, name))
                throw EWebBrokerException(u"Duplicate action name");
    name_ = std::move(name);
}

void TWebActionItem::SetPathInfo(std::u16string_view pathInfo) {
    std::u16string path(pathInfo);
    std::replace(path.begin(), path.end(), u'\\', u'/');
    if (path.empty() || path.front() != u'/')
        path.insert(path.begin(), u'/');
    pathInfo_ = std::move(path);
}

void TWebActionItem::SetDefault(bool value) {
    if (value)
        for (const auto &other : owner_->items_)
            other->default_ = false;
    default_ = value;
}

bool TWebActionItem::Applies(const TISAPIRequest &request) const {
    if (!Enabled)
        return false;
    if (MethodType != TMethodType::Any && MethodType != request.MethodType())
        return false;
    return MatchesMask(SlashAsEmpty(request.InternalPathInfoText()), SlashAsEmpty(pathInfo_));
}

bool TWebActionItem::Dispatch(TISAPIRequest &request, TISAPIResponse &response, bool defaultMode) {
    if (!defaultMode && !Applies(request))
        return false;
    bool handled = false;
    if (Producer) {
        response.SetContent(Producer->Content());
        handled = true;
    }
    if (OnAction) {
        handled = true;
        OnAction(*this, request, response, handled);
    }
    return handled;
}

TWebActionItem &TWebActionItems::Add(std::u16string name) {
    auto item = std::unique_ptr<TWebActionItem>(new TWebActionItem(*this));
    item->SetName(std::move(name));
    items_.push_back(std::move(item));
    return *items_.back();
}

TWebActionItem *TWebActionItems::ByName(std::u16string_view name) const noexcept {
    auto found =
        std::find_if(items_.begin(), items_.end(), [&](const auto &item) { return AsciiSameText(item->Name(), name); });
    return found == items_.end() ? nullptr : found->get();
}

} // namespace ostrel::web
