/*
 * Carries signaling frames over a secure WebSocket, split into two objects. The one on the main
 * thread takes resume, send and cancel and posts them to the network thread, where the connection
 * does the I/O and writes queued frames one at a time. Frames and failures travel back through the
 * main executor and a weak pointer, so they are dropped once the main-thread object is gone. The
 * close code and handshake status are shared as atomics. A connection ends by failing or by being
 * cancelled; after that no new frame is accepted, and only cancelling an open connection starts a
 * closing handshake.
 */
#include "VorlanAgent/Service/Net/BeastSignalingSocket.h"

#include <atomic>
#include <deque>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "VorlanBuildSettings.h"

namespace vorlan {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// 4,194,304 bytes; a larger incoming message makes the read fail, which ends the connection.
constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;
constexpr auto kCloseGrace = std::chrono::seconds(5);

class Facade;

// The state read from the main thread while the network thread writes it.
struct Shared {
  // Stays 0 unless a read ends because the WebSocket was closed.
  std::atomic<int> closeCode{0};
  std::atomic<int> handshakeStatus{0};
};

// One connection's life on the network thread; it keeps itself alive through its handlers.
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::io_context& io, std::shared_ptr<asio::ssl::context> tls, Executor& main,
             SignalingRequest request, std::shared_ptr<Shared> shared)
      : io_(io),
        tls_(std::move(tls)),
        main_(main),
        request_(std::move(request)),
        shared_(std::move(shared)),
        resolver_(io),
        closeTimer_(io) {}

  void start(std::weak_ptr<Facade> facade);
  void send(std::string text, SignalingSocket::SendCompletion completion);
  void cancel(int code);

 private:
  using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  void fail(const std::string& description);
  void connected();
  void readNext();
  void writeNext();
  void closeIfIdle();
  void deliverFrame(SignalingFrame frame);
  // Posted without going through the facade, so a sender hears the outcome even after cancelling
  // or dropping the socket.
  void complete(SignalingSocket::SendCompletion completion, std::optional<std::string> error) {
    if (completion) main_.post([completion = std::move(completion), error] { completion(error); });
  }

  asio::io_context& io_;
  std::shared_ptr<asio::ssl::context> tls_;
  Executor& main_;
  SignalingRequest request_;
  std::shared_ptr<Shared> shared_;
  std::weak_ptr<Facade> facade_;
  tcp::resolver resolver_;
  std::unique_ptr<Stream> ws_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  asio::steady_timer closeTimer_;
  // The front entry stays in place while it is written, as the write reads from its string without
  // a copy. A deque keeps that string where it is while entries are added or removed at the back.
  std::deque<std::pair<std::string, SignalingSocket::SendCompletion>> queue_;
  std::chrono::steady_clock::time_point deadline_;
  // True from the accepted handshake until a failure or the start of the closing handshake; a
  // write starts only while it holds.
  bool open_ = false;
  bool writing_ = false;
  bool finished_ = false;  // failed or cancelled: nothing more is sent or delivered
  // Set by cancel only; finished_ without it means the connection failed.
  std::optional<int> closeRequested_;
};

// The object the client holds, on the main thread.
class Facade final : public SignalingSocket, public std::enable_shared_from_this<Facade> {
 public:
  Facade(NetworkThread& network, Executor& main, std::shared_ptr<asio::ssl::context> tls,
         SignalingRequest request)
      : network_(network),
        shared_(std::make_shared<Shared>()),
        connection_(std::make_shared<Connection>(network.context(), std::move(tls), main, std::move(request),
                                                 shared_)) {}

  // The connection can outlive this object through its handlers, so dropping the socket has to end
  // it explicitly.
  ~Facade() override {
    if (!cancelled_) cancel(SignalingClient::goingAway);
  }

  void resume(Handlers handlers) override {
    handlers_ = std::move(handlers);
    // Weak, since a strong pointer would form a cycle: this object already owns the connection. It
    // must itself be held by a shared_ptr, or the weak pointer is empty and nothing is delivered.
    asio::post(network_.context(), [c = connection_, weak = weak_from_this()] { c->start(weak); });
  }
  void send(std::string text, SendCompletion completion) override {
    asio::post(network_.context(),
               [c = connection_, text = std::move(text), completion = std::move(completion)]() mutable {
                 c->send(std::move(text), std::move(completion));
               });
  }
  // Takes effect for the caller at once: frames and failures already posted to the main executor
  // are dropped by the cancelled_ checks below, while the connection itself ends later on the
  // network thread.
  void cancel(int code) override {
    if (cancelled_) return;
    cancelled_ = true;
    asio::post(network_.context(), [c = connection_, code] { c->cancel(code); });
  }
  int closeCode() const override { return shared_->closeCode.load(); }
  int handshakeStatus() const override { return shared_->handshakeStatus.load(); }

  // Main thread, posted by the connection.
  void deliverFrame(SignalingFrame frame) {
    if (!cancelled_ && !failed_ && handlers_.onFrame) handlers_.onFrame(std::move(frame));
  }
  void deliverFailure(const std::string& description) {
    if (cancelled_ || failed_) return;
    // Set before the handler runs, so that nothing is delivered after the first failure.
    failed_ = true;
    if (handlers_.onFailure) handlers_.onFailure(description);
  }

