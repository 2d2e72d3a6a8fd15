// Mounts, containers and init containers: typed sources, odd-looking id rules and the
// contexts that nested read errors carry.

#include <plugin_sdk/Container.hpp>
#include <plugin_sdk/Mount.hpp>

#include <shared_core/json/JsonReadObject.hpp>

#include <string>

#include <gtest/gtest.h>

#include <testing/JsonFixtures.hpp>

namespace job_launcher::impls {
namespace {

using testing_support::parseObject;

// Each input is read and written back, and the text is compared exactly, so key order and defaults
// count too: a mount without readOnly is written with false, and the optional name comes last
// wherever it stood in the input.
TEST(Mount, KnownAndUnknownSourcesRoundTrip) {
  struct Case {
    const char* input;
    const char* written;
    // Position of the record's type in the typed source variant, as index() returns it: 0 for
    // host, 1 for nfs, 2 for cephFs, 5 for passthrough. Reordering the variant's alternatives
    // breaks these numbers.
    int typedIndex;  // -1: no typed record
  } cases[] = {
      {R"({"mountPath":"/m","mountSource":{"type":"host","source":{"path":"/h"}}})",
       R"({"mountPath":"/m","readOnly":false,"mountSource":{"type":"host","source":{"path":"/h"}}})",
       0},
      {R"({"name":"n","readOnly":true,"mountPath":"/m","mountSource":{"type":"nfs","source":{"host":"h","path":"/p"}}})",
       R"({"mountPath":"/m","readOnly":true,"mountSource":{"type":"nfs","source":{"host":"h","path":"/p"}},"name":"n"})",
       1},
      {R"({"mountPath":"/m","mountSource":{"type":"Host","source":{"whatever":[1]}}})",
       R"({"mountPath":"/m","readOnly":false,"mountSource":{"type":"Host","source":{"whatever":[1]}}})",
       -1},
      {R"({"mountPath":"/m","mountSource":{"type":"passthrough","source":{"a":{"b":2}}}})",
       R"({"mountPath":"/m","readOnly":false,"mountSource":{"type":"passthrough","source":{"a":{"b":2}}}})",
       5},
      {R"({"mountPath":"/m","mountSource":{"type":"cephFs","source":{"monitors":["a","b"]}}})",
       R"({"mountPath":"/m","readOnly":false,"mountSource":{"type":"cephFs","source":{"monitors":["a","b"]}}})",
       2},
  };
  for (const Case& c : cases) {
    Mount mount;
    core::Error error = Mount::fromJson(parseObject(c.input), &mount);
    ASSERT_FALSE(error) << c.input << error.asString();
    EXPECT_EQ(mount.toJson().write(), c.written);
    // The type name is matched with its case: "Host" finds no record, yet its source object is
    // written back untouched. An unknown type is therefore no error, and sourceError stays unset
    // for it as well.
    if (c.typedIndex < 0) {
      EXPECT_FALSE(mount.mountSource.typedSource) << c.input;
    } else {
      // The next check reaches index() through the record, so its presence has to be asserted
      // first.
      ASSERT_TRUE(mount.mountSource.typedSource) << c.input;
      EXPECT_EQ(static_cast<int>(mount.mountSource.typedSource->index()), c.typedIndex);
    }
    EXPECT_FALSE(mount.mountSource.sourceError);
  }

  // Built from a record instead of JSON, the source has to work out its type name from the
  // record's own type, here glusterFs.
  const MountSource fromRecord(TypedMountSource(GlusterFsMount{"e", "/p"}));
  EXPECT_EQ(fromRecord.toJson().write(),
            R"({"type":"glusterFs","source":{"endpoints":"e","path":"/p"}})");
  EXPECT_EQ(MountSource().type, "Unknown");
}

// Code 1 stands for a missing member, code 2 for one of the wrong type, such as the number 3 as a
// name. Contexts are appended on the way out: an nfs source without host names nfsMount and then
// mount, with no mountSource step between, while a missing type names mountSource and then mount.
TEST(Mount, NestedErrorsCarryTheirContextsInnermostFirst) {
  struct Case {
    const char* input;
    int code;
    std::string description;
  } cases[] = {
      {R"({"mountPath":"/m","mountSource":{"type":"host","source":{}}})", 1,
       R"( on object hostMount: {} on object mount: {"mountPath":"/m","mountSource":{"type":"host","source":{}}})"},
      {R"({"mountPath":"/m","mountSource":{"type":"nfs","source":{"path":"/p"}}})", 1,
       R"( on object nfsMount: {"path":"/p"} on object mount: {"mountPath":"/m","mountSource":{"type":"nfs","source":{"path":"/p"}}})"},
      {R"({"mountPath":"/m"})", 1, R"( on object mount: {"mountPath":"/m"})"},
      {R"({"mountPath":"/m","mountSource":{"source":{}}})", 1,
       R"( on object mountSource: {"source":{}} on object mount: {"mountPath":"/m","mountSource":{"source":{}}})"},
      {R"({"mountPath":"/m","name":3,"mountSource":{"type":"x","source":{}}})", 2,
       R"( on object mount: {"mountPath":"/m","name":3,"mountSource":{"type":"x","source":{}}})"},
      {R"({"mountPath":"/m","readOnly":"yes","mountSource":{"type":"x","source":{}}})", 2,
       R"( on object mount: {"mountPath":"/m","readOnly":"yes","mountSource":{"type":"x","source":{}}})"},
      {R"({"mountPath":"/m","mountSource":{"type":"cephFs","source":{"monitors":["a",1]}}})", 2,
       ""},
  };
  for (const Case& c : cases) {
    Mount mount;
    core::Error error = Mount::fromJson(parseObject(c.input), &mount);
    ASSERT_TRUE(error) << c.input;
    EXPECT_TRUE(core::json::isJsonReadError(error)) << error.asString();
    EXPECT_EQ(error.getCode(), c.code) << c.input;
    // A case without a description checks only the kind of error and its code.
    if (!c.description.empty()) {
      EXPECT_EQ(error.getProperty("description"), c.description) << c.input;
    }
  }
}

TEST(Container, IdsListsAndCapabilities) {
  Container container;
  // An image alone is enough, and unset members are left out when writing instead of appearing as
  // null or as empty lists.
  ASSERT_FALSE(Container::fromJson(parseObject(R"({"image":"i"})"), &container));
  EXPECT_EQ(container.toJson().write(), R"({"image":"i"})");

  Container ids;
  ASSERT_FALSE(Container::fromJson(
      parseObject(
          R"({"image":"i","runAsUserId":0,"runAsGroupId":1000,"supplementalGroupIds":[5,6],"capabilitiesDrop":["ALL"]})"),
      &ids));
  // A user id of 0 is read as not set and vanishes from the output, while group 1000 is kept.
  // InitContainer keeps the same value, so the two readers must not share this rule.
  EXPECT_FALSE(ids.runAsUserId);
  EXPECT_EQ(
      ids.toJson().write(),
      R"({"image":"i","runAsGroupId":1000,"supplementalGroupIds":[5,6],"capabilitiesDrop":["ALL"]})");

  // Two kinds of error meet here. A bad entry inside a list gives a jsonrpc error with code 9; a
  // list that is null, or a missing image, gives a JsonReadError with code 1.
  struct Case {
    const char* input;
    const char* name;
    int code;
    const char* descriptionStart;
  } cases[] = {
      {R"({"image":"i","supplementalGroupIds":["5"]})", "jsonrpc", 9,
       "Invalid supplementalGroupIds array on object container: "},
      {R"({"image":"i","supplementalGroupIds":[1.5]})", "jsonrpc", 9,
       "Invalid supplementalGroupIds array on object container: "},
      {R"({"image":"i","capabilitiesAdd":[""]})", "jsonrpc", 9,
       "container capabilitiesAdd entries must not be empty on object container: "},
      {R"({"image":"i","capabilitiesAdd":[3]})", "jsonrpc", 9,
       "container capabilitiesAdd entries must be strings on object container: "},
      {R"({"image":"i","capabilitiesDrop":[""]})", "jsonrpc", 9,
       "container capabilitiesDrop entries must not be empty on object container: "},
      {R"({"image":"i","capabilitiesAdd":null})", "JsonReadError", 1, " on object container: "},
      {R"({"runAsUserId":1})", "JsonReadError", 1, " on object container: "},
  };
  for (const Case& c : cases) {
    Container refused;
    core::Error error = Container::fromJson(parseObject(c.input), &refused);
    ASSERT_TRUE(error) << c.input;
    EXPECT_EQ(error.getName(), c.name) << c.input;
    EXPECT_EQ(error.getCode(), c.code) << c.input;
    // Only the start is compared; what follows "on object container: " is left open.
    EXPECT_TRUE(error.getProperty("description").starts_with(c.descriptionStart))
        << error.getProperty("description");
  }
}

TEST(InitContainer, KeepsZeroIdsAndWritesMountsAlways) {
  InitContainer init;
  ASSERT_FALSE(
      InitContainer::fromJson(parseObject(R"({"name":"n","image":"i","runAsUserId":0})"), &init));
  // Presence is tested, not the value: the id holds 0 and still counts as set, unlike in
  // Container. The mounts list is written as [] although the input had none.
  ASSERT_TRUE(init.runAsUserId);
  EXPECT_EQ(init.toJson().write(), R"({"image":"i","name":"n","mounts":[],"runAsUserId":0})");

  // The output follows its own fixed order, not the input's: image comes before name, and
  // environment before args. The nested mount gains its readOnly default on the way.
  InitContainer full;
  ASSERT_FALSE(InitContainer::fromJson(
      parseObject(
          R"({"name":"n","image":"i","command":"c","args":["a"],"environment":[{"name":"K","value":"V"}],"mounts":[{"mountPath":"/m","mountSource":{"type":"host","source":{"path":"/h"}}}],"runAsGroupId":7})"),
      &full));
  EXPECT_EQ(
      full.toJson().write(),
      R"({"image":"i","name":"n","command":"c","environment":[{"name":"K","value":"V"}],"args":["a"],"mounts":[{"mountPath":"/m","readOnly":false,"mountSource":{"type":"host","source":{"path":"/h"}}}],"runAsGroupId":7})");

  // A wrong element type in args or mounts gives jsonrpc code 9, but an environment object that
  // lacks its value, a null id and a missing required member give JsonReadError code 1.
  struct Case {
    const char* input;
    const char* name;
    int code;
  } cases[] = {
      {R"({"image":"i"})", "JsonReadError", 1},
      {R"({"name":"n"})", "JsonReadError", 1},
      {R"({"name":"n","image":"i","args":[1]})", "jsonrpc", 9},
      {R"({"name":"n","image":"i","mounts":["x"]})", "jsonrpc", 9},
      {R"({"name":"n","image":"i","environment":[{"name":"K"}]})", "JsonReadError", 1},
      {R"({"name":"n","image":"i","runAsUserId":null})", "JsonReadError", 1},
  };
  for (const Case& c : cases) {
    InitContainer refused;
    core::Error error = InitContainer::fromJson(parseObject(c.input), &refused);
    ASSERT_TRUE(error) << c.input;
    EXPECT_EQ(error.getName(), c.name) << c.input;
    EXPECT_EQ(error.getCode(), c.code) << c.input;
  }
  // "image" is reported first when both are missing.
  InitContainer neither;
  // With {} both required members are absent and the error names image, so the order in which the
  // reader asks for them is part of the result.
  core::Error error = InitContainer::fromJson(parseObject("{}"), &neither);
  EXPECT_NE(error.asString().find("image"), std::string::npos) << error.asString();
  EXPECT_TRUE(error.getProperty("description").starts_with(" on object initContainer: {}"));
}

}  // namespace
}  // namespace job_launcher::impls
