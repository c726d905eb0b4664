#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

namespace vorlan {

// Which certificate authorities a client trusts. The defaults trust the system's store and,
// in development builds, the stand-in service's local authority.
struct TlsSettings {
  bool systemStore = true;
  std::string extraCAFile;  // PEM file of one more trusted authority; "" for none

  static TlsSettings buildDefaults();
};

// A TLS 1.2+ client context that verifies the peer's chain. Returns null (and logs) when an
// explicitly named authority file cannot be loaded, so a client never runs with less trust
// checking than it was asked for. Safe to share between connections of the network thread.
std::shared_ptr<boost::asio::ssl::context> makeTlsClientContext(const TlsSettings& settings);

// Per connection: sets SNI (for host names) and makes the handshake check that the
// certificate names this host name or IP address.
bool prepareTlsConnection(SSL* ssl, const std::string& host);

}  // namespace vorlan
