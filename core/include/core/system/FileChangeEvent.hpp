// One change in a monitored directory: an entry appeared, disappeared or changed.

#ifndef CORE_SYSTEM_FILE_CHANGE_EVENT_HPP
#define CORE_SYSTEM_FILE_CHANGE_EVENT_HPP

#include <core/FileInfo.hpp>

namespace core::system {

class FileChangeEvent {
 public:
  // The values are part of the interface: there is no 2.
  enum Type { FileAdded = 1, FileRemoved = 3, FileModified = 4 };

  FileChangeEvent(Type type, const FileInfo& fileInfo) : type_(type), fileInfo_(fileInfo) {}

  Type type() const { return type_; }
  // The new state for an addition or modification, the last known one for a removal.
  const FileInfo& fileInfo() const { return fileInfo_; }

 private:
  Type type_;
  FileInfo fileInfo_;
};

}  // namespace core::system

#endif  // CORE_SYSTEM_FILE_CHANGE_EVENT_HPP
