#pragma once
// The actions of a web module: each answers the requests whose path matches
// its PathInfo, through a producer, a handler, or both.

#include "web/method_type.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::web {

class IProduceContent;
class TISAPIRequest;
class TISAPIResponse;
class TWebActionItem;
class TWebActionItems;

// OnAction: Handled arrives true; leaving it true ends dispatch.
using TActionEvent =
    std::function<void(TWebActionItem &sender, TISAPIRequest &request, TISAPIResponse &response, bool &handled)>;

class TWebActionItem {
public:
    TWebActionItem(const TWebActionItem &) = delete;
    TWebActionItem &operator=(const TWebActionItem &) = delete;

    const std::u16string &Name() const noexcept { return name_; }
    // Refused with "Duplicate action name" when another action has it (any case).
    void SetName(std::u16string name);

    const std::u16string &PathInfo() const noexcept { return pathInfo_; }
    // Stored with "\" turned into "/" and a leading "/" added when missing.
    void SetPathInfo(std::u16string_view pathInfo);

    bool Default() const noexcept { return default_; }
    // Marking one action as default clears the mark on the others.
    void SetDefault(bool value);

    bool Enabled = true;
    TMethodType MethodType = TMethodType::Any;
    IProduceContent *Producer = nullptr; // not owned: a component of the same module
    TActionEvent OnAction;

    // Normal mode checks Enabled, MethodType and the mask; default mode does not.
    bool Dispatch(TISAPIRequest &request, TISAPIResponse &response, bool defaultMode);

private:
    friend class TWebActionItems;
    explicit TWebActionItem(TWebActionItems &owner) : owner_(&owner) {}
    bool Applies(const TISAPIRequest &request) const;

    TWebActionItems *owner_;
    std::u16string name_;
    std::u16string pathInfo_ = u"/";
    bool default_ = false;
};

class TWebActionItems {
public:
    TWebActionItems() = default;
    TWebActionItems(const TWebActionItems &) = delete;
    TWebActionItems &operator=(const TWebActionItems &) = delete;

    // Appends an action; the name is checked like SetName.
    TWebActionItem &Add(std::u16string name = {});
    std::size_t Count() const noexcept { return items_.size(); }
    TWebActionItem &operator[](std::size_t index) const { return *items_.at(index); }
    // The first action whose name equals `name` without regard to case.
    TWebActionItem *ByName(std::u16string_view name) const noexcept;

    auto begin() const noexcept { return items_.begin(); }
    auto end() const noexcept { return items_.end(); }

private:
    friend class TWebActionItem;
    std::vector<std::unique_ptr<TWebActionItem>> items_;
};

} // namespace ostrel::web
