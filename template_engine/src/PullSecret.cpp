// Adds the job's image pull secret to the rendered Job. The YAML is read into nodes, changed
// and written again by our own walk over the nodes, so that every value reads back as the same
// kind: a text that was quoted because it looks like a number or a boolean stays quoted.

#include <cstddef>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include <template_engine/Functions.hpp>

#include "Internal.hpp"
#include "ObjectChecks.hpp"
#include "StackGuard.hpp"
#include "Templating.hpp"

namespace template_engine {

namespace {

// Aliases let a small text stand for a huge tree, or for an endless one when an alias sits
// inside the node it names. Writing stops past this many nodes, this depth or this much text,
// each far beyond any Job.
constexpr std::size_t kMaxWrittenNodes = 1000000;
constexpr std::size_t kMaxDepth = 1000;
constexpr std::size_t kMaxWrittenBytes = 16 * 1024 * 1024;

struct WriteFailure {
  std::string message;
};

class NodeWriter {
 public:
  void write(const YAML::Node& node) {
    if (++written_ > kMaxWrittenNodes)
      throw WriteFailure{"the document has more than " + std::to_string(kMaxWrittenNodes) +
                         " nodes"};
    if (out_.size() > kMaxWrittenBytes)
      throw WriteFailure{"the document is longer than " + std::to_string(kMaxWrittenBytes) +
                         " bytes"};
    if (path_.size() >= kMaxDepth || detail::stackNearlyExhausted())
      throw WriteFailure{"the document is nested deeper than " + std::to_string(kMaxDepth) +
                         " levels"};
    for (const YAML::Node& outer : path_) {
      if (outer.is(node))
        throw WriteFailure{"the document contains itself"};
    }
    path_.push_back(node);
    writeNode(node);
    path_.pop_back();
  }

  std::string text() {
    if (!out_.good())
      throw WriteFailure{out_.GetLastError()};
    return out_.c_str();
  }

 private:
  void writeNode(const YAML::Node& node) {
    switch (node.Type()) {
      case YAML::NodeType::Scalar:
        writeScalar(node);
        return;
      case YAML::NodeType::Sequence:
        out_ << YAML::BeginSeq;
        for (const YAML::Node& element : node)
          write(element);
        out_ << YAML::EndSeq;
        return;
      case YAML::NodeType::Map:
        out_ << YAML::BeginMap;
        for (const auto& entry : node) {
          out_ << YAML::Key;
          write(entry.first);
          out_ << YAML::Value;
          write(entry.second);
        }
        out_ << YAML::EndMap;
        return;
      default:
        out_ << YAML::Null;
        return;
    }
  }

  void writeScalar(const YAML::Node& node) {
    const std::string& text = node.Scalar();
    if (!detail::isUtf8(text))
      throw WriteFailure{"a text that is not UTF-8 cannot be written"};
    const std::string& tag = node.Tag();
    // A plain scalar, and one with a tag of the core number or boolean kinds, is written plain
    // so that it reads back as what it was. Anything else is a text.
    const bool plain = tag == "?" || tag == "tag:yaml.org,2002:int" ||
                       tag == "tag:yaml.org,2002:float" || tag == "tag:yaml.org,2002:bool";
    const bool isText = tag.empty() || tag == "!" || tag == "tag:yaml.org,2002:str";
    if (!plain && !isText)
      out_ << YAML::VerbatimTag(tag);
    if (!plain && detail::readsAsOtherKind(text))
      out_ << YAML::DoubleQuoted;
    out_ << text;
  }

  YAML::Emitter out_;
  std::size_t written_ = 0;
  // The nodes being written, outermost first.
  std::vector<YAML::Node> path_;
};

std::string notInjected(const std::string& secret, const std::string& why) {
  return "image pull secret " + quoteText(secret) + " not injected: " + why;
}

}  // namespace

std::string injectImagePullSecret(const std::string& rendered, const std::string& secret,
                                  std::string* pWarning) {
  pWarning->clear();
  if (secret.empty())
    return rendered;
  YAML::Node document;
  try {
    document.reset(YAML::Load(rendered));
  } catch (const YAML::Exception& e) {
    *pWarning =
        notInjected(secret, std::string("rendered template is not valid YAML: ") + e.what());
    return rendered;
  }
  if (!document.IsMap() && !document.IsNull()) {
    *pWarning = notInjected(secret, "rendered template is not valid YAML: the document is a " +
                                        nameForType(kindOf(document)) + ", not a mapping");
    return rendered;
  }
  // Node handles are moved with reset(): assigning one Node to another would replace the
  // content of the node it refers to, inside the document.
  YAML::Node podSpec = document;
  for (const char* key : {"spec", "template", "spec"}) {
    podSpec.reset(yamlMember(podSpec, key));
    if (!podSpec.IsMap()) {
      *pWarning = notInjected(secret, "rendered job has no spec.template.spec");
      return rendered;
    }
  }
  YAML::Node secrets = yamlMember(podSpec, "imagePullSecrets");
  if (!secrets.IsDefined() || secrets.IsNull()) {
    secrets.reset(YAML::Node(YAML::NodeType::Sequence));
  } else if (!secrets.IsSequence()) {
    *pWarning = notInjected(secret, "imagePullSecrets in the rendered job is not a list");
    return rendered;
  }
  for (const YAML::Node& entry : secrets) {
    const YAML::Node name = yamlMember(entry, "name");
    if (name.IsScalar() && name.Scalar() == secret)
      return rendered;
  }
  YAML::Node entry(YAML::NodeType::Map);
  entry["name"] = secret;
  secrets.push_back(entry);
  podSpec["imagePullSecrets"] = secrets;

  try {
    NodeWriter writer;
    writer.write(document);
    return detail::trimmed(writer.text());
  } catch (const WriteFailure& failure) {
    *pWarning = notInjected(secret, "could not serialize job YAML: " + failure.message);
  } catch (const YAML::Exception& e) {
    *pWarning = notInjected(secret, std::string("could not serialize job YAML: ") + e.what());
  }
  return rendered;
}

}  // namespace template_engine
