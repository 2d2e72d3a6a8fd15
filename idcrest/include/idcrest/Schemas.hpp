// The SCIM schemas and resource types the user service serves, embedded in the program and
// registered once at start-up, before anything else uses them.

#ifndef IDCREST_SCHEMAS_HPP
#define IDCREST_SCHEMAS_HPP

#include <map>
#include <string>

#include <scim/schema/ResourceType.hpp>

namespace idcrest {

// A folder of files: path → content.
using FileSystem = std::map<std::string, std::string>;

// The embedded schema documents (core, User, Group, the enterprise user extension and the
// product's user and group extensions) and the two resource type documents.
const FileSystem& EmbeddedSchemas();
const FileSystem& EmbeddedResourceTypes();

// Registers every ".json" file of the embedded schema folder, then the User and the Group
// resource types (which makes their schema URNs known to the filter and path compilers).
// Runs once per process; later calls return at once. A document that cannot be read stops
// the process.
void RegisterSchemas();

// Reads one schema file and puts it into the schema registry, replacing one with its id;
// stops the process with "failed to open schema file: ..." or "failed to decode schema file:
// ...".
void mustRegisterSchemaAtPath(const FileSystem& files, const std::string& path);

// Decodes and registers a resource type document; stops the process with
// "decoding <name>: ..." when it cannot be read.
scim::spec::ResourceTypePtr mustRegisterResourceType(const FileSystem& files,
                                                     const std::string& name);

// The registered types (RegisterSchemas runs first when it has not).
scim::spec::ResourceTypePtr UserResourceType();
scim::spec::ResourceTypePtr GroupResourceType();

}  // namespace idcrest

#endif  // IDCREST_SCHEMAS_HPP
