#include "rest/server/ds_server_object.h"

#include <algorithm>

namespace ostrel::rest {

bool IsInputParameter(const TDSParameterInfo &parameter) {
    return parameter.Direction == TDSParameterDirection::Input ||
           parameter.Direction == TDSParameterDirection::InputOutput;
}

std::size_t InputParameterCount(const TDSMethodInfo &method) {
    return static_cast<std::size_t>(
        std::count_if(method.Parameters.begin(), method.Parameters.end(), IsInputParameter));
}

} // namespace ostrel::rest
