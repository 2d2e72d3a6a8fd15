// The wall-clock time the client's age and the queue's waits are measured in.

#ifndef KUBERNETES_CLIENT_CLOCK_HPP
#define KUBERNETES_CLIENT_CLOCK_HPP

#include <boost/date_time/posix_time/posix_time.hpp>

namespace job_launcher::impls::kubernetes {

inline boost::posix_time::ptime utcNow() {
  return boost::posix_time::microsec_clock::universal_time();
}

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_CLIENT_CLOCK_HPP
