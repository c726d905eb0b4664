#pragma once

#include <memory>

#include "VorlanAgent/Service/HttpTransport.h"
#include "VorlanAgent/Service/Net/NetworkThread.h"
#include "VorlanAgent/Service/Net/TlsClient.h"
#include "VorlanCore/Executor.h"

namespace boost::asio::ssl {
class context;
}

namespace vorlan {

// HTTPS over Beast on the network thread: one connection per request, strict TLS (chain,
// host name, SNI), no redirects, replies up to 1 MiB. Completions are posted to the main
// executor. The network thread and the executor must outlive the transport and its requests.
class BeastHttpTransport final : public HttpTransport {
 public:
  BeastHttpTransport(NetworkThread& network, Executor& mainExecutor,
                     const TlsSettings& tls = TlsSettings::buildDefaults());
  void send(HttpRequest request, TaskHandle cancelled, Completion completion) override;

  static constexpr std::size_t maxBodyBytes = 1024 * 1024;

 private:
  NetworkThread& network_;
  Executor& main_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace vorlan
