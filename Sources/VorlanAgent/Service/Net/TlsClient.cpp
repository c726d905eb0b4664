/*
 * Sets up certificate checking for TLS clients in two steps: makeTlsClientContext() builds a
 * context with the trusted authorities and the lowest TLS version, and prepareTlsConnection() then
 * ties one connection to its host. The second step must come before the handshake, which is when
 * the name is checked.
 */
#include "VorlanAgent/Service/Net/TlsClient.h"

#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <filesystem>

#include "VorlanBuildSettings.h"
#include "VorlanCore/Log.h"

namespace vorlan {

TlsSettings TlsSettings::buildDefaults() {
  TlsSettings settings;
  settings.extraCAFile = build::kTrustedCAFile;
  return settings;
}

std::shared_ptr<boost::asio::ssl::context> makeTlsClientContext(const TlsSettings& settings) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return nullptr;
  if (settings.systemStore) {
    // A store that cannot be read is logged and not fatal: with fewer authorities more handshakes
    // fail, and none pass that would have failed.
    context->set_default_verify_paths(ec);
    if (ec) log("Vorlan TLS: the system's certificate store could not be read: " + ec.message());
  }
  if (!settings.extraCAFile.empty()) {
    if (!std::filesystem::exists(settings.extraCAFile)) {
      // Development builds name the stand-in service's authority; without it only the
      // system store is trusted, which is stricter, not looser.
      log("Vorlan TLS: trusted authority file not found: " + logSafe(settings.extraCAFile));
    } else {
      context->load_verify_file(settings.extraCAFile, ec);
      if (ec) {
        log("Vorlan TLS: trusted authority file could not be loaded: " + logSafe(settings.extraCAFile));
        return nullptr;
      }
    }
  }
  return context;
}

bool prepareTlsConnection(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code ec;
  // Parsing serves as the test: text that is an IP address is matched against the certificate's
  // address entries, other text against its host names.
  boost::asio::ip::make_address(host, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;  // no SNI for addresses
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

}  // namespace vorlan