 private:
  NetworkThread& network_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Connection> connection_;
  Handlers handlers_;
  bool cancelled_ = false;
  bool failed_ = false;
};

void Connection::start(std::weak_ptr<Facade> facade) {
  // Stored before anything can fail, because fail reports through it.
  facade_ = std::move(facade);
  // A cancel posted before resume has already ended the connection, so nothing is opened.
  if (finished_) return;
  if (!tls_)
    return fail(
        "The secure connection could not be set up: the trusted certificate authorities could not be "
        "loaded.");
  ws_ = std::make_unique<Stream>(io_, *tls_);
  ws_->read_message_max(kMaxMessageBytes);
  // One limit for connecting, TLS and the WebSocket handshake together.
  deadline_ = std::chrono::steady_clock::now() + request_.timeout;
  if (!prepareTlsConnection(ws_->next_layer().native_handle(), request_.url.host))
    return fail("The secure connection could not be set up for this host.");
  beast::get_lowest_layer(*ws_).expires_after(request_.timeout);
  resolver_.async_resolve(
      request_.url.host, std::to_string(request_.url.effectivePort()),
      [self = shared_from_this()](error_code ec, tcp::resolver::results_type results) {
        // Cancelled while the step ran: cancel has already dealt with the queue and the socket.
        // The later steps check the same.
        if (self->finished_) return;
        if (ec) return self->fail("The host could not be found: " + ec.message());
        beast::get_lowest_layer(*self->ws_)
            .async_connect(results, [self](error_code ec, const tcp::endpoint&) {
              if (self->finished_) return;
              if (ec) return self->fail("Could not connect to the server: " + ec.message());
              self->ws_->next_layer().async_handshake(asio::ssl::stream_base::client, [self](error_code ec) {
                if (self->finished_) return;
                if (ec) return self->fail("The secure connection failed: " + ec.message());
                // The WebSocket stream keeps its own timeouts from here on; the TCP stream's timer
                // must be off, or the two would interfere.
                beast::get_lowest_layer(*self->ws_).expires_never();
                websocket::stream_base::timeout timeout{};
                // What is left of the limit, but at least one second: with 20 seconds allowed and
                // 7 used it is 13; with 19.5 used it is 1, not 0.5.
                timeout.handshake_timeout = std::max<std::chrono::steady_clock::duration>(
                    self->deadline_ - std::chrono::steady_clock::now(), std::chrono::seconds(1));
                timeout.idle_timeout =
                    websocket::stream_base::none();  // silence is the client's heartbeat rule
                timeout.keep_alive_pings = false;
                self->ws_->set_option(timeout);
                self->ws_->set_option(websocket::stream_base::decorator(
                    [headers = self->request_.headers](websocket::request_type& request) {
                      request.set(beast::http::field::user_agent, std::string("Vorlan/") + build::kVersion);
                      // Applied after the user agent, so a request header of the same name
                      // replaces it.
                      for (auto& [name, value] : headers) request.set(name, value);
                    }));
                auto target = self->request_.url.path.empty() ? std::string("/") : self->request_.url.path;
                if (!self->request_.url.query.empty()) target += "?" + self->request_.url.query;
                self->ws_->async_handshake(
                    self->response_, self->request_.url.hostAndPort(), target, [self](error_code ec) {
                      if (self->finished_) return;
                      if (ec) {
                        if (self->response_.result_int() != 0)
                          self->shared_->handshakeStatus = int(self->response_.result_int());
                        // The server answered, but not with an upgrade; a 401, for example, is
                        // named in the message.
                        if (ec == websocket::error::upgrade_declined)
                          return self->fail("The server refused the connection (HTTP " +
                                            std::to_string(self->response_.result_int()) + ").");
                        return self->fail("The connection handshake failed: " + ec.message());
                      }
                      self->shared_->handshakeStatus = int(self->response_.result_int());
                      self->connected();
                    });
              });
            });
      });
}

// open_ has to be set first, as writeNext does nothing without it.
void Connection::connected() {
  open_ = true;
  readNext();
  writeNext();  // frames sent while connecting go out now, in order
}

// Keeps one read outstanding by starting the next from the handler. Reading has to go on even when
// no frame is expected, since the stream answers pings and notices the peer's close only while it
// reads.
void Connection::readNext() {
  ws_->async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) {
    if (self->finished_) return;
    if (ec) {
      if (ec == websocket::error::closed) {
        // Stored before fail posts to the main thread, so the code is there when the failure
        // handler runs.
        self->shared_->closeCode = int(self->ws_->reason().code);
        return self->fail("The service closed the connection (code " +
                          std::to_string(int(self->ws_->reason().code)) + ").");
      }
      return self->fail("The connection was lost: " + ec.message());
    }
    SignalingFrame frame{self->ws_->got_text() ? SignalingFrame::Kind::text : SignalingFrame::Kind::binary,
                         beast::buffers_to_string(self->buffer_.data())};
    // async_read appends to the buffer; without this the next frame would begin with this one's
    // bytes.
    self->buffer_.consume(self->buffer_.size());
    self->deliverFrame(std::move(frame));
    self->readNext();
  });
}

