/*
 * Compiles a SCIM path into a chain of nodes, with one node for each attribute name, schema URN
 * and bracketed filter. A byte scanner finds the borders; the compiler cuts the text there and
 * hands what stands in brackets to the filter compiler. Where a URN ends is decided by a
 * process-wide trie of registered URNs, so a URN has to be registered before paths that use it are
 * compiled. Two zero bytes after the text drive the scanner to its end: one closes the last name,
 * the next answers that the path is over.
 */
#include <scim/crud/expr/PathCompiler.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <scim/schema/Errors.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Quote.hpp>

#include "Compilers.hpp"
#include "ScanBytes.hpp"

namespace scim::crud::expr {
namespace {

enum Scan : int {
  scanPathContinue = 0,
  scanPathBeginStep = 1,
  scanPathEndStep = 2,
  scanPathBeginFilter = 3,
  scanPathEndFilter = 4,
  scanPathError = 5,
  scanPathEnd = 6,
};

// The bytes of an attribute name after its first.
constexpr bool isNonFirstAlphabet(unsigned char c) {
  return c == '-' || (c >= '0' && c <= '9') || isLetter(c) || c == '_';
}

// A node of the trie of registered schema URNs; bytes A-Z are stored as a-z.
class Urns {
 public:
  // The child for the byte; null when there is none.
  const Urns* nextTrie(unsigned char c) const {
    const unsigned char key = toLowerCaseByte(c);
    for (const auto& [byte, child] : next_) {
      if (byte == key)
        return child.get();
    }
    return nullptr;
  }
  bool isWord() const { return w_; }

  // Adding a word twice changes nothing, and one word may be the beginning of another, as w_ marks
  // where each ends.
  void insert(std::string_view word) {
    Urns* node = this;
    for (unsigned char c : word) {
      const unsigned char key = toLowerCaseByte(c);
      Urns* child = nullptr;
      for (auto& [byte, existing] : node->next_) {
        if (byte == key)
          child = existing.get();
      }
      if (child == nullptr) {
        // Children are held by pointer, so a node's address stays the same when next_ grows;
        // scanners keep such addresses in node_.
        node->next_.emplace_back(key, std::make_unique<Urns>());
        child = node->next_.back().second.get();
      }
      node = child;
    }
    node->w_ = true;
  }

 private:
  bool w_ = false;
  std::vector<std::pair<unsigned char, std::unique_ptr<Urns>>> next_;
};

Urns& urnsCache() {
  static std::once_flag once;
  // Never destroyed: compilers may run until the very end of the process.
  static Urns* root = nullptr;
  std::call_once(once, [] { root = new Urns(); });
  return *root;
}

enum class State : std::uint8_t {
  BeginStep,
  TryNamespaceStep,
  InStep,
  InFilter,
  InString,
  InStringEsc,
  EndFilter,
  Eof,
  Error,
};

constexpr const char* kHintFirst =
    "invalid character for the first alphabet of SCIM attribute name.";
constexpr const char* kHintAfterFirst =
    "invalid character after the initial SCIM attribute name character.";

class PathScanner {
 public:
  explicit PathScanner(const Urns& urns) : urns_(urns) {}

  Scan step(unsigned char c) {
    const Scan result = feed(c);
    ++bytes_;
    return result;
  }

  // The error recorded when a byte was refused; none before.
  const std::optional<core::Error>& recordedError() const { return err_; }

