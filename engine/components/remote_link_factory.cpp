/*
 * Supplies the default remote link factory: each call makes a TRemoteSessionLink on the given
 * session and copies the service, user, password, trace, ping interval and ping flag from the
 * settings into it.
 */
#include "engine/components/remote_link_factory.h"

#include <memory>

#include "engine/remote/remote_session_link.h"

namespace vorlek {

TRemoteLinkFactory RemoteSessionLinkFactory() {
  return [](TDataSession& session, const TRemoteLinkSettings& settings) -> std::unique_ptr<TRemoteLink> {
    auto link = std::make_unique<TRemoteSessionLink>(session);
    link->SetRemoteService(settings.service);
    link->SetRemoteUser(settings.user);
    link->SetRemotePassword(settings.password);
    link->SetRemoteTrace(settings.trace);
    link->SetRemotePingInterval(settings.ping_interval);
    link->SetRemotePing(settings.ping);
    return link;
  };
}

}  // namespace vorlek
