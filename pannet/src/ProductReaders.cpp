#include <pannet/ProductReaders.hpp>

#include <cstdint>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <core/ConfigProfile.hpp>
#include <tools_common/Errors.hpp>

namespace pannet::values {

namespace {

using Levels = std::vector<std::pair<std::uint32_t, std::string>>;

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The section levels the plugins register for a profile file; none for a plain INI file.
Levels profileLevels(const std::string& source) {
  if (source.rfind("launcher.", 0) != 0)
    return {};
  // Every plugin's user and group profiles: all users, a group, a user.
  if (endsWith(source, ".profiles.conf"))
    return {{0, "*"}, {1, "@"}, {2, ""}};
  // Every section is one resource profile named by its whole header.
  if (endsWith(source, ".resources.conf"))
    return {{0, ""}};
  return {};
}

core::Error refusal(const std::string& source, const std::string& what) {
  return tools::newError("Cannot save " + source + ": " + what, ERROR_LOCATION);
}

std::string differs(const ini::Section& section, const ini::Key& key) {
  return "the value of " + key.Name + " in section [" + section.Name() +
         "] would not read back as it is";
}

std::string otherSections(const std::string& reader) {
  return reader + " would read other sections than the ones written";
}

// The sections the document writes with keys, in order; the default section first, when it has
// keys.
std::vector<const ini::Section*> writtenSections(const ini::Document& document) {
  std::vector<const ini::Section*> sections;
  for (const auto& section : document.Sections()) {
    if (!section->Keys().empty())
      sections.push_back(section.get());
  }
  return sections;
}

core::Error checkProfiles(const std::string& source, const Levels& levels,
                          const ini::Document& document, const std::string& text) {
  const std::string reader = "the launcher's profile reader";
  core::ConfigProfile profile;
  profile.addSections(levels);
  // Which keys the plugin knows is its own business (it reports an unknown one when it
  // loads); here every key is read as text.
  for (const ini::Section* section : writtenSections(document)) {
    for (const ini::Key& key : section->Keys())
      profile.addParams(key.Name.substr(0, key.Name.find('/')), std::string());
  }
  if (core::Error error = profile.parseString(text)) {
    const std::string description = error.getProperty("description");
    return refusal(source, reader + " would refuse the new text (" +
                               (description.empty() ? error.getMessage() : description) + ")");
  }

  std::set<std::pair<std::uint32_t, std::string>> read;
  for (const auto& [level, prefix] : levels) {
    for (const std::string& name : profile.namesForLevel(level))
      read.emplace(level, name);
  }
  std::set<std::pair<std::uint32_t, std::string>> written;
  for (const ini::Section* section : writtenSections(document)) {
    // Keys before the first section would stand as sections of their own names.
    if (section == document.DefaultSection().get())
      return refusal(source, otherSections(reader));
    // The first level, by number, whose prefix begins the header, as the reader assigns them.
    const std::pair<std::uint32_t, std::string>* level = nullptr;
    for (const auto& candidate : levels) {
      if (section->Name().compare(0, candidate.second.size(), candidate.second) == 0 &&
          (level == nullptr || candidate.first < level->first))
        level = &candidate;
    }
    if (level == nullptr)
      return refusal(source, otherSections(reader));
    const core::ConfigProfile::LevelList place{
        {level->first, section->Name().substr(level->second.size())}};
    written.insert(place.front());
    for (const ini::Key& key : section->Keys()) {
      // A key with a sub-key is read through lookups of its own; its line is one line all the
      // same.
      if (key.Name.find('/') != std::string::npos)
        continue;
      std::vector<boost::optional<std::string>> values;
      if (profile.getAllLevelValues(key.Name, &values, place) || values.size() != 1 ||
          !values.front() || *values.front() != key.value())
        return refusal(source, differs(*section, key));
    }
  }
  if (read != written)
    return refusal(source, otherSections(reader));
  return core::Success();
}

core::Error checkPlainIni(const std::string& source, const ini::Document& document,
                          const std::string& text) {
  namespace pt = boost::property_tree;
  const std::string reader = "the product's INI reader";
  pt::ptree tree;
  try {
    std::istringstream stream(text);
    pt::ini_parser::read_ini(stream, tree);
  } catch (const pt::ini_parser_error& e) {
    return refusal(source, reader + " would refuse the new text (" + e.message() + ")");
  }
  // Keys before the first section stand at the top, then one entry per section, file order.
  auto entry = tree.begin();
  auto matches = [](const pt::ptree& node, const ini::Key& key) {
    return node.empty() && node.data() == key.value();
  };
  for (const ini::Section* section : writtenSections(document)) {
    const bool isDefault = section == document.DefaultSection().get();
    if (isDefault) {
      for (const ini::Key& key : section->Keys()) {
        if (entry == tree.end() || entry->first != key.Name || !matches(entry->second, key))
          return refusal(source, "the value of " + key.Name +
                                     " before the first section would not read back as it is");
        ++entry;
      }
      continue;
    }
    if (entry == tree.end() || entry->first != section->Name() || entry->second.empty() ||
        entry->second.size() != section->Keys().size())
      return refusal(source, otherSections(reader));
    auto child = entry->second.begin();
    for (const ini::Key& key : section->Keys()) {
      if (child->first != key.Name || !matches(child->second, key))
        return refusal(source, differs(*section, key));
      ++child;
    }
    ++entry;
  }
  if (entry != tree.end())
    return refusal(source, otherSections(reader));
  return core::Success();
}

}  // namespace

core::Error checkProductReadsBack(const std::string& source, const ini::Document& document,
                                  const std::string& text) {
  const Levels levels = profileLevels(source);
  if (!levels.empty())
    return checkProfiles(source, levels, document, text);
  return checkPlainIni(source, document, text);
}

}  // namespace pannet::values
