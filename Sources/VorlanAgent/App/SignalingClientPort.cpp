/*
 * Relays the client's three callbacks to the port's own, which are looked up at each event and so
 * may be assigned after construction; an unset one drops the event.
 */
#include "VorlanAgent/App/SignalingClientPort.h"

namespace vorlan {

SignalingClientPort::SignalingClientPort(std::unique_ptr<SignalingClient> client)
    : client_(std::move(client)) {
  client_->onMessage = [this](const json::Value& message) {
    if (onMessage) onMessage(message);
  };
  client_->onState = [this](bool connected, std::optional<std::string> message) {
    if (onState) onState(connected, std::move(message));
  };
  client_->onRevoked = [this] {
    if (onRevoked) onRevoked();
  };
}

}  // namespace vorlan
