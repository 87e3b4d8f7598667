#include "web/method_type.h"

namespace ostrel::web {

TMethodType MethodTypeOf(std::string_view method) noexcept {
    if (method == "GET")
        return TMethodType::mtGet;
    if (method == "PUT")
        return TMethodType::mtPut;
    if (method == "POST")
        return TMethodType::mtPost;
    if (method == "HEAD")
        return TMethodType::mtHead;
    if (method == "DELETE")
        return TMethodType::mtDelete;
    if (method == "PATCH")
        return TMethodType::mtPatch;
    return TMethodType::mtAny;
}

} // namespace ostrel::web
