#include "rest/server/ds_server_class.h"

#include "rest/protocol/rest_errors.h"
#include "rest/server/ds_server.h"

namespace ostrel::rest {

TDSServerClass::~TDSServerClass() {
    SetServer(nullptr);
}

void TDSServerClass::SetServer(TDSServer *server) {
    if (server_ == server)
        return;
    if (server_)
        server_->UnregisterServerClass(*this);
    server_ = server;
    if (server_)
        server_->RegisterServerClass(*this);
}

TDSPersistentClass TDSServerClass::GetClass() {
    TDSPersistentClass persistentClass;
    if (OnGetClass)
        OnGetClass(*this, persistentClass);
    if (!persistentClass)
        throw EDSRESTException(u"Server class " + Name + u" gave no class to publish");
    return persistentClass;
}

} // namespace ostrel::rest
