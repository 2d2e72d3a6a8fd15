#include "Parser.hpp"

#include <charconv>
#include <cstdint>
#include <deque>
#include <utility>

#include "Numbers.hpp"
#include "StackGuard.hpp"

namespace template_engine::detail {

namespace {

enum class Tok {
  Text,
  Open,
  Close,
  Dot,
  Field,
  Variable,
  Identifier,
  String,
  Integer,
  Float,
  Declare,
  Assign,
  Pipe,
  LeftParen,
  RightParen,
  Comma,
  Eof,
};

struct Token {
  Tok type = Tok::Eof;
  std::string text;  // Text: the text; String: the decoded value; others: as written
  int line = 0;
  bool spaceBefore = false;
};

// Thrown inside the parser only; parseTemplates turns it into the error text.
struct ParseFailure {
  int line;
  std::string message;
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isIdentifierStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isIdentifierChar(char c) {
  return isIdentifierStart(c) || (c >= '0' && c <= '9');
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

std::string quoteForMessage(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void appendUtf8(std::uint32_t code, std::string* pOut) {
  if (code < 0x80) {
    *pOut += static_cast<char>(code);
  } else if (code < 0x800) {
    *pOut += static_cast<char>(0xc0 | (code >> 6));
    *pOut += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    *pOut += static_cast<char>(0xe0 | (code >> 12));
    *pOut += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    *pOut += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    *pOut += static_cast<char>(0xf0 | (code >> 18));
    *pOut += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    *pOut += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    *pOut += static_cast<char>(0x80 | (code & 0x3f));
  }
}

// Hands out tokens as the parser asks for them, so that input the parser refuses early (too
// deep, say) is never lexed whole.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  // The token `ahead` places on; after the end of the text, end tokens without end.
  const Token& peek(std::size_t ahead) {
    while (tokens_.size() <= ahead)
      step();
    return tokens_[ahead];
  }

  Token take() {
    peek(0);
    Token token = std::move(tokens_.front());
    tokens_.pop_front();
    return token;
  }

 private:
  // Lexes at least one more token.
  void step() {
    if (inAction_) {
      lexActionToken();
      return;
    }
    if (pos_ >= s_.size()) {
      push(Tok::Eof, "", line_, false);
      return;
    }
    const std::size_t open = s_.find("{{", pos_);
    const std::size_t textEnd = open == std::string_view::npos ? s_.size() : open;
    std::string_view text = s_.substr(pos_, textEnd - pos_);
    const int textLine = line_;
    const bool leftTrim = open != std::string_view::npos && open + 3 < s_.size() &&
                          s_[open + 2] == '-' && isSpace(s_[open + 3]);
    for (char c : text)
      line_ += c == '\n' ? 1 : 0;
    if (trimNextText_) {
      while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    }
    if (leftTrim) {
      while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    }
    if (!text.empty())
      push(Tok::Text, std::string(text), textLine, false);
    if (open == std::string_view::npos) {
      pos_ = s_.size();
      push(Tok::Eof, "", line_, false);
      return;
    }
    pos_ = open + (leftTrim ? 3 : 2);
    push(Tok::Open, "{{", line_, false);
    inAction_ = true;
    actionLine_ = line_;
  }

  void push(Tok type, std::string text, int line, bool spaceBefore) {
    tokens_.push_back(Token{type, std::move(text), line, spaceBefore});
  }

  [[noreturn]] void fail(int line, std::string message) {
    throw ParseFailure{line, std::move(message)};
  }

  // Lexes one token of an action, the closing braces included.
  void lexActionToken() {
    {
      bool space = false;
      while (pos_ < s_.size() && isSpace(s_[pos_])) {
        line_ += s_[pos_] == '\n' ? 1 : 0;
        ++pos_;
        space = true;
      }
      if ((space && s_.substr(pos_, 3) == "-}}") || s_.substr(pos_, 2) == "}}") {
        // A blank and a dash before the braces trim the text that follows.
        trimNextText_ = s_[pos_] == '-';
        pos_ += trimNextText_ ? 3 : 2;
        push(Tok::Close, "}}", line_, space);
        inAction_ = false;
        return;
      }
      if (pos_ >= s_.size())
        fail(actionLine_, "unclosed action");
      const char c = s_[pos_];
      const int line = line_;
      if (c == '"') {
        push(Tok::String, quoted(), line, space);
      } else if (c == '`') {
        push(Tok::String, raw(), line, space);
      } else if (c == ':' && s_.substr(pos_, 2) == ":=") {
        pos_ += 2;
        push(Tok::Declare, ":=", line, space);
      } else if (c == '=' || c == '|' || c == '(' || c == ')' || c == ',') {
        ++pos_;
        const Tok type = c == '='   ? Tok::Assign
                         : c == '|' ? Tok::Pipe
                         : c == '(' ? Tok::LeftParen
                         : c == ')' ? Tok::RightParen
                                    : Tok::Comma;
        push(type, std::string(1, c), line, space);
      } else if (c == '$') {
        const std::size_t start = pos_++;
        while (pos_ < s_.size() && isIdentifierChar(s_[pos_]))
          ++pos_;
        push(Tok::Variable, std::string(s_.substr(start, pos_ - start)), line, space);
      } else if (c == '.' && pos_ + 1 < s_.size() && isIdentifierStart(s_[pos_ + 1])) {
        const std::size_t start = pos_++;
        while (pos_ < s_.size() && isIdentifierChar(s_[pos_]))
          ++pos_;
        push(Tok::Field, std::string(s_.substr(start, pos_ - start)), line, space);
      } else if (isDigit(c) ||
                 ((c == '-' || c == '+' || c == '.') && pos_ + 1 < s_.size() &&
                  (isDigit(s_[pos_ + 1]) || (c != '.' && s_[pos_ + 1] == '.' &&
                                             pos_ + 2 < s_.size() && isDigit(s_[pos_ + 2]))))) {
        number(line, space);
      } else if (c == '.') {
        ++pos_;
        push(Tok::Dot, ".", line, space);
      } else if (isIdentifierStart(c)) {
        const std::size_t start = pos_;
        while (pos_ < s_.size() && isIdentifierChar(s_[pos_]))
          ++pos_;
        push(Tok::Identifier, std::string(s_.substr(start, pos_ - start)), line, space);
      } else {
        fail(line, "unexpected " + quoteForMessage(s_.substr(pos_, 1)) + " in action");
      }
    }
  }

  void number(int line, bool space) {
    const std::size_t start = pos_;
    if (s_[pos_] == '+' || s_[pos_] == '-')
      ++pos_;
    bool isFloat = false;
    while (pos_ < s_.size() && isDigit(s_[pos_]))
      ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      isFloat = true;
      ++pos_;
      while (pos_ < s_.size() && isDigit(s_[pos_]))
        ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      isFloat = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-'))
        ++pos_;
      const std::size_t digits = pos_;
      while (pos_ < s_.size() && isDigit(s_[pos_]))
        ++pos_;
      if (pos_ == digits)
        fail(line, "bad number syntax: " + quoteForMessage(s_.substr(start, pos_ - start)));
    }
    // A number runs up to a delimiter: "12ab" is not a number followed by a name.
    if (pos_ < s_.size() && (isIdentifierChar(s_[pos_]) || s_[pos_] == '.')) {
      while (pos_ < s_.size() && (isIdentifierChar(s_[pos_]) || s_[pos_] == '.'))
        ++pos_;
      fail(line, "bad number syntax: " + quoteForMessage(s_.substr(start, pos_ - start)));
    }
    push(isFloat ? Tok::Float : Tok::Integer, std::string(s_.substr(start, pos_ - start)), line,
         space);
  }

  std::string quoted() {
    const int line = line_;
    std::string out;
    ++pos_;
    for (;;) {
      if (pos_ >= s_.size() || s_[pos_] == '\n')
        fail(line, "unterminated quoted string");
      const char c = s_[pos_++];
      if (c == '"')
        return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size())
        fail(line, "unterminated quoted string");
      const char e = s_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'v':
          out += '\v';
          break;
        case '\\':
          out += '\\';
          break;
        case '"':
          out += '"';
          break;
        case '\'':
          out += '\'';
          break;
        case 'x':
          out += static_cast<char>(hexEscape(2, line));
          break;
        case 'u':
          unicodeEscape(4, line, &out);
          break;
        case 'U':
          unicodeEscape(8, line, &out);
          break;
        default:
          if (e >= '0' && e <= '7') {
            unsigned value = static_cast<unsigned>(e - '0');
            for (int i = 0; i < 2; ++i) {
              if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '7')
                fail(line, "invalid octal escape in quoted string");
              value = value * 8 + static_cast<unsigned>(s_[pos_++] - '0');
            }
            if (value > 255)
              fail(line, "octal escape out of range in quoted string");
            out += static_cast<char>(value);
          } else {
            fail(line,
                 "unknown escape " + quoteForMessage(std::string("\\") + e) + " in quoted string");
          }
      }
    }
  }

