#pragma once
// The link a remote session component connects through: the engine's TCP
// session link, set up from the component's service, user, password, trace
// and keep-alive settings. Remote session components use it unless the
// program installs a factory of its own (TVORLEKSession::SetRemoteLinkFactory).
#include "engine/components/session_component.h"

namespace vorlek {

TRemoteLinkFactory RemoteSessionLinkFactory();

}  // namespace vorlek
