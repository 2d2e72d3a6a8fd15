#include <idcrest/DbUpdateListener.hpp>

#include <utility>

namespace idcrest {

DbUpdateListener::DbUpdateListener(std::string channel, NotificationCallback onNotification,
                                   ErrorCallback onError)
    : listenChannel_(std::move(channel)),
      notificationCallback_(std::move(onNotification)),
      errorCallback_(std::move(onError)) {}

DbUpdateListener::~DbUpdateListener() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (connection_ != nullptr)
      connection_->Interrupt();
  }
  if (thread_.joinable())
    thread_.join();
}

void DbUpdateListener::Listen(std::shared_ptr<tools::db::Database> db) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable() || stopping_)
    return;
  running_ = true;
  thread_ = std::thread([this, db = std::move(db)]() mutable { listenRoutine(std::move(db)); });
}

bool DbUpdateListener::RunningForTest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void DbUpdateListener::listenRoutine(std::shared_ptr<tools::db::Database> db) {
  std::unique_ptr<tools::db::ListenConnection> connection;
  // Reports the failure (unless the listener is going away), gives the connection back to the
  // pool, and only then counts as ended.
  auto end = [&](const core::Error& error) {
    bool report = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connection_ = nullptr;
      report = error.isError() && !stopping_;
    }
    if (report && errorCallback_)
      errorCallback_(error);
    connection.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  };
  auto acquired = db->AcquireListenConnection();
  if (!acquired) {
    end(acquired.error());
    return;
  }
  connection = std::move(*acquired);
  bool stopping = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping = stopping_;
    if (!stopping)
      connection_ = connection.get();
  }
  if (stopping) {
    end(core::Success());
    return;
  }
  if (core::Error error = connection->Listen(listenChannel_)) {
    end(error);
    return;
  }
  for (;;) {
    auto notification = connection->Wait();
    if (!notification) {
      end(notification.error());
      return;
    }
    if (!*notification) {  // interrupted: the listener is going away
      end(core::Success());
      return;
    }
    if (notificationCallback_)
      notificationCallback_(**notification);
  }
}

}  // namespace idcrest
