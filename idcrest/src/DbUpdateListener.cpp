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
  auto fail = [this](const core::Error& error) {
    bool report = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
      connection_ = nullptr;
      report = !stopping_;
    }
    if (report && errorCallback_)
      errorCallback_(error);
  };
  auto connection = db->AcquireListenConnection();
  if (!connection) {
    fail(connection.error());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      running_ = false;
      return;
    }
    connection_ = connection->get();
  }
  if (core::Error error = (*connection)->Listen(listenChannel_)) {
    fail(error);
    return;
  }
  for (;;) {
    auto notification = (*connection)->Wait();
    if (!notification) {
      fail(notification.error());
      return;
    }
    if (!*notification) {  // interrupted: the listener is going away
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
      connection_ = nullptr;
      return;
    }
    if (notificationCallback_)
      notificationCallback_(**notification);
  }
}

}  // namespace idcrest
