/*
 * Encodes and decodes the newline-terminated JSON messages between agent and daemon. Malformed
 * input is reported in the result: parseRequest fills in an error text that can go into a failed
 * reply, while parseReply returns nothing.
 */
#include "VorlanPowerShared/PowerHelperProtocol.h"

#include "VorlanCore/Json.h"
#include "VorlanCore/Log.h"

namespace vorlan::helperwire {

std::string encodeRequest(int64_t id, bool awake) {
  return json::compact(json::Value{{"id", id}, {"method", setLidClosedAwakeMethod}, {"awake", awake}}) + "\n";
}

Request parseRequest(std::string_view line) {
  Request out;
  // Checked before parsing, so an oversized line costs no JSON work: 4096 bytes pass, 4097 do not.
  if (line.size() > maxLineBytes) {
    out.error = lineTooLong;
    return out;
  }
  auto value = json::parseObject(line);
  if (!value) {
    out.error = "request is not a JSON object";
    return out;
  }
  // Read before the other fields so that later errors keep it: id 7 with an unknown method gives
  // both the error and id 7.
  out.id = json::integer(*value, "id");
  if (!out.id) {
    out.error = "request has no integer id";
    return out;
  }
  auto method = json::string(*value, "method");
  if (!method) {
    out.error = "request has no method";
    return out;
  }
  if (*method != setLidClosedAwakeMethod) {
    out.error = "unknown method: " + logSafe(*method, 64);
    return out;
  }
  auto awake = json::boolean(*value, "awake");
  if (!awake) {
    out.error = "setLidClosedAwake needs a boolean awake";
    return out;
  }
  out.awake = *awake;
  return out;
}

std::string encodeReply(std::optional<int64_t> id, bool ok, const std::optional<std::string>& error) {
  json::Value reply{{"id", id ? json::Value(*id) : json::Value(nullptr)}, {"ok", ok}};
  if (error) reply["error"] = *error;
  return json::compact(reply) + "\n";
}

std::optional<Reply> parseReply(std::string_view line) {
  auto value = json::parseObject(line);
  if (!value) return std::nullopt;
  auto id = json::integer(*value, "id");
  auto ok = json::boolean(*value, "ok");
  // A reply whose id is null, as encodeReply writes when given none, is rejected here.
  if (!id || !ok) return std::nullopt;
  return Reply{*id, *ok, json::string(*value, "error")};
}

}  // namespace vorlan::helperwire
