#include <local_plugin/NetworkStateListener.hpp>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/chrono/duration.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <core/Thread.hpp>
#include <shared_core/Logger.hpp>

namespace job_launcher::impls::local {

namespace {

constexpr int kBadMessage = 74;  // EBADMSG
constexpr std::size_t kBufferSize = 4096;
constexpr std::size_t kHeaderSize = sizeof(nlmsghdr);
const boost::chrono::seconds kPollPause(1);
const boost::chrono::seconds kErrorPause(5);
const boost::posix_time::seconds kStopWait(3);

core::Error socketError(int code, const std::string& message) {
  return core::systemError(code, message, ERROR_LOCATION);
}

void closeSocket(int& socket) {
  if (socket >= 0)
    ::close(socket);
  socket = -1;
}

// Logs the failure and waits out the error pause; an interruption there ends the thread.
void reportError(const core::Error& error) {
  core::log::logError(error, ERROR_LOCATION);
  boost::this_thread::sleep_for(kErrorPause);
}

}  // namespace

NetworkStateListener::NetworkStateListener(Callback callback, SocketOpener openSocket)
    : callback_(std::make_shared<const Callback>(std::move(callback))),
      openSocket_(openSocket ? std::move(openSocket) : SocketOpener(&openNetlinkSocket)) {}

NetworkStateListener::~NetworkStateListener() {
  if (!thread_.joinable())
    return;
  if (thread_.get_id() == boost::this_thread::get_id()) {
    // The callback released the owner: the thread cannot wait for itself.
    thread_.interrupt();
    thread_.detach();
    return;
  }
  core::thread::joinOrAbandonThread(thread_, "network state listener", true, kStopWait);
}

void NetworkStateListener::start() {
  std::shared_ptr<const Callback> callback = callback_;
  SocketOpener openSocket = openSocket_;
  core::thread::safeLaunchThread([callback, openSocket] { netlinkThread(callback, openSocket); },
                                 &thread_);
}

core::Error NetworkStateListener::readEvent(int socket) {
  char buffer[kBufferSize];
  sockaddr_nl source{};
  iovec vector{buffer, sizeof(buffer)};
  msghdr message{};
  message.msg_name = &source;
  message.msg_namelen = sizeof(source);
  message.msg_iov = &vector;
  message.msg_iovlen = 1;

  ssize_t received = -1;
  for (;;) {
    received = ::recvmsg(socket, &message, 0);
    if (received >= 0)
      break;
    if (errno == EAGAIN)
      return core::Success();
    if (errno != EINTR)
      return socketError(errno, "Could not read netlink socket event");
  }

  std::size_t offset = 0;
  auto remaining = static_cast<std::size_t>(received);
  while (remaining >= kHeaderSize) {
    nlmsghdr header{};
    std::memcpy(&header, buffer + offset, kHeaderSize);
    if (header.nlmsg_len < kHeaderSize || header.nlmsg_len > remaining)
      break;
    if (header.nlmsg_type == NLMSG_DONE)
      break;
    if (header.nlmsg_type == NLMSG_ERROR)
      return socketError(kBadMessage, "Received netlink error");
    const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
    if (step >= remaining)
      break;
    offset += step;
    remaining -= step;
  }
  return core::Success();
}

core::Result<int> NetworkStateListener::openNetlinkSocket() {
  int socket = ::socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  if (socket < 0)
    return core::unexpected(socketError(errno, "Could not open netlink socket"));
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_pid = static_cast<__u32>(::getpid());
  address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    const int code = errno;
    closeSocket(socket);
    return core::unexpected(socketError(code, "Could not bind netlink socket"));
  }
  return socket;
}

void NetworkStateListener::netlinkThread(const std::shared_ptr<const Callback>& callback,
                                         const SocketOpener& openSocket) {
  int socket = -1;
  try {
    for (;;) {
      core::Result<int> opened = openSocket();
      if (!opened) {
        reportError(opened.error());
        continue;
      }
      socket = *opened;

      for (;;) {
        pollfd ready{socket, POLLIN, 0};
        const int result = ::poll(&ready, 1, 0);
        if (result < 0) {
          if (errno == EINTR)
            continue;
          const int code = errno;
          closeSocket(socket);
          reportError(socketError(code, "Could not read netlink socket"));
          break;
        }
        if (result > 0) {
          if (core::Error error = readEvent(socket)) {
            closeSocket(socket);
            reportError(error);
            break;
          }
          try {
            if (*callback)
              (*callback)();
          } catch (const boost::thread_interrupted&) {
            throw;
          } catch (const std::exception& e) {
            core::log::logErrorMessage(
                std::string("Unexpected exception in the network change callback: ") + e.what(),
                ERROR_LOCATION);
          }
        }
        boost::this_thread::sleep_for(kPollPause);
      }
    }
  } catch (const boost::thread_interrupted&) {
    closeSocket(socket);
  }
}

}  // namespace job_launcher::impls::local
