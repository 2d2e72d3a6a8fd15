/*
 * Turns a filter text into one expression tree, and quotes text for use inside a filter. A byte
 * scanner checks the grammar and answers where tokens begin and end; the compiler cuts the tokens
 * out there and arranges them by priority, with one stack for waiting operators and one for
 * finished subtrees. The two meet in the scanner's last answer, which the compiler keeps and reads
 * to learn what a token was. Attribute paths go to the path compiler and come back as node chains.
 */
#include <scim/crud/expr/FilterCompiler.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <scim/schema/Errors.hpp>
#include <tools_common/Errors.hpp>

#include "Compilers.hpp"
#include "ScanBytes.hpp"

namespace scim::crud::expr {
namespace {

// The scanner's answer for one byte. A Begin answer comes on the first byte of a token and an End
// answer on the first byte after it, so the two indexes bound the token's text.
// scanFilterInsertSpace consumes nothing: the byte must be offered again after a space.
enum Scan : int {
  scanFilterContinue = 0,
  scanFilterSkipSpace = 1,
  scanFilterInsertSpace = 2,
  scanFilterBeginAny = 3,
  scanFilterBeginPath = 4,
  scanFilterEndPath = 5,
  scanFilterBeginOp = 6,
  scanFilterEndOp = 7,
  scanFilterBeginLiteral = 8,
  scanFilterEndLiteral = 9,
  scanFilterParenthesis = 10,
  scanFilterError = 11,
  scanFilterEnd = 12,
};

// Where the scanner stands between two bytes. N, No and Not exist because a word starting with "n"
// may be the operator "not" or a path such as "name"; the Op states spell operators letter by
// letter.
enum class State : std::uint8_t {
  BeginPredicate,
  N,
  No,
  Not,
  InPath,
  BeginOp,
  OpA,
  OpAn,
  OpAnd,
  OpC,
  OpE,
  OpG,
  OpL,
  OpN,
  OpNo,
  OpNot,
  OpO,
  OpOr,
  OpP,
  OpPr,
  OpS,
  // The nine comparisons, once spelled out: a space and the literal must follow.
  OpComparison,
  BeginLiteral,
  InStringLiteral,
  InStringEsc,
  EndStringLiteral,
  InNonStringLiteral,
  EndLiteral,
  EndPredicate,
  Eof,
  Error,
};

// The bytes of an attribute path inside a filter.
constexpr bool isPathByte(unsigned char c) {
  // A bracket is not among them, so a path inside a filter cannot carry a filter of its own, and
  // the calls between the two compilers end after path, filter, path.
  return c == '-' || c == '.' || isDigit(c) || c == ':' || isLetter(c) || c == '_';
}

// The byte-level state machine that enforces the shape of a filter text.
class FilterScanner {
 public:
  // Takes one byte, changes the state and answers what the byte means. A token's end shows only
  // when the byte after it arrives. For the text a eq 1 the answers are BeginPath, EndPath,
  // BeginOp, Continue, EndOp, BeginLiteral, then EndLiteral for the first zero byte and End for
  // the second.
  Scan step(unsigned char c) {
    switch (state_) {
      case State::BeginPredicate:
        if (c == ' ')
          return scanFilterSkipSpace;
        if (c == '(') {
          // Raised here and lowered at each ")"; eof() refuses a text that leaves it other than 0,
          // such as (a pr.
          ++parenLevel_;
          return scanFilterParenthesis;
        }
        // The kind of the word stays open: "not" before a space or "(" ends as an operator, while
        // "notes" or "nickName" moves to InPath at the first byte that does not fit.
        if (toLowerCaseByte(c) == 'n')
          return to(State::N, scanFilterBeginAny);
        if (c == '$' || isLetter(c))
          return to(State::InPath, scanFilterBeginPath);
        return error();
      case State::N:
        if (toLowerCaseByte(c) == 'o')
          return to(State::No, scanFilterContinue);
        return isPathByte(c) ? to(State::InPath, scanFilterContinue) : error();
      case State::No:
        if (toLowerCaseByte(c) == 't')
          return to(State::Not, scanFilterContinue);
        return isPathByte(c) ? to(State::InPath, scanFilterContinue) : error();
      case State::Not:
        if (c == ' ')
          return to(State::BeginPredicate, scanFilterEndOp);
        // The "(" ends the word without belonging to it. The inserted space leads to
        // BeginPredicate, where the "(" is fed once more, so not(a pr) scans like not (a pr).
        if (c == '(')
          return scanFilterInsertSpace;
        return isPathByte(c) ? to(State::InPath, scanFilterContinue) : error();
      case State::InPath:
        if (c == ' ')
          return to(State::BeginOp, scanFilterEndPath);
        return isPathByte(c) ? scanFilterContinue : error();
      case State::BeginOp:
        if (c == ' ')
          return scanFilterSkipSpace;
        switch (toLowerCaseByte(c)) {
          case 'a':
            return to(State::OpA, scanFilterBeginOp);
          case 'c':
            return to(State::OpC, scanFilterBeginOp);
          case 'e':
            return to(State::OpE, scanFilterBeginOp);
          case 'g':
            return to(State::OpG, scanFilterBeginOp);
          case 'l':
            return to(State::OpL, scanFilterBeginOp);
          case 'n':
            return to(State::OpN, scanFilterBeginOp);
          case 'o':
            return to(State::OpO, scanFilterBeginOp);
          case 'p':
            return to(State::OpP, scanFilterBeginOp);
          case 's':
            return to(State::OpS, scanFilterBeginOp);
          default:
            return error();
        }
      case State::OpA:
        return spell(c, 'n', State::OpAn);
      case State::OpAn:
        return spell(c, 'd', State::OpAnd);
      case State::OpC:
        return spell(c, 'o', State::OpComparison);
      case State::OpE:
        if (toLowerCaseByte(c) == 'q' || toLowerCaseByte(c) == 'w')
          return to(State::OpComparison, scanFilterContinue);
        return error();
      case State::OpG:
      case State::OpL:
        if (toLowerCaseByte(c) == 'e' || toLowerCaseByte(c) == 't')
          return to(State::OpComparison, scanFilterContinue);
        return error();
      case State::OpN:
        if (toLowerCaseByte(c) == 'e')
          return to(State::OpComparison, scanFilterContinue);
        return spell(c, 'o', State::OpNo);
      case State::OpNo:
        return spell(c, 't', State::OpNot);
      case State::OpO:
        return spell(c, 'r', State::OpOr);
      case State::OpP:
        return spell(c, 'r', State::OpPr);
      case State::OpS:
        return spell(c, 'w', State::OpComparison);
      case State::OpAnd:
      case State::OpOr:
      case State::OpNot:
        if (c == ' ')
          return to(State::BeginPredicate, scanFilterEndOp);
        return c == '(' ? scanFilterInsertSpace : error();
      case State::OpPr:
        if (c == ' ' || c == '\0')
          return to(State::EndPredicate, scanFilterEndOp);
        return c == ')' ? scanFilterInsertSpace : error();
      case State::OpComparison:
        return c == ' ' ? to(State::BeginLiteral, scanFilterEndOp) : error();
      case State::BeginLiteral:
        if (c == '"')
          return to(State::InStringLiteral, scanFilterBeginLiteral);
        if (c == '+' || c == '-' || isDigit(c) || toLowerCaseByte(c) == 'f' ||
            toLowerCaseByte(c) == 't')
          return to(State::InNonStringLiteral, scanFilterBeginLiteral);
        return error();
      case State::InStringLiteral:
        if (c == '\\') {
          escape_.begin();
          return to(State::InStringEsc, scanFilterContinue);
        }
        if (c == '"')
          return to(State::EndStringLiteral, scanFilterContinue);
        // Spaces, parentheses and zero bytes are plain content inside quotes. An unclosed string
        // such as "abc therefore takes in the two zero bytes as well, and the compiler sees the
        // text run out with op_ still at scanFilterContinue.
        return scanFilterContinue;
      case State::InStringEsc:
        switch (escape_.feed(c)) {
          case StringEscape::Inside:
            return scanFilterContinue;
          case StringEscape::Finished:
            return to(State::InStringLiteral, scanFilterContinue);
          default:
            return error();
        }
      case State::EndStringLiteral:
        if (c == '\0')
          return to(State::Eof, scanFilterEndLiteral);
        if (c == ' ')
          return to(State::EndLiteral, scanFilterEndLiteral);
        return c == ')' ? scanFilterInsertSpace : error();
      case State::InNonStringLiteral:
        if (c == '\0')
          return to(State::Eof, scanFilterEndLiteral);
        if (c == ' ')
          return to(State::EndLiteral, scanFilterEndLiteral);
        return c == ')' ? scanFilterInsertSpace : scanFilterContinue;
      case State::EndLiteral:
        if (c == '\0')
          return to(State::Eof, eof());
        if (c == ' ')
          return scanFilterSkipSpace;
        if (c == ')') {
          --parenLevel_;
          return to(State::EndPredicate, scanFilterParenthesis);
        }
        // The space after the literal has passed, so this byte has to start "and" or "or", which
        // EndPredicate recognizes. As the state is changed first, the call goes one level deep.
        state_ = State::EndPredicate;
        return step(c);
      case State::EndPredicate:
        if (c == '\0')
          return to(State::Eof, eof());
        if (c == ' ')
          return scanFilterSkipSpace;
        if (c == ')') {
          --parenLevel_;
          return scanFilterParenthesis;
        }
        if (toLowerCaseByte(c) == 'a')
          return to(State::OpA, scanFilterBeginOp);
        if (toLowerCaseByte(c) == 'o')
          return to(State::OpO, scanFilterBeginOp);
        return error();
      case State::Eof:
        // Only the terminating zero bytes come here, unless the text itself holds a zero
        // byte: what follows it is refused rather than silently ignored.
        return c == '\0' ? eof() : error();
      case State::Error:
        return scanFilterError;
    }
    return error();
  }

