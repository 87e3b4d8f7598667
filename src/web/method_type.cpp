#include "web/method_type.h"

namespace ostrel::web {

TMethodType MethodTypeOf(std::string_view method) noexcept {
    if (method == "GET")
        return TMethodType::Get;
    if (method == "PUT")
        return TMethodType::Put;
    if (method == "POST")
        return TMethodType::Post;
    if (method == "HEAD")
        return TMethodType::Head;
    if (method == "DELETE")
        return TMethodType::Delete;
    if (method == "PATCH")
        return TMethodType::Patch;
    return TMethodType::Any;
}

} // namespace ostrel::web
