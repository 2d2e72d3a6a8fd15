// Adds the job's image pull secret to the rendered Job. Where the text's structure is plain,
// the entry's lines are put into the text itself at the place a reader finds them, found with
// one pass of libyaml's event parser: the API server reads the same Job with one more entry,
// and nothing else of the text is read into nodes or written again. Anything less certain goes
// the full way: the YAML is read into nodes, changed and written again by our own walk over the
// nodes, so that every value reads back as the same kind (a text that was quoted because it
// looks like a number or a boolean stays quoted).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>
#include <yaml.h>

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

// The text is not plain enough to be changed in place: it takes the full way.
struct NotPlain {};

// The keys from the document down to the pod's specification, and the list in it.
constexpr const char* kPathKeys[] = {"spec", "template", "spec", "imagePullSecrets"};
constexpr int kPodSpecLevel = 3;

// One pass over the events of a rendered Job that finds where the secret's entry goes. It
// gives up (NotPlain) on anything it could place wrongly or that the full way would answer
// otherwise: a parse error, more than one document, directives, aliases anywhere (the full
// way refuses a document that contains itself), anchors, tags, merge keys, complex keys or a
// repeated key on the path, flow collections on the path, and the full way's limits.
class PlainJobText {
 public:
  explicit PlainJobText(const std::string& text) {
    if (yaml_parser_initialize(&parser_) == 0)
      throw NotPlain{};
    // UTF-8 only: a byte-order mark of another encoding is then an error, as for the full way.
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~PlainJobText() {
    if (haveEvent_)
      yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  PlainJobText(const PlainJobText&) = delete;
  PlainJobText& operator=(const PlainJobText&) = delete;

  // Where the entry goes: the character offset (as libyaml counts marks) of the token that
  // ends the collection it joins, that token's column, and the column of the new lines.
  struct Place {
    std::size_t endIndex = 0;
    std::size_t endColumn = 0;
    std::size_t indent = 0;
    bool listExists = false;
  };

  // The place of the entry; nullopt when an entry already names the secret.
  std::optional<Place> find(const std::string& secret) {
    secret_ = &secret;
    expect(YAML_STREAM_START_EVENT);
    expect(YAML_DOCUMENT_START_EVENT);
    if (event_.data.document_start.version_directive != nullptr ||
        event_.data.document_start.tag_directives.start !=
            event_.data.document_start.tag_directives.end)
      throw NotPlain{};
    next();
    requirePlainCollection(YAML_MAPPING_START_EVENT);
    walkMapping(0);
    expect(YAML_DOCUMENT_END_EVENT);
    expect(YAML_STREAM_END_EVENT);
    if (listed_)
      return std::nullopt;
    return place_;
  }

  // Whether the last scalar of the document is a literal or folded block: its value would
  // gain a line break if lines were added after it at the very end of the text.
  bool endsWithBlockScalar() const { return lastScalarIsBlock_; }

 private:
  void next() {
    if (haveEvent_)
      yaml_event_delete(&event_);
    haveEvent_ = false;
    if (yaml_parser_parse(&parser_, &event_) == 0)
      throw NotPlain{};
    haveEvent_ = true;
    if (++events_ > kMaxWrittenNodes)
      throw NotPlain{};
    switch (event_.type) {
      case YAML_ALIAS_EVENT:
        throw NotPlain{};
      case YAML_SCALAR_EVENT:
        lastScalarIsBlock_ = event_.data.scalar.style == YAML_LITERAL_SCALAR_STYLE ||
                             event_.data.scalar.style == YAML_FOLDED_SCALAR_STYLE;
        return;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        if (++depth_ >= kMaxDepth)
          throw NotPlain{};
        return;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        --depth_;
        return;
      default:
        return;
    }
  }

  void expect(yaml_event_type_t type) {
    next();
    if (event_.type != type)
      throw NotPlain{};
  }

  static bool hasProperties(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_SCALAR_EVENT:
        return event.data.scalar.anchor != nullptr || event.data.scalar.tag != nullptr;
      case YAML_SEQUENCE_START_EVENT:
        return event.data.sequence_start.anchor != nullptr ||
               event.data.sequence_start.tag != nullptr;
      case YAML_MAPPING_START_EVENT:
        return event.data.mapping_start.anchor != nullptr ||
               event.data.mapping_start.tag != nullptr;
      default:
        return false;
    }
  }

  // The current event starts a block mapping or sequence without anchor or tag.
  void requirePlainCollection(yaml_event_type_t type) {
    if (event_.type != type || hasProperties(event_))
      throw NotPlain{};
    const bool block = type == YAML_MAPPING_START_EVENT
                           ? event_.data.mapping_start.style == YAML_BLOCK_MAPPING_STYLE
                           : event_.data.sequence_start.style == YAML_BLOCK_SEQUENCE_STYLE;
    if (!block)
      throw NotPlain{};
  }

  // The current event is a key of a mapping on the path: a scalar without anchor or tag.
  std::string_view plainKey() const {
    if (event_.type != YAML_SCALAR_EVENT || hasProperties(event_))
      throw NotPlain{};
    const std::string_view key(reinterpret_cast<const char*>(event_.data.scalar.value),
                               event_.data.scalar.length);
    if (key == "<<")
      throw NotPlain{};
    return key;
  }

  // Skips the node the current event starts; with `strict`, one with anchors or tags
  // anywhere in it is not plain.
  void skipNode(bool strict) {
    if (strict && hasProperties(event_))
      throw NotPlain{};
    if (event_.type == YAML_SCALAR_EVENT)
      return;
    for (int open = 1; open > 0;) {
      next();
      if (strict && hasProperties(event_))
        throw NotPlain{};
      if (event_.type == YAML_SEQUENCE_START_EVENT || event_.type == YAML_MAPPING_START_EVENT)
        ++open;
      else if (event_.type == YAML_SEQUENCE_END_EVENT || event_.type == YAML_MAPPING_END_EVENT)
        --open;
    }
  }

  // The current event starts the block mapping at `level` of the path.
  void walkMapping(int level) {
    // A block mapping starts at its first key.
    const std::size_t indent = event_.start_mark.column;
    bool found = false;
    for (;;) {
      next();
      if (event_.type == YAML_MAPPING_END_EVENT)
        break;
      const bool wanted = plainKey() == kPathKeys[level];
      if (wanted && found)
        throw NotPlain{};
      found = found || wanted;
      next();
      if (!wanted) {
        skipNode(false);
      } else if (level < kPodSpecLevel) {
        requirePlainCollection(YAML_MAPPING_START_EVENT);
        walkMapping(level + 1);
      } else {
        requirePlainCollection(YAML_SEQUENCE_START_EVENT);
        walkSecrets();
      }
    }
    if (level < kPodSpecLevel && !found)
      throw NotPlain{};
    if (level == kPodSpecLevel && !found)
      place_ = Place{event_.start_mark.index, event_.start_mark.column, indent, false};
  }

  // The current event starts the block sequence of imagePullSecrets; every entry must be a
  // mapping.
  void walkSecrets() {
    // A block sequence starts at its first "-".
    const std::size_t indent = event_.start_mark.column;
    for (;;) {
      next();
      if (event_.type == YAML_SEQUENCE_END_EVENT)
        break;
      if (event_.type != YAML_MAPPING_START_EVENT || hasProperties(event_))
        throw NotPlain{};
      bool named = false;
      for (;;) {
        next();
        if (event_.type == YAML_MAPPING_END_EVENT)
          break;
        const bool isName = plainKey() == "name";
        if (isName && named)
          throw NotPlain{};
        named = named || isName;
        next();
        if (isName && namesSecret())
          listed_ = true;
        skipNode(true);
      }
    }
    place_ = Place{event_.start_mark.index, event_.start_mark.column, indent, true};
  }

  // Whether the current event is a text equal to the secret. The full way compares texts
  // only: a plain scalar that reads as no value is none.
  bool namesSecret() const {
    if (event_.type != YAML_SCALAR_EVENT || hasProperties(event_))
      return false;
    const std::string_view value(reinterpret_cast<const char*>(event_.data.scalar.value),
                                 event_.data.scalar.length);
    if (event_.data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
        (value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL"))
      return false;
    return value == *secret_;
  }

  const std::string* secret_ = nullptr;
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool haveEvent_ = false;
  std::size_t events_ = 0;
  std::size_t depth_ = 0;
  bool lastScalarIsBlock_ = false;
  bool listed_ = false;
  Place place_;
};

// The byte offset of the character at `index` of UTF-8 `text` (its size past the end).
std::size_t byteOffsetOf(const std::string& text, std::size_t index) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xc0) == 0x80)
      continue;
    if (seen++ == index)
      return at;
  }
  return text.size();
}

