// Where a user's Slurm job output files go: the user-storage-path option expanded for one
// user, or a folder under the user's data directory when the option is empty.

#ifndef SLURM_PLUGIN_USER_STORAGE_PATH_HPP
#define SLURM_PLUGIN_USER_STORAGE_PATH_HPP

#include <string>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

namespace job_launcher::impls::slurm {

class ICommandUtils;

// `option` with every "{USER}" replaced by the user name, then a leading "~" replaced by the
// home directory (a "{HOME}" is then left as it is) or else every "{HOME}" replaced by it.
// The result may be relative. An empty option gives the user's data directory plus
// "/launcher"; nothing is created (the job's user makes the folder at submission). A failed
// home lookup is logged (ERROR) and returned; `storagePath` is then untouched.
core::Error formatUserStoragePath(const std::string& user, const std::string& option,
                                  const ICommandUtils& commandUtils, std::string* storagePath);

// Where a job's default output files go: formatUserStoragePath for the job's user, a relative
// result completed under the job's working directory, else under the user's home directory.
// A relative text that leads out of its base gives the empty path (the refusal is logged).
// The expansion's error, or the home lookup's (logged), is returned; `directory` is then
// untouched.
core::Error resolveUserStorageDirectory(const std::string& user,
                                        const std::string& workingDirectory,
                                        const std::string& option,
                                        const ICommandUtils& commandUtils,
                                        core::FilePath* directory);

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_USER_STORAGE_PATH_HPP
