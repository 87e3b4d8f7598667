#pragma once
// TOstrelHelper as the REST server sees it: its published methods as data, a
// fresh instance for each connection, and calls by method name.

#include <rest/server/ds_server_object.h>

namespace ostrel::app {

rest::TDSPersistentClass OstrelHelperPersistentClass();

} // namespace ostrel::app