// Line breaks and marks that libyaml and yaml-cpp may read differently: a carriage return
// alone, the next-line character and the line and paragraph separators (breaks to libyaml
// only), and a byte-order mark (libyaml skips one at the start of a line).
bool hasDoubtfulCharacters(const std::string& text) {
  const char* data = text.data();
  const std::size_t size = text.size();
  for (std::size_t at = 0; at < size; ++at) {
    const auto byte = static_cast<unsigned char>(data[at]);
    if (byte < 0x80) {
      if (byte == '\r' && (at + 1 == size || data[at + 1] != '\n'))
        return true;
      continue;
    }
    const auto second = at + 1 < size ? static_cast<unsigned char>(data[at + 1]) : 0;
    const auto third = at + 2 < size ? static_cast<unsigned char>(data[at + 2]) : 0;
    if ((byte == 0xc2 && second == 0x85) ||
        (byte == 0xe2 && second == 0x80 && (third == 0xa8 || third == 0xa9)) ||
        (byte == 0xef && second == 0xbb && third == 0xbf))
      return true;
  }
  return false;
}

// Code points that no YAML reader takes unescaped and that quoteText leaves as they are.
bool hasNonCharacters(const std::string& text) {
  for (std::size_t at = text.find('\xef'); at != std::string::npos;
       at = text.find('\xef', at + 1)) {
    if (at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0xbf &&
        (static_cast<unsigned char>(text[at + 2]) & 0xfe) == 0xbe)
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> injectIntoPlainText(const std::string& rendered,
                                               const std::string& secret) {
  if (secret.empty() || rendered.size() > kMaxWrittenBytes || !detail::isUtf8(secret) ||
      hasNonCharacters(secret) || hasDoubtfulCharacters(rendered))
    return std::nullopt;
  // The full way answers a trimmed text. Here the white space around the document is cut off
  // only where that changes nothing a reader sees: whole blank lines before it, and after it
  // unless a block scalar could end there (its line breaks are part of its value).
  const char* space = " \t\n\r\v\f";
  const std::size_t begin = rendered.find_first_not_of(space);
  if (begin == std::string::npos)
    return std::nullopt;
  const std::size_t end = rendered.find_last_not_of(space) + 1;
  if ((begin > 0 && rendered[begin - 1] != '\n') || rendered.find_first_of("\v\f") < begin ||
      rendered.find_first_of("\v\f", end) != std::string::npos)
    return std::nullopt;
  const bool cut = begin > 0 || end < rendered.size();
  const std::string trimmedText = cut ? rendered.substr(begin, end - begin) : std::string();
  const std::string& text = cut ? trimmedText : rendered;

  std::optional<PlainJobText::Place> place;
  bool endsWithBlockScalar = false;
  try {
    PlainJobText events(text);
    place = events.find(secret);
    if (!place)
      return rendered;
    endsWithBlockScalar = events.endsWithBlockScalar();
  } catch (const NotPlain&) {
    return std::nullopt;
  }
  if (endsWithBlockScalar && end < rendered.size())
    return std::nullopt;
  const char* lineBreak = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  const std::string indent(place->indent, ' ');
  std::string lines;
  if (!place->listExists)
    lines += indent + "imagePullSecrets:" + lineBreak;
  lines += indent + "- name: " + quoteText(secret);

  std::string out;
  out.reserve(text.size() + lines.size() + 4);
  if (byteOffsetOf(text, place->endIndex) == text.size()) {
    // The collection ends with the text, which ends without a line break (it is trimmed).
    if (endsWithBlockScalar)
      return std::nullopt;
    out.append(text).append(lineBreak).append(lines);
    return out;
  }
  // The token that ends the collection is the first of its line, after its indentation: the
  // lines go in before that line, after any comments and blank lines that end the collection.
  const std::size_t lineStart = byteOffsetOf(text, place->endIndex - place->endColumn);
  out.append(text, 0, lineStart).append(lines).append(lineBreak);
  out.append(text, lineStart, std::string::npos);
  return out;
}

std::string injectByRewriting(const std::string& rendered, const std::string& secret,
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

std::string injectImagePullSecret(const std::string& rendered, const std::string& secret,
                                  std::string* pWarning) {
  pWarning->clear();
  if (std::optional<std::string> injected = injectIntoPlainText(rendered, secret))
    return *std::move(injected);
  return injectByRewriting(rendered, secret, pWarning);
}

}  // namespace template_engine
