#pragma once
// The link a remote session component connects through: the engine's TCP
// session link, set up from the component's service, user, password, trace
// and keep-alive settings. A program that uses remote session components
// installs it once:
//
//     TVORLEKSession::SetRemoteLinkFactory(RemoteSessionLinkFactory());
#include "engine/components/session_component.h"

namespace vorlek {

TRemoteLinkFactory RemoteSessionLinkFactory();

}  // namespace vorlek