  std::uint32_t hexEscape(int digits, int line) {
    std::uint32_t value = 0;
    const std::size_t count = static_cast<std::size_t>(digits);
    const char* begin = s_.data() + pos_;
    // Exactly `digits` hexadecimal digits: no sign, no prefix, no fewer.
    if (s_.size() - pos_ < count ||
        std::from_chars(begin, begin + count, value, 16).ptr != begin + count)
      fail(line, "invalid hexadecimal escape in quoted string");
    pos_ += count;
    return value;
  }

  void unicodeEscape(int digits, int line, std::string* pOut) {
    const std::uint32_t code = hexEscape(digits, line);
    if (code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
      fail(line, "invalid Unicode escape in quoted string");
    appendUtf8(code, pOut);
  }

  std::string raw() {
    const int line = line_;
    const std::size_t end = s_.find('`', pos_ + 1);
    if (end == std::string_view::npos)
      fail(line, "unterminated raw quoted string");
    std::string out(s_.substr(pos_ + 1, end - pos_ - 1));
    for (char c : out)
      line_ += c == '\n' ? 1 : 0;
    pos_ = end + 1;
    return out;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int line_ = 1;
  bool inAction_ = false;
  int actionLine_ = 0;
  bool trimNextText_ = false;
  std::deque<Token> tokens_;
};

std::string describe(const Token& token) {
  switch (token.type) {
    case Tok::Eof:
      return "end of text";
    case Tok::Text:
      return "text";
    case Tok::String:
      return "quoted string";
    default:
      return quoteForMessage(token.text);
  }
}

bool isKeyword(std::string_view word) {
  return word == "if" || word == "else" || word == "end" || word == "with" || word == "range" ||
         word == "define" || word == "template";
}

enum class Terminator { Eof, End, Else };

class Parser {
 public:
  Parser(std::string name, std::string_view text,
         const std::function<bool(std::string_view)>& isFunction)
      : name_(std::move(name)), lexer_(text), isFunction_(isFunction) {}

  std::vector<std::shared_ptr<const Tree>> run() {
    auto own = std::make_shared<Tree>();
    own->name = name_;
    own->sourceName = name_;
    variables_ = {"$"};
    const Terminator end = parseList(&own->body, true);
    if (end != Terminator::Eof)
      fail(last_.line,
           std::string("unexpected {{") + (end == Terminator::End ? "end" : "else") + "}}");
    defines_.insert(defines_.begin(), std::move(own));
    return std::move(defines_);
  }

 private:
  [[noreturn]] void fail(int line, std::string message) {
    throw ParseFailure{line, std::move(message)};
  }

  const Token& peek(std::size_t ahead = 0) { return lexer_.peek(ahead); }

  const Token& next() {
    last_ = lexer_.take();
    return last_;
  }

  void expect(Tok type, const char* context) {
    const Token& token = next();
    if (token.type != type)
      fail(token.line, "unexpected " + describe(token) + " in " + context);
  }

  void enter(int line) {
    if (++depth_ > kMaxNesting || stackNearlyExhausted())
      fail(line, "nesting deeper than " + std::to_string(kMaxNesting) + " levels");
  }

  void leave() { --depth_; }

  bool isDeclared(const std::string& variable) const {
    for (const std::string& known : variables_) {
      if (known == variable)
        return true;
    }
    return false;
  }

  Terminator parseList(std::vector<Node>* pBody, bool topLevel) {
    for (;;) {
      const Token& token = next();
      if (token.type == Tok::Eof)
        return Terminator::Eof;
      if (token.type == Tok::Text) {
        Node node;
        node.type = NodeType::Text;
        node.line = token.line;
        node.text = token.text;
        pBody->push_back(std::move(node));
        continue;
      }
      const int line = token.line;
      const Token& word = peek();
      if (word.type == Tok::Identifier && isKeyword(word.text)) {
        const std::string keyword = word.text;
        next();
        if (keyword == "end" || keyword == "else") {
          expect(Tok::Close, keyword == "end" ? "end" : "else");
          return keyword == "end" ? Terminator::End : Terminator::Else;
        }
        if (keyword == "define") {
          if (!topLevel)
            fail(line, "define is allowed only at the top level");
          parseDefine(line);
        } else if (keyword == "template") {
          pBody->push_back(parseTemplateCall(line));
        } else {
          pBody->push_back(parseControl(keyword, line));
        }
        continue;
      }
      Node node;
      node.type = NodeType::Action;
      node.line = line;
      node.pipeline = parsePipeline(line, true, false);
      expect(Tok::Close, "command");
      pBody->push_back(std::move(node));
    }
  }

  Node parseControl(const std::string& keyword, int line) {
    enter(line);
    Node node;
    node.type = keyword == "if"     ? NodeType::If
                : keyword == "with" ? NodeType::With
                                    : NodeType::Range;
    node.line = line;
    const std::size_t scope = variables_.size();
    node.pipeline = parsePipeline(line, true, node.type == NodeType::Range);
    expect(Tok::Close, keyword.c_str());
    Terminator end = parseList(&node.body, false);
    if (end == Terminator::Else)
      end = parseList(&node.elseBody, false);
    if (end != Terminator::End) {
      fail(last_.line, end == Terminator::Eof
                           ? "missing {{end}} for " + keyword + " on line " + std::to_string(line)
                           : "second {{else}} in " + keyword + " on line " + std::to_string(line));
    }
    variables_.resize(scope);
    leave();
    return node;
  }

  void parseDefine(int line) {
    const Token& nameToken = next();
    if (nameToken.type != Tok::String)
      fail(line, "define needs a quoted template name");
    auto tree = std::make_shared<Tree>();
    tree->name = nameToken.text;
    tree->sourceName = name_;
    expect(Tok::Close, "define");
    std::vector<std::string> outer = std::move(variables_);
    variables_ = {"$"};
    enter(line);
    const Terminator end = parseList(&tree->body, false);
    if (end != Terminator::End) {
      fail(last_.line, end == Terminator::Eof
                           ? "missing {{end}} for define on line " + std::to_string(line)
                           : "unexpected {{else}} in define");
    }
    leave();
    variables_ = std::move(outer);
    defines_.push_back(std::move(tree));
  }

  Node parseTemplateCall(int line) {
    Node node;
    node.type = NodeType::Template;
    node.line = line;
    const Token& nameToken = next();
    if (nameToken.type != Tok::String)
      fail(line, "template needs a quoted template name");
    node.text = nameToken.text;
    if (peek().type != Tok::Close)
      node.pipeline = parsePipeline(line, false, false);
    expect(Tok::Close, "template");
    return node;
  }

  std::unique_ptr<Pipeline> parsePipeline(int line, bool allowDeclaration, bool inRange) {
    auto pipeline = std::make_unique<Pipeline>();
    pipeline->line = line;
    std::vector<std::string> declared;
    if (allowDeclaration && peek().type == Tok::Variable) {
      const Tok after = peek(1).type;
      if (after == Tok::Declare || after == Tok::Assign) {
        pipeline->variables.push_back(next().text);
        pipeline->isAssignment = next().type == Tok::Assign;
      } else if (inRange && after == Tok::Comma && peek(2).type == Tok::Variable) {
        pipeline->variables.push_back(next().text);
        next();
        pipeline->variables.push_back(next().text);
        if (next().type != Tok::Declare)
          fail(last_.line, "range can only declare two variables with :=");
      }
    }
    if (pipeline->isAssignment && !isDeclared(pipeline->variables.front()))
      fail(line, "undefined variable " + quoteForMessage(pipeline->variables.front()));
    for (const std::string& variable : pipeline->variables) {
      if (variable == "$")
        fail(line, "cannot declare or assign $");
    }
    for (;;) {
      pipeline->commands.push_back(parseCommand(line));
      if (peek().type != Tok::Pipe)
        break;
      next();
    }
    for (std::size_t i = 1; i < pipeline->commands.size(); ++i) {
      if (!pipeline->commands[i].isCall())
        fail(line, "cannot pipe a value into " + pipeline->commands[i].operands.front().source +
                       ", which is not a function");
    }
    if (!pipeline->isAssignment) {
      for (const std::string& variable : pipeline->variables)
        variables_.push_back(variable);
    }
    return pipeline;
  }

  Command parseCommand(int line) {
    Command command;
    for (;;) {
      const Tok type = peek().type;
      if (type == Tok::Pipe || type == Tok::Close || type == Tok::RightParen || type == Tok::Eof)
        break;
      command.operands.push_back(parseOperand());
    }
    if (command.operands.empty()) {
      const Token& token = peek();
      fail(token.type == Tok::Eof ? line : token.line,
           token.type == Tok::Eof ? "unclosed action" : "missing value before " + describe(token));
    }
    if (command.operands.size() > 1 && !command.isCall())
      fail(line, "cannot give arguments to " + command.operands.front().source +
                     ", which is not a function");
    return command;
  }

  Operand parseOperand() {
    Operand operand;
    if (peek().type == Tok::Field) {
      // ".a.b": the current data and its members, read below.
      operand.type = OperandType::Dot;
      readMembers(&operand, true);
      return operand;
    }
    const Token& token = next();
    operand.source = token.text;
    bool canHaveMembers = false;
    switch (token.type) {
      case Tok::Dot:
        operand.type = OperandType::Dot;
        break;
      case Tok::Variable:
        if (!isDeclared(token.text))
          fail(token.line, "undefined variable " + quoteForMessage(token.text));
        operand.type = OperandType::Variable;
        operand.name = token.text;
        canHaveMembers = true;
        break;
      case Tok::String:
        operand.constant = Value(token.text);
        operand.source = quoteForMessage(token.text);
        break;
      case Tok::Integer: {
        std::int64_t value = 0;
        if (!readWholeNumber(token.text, &value))
          fail(token.line, "integer out of range: " + token.text);
        operand.constant = Value(value);
        break;
      }
      case Tok::Float: {
        double value = 0;
        if (!readWholeNumber(token.text, &value))
          fail(token.line, "number out of range: " + token.text);
        operand.constant = Value(value);
        break;
      }
      case Tok::Identifier:
        if (token.text == "true" || token.text == "false") {
          operand.constant = Value(token.text == "true");
        } else if (isKeyword(token.text)) {
          fail(token.line, "unexpected keyword " + token.text + " in command");
        } else if (!isFunction_(token.text)) {
          fail(token.line, "function " + quoteForMessage(token.text) + " not defined");
        } else {
          operand.type = OperandType::Function;
          operand.name = token.text;
        }
        break;
      case Tok::LeftParen: {
        const int line = token.line;
        enter(line);
        operand.type = OperandType::Group;
        operand.group = parsePipeline(line, true, false);
        expect(Tok::RightParen, "parenthesized pipeline");
        leave();
        operand.source = "(...)";
        canHaveMembers = true;
        break;
      }
      default:
        fail(token.line, "unexpected " + describe(token) + " in operand");
    }
    if (canHaveMembers) {
      readMembers(&operand, false);
    } else if (peek().type == Tok::Field && !peek().spaceBefore) {
      fail(peek().line, "unexpected " + describe(peek()) + " after " + operand.source);
    }
    return operand;
  }

  // The members written right after an operand (".a.b" directly after "$x" or ")"); with
  // `first`, the first one may stand after a blank, as in "f .a.b".
  void readMembers(Operand* pOperand, bool first) {
    while (peek().type == Tok::Field && (!peek().spaceBefore || first)) {
      first = false;
      const Token& field = next();
      pOperand->members.push_back(field.text.substr(1));
      pOperand->source += field.text;
    }
  }

  std::string name_;
  Lexer lexer_;
  const std::function<bool(std::string_view)>& isFunction_;
  Token last_;
  int depth_ = 0;
  std::vector<std::string> variables_;
  std::vector<std::shared_ptr<const Tree>> defines_;
};

}  // namespace

std::vector<std::shared_ptr<const Tree>> parseTemplates(
    const std::string& name, std::string_view text,
    const std::function<bool(std::string_view)>& isFunction, std::string* pError) {
  try {
    Parser parser(name, text, isFunction);
    return parser.run();
  } catch (const ParseFailure& failure) {
    *pError = "template: " + name + ":" + std::to_string(failure.line) + ": " + failure.message;
    return {};
  }
}

}  // namespace template_engine::detail