 private:
  Scan to(State next, Scan result) {
    state_ = next;
    return result;
  }
  Scan error() {
    state_ = State::Error;
    failed_ = true;
    return scanFilterError;
  }
  Scan eof() const { return (failed_ || parenLevel_ != 0) ? scanFilterError : scanFilterEnd; }
  Scan spell(unsigned char c, char expected, State next) {
    return toLowerCaseByte(c) == expected ? to(next, scanFilterContinue) : error();
  }

  State state_ = State::BeginPredicate;
  StringEscape escape_;
  std::int64_t parenLevel_ = 0;
  bool failed_ = false;
};

// The operator table; "and" binds tighter than "or" so that filters mean what SCIM clients
// write.
struct OperatorTraits {
  // A higher number binds tighter.
  int priority;
  // False for "not" alone: a prefix operator must not build what waits before it, since its own
  // operand is still to come.
  bool leftAssociative;
  int cardinality;
  ExpressionType type;
};

bool isWord(std::string_view token, std::string_view word) {
  return token.size() == word.size() &&
         std::equal(token.begin(), token.end(), word.begin(), [](char a, char b) {
           return toLowerCaseByte(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
         });
}

// The last line covers the nine comparisons without naming them, because the scanner lets no other
// word through as an operator. A new operator with another priority or operand count needs its own
// line here.
OperatorTraits traitsOf(std::string_view token) {
  if (isWord(token, "pr"))
    return {100, true, 1, ExpressionType::relationalOp};
  if (isWord(token, "not"))
    return {70, false, 1, ExpressionType::logicalOp};
  if (isWord(token, "and"))
    return {60, true, 2, ExpressionType::logicalOp};
  if (isWord(token, "or"))
    return {50, true, 2, ExpressionType::logicalOp};
  return {100, true, 2, ExpressionType::relationalOp};
}

// Failures inside the compiler are these texts, wrapped once when compilation gives up, so
// that the per-token steps make no error values.
using Failure = const char*;
constexpr Failure kOk = nullptr;
constexpr Failure kErrorCompiling = "error compiling filter";
constexpr Failure kMismatched = "mismatched parenthesis";
constexpr Failure kInvalidPath = "invalid path in filter";
constexpr Failure kNestedFilter = "illegal nested filter";

class FilterCompiler {
 public:
  // Two zero bytes, because the end of the last token and the end of the text are separate
  // answers: in a pr the first one ends "pr" and the second gives scanFilterEnd.
  explicit FilterCompiler(std::string_view filter) : data_(filter) { data_.append(2, '\0'); }

  core::Result<std::unique_ptr<Expression>> compile() {
    // When build() returns kOk, which is null, exactly one entry is left on the result stack. It
    // is moved out, so an instance serves one compile() call.
    if (Failure failure = build())
      return core::unexpected(tools::wrap(spec::ErrInvalidFilter, failure, ERROR_LOCATION));
    return std::move(rsStack_.back().node);
  }

 private:
  struct Operand {
    std::unique_ptr<Expression> node;
    std::size_t depth;
  };
  struct Pending {
    std::unique_ptr<Expression> node;
    OperatorTraits traits;
  };

  // The shunting-yard method: operands go to the result stack, and operators wait until one
  // arrives that binds no tighter. In a eq 1 or b eq 2 and c pr, "or" builds the first comparison,
  // "and" builds the second but leaves "or" waiting, and the last loop builds "pr", "and", "or" in
  // that order.
  Failure build() {
    while (op_ != scanFilterEnd && op_ != scanFilterError) {
      std::unique_ptr<Expression> token;
      if (Failure failure = next(token))
        return failure;
      if (!token)
        break;
      Failure failure = token->IsPath() || token->IsLiteral() ? pushOperand(std::move(token))
                                                              : pushOperator(std::move(token));
      if (failure)
        return failure;
    }
    if (op_ == scanFilterError)
      return kErrorCompiling;
    while (!opStack_.empty()) {
      if (Failure failure = popAndBuild())
        return failure;
    }
    // An operand that no operator took shows up as a second entry: a not b pr passes the scanner,
    // but "a" is left over beside the "not" tree.
    if (rsStack_.size() != 1 || !rsStack_.back().node->IsOperator())
      return kErrorCompiling;
    return kOk;
  }

  // Feeds bytes while the scanner answers `wanted`; the index of the byte that answered
  // otherwise, or past the end when the text ran out.
  std::size_t scanWhile(Scan wanted) {
    while (off_ < data_.size()) {
      const std::size_t at = off_;
      Scan result = scan_.step(static_cast<unsigned char>(data_[at]));
      if (result == scanFilterInsertSpace) {
        // The token ends before this byte, which is fed again after the space.
        op_ = scan_.step(' ');
        // off_ has not moved, so the next scan starts with this same byte, for example the ")" of
        // a pr).
        return at;
      }
      op_ = result;
      ++off_;
      if (result != wanted)
        return at;
    }
    return data_.size() + 1;
  }

  Failure next(std::unique_ptr<Expression>& token) {
    const std::size_t start = scanWhile(scanFilterSkipSpace);
    const Scan began = op_;
    switch (began) {
      case scanFilterBeginAny:
      case scanFilterBeginPath:
      case scanFilterBeginOp:
      case scanFilterBeginLiteral: {
        const std::size_t end = scanWhile(scanFilterContinue);
        const bool ended = op_ == scanFilterEnd;
        ExpressionType type;
        // The first and last answers together settle the kind. A word begun with
        // scanFilterBeginAny is known only by its end: EndPath for "name", EndOp for "not". Other
        // pairings, such as a string that ran out of text, are errors.
        if ((began == scanFilterBeginAny && op_ == scanFilterEndPath) ||
            (began == scanFilterBeginPath && (op_ == scanFilterEndPath || ended))) {
          type = ExpressionType::path;
        } else if ((began == scanFilterBeginAny && op_ == scanFilterEndOp) ||
                   (began == scanFilterBeginOp && (op_ == scanFilterEndOp || ended))) {
          type = ExpressionType::logicalOp;
        } else if (began == scanFilterBeginLiteral && (op_ == scanFilterEndLiteral || ended)) {
          type = ExpressionType::literal;
        } else {
          return kErrorCompiling;
        }
        std::string text = data_.substr(start, end - start);
        if (type == ExpressionType::logicalOp)
          type = traitsOf(text).type;
        token = std::make_unique<Expression>(std::move(text), type);
        return kOk;
      }
      case scanFilterParenthesis:
        token =
            std::make_unique<Expression>(std::string(1, data_[start]), ExpressionType::parenthesis);
        return kOk;
      case scanFilterEnd:
        return kOk;
      default:
        return kErrorCompiling;
    }
  }

  // A literal goes on the stack as written, quotes included; a path becomes a chain whose head
  // stands for the whole. Either counts as depth 1, however many steps the path has.
  Failure pushOperand(std::unique_ptr<Expression> token) {
    if (token->IsLiteral()) {
      rsStack_.push_back({std::move(token), 1});
      return kOk;
    }
    auto chain = compilePathChain(token->Token());
    if (!chain)
      return kInvalidPath;
    if ((*chain)->ContainsFilter())
      return kNestedFilter;
    rsStack_.push_back({std::move(*chain), 1});
    return kOk;
  }

  Failure pushOperator(std::unique_ptr<Expression> token) {
    // Builds what has waited since the matching "(", which is then dropped without a node, as the
    // shape of the tree already holds the grouping.
    if (token->IsRightParenthesis()) {
      while (!opStack_.empty() && !opStack_.back().node->IsLeftParenthesis()) {
        if (Failure failure = popAndBuild())
          return failure;
      }
      if (opStack_.empty())
        return kMismatched;
      opStack_.pop_back();
      return kOk;
    }
    if (token->IsLeftParenthesis()) {
      opStack_.push_back({std::move(token), {}});
      return kOk;
    }
    const OperatorTraits traits = traitsOf(token->Token());
    // Equal priority is built too, which groups to the left: a pr and b pr and c pr joins the
    // first two before the third. A "(" stops the loop, since what stands before it must wait for
    // the ")".
    if (traits.leftAssociative) {
      while (!opStack_.empty() && opStack_.back().node->IsOperator() &&
             opStack_.back().traits.priority >= traits.priority) {
        if (Failure failure = popAndBuild())
          return failure;
      }
    }
    opStack_.push_back({std::move(token), traits});
    return kOk;
  }

  // Takes the top operator off its stack and gives it its operands from the result stack.
  Failure popAndBuild() {
    Pending top = std::move(opStack_.back());
    opStack_.pop_back();
    const std::size_t operands = top.node->IsOperator() ? top.traits.cardinality : 0;
    if (operands == 0 || rsStack_.size() < operands)
      return kErrorCompiling;
    std::size_t depth = 0;
    // The right operand was pushed last and so comes off first; "pr" and "not" have a left one
    // alone.
    if (operands == 2) {
      depth = rsStack_.back().depth;
      top.node->setRight(std::move(rsStack_.back().node));
      rsStack_.pop_back();
    }
    // The depth is carried along so that the limit is checked without walking the tree. The tree
    // for a eq 1 has depth 2, and each comparison joined on by a further "and" adds one: three
    // give 4.
    depth = std::max(depth, rsStack_.back().depth) + 1;
    top.node->setLeft(std::move(rsStack_.back().node));
    rsStack_.pop_back();
    if (depth > kMaxFilterDepth)
      return kErrorCompiling;
    rsStack_.push_back({std::move(top.node), depth});
    return kOk;
  }

  std::string data_;
  std::size_t off_ = 0;
  // Starts as an answer other than End or Error, so that the loop in build() is entered.
  Scan op_ = scanFilterSkipSpace;
  FilterScanner scan_;
  std::vector<Pending> opStack_;
  std::vector<Operand> rsStack_;
};

}  // namespace

core::Result<std::unique_ptr<Expression>> compileFilterTree(std::string_view filter) {
  return FilterCompiler(filter).compile();
}

core::Result<ExpressionPtr> CompileFilter(std::string_view filter) {
  return compileFilterTree(filter);
}

// Makes a literal that the scanner reads back as one string. Only the quote and the backslash are
// escaped, as they are the two bytes with a meaning inside quotes: a"b becomes "a\"b", and an
// empty text becomes a pair of quotes.
std::string QuoteFilterString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace scim::crud::expr
