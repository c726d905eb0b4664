#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorlan {

// The one call the agent makes of the power helper daemon.
// `awake` true asks the daemon to keep system sleep disabled for this connection; false
// withdraws the request. The reply comes once: (true, none) when carried out, (false,
// text) when it failed. A connection that fails reaches the connection's own error
// handler instead of the reply.
class PowerHelperProtocol {
 public:
  using Reply = std::function<void(bool ok, std::optional<std::string> message)>;
  virtual ~PowerHelperProtocol() = default;
  virtual void setLidClosedAwake(bool awake, Reply reply) = 0;
};

// The wire form over the daemon's Unix-domain socket: one compact JSON object per line.
//   request  {"id":7,"method":"setLidClosedAwake","awake":true}
//   reply    {"id":7,"ok":true}  or  {"id":7,"ok":false,"error":"..."}
// A line that cannot be read as a request gets a reply with "id" null when no usable id
// was found, and the error text.
namespace helperwire {

inline constexpr const char* setLidClosedAwakeMethod = "setLidClosedAwake";
// Requests are a few dozen bytes; a longer line is refused and its connection closed.
inline constexpr size_t maxLineBytes = 4096;
inline constexpr const char* lineTooLong = "request line too long";

struct Request {
  std::optional<int64_t> id;  // absent when the line had no usable id
  bool awake = false;
  std::string error;  // empty when the request can be served
};

std::string encodeRequest(int64_t id, bool awake);
Request parseRequest(std::string_view line);

struct Reply {
  int64_t id = 0;
  bool ok = false;
  std::optional<std::string> error;
};

std::string encodeReply(std::optional<int64_t> id, bool ok, const std::optional<std::string>& error);
// Absent when the line is not a reply with an integer id and a boolean "ok".
std::optional<Reply> parseReply(std::string_view line);

}  // namespace helperwire
}  // namespace vorlan