 private:
  Scan feed(unsigned char c) {
    switch (state_) {
      case State::BeginStep:
        if (c == '$' || isLetter(c)) {
          // A first byte shared with some URN is tried as a URN, and the scan falls back to a
          // plain name once the bytes part. With urn:x:User as the one registered URN, "userName"
          // enters the trie at "u" and leaves it at "s".
          if (const Urns* child = urns_.nextTrie(c)) {
            node_ = child;
            return to(State::TryNamespaceStep, scanPathBeginStep);
          }
          return to(State::InStep, scanPathBeginStep);
        }
        return error(c, kHintFirst);
      case State::TryNamespaceStep:
        // The trie is asked before the name test, since a URN holds bytes such as ":" that a name
        // may not. A ":" that the trie cannot follow ends the URN, provided that a registered one
        // is complete at that point.
        if (const Urns* child = node_->nextTrie(c)) {
          node_ = child;
          return scanPathContinue;
        }
        if (isNonFirstAlphabet(c))
          return to(State::InStep, scanPathContinue);
        if (c == ':' && node_->isWord())
          return to(State::BeginStep, scanPathEndStep);
        return error(c, kHintAfterFirst);
      case State::InStep:
        if (c == '\0')
          return to(State::Eof, scanPathEndStep);
        if (isNonFirstAlphabet(c))
          return scanPathContinue;
        if (c == '.')
          return to(State::BeginStep, scanPathEndStep);
        if (c == '[')
          return to(State::InFilter, scanPathBeginFilter);
        return error(c, kHintAfterFirst);
      case State::InFilter:
        // A "]" inside a quoted string must not end the filter, hence the separate string states.
        // The rest of the filter's grammar is left to the filter compiler.
        if (c == '"')
          return to(State::InString, scanPathContinue);
        if (c == ']')
          return to(State::EndFilter, scanPathEndFilter);
        return scanPathContinue;
      case State::InString:
        if (c == '\\') {
          escape_.begin();
          return to(State::InStringEsc, scanPathContinue);
        }
        if (c == '"')
          return to(State::InFilter, scanPathContinue);
        return scanPathContinue;
      case State::InStringEsc:
        switch (escape_.feed(c)) {
          case StringEscape::Inside:
            return scanPathContinue;
          case StringEscape::Finished:
            return to(State::InString, scanPathContinue);
          case StringEscape::BadEscape:
            return error(c, "in string escape code");
          case StringEscape::BadHexDigit:
            return error(c, "in \\u hexadecimal character escape");
        }
        return error(c, "in string escape code");
      case State::EndFilter:
        if (c == '.')
          return to(State::BeginStep, scanPathContinue);
        if (c == '\0')
          return to(State::Eof, scanPathEnd);
        return error(c, "invalid character after the end of filter.");
      case State::Eof:
        if (err_)
          return scanPathError;
        // Only the terminating zero bytes come here, unless the text itself holds a zero
        // byte: what follows it is refused rather than silently ignored.
        return c == '\0' ? scanPathEnd : error(c, "");
      case State::Error:
        return scanPathError;
    }
    return error(c, "");
  }

  Scan to(State next, Scan result) {
    state_ = next;
    return result;
  }

  Scan error(unsigned char c, const char* hint) {
    state_ = State::Error;
    // bytes_ is raised after feed() returns, so positions count from 0: the path 1a is refused at
    // position 0.
    err_ = tools::wrap(spec::ErrInvalidPath,
                       "invalid character " + quoteChar(c) + " around position " +
                           std::to_string(bytes_) + " (hint:" + (*hint ? hint : "n/a") + ")",
                       ERROR_LOCATION);
    return scanPathError;
  }

  const Urns& urns_;
  State state_ = State::BeginStep;
  StringEscape escape_;
  const Urns* node_ = nullptr;
  std::optional<core::Error> err_;
  std::size_t bytes_ = 0;
};

core::Error compileError(const core::ErrorLocation& location) {
  return tools::wrap(spec::ErrInvalidPath, "error compiling path", location);
}

class PathCompiler {
 public:
  explicit PathCompiler(std::string_view path) : data_(path), scan_(urnsCache()) {
    data_.append(2, '\0');
  }

