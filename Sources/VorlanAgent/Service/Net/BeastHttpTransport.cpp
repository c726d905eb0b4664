/*
 * Runs one HTTPS request as a chain of asynchronous steps: resolve, connect, TLS handshake, write,
 * read. send builds an exchange and posts its start to the network context, where the steps run.
 * Each handler holds a shared pointer to the exchange, which keeps it alive until the chain ends.
 * Every way out goes through finish, which closes the connection and posts the result to the main
 * executor unless the handle was cancelled.
 */
#include "VorlanAgent/Service/Net/BeastHttpTransport.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "VorlanBuildSettings.h"

namespace vorlan {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// One request's life on the network thread.
class Exchange final : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(asio::io_context& io, std::shared_ptr<asio::ssl::context> tls, Executor& main, HttpRequest request,
           TaskHandle cancelled, HttpTransport::Completion completion)
      : io_(io),
        tls_(std::move(tls)),
        main_(main),
        request_(std::move(request)),
        cancelled_(std::move(cancelled)),
        completion_(std::move(completion)),
        resolver_(io) {}

  void start();

 private:
  using Stream = beast::ssl_stream<beast::tcp_stream>;

  void finish(HttpResult result);
  // Called first in every handler, because cancelling does not interrupt a running step: it is
  // noticed when that step ends. finish then closes the connection and posts nothing for a
  // cancelled handle.
  bool abandoned() {
    if (!cancelled_.isCancelled()) return false;
    finish(HttpResult{std::nullopt, "cancelled"});
    return true;
  }
  void write();
  void read();

  asio::io_context& io_;
  std::shared_ptr<asio::ssl::context> tls_;
  Executor& main_;
  HttpRequest request_;
  TaskHandle cancelled_;
  HttpTransport::Completion completion_;
  tcp::resolver resolver_;
  // Null until start has a TLS context, so finish checks it before closing.
  std::unique_ptr<Stream> stream_;
  // A member because async_write reads from it until its handler runs; a local in write would be
  // gone by then.
  http::request<http::string_body> outgoing_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::string_body>> parser_;
  bool done_ = false;
};

void Exchange::start() {
  if (abandoned()) return;
  if (!tls_)
    return finish({std::nullopt,
                   "The secure connection could not be set up: the trusted certificate authorities could not "
                   "be loaded."});
  stream_ = std::make_unique<Stream>(io_, *tls_);
  if (!prepareTlsConnection(stream_->native_handle(), request_.url.host))
    return finish({std::nullopt, "The secure connection could not be set up for this host."});
  // One time limit for the whole exchange, connecting included.
  beast::get_lowest_layer(*stream_).expires_after(request_.timeout);
  resolver_.async_resolve(
      request_.url.host, std::to_string(request_.url.effectivePort()),
      [self = shared_from_this()](error_code ec, tcp::resolver::results_type results) {
        if (self->abandoned()) return;
        if (ec) return self->finish({std::nullopt, "The host could not be found: " + ec.message()});
        beast::get_lowest_layer(*self->stream_)
            .async_connect(results, [self](error_code ec, const tcp::endpoint&) {
              if (self->abandoned()) return;
              if (ec) return self->finish({std::nullopt, "Could not connect to the server: " + ec.message()});
              self->stream_->async_handshake(asio::ssl::stream_base::client, [self](error_code ec) {
                if (self->abandoned()) return;
                if (ec) return self->finish({std::nullopt, "The secure connection failed: " + ec.message()});
                self->write();
              });
            });
      });
}

void Exchange::write() {
  auto target = request_.url.path.empty() ? std::string("/") : request_.url.path;
  // An empty path with the query a=1 gives /?a=1.
  if (!request_.url.query.empty()) target += "?" + request_.url.query;
  outgoing_.method_string(request_.method);
  outgoing_.target(target);
  outgoing_.version(11);
  outgoing_.set(http::field::host, request_.url.hostAndPort());
  outgoing_.set(http::field::user_agent, std::string("Vorlan/") + build::kVersion);
  outgoing_.set(http::field::connection, "close");
  // set replaces a field of the same name, so a header of the request overrides the ones above,
  // and of two equal names the last wins.
  for (auto& [name, value] : request_.headers) outgoing_.set(name, value);
  outgoing_.body() = request_.body;
  // Adds Content-Length from the body's size. A POST without a body still gets one, as
  // Content-Length: 0; a GET or DELETE without a body goes out with no length.
  if (!request_.body.empty() || request_.method == "POST") outgoing_.prepare_payload();
  http::async_write(*stream_, outgoing_, [self = shared_from_this()](error_code ec, std::size_t) {
    if (self->abandoned()) return;
    if (ec) return self->finish({std::nullopt, "Sending the request failed: " + ec.message()});
    self->read();
  });
}

void Exchange::read() {
  parser_.emplace();
  // A body over 1,048,576 bytes ends the read with an error, so the caller gets a failure and not
  // a cut-off reply.
  parser_->body_limit(BeastHttpTransport::maxBodyBytes);
  parser_->header_limit(64 * 1024);
  http::async_read(*stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
    if (self->abandoned()) return;
    if (ec) return self->finish({std::nullopt, "Reading the reply failed: " + ec.message()});
    auto& response = self->parser_->get();
    // Any status counts as a reply: a 404 arrives as a response with its body, and the error text
    // stays empty.
    self->finish({HttpResponse{int(response.result_int()), std::move(response.body())}, {}});
  });
}

// The completion is moved out when it is posted, so done_ keeps a second call from posting an
// empty one.
void Exchange::finish(HttpResult result) {
  if (done_) return;
  done_ = true;
  if (stream_) {
    // Connection: close was asked for; no TLS close_notify round trip is waited for.
    error_code ignored;
    beast::get_lowest_layer(*stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*stream_).close();
  }
  if (cancelled_.isCancelled()) return;
  main_.post(
      [completion = std::move(completion_), cancelled = cancelled_, result = std::move(result)]() mutable {
        // Checked again on the executor, since the handle may be cancelled between the post and
        // this run.
        if (!cancelled.isCancelled()) completion(std::move(result));
      });
}

}  // namespace

// The TLS context is made once and shared by the exchanges. A null one is not reported here but by
// each request, in start.
BeastHttpTransport::BeastHttpTransport(NetworkThread& network, Executor& mainExecutor, const TlsSettings& tls)
    : network_(network), main_(mainExecutor), tls_(makeTlsClientContext(tls)) {}

void BeastHttpTransport::send(HttpRequest request, TaskHandle cancelled, Completion completion) {
  auto exchange = std::make_shared<Exchange>(network_.context(), tls_, main_, std::move(request),
                                             std::move(cancelled), std::move(completion));
  asio::post(network_.context(), [exchange] { exchange->start(); });
}

}  // namespace vorlan
