// Job mounts as tests write them: a host path or an NFS export mounted at a path of the job.

#ifndef TESTING_MOUNTS_HPP
#define TESTING_MOUNTS_HPP

#include <string>

#include <plugin_sdk/Mount.hpp>

namespace testing_support {

inline job_launcher::impls::Mount hostMount(const std::string& hostPath,
                                            const std::string& mountPath, bool readOnly) {
  using namespace job_launcher::impls;
  Mount mount;
  mount.mountPath = mountPath;
  mount.readOnly = readOnly;
  mount.mountSource = MountSource(TypedMountSource(HostMount{hostPath}));
  return mount;
}

// An export of "server:/export", which no plugin that mounts host paths alone accepts.
inline job_launcher::impls::Mount nfsMount(const std::string& mountPath) {
  using namespace job_launcher::impls;
  Mount mount;
  mount.mountPath = mountPath;
  mount.mountSource = MountSource(TypedMountSource(NfsMount{"server", "/export"}));
  return mount;
}

}  // namespace testing_support

#endif  // TESTING_MOUNTS_HPP
