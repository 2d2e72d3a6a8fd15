#include <plugin_sdk/Mount.hpp>

#include "JobJson.hpp"

#include <plugin_sdk/JobRecords.hpp>

#include <shared_core/json/JsonReadObject.hpp>
#include <shared_core/json/JsonUtils.hpp>

namespace job_launcher::impls {
namespace {

namespace json = core::json;

}  // namespace

core::Error HostMount::fromJson(const json::Object& object, HostMount* mount) {
  return annotateError(json::readObject(object, "path", mount->path), "hostMount", object);
}

json::Object HostMount::toJson() const {
  json::Object object;
  object.insert("path", path);
  return object;
}

core::Error NfsMount::fromJson(const json::Object& object, NfsMount* mount) {
  core::Error error = json::readObject(object, "host", mount->host);
  if (!error)
    error = json::readObject(object, "path", mount->path);
  return annotateError(error, "nfsMount", object);
}

json::Object NfsMount::toJson() const {
  json::Object object;
  object.insert("host", host);
  object.insert("path", path);
  return object;
}

core::Error CephFsMount::fromJson(const json::Object& object, CephFsMount* mount) {
  core::Error error = json::readObject(object, "monitors", mount->monitors);
  if (!error)
    error = readOptionalText(object, "path", &mount->path);
  if (!error)
    error = readOptionalText(object, "user", &mount->user);
  if (!error)
    error = readOptionalText(object, "secretFile", &mount->secretFile);
  if (!error)
    error = readOptionalText(object, "secretRef", &mount->secretRef);
  return annotateError(error, "cephFsMount", object);
}

json::Object CephFsMount::toJson() const {
  json::Object object;
  object.insert("monitors", json::toJsonArray(monitors));
  insertIfNotEmpty(&object, "path", path);
  insertIfNotEmpty(&object, "user", user);
  insertIfNotEmpty(&object, "secretFile", secretFile);
  insertIfNotEmpty(&object, "secretRef", secretRef);
  return object;
}

core::Error GlusterFsMount::fromJson(const json::Object& object, GlusterFsMount* mount) {
  core::Error error = json::readObject(object, "endpoints", mount->endpoints);
  if (!error)
    error = json::readObject(object, "path", mount->path);
  return annotateError(error, "glusterFsMount", object);
}

json::Object GlusterFsMount::toJson() const {
  json::Object object;
  object.insert("endpoints", endpoints);
  object.insert("path", path);
  return object;
}

core::Error AzureFileMount::fromJson(const json::Object& object, AzureFileMount* mount) {
  core::Error error = json::readObject(object, "secretName", mount->secretName);
  if (!error)
    error = json::readObject(object, "shareName", mount->shareName);
  return annotateError(error, "azureFileMount", object);
}

json::Object AzureFileMount::toJson() const {
  json::Object object;
  object.insert("secretName", secretName);
  object.insert("shareName", shareName);
  return object;
}

MountSource::MountSource() : type("Unknown") {}

namespace {

template <typename Record>
void readTyped(const json::Object& source, MountSource* target) {
  Record record;
  core::Error error = Record::fromJson(source, &record);
  if (error)
    target->sourceError = error;
  else
    target->typedSource = record;
}

}  // namespace

MountSource::MountSource(const std::string& sourceType, const json::Object& sourceObject)
    : type(sourceType), source(sourceObject) {
  if (type == "host")
    readTyped<HostMount>(source, this);
  else if (type == "nfs")
    readTyped<NfsMount>(source, this);
  else if (type == "cephFs")
    readTyped<CephFsMount>(source, this);
  else if (type == "glusterFs")
    readTyped<GlusterFsMount>(source, this);
  else if (type == "azureFile")
    readTyped<AzureFileMount>(source, this);
  else if (type == "passthrough")
    typedSource = PassthroughMount{source};
}

MountSource::MountSource(const TypedMountSource& typed) : typedSource(typed) {
  std::visit(
      [this](const auto& record) {
        using Record = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, HostMount>)
          type = "host";
        else if constexpr (std::is_same_v<Record, NfsMount>)
          type = "nfs";
        else if constexpr (std::is_same_v<Record, CephFsMount>)
          type = "cephFs";
        else if constexpr (std::is_same_v<Record, GlusterFsMount>)
          type = "glusterFs";
        else if constexpr (std::is_same_v<Record, AzureFileMount>)
          type = "azureFile";
        else
          type = "passthrough";
        if constexpr (std::is_same_v<Record, PassthroughMount>)
          source = record.source;
        else
          source = record.toJson();
      },
      typed);
}

core::Error MountSource::fromJson(const json::Object& object, MountSource* target) {
  std::string type;
  json::Object source;
  core::Error error = json::readObject(object, "type", type);
  if (!error)
    error = json::readObject(object, "source", source);
  if (error)
    return annotateError(error, "mountSource", object);
  *target = MountSource(type, source);
  return target->sourceError ? *target->sourceError : core::Success();
}

json::Object MountSource::toJson() const {
  json::Object object;
  object.insert("type", type);
  object.insert("source", source);
  return object;
}

core::Error Mount::fromJson(const json::Object& object, Mount* mount) {
  json::Object sourceObject;
  core::Error error = json::readObject(object, "mountPath", mount->mountPath);
  if (!error)
    error = json::readObject(object, "mountSource", sourceObject);
  if (!error)
    error = readOptionalText(object, "name", &mount->name);
  if (!error)
    error = MountSource::fromJson(sourceObject, &mount->mountSource);
  if (!error)
    error = json::readObject(object, "readOnly", false, mount->readOnly);
  return annotateError(error, "mount", object);
}

json::Object Mount::toJson() const {
  json::Object object;
  object.insert("mountPath", mountPath);
  object.insert("readOnly", readOnly);
  object.insert("mountSource", mountSource.toJson());
  insertIfNotEmpty(&object, "name", name);
  return object;
}

}  // namespace job_launcher::impls
