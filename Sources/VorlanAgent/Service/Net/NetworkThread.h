#pragma once

#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vorlan {

// The one thread that runs every network exchange of the service clients (HTTPS and WSS).
// Work runs on it through context(); results are posted from it to the main executor.
// Create it before, and destroy it after, every socket and transport that uses it; the
// destructor stops the context and joins the thread, dropping exchanges still running.
class NetworkThread {
 public:
  NetworkThread();
  ~NetworkThread();
  NetworkThread(const NetworkThread&) = delete;
  NetworkThread& operator=(const NetworkThread&) = delete;

  boost::asio::io_context& context() { return context_; }
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace vorlan
