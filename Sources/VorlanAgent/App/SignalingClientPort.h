/*
 * Adapts an owned SignalingClient to the model's port interface: calls go straight down to the
 * client, and its events come back up through callbacks set in the constructor.
 */
#pragma once

#include <memory>

#include "VorlanAgent/Model/AgentServices.h"
#include "VorlanAgent/Service/SignalingClient.h"

namespace vorlan {

// The signalling client as the model's signalling port.
class SignalingClientPort final : public SignalingPort {
 public:
  // `client` must not be null: its callbacks are assigned at once, replacing any set before.
  explicit SignalingClientPort(std::unique_ptr<SignalingClient> client);
  void setRemoteAccessPaused(bool paused) override { client_->setRemoteAccessPaused(paused); }
  void setPermissions(bool screen, bool input) override { client_->setPermissions(screen, input); }
  void setActiveSessionID(std::optional<std::string> id) override {
    client_->setActiveSessionID(std::move(id));
  }
  void connect(const std::string& deviceID, const std::string& token) override {
    client_->connect(deviceID, token);
  }
  void disconnect() override { client_->disconnect(); }
  void send(const json::Value& object) override { client_->send(object); }
  void sendAccessState() override { client_->sendAccessState(); }
  void heartbeat() override { client_->heartbeat(); }
  void sleep() override { client_->sleep(); }
  void wake() override { client_->wake(); }

 private:
  // The client's callbacks hold this port's address, so it must not be handed to an owner that
  // outlives the port.
  std::unique_ptr<SignalingClient> client_;
};

}  // namespace vorlan
