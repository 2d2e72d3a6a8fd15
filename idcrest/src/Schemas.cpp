/*
 * Parses the embedded SCIM schema and resource type JSON, registers it with the scim library once
 * per process, and hands out the user and group types that came of it. Both getters run the
 * registration first, so a caller needs no set-up call of its own. Within it the schemas go in
 * before the two resource types. A file that is absent or does not decode ends in tools::fatal
 * instead of an error the caller could handle.
 */
#include <idcrest/Schemas.hpp>

#include <mutex>

#include <scim/crud/Operations.hpp>
#include <scim/schema/Schema.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Fatal.hpp>

namespace idcrest {

// Generated from schemas/ and resource_types/ at build time.
std::map<std::string, std::string> embeddedSchemaFiles();
std::map<std::string, std::string> embeddedResourceTypeFiles();

namespace {

// Both pointers are null until RegisterSchemas has run through.
struct Registered {
  scim::spec::ResourceTypePtr user;
  scim::spec::ResourceTypePtr group;
};

// A function-local static is built on first use, so it is ready whatever the order in which other
// translation units initialise their globals.
Registered& registered() {
  static Registered types;
  return types;
}

// The size test comes first: with a text shorter than the suffix, the unsigned subtraction below
// would wrap.
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// The map is built once and lives as long as the process, so references and iterators into it stay
// valid.
const FileSystem& EmbeddedSchemas() {
  static const FileSystem files = embeddedSchemaFiles();
  return files;
}

const FileSystem& EmbeddedResourceTypes() {
  static const FileSystem files = embeddedResourceTypeFiles();
  return files;
}

// Relies on tools::fatal not returning: the code after each check uses what the check found
// missing.
void mustRegisterSchemaAtPath(const FileSystem& files, const std::string& path) {
  auto file = files.find(path);
  if (file == files.end())
    tools::fatal("failed to open schema file: open " + path + ": file does not exist");
  auto schema = std::make_shared<scim::spec::Schema>();
  const core::Error error = schema->UnmarshalJSON(file->second);
  if (error)
    tools::fatal("failed to decode schema file: " + tools::errorText(error));
  scim::spec::Schemas().Register(std::move(schema));
}

scim::spec::ResourceTypePtr mustRegisterResourceType(const FileSystem& files,
                                                     const std::string& name) {
  auto file = files.find(name);
  if (file == files.end())
    tools::fatal("decoding " + name + ": file does not exist");
  auto type = std::make_shared<scim::spec::ResourceType>();
  const core::Error error = type->UnmarshalJSON(file->second);
  if (error)
    tools::fatal("decoding " + name + ": " + tools::errorText(error));
  scim::crud::Register(*type);
  return type;
}

void RegisterSchemas() {
  static std::once_flag once;
  // Threads that arrive while the first is still registering wait here, so the getters can read
  // the two pointers afterwards without a lock.
  std::call_once(once, [] {
    for (const auto& [path, content] : EmbeddedSchemas())
      if (endsWith(path, "json"))
        mustRegisterSchemaAtPath(EmbeddedSchemas(), path);
    registered().user =
        mustRegisterResourceType(EmbeddedResourceTypes(), "user_resource_type.json");
    registered().group =
        mustRegisterResourceType(EmbeddedResourceTypes(), "group_resource_type.json");
  });
}

scim::spec::ResourceTypePtr UserResourceType() {
  RegisterSchemas();
  return registered().user;
}

scim::spec::ResourceTypePtr GroupResourceType() {
  RegisterSchemas();
  return registered().group;
}

}  // namespace idcrest
