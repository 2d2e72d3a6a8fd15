// A small file of name="value" settings kept in memory and written back whole on change.

#ifndef CORE_SETTINGS_HPP
#define CORE_SETTINGS_HPP

#include <functional>
#include <map>
#include <string>

#include <boost/noncopyable.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

namespace core {

// Not thread-safe: one thread at a time.
class Settings : boost::noncopyable {
 public:
  Settings();
  virtual ~Settings();

  // Binds the file and reads it; a missing file gives empty settings.
  Error initialize(const FilePath& filePath);

  bool contains(const std::string& name) const;

  std::string get(const std::string& name, const std::string& defaultValue = std::string()) const;
  std::string get(const std::string& name, const char* defaultValue) const;
  // "1" and "0" with optional leading zeros and sign; anything else gives the default.
  bool get(const std::string& name, bool defaultValue) const;
  int get(const std::string& name, int defaultValue) const;
  double get(const std::string& name, double defaultValue) const;

  // Store the value and, outside an update batch, write the file; a write failure is logged
  // and the change stays marked as unwritten.
  void set(const std::string& name, const std::string& value);
  void set(const std::string& name, const char* value);
  void set(const std::string& name, int value);
  void set(const std::string& name, double value);
  void set(const std::string& name, bool value);

  void beginUpdate();
  // Ends the batch and writes the file once when something changed (a failure is logged).
  void endUpdate();

  // Replaces the file with the whole map through a temporary file and a rename, so a failed
  // write leaves the old file whole; on failure the change stays marked as unwritten.
  Error writeSettings();

  void forEach(const std::function<void(const std::string&, const std::string&)>& func) const;

 private:
  FilePath settingsFile_;
  std::map<std::string, std::string> settings_;
  bool updatePending_ = false;
  bool isDirty_ = false;
};

}  // namespace core

#endif  // CORE_SETTINGS_HPP
