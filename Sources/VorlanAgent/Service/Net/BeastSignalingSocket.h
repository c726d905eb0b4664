#pragma once

#include <memory>

#include "VorlanAgent/Service/Net/NetworkThread.h"
#include "VorlanAgent/Service/Net/TlsClient.h"
#include "VorlanAgent/Service/SignalingClient.h"
#include "VorlanAgent/Service/SignalingSocket.h"
#include "VorlanCore/Executor.h"

namespace vorlan {

// Signalling sockets over Beast WSS on the network thread, with strict TLS (chain, host
// name, SNI). Frames, failures and send completions are posted to `mainExecutor`.
// The network thread and the executor must outlive every socket made. When the TLS
// settings cannot be honoured every socket made fails at once with that reason.
SignalingClient::MakeSocket beastSignalingSockets(NetworkThread& network, Executor& mainExecutor,
                                                  const TlsSettings& tls = TlsSettings::buildDefaults());

}  // namespace vorlan