void Connection::deliverFrame(SignalingFrame frame) {
  main_.post([facade = facade_, frame = std::move(frame)]() mutable {
    if (auto f = facade.lock()) f->deliverFrame(std::move(frame));
  });
}

// Frames may come before the connection is open; they wait in the queue until connected runs. Once
// the connection has ended, each is answered with an error instead.
void Connection::send(std::string text, SignalingSocket::SendCompletion completion) {
  if (finished_) return complete(std::move(completion), "The connection is closed.");
  queue_.emplace_back(std::move(text), std::move(completion));
  writeNext();
}

// The stream allows one write at a time, so writing_ holds the others back and the write handler
// calls this again for the next frame.
void Connection::writeNext() {
  if (!open_ || writing_ || finished_) return;
  if (queue_.empty()) return closeIfIdle();
  writing_ = true;
  ws_->text(true);
  ws_->async_write(asio::buffer(queue_.front().first),
                   [self = shared_from_this()](error_code ec, std::size_t) {
                     self->writing_ = false;
                     // Taken out before the pop, which destroys the entry.
                     auto completion = std::move(self->queue_.front().second);
                     self->queue_.pop_front();
                     if (ec) {
                       self->complete(std::move(completion), "Sending failed: " + ec.message());
                       // After a cancel or an earlier failure only the sender is told; the
                       // connection's end is already settled.
                       if (!self->finished_) self->fail("The connection was lost: " + ec.message());
                       return;
                     }
                     self->complete(std::move(completion), std::nullopt);
                     // cancel arrived during this write and left the close to this handler.
                     if (self->finished_ && self->closeRequested_) return self->closeIfIdle();
                     self->writeNext();
                   });
}

// Works in any state, also before start or after a failure; a second cancel is ignored, so the
// first code is the one sent.
void Connection::cancel(int code) {
  if (finished_ && closeRequested_) return;
  finished_ = true;
  closeRequested_ = code;
  // Frames queued behind the one being written are not sent after a close.
  while (queue_.size() > (writing_ ? 1u : 0u)) {
    // With three frames queued and the first being written, the two behind it are dropped, the
    // last one first. The first is answered by its own write handler.
    complete(std::move(queue_.back().second), "The connection is closed.");
    queue_.pop_back();
  }
  if (!open_) {
    // No WebSocket is open to be closed politely, so the step in progress is broken off. Its
    // handler still runs, sees finished_ and returns.
    resolver_.cancel();
    if (ws_) beast::get_lowest_layer(*ws_).close();
    return;
  }
  closeIfIdle();
}

// Starts the closing handshake once no write is in flight, so the close never cuts into a frame.
// cancel calls it directly; if writing_ is set then, the write handler calls it again when the
// write succeeds.
void Connection::closeIfIdle() {
  if (!closeRequested_ || writing_ || !ws_ || !open_) return;
  open_ = false;  // close once
  closeTimer_.expires_after(kCloseGrace);
  closeTimer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) beast::get_lowest_layer(*self->ws_).close();  // a peer that never answers the close
  });
  ws_->async_close(websocket::close_reason(static_cast<std::uint16_t>(*closeRequested_)),
                   [self = shared_from_this()](error_code) {
                     // Ends the timer's wait with an error code, so its handler leaves the stream
                     // alone and lets go of the connection without waiting out the grace period.
                     self->closeTimer_.cancel();
                     beast::get_lowest_layer(*self->ws_).close();
                   });
}

// The first failure wins: with finished_ set, handlers of the steps broken off here return without
// reporting again. No close frame is sent.
void Connection::fail(const std::string& description) {
  if (finished_) return;
  finished_ = true;
  open_ = false;
  while (queue_.size() > (writing_ ? 1u : 0u)) {
    // An entry being written stays in the queue, because the write still uses its string; the
    // write handler answers it and removes it.
    complete(std::move(queue_.back().second), description);
    queue_.pop_back();
  }
  if (ws_) {
    error_code ignored;
    // Makes a pending read or write end with an error, so that its handler runs and releases the
    // connection.
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }
  main_.post([facade = facade_, description] {
    if (auto f = facade.lock()) f->deliverFailure(description);
  });
}

}  // namespace

SignalingClient::MakeSocket beastSignalingSockets(NetworkThread& network, Executor& mainExecutor,
                                                  const TlsSettings& tls) {
  // Built once and captured by value, so the sockets share it; a null context is reported by each
  // connection when it starts. The network thread and the executor are captured by reference and
  // must outlive the factory and its sockets.
  auto context = makeTlsClientContext(tls);
  return [&network, &mainExecutor,
          context](const SignalingRequest& request) -> std::shared_ptr<SignalingSocket> {
    return std::make_shared<Facade>(network, mainExecutor, context, request);
  };
}

}  // namespace vorlan