  // The path emails[type eq "work"].value gives three linked nodes: "emails", the root of the
  // filter's tree, and "value". Each round starts from op_, the answer to the last byte fed, and
  // leaves it set for the next round.
  core::Result<std::unique_ptr<Expression>> compile() {
    std::unique_ptr<Expression> head;
    Expression* tail = nullptr;
    std::size_t length = 0;
    while (op_ != scanPathEnd) {
      // A refusal met while feeding the byte after a step is reported one round later: in "a." the
      // step "a" is cut first, and the zero byte after the dot is what was refused.
      if (op_ == scanPathError) {
        const auto& recorded = scan_.recordedError();
        return core::unexpected(recorded ? *recorded : compileError(ERROR_LOCATION));
      }
      // True at the start and after the dot behind a filter, where no step has begun yet.
      if (op_ == scanPathContinue)
        skipWhile(scanPathContinue);

      std::unique_ptr<Expression> node;
      if (op_ == scanPathBeginStep) {
        // Both indexes are taken before scanOne(), which moves last_ on to the first byte of the
        // next step. On a "[" nothing more is fed, because the next round needs last_ to point at
        // the bracket.
        const std::size_t start = last_;
        const std::size_t end = skipWhile(scanPathContinue);
        if (op_ == scanPathEndStep)
          scanOne();
        else if (op_ != scanPathBeginFilter)
          return core::unexpected(compileError(ERROR_LOCATION));
        node = std::make_unique<Expression>(data_.substr(start, end - start), ExpressionType::path);
      } else if (op_ == scanPathBeginFilter) {
        const std::size_t start = last_ + 1;
        // Without a "]" the scan runs over both zero bytes, so op_ does not become
        // scanPathEndFilter and the path is refused.
        const std::size_t end = skipWhile(scanPathContinue);
        if (op_ != scanPathEndFilter)
          return core::unexpected(compileError(ERROR_LOCATION));
        auto filter = compileFilterTree(std::string_view(data_).substr(start, end - start));
        if (!filter)
          return core::unexpected(filter.error());
        scanOne();
        node = std::move(*filter);
      } else if (op_ == scanPathEnd) {
        break;
      } else {
        return core::unexpected(compileError(ERROR_LOCATION));
      }

      // Names, URNs and filters count alike towards the limit.
      if (++length > kMaxPathLength)
        return core::unexpected(compileError(ERROR_LOCATION));
      // The address is taken before the move empties node. tail lets the next node be linked
      // without walking the chain, which head owns.
      Expression* added = node.get();
      if (tail == nullptr)
        head = std::move(node);
      else
        tail->setNext(std::move(node));
      tail = added;
    }
    if (!head)
      return core::unexpected(compileError(ERROR_LOCATION));
    return head;
  }

 private:
  // Feeds bytes while the scanner answers `wanted`; the index of the last byte fed, or past
  // the end when the text ran out.
  std::size_t skipWhile(Scan wanted) {
    while (off_ < data_.size()) {
      last_ = off_;
      op_ = scan_.step(static_cast<unsigned char>(data_[off_++]));
      if (op_ != wanted)
        return last_;
    }
    return data_.size() + 1;
  }

  void scanOne() {
    if (off_ < data_.size()) {
      last_ = off_;
      op_ = scan_.step(static_cast<unsigned char>(data_[off_++]));
    }
  }

  std::string data_;
  std::size_t off_ = 0;
  std::size_t last_ = 0;
  Scan op_ = scanPathContinue;
  PathScanner scan_;
};

}  // namespace

core::Result<std::unique_ptr<Expression>> compilePathChain(std::string_view path) {
  return PathCompiler(path).compile();
}

core::Result<ExpressionPtr> CompilePath(std::string_view path) {
  return compilePathChain(path);
}

void RegisterURN(std::string_view urn) {
  urnsCache().insert(urn);
}

// Gives the byte in single quotes for messages. The outer marks set by tools::quote are swapped
// for single ones, so the two quote characters, whose escaping depends on the marks around them,
// are written out beforehand.
std::string quoteChar(unsigned char byte) {
  if (byte == '\'')
    return "'\\''";
  if (byte == '"')
    return "'\"'";
  std::string quoted = tools::quote(tools::encodeUtf8(byte));
  quoted.front() = '\'';
  quoted.back() = '\'';
  return quoted;
}

}  // namespace scim::crud::expr
