#include "VorlanAgent/Service/Net/NetworkThread.h"

#include <pthread.h>

#include <exception>

#include "VorlanCore/Log.h"

namespace vorlan {

NetworkThread::NetworkThread()
    : work_(boost::asio::make_work_guard(context_)), thread_([this] {
        pthread_setname_np(pthread_self(), "vorlan.network");
        for (;;) {
          try {
            context_.run();
            return;
          } catch (const std::exception& e) {
            // A handler that throws must not take the network down with it.
            log(std::string("Vorlan network thread: ") + logSafe(e.what()));
          }
        }
      }) {}

NetworkThread::~NetworkThread() {
  work_.reset();
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vorlan
