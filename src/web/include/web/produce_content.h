#pragma once
// Something that makes a page's text on demand, as an action's Producer.

#include <string>

namespace ostrel::web {

class IProduceContent {
public:
    virtual ~IProduceContent() = default;
    virtual std::u16string Content() = 0;
};

} // namespace ostrel::web
