#include "template/parser.h"

#include <utility>

#include "template/builtins.h"
#include "template/format.h"
#include "template/lexer.h"
#include "template/literals.h"
#include "template/template_set.h"
#include "template/unicode.h"

namespace sitesrv::tmpl {
namespace {

// How a list ended: at the end of input (top level), or at {{end}} or {{else}}.
enum class ListEnd : uint8_t { kEof, kEnd, kElse, kFailed };

struct List {
  Index first = kNone;
  Index last = kNone;
};

// What textOrAction produced.
struct Item {
  ListEnd end = ListEnd::kEof;  // kEof here means "a node, or nothing, to append"
  Index node = kNone;
};

bool isWhiteSpaceText(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    if (d.rune == kReplacementChar && d.size == 1) return false;
    if (!isSpace(d.rune)) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

class Parser {
 public:
  Parser(ParseTree& tree, std::string_view name, std::span<const size_t> leftDelims)
      : tree_(tree), lexer_(tree.source, leftDelims), name_(name) {
    vars_.reserve(kVariablesReserved);
    vars_.push_back("$");
  }

  Status run() {
    List root;
    if (!topLevel(root)) return error();
    addTemplate(name_, root.first);
    if (failed_) return error();
    return {};
  }

 private:
  // --- Token stream with up to two tokens of look-ahead. White space is no token: the token
  // after it says that it followed white space.
  const Token& next() {
    if (peeked_ > 0) {
      --peeked_;
      // Taking back the token that is current already, as after lookAhead(), copies nothing:
      // the copy would wait for the stores that put the token in ahead_.
      if (peeked_ != 0 || !currentIsFirst_) current_ = ahead_[peeked_];
      currentIsFirst_ = peeked_ == 0;
    } else {
      current_ = lexer_.next();
      ahead_[0] = current_;
      currentIsFirst_ = true;
    }
    if (current_.kind == TokenKind::kError) [[unlikely]]
      failScan();
    return current_;
  }
  [[gnu::noinline, gnu::cold]] void failScan() { fail(current_.pos, std::string(text(current_))); }
  void backup() { ++peeked_; }
  void backup2(Token t1) {
    ahead_[1] = t1;
    peeked_ = 2;
  }
  Token peek() {
    if (peeked_ > 0) return ahead_[peeked_ - 1];
    ahead_[0] = lexer_.next();
    currentIsFirst_ = false;
    peeked_ = 1;
    return ahead_[0];
  }
  // The next token without taking it; unlike peek(), it becomes current_, the token that
  // error positions refer to, since the scan has reached it.
  Token lookAhead() {
    Token t = next();
    backup();
    return t;
  }
  static uint32_t endOf(const Token& t) { return static_cast<uint32_t>(t.pos + t.size); }
  std::string_view text(const Token& t) const { return lexer_.text(t); }

  // --- Errors: the first one wins; every step checks failed_ and gives up.
  bool fail(uint32_t pos, std::string message) {
    if (!failed_) {
      failed_ = true;
      errorPos_ = pos;
      message_ = std::move(message);
    }
    return false;
  }
  bool unexpected(const Token& t, std::string_view context) {
    if (t.kind == TokenKind::kError) return false;
    std::string what;
    if (t.kind == TokenKind::kEof) {
      what = "EOF";
    } else if (t.kind == TokenKind::kLeftDelim || t.kind == TokenKind::kRightDelim) {
      what = std::string(text(t));
    } else {
      what = std::string(text(t));
      if (t.kind != TokenKind::kString && t.kind != TokenKind::kRawString)
        what = "\"" + what + "\"";
    }
    return fail(t.pos, "unexpected " + what + " in " + std::string(context));
  }
  Status error() const {
    if (errorPos_ == kMultipleDefinition) return Error{0, message_};
    int line = 1;
    std::string_view src = tree_.source;
    for (size_t i = 0; i < errorPos_ && i < src.size(); ++i)
      line += src[i] == '\n';
    return Error{0,
                 "template: " + std::string(name_) + ":" + std::to_string(line) + ": " + message_};
  }

  // --- Node storage.
  Index newNode(NodeKind kind, uint32_t pos) {
    tree_.nodes.emplace_back();
    tree_.nodes.back().kind = kind;
    tree_.nodes.back().pos = pos;
    return static_cast<Index>(tree_.nodes.size() - 1);
  }
  void append(List& list, Index node) {
    if (node == kNone) return;
    if (list.first == kNone) {
      list.first = node;
    } else {
      tree_.nodes[list.last].next = node;
    }
    list.last = node;
  }
  std::string_view keep(std::string value, std::string_view source) {
    if (value == source) return source;
    tree_.decoded.push_front(std::move(value));
    return tree_.decoded.front();
  }

  bool isEmptyList(Index first) const {
    for (Index i = first; i != kNone; i = tree_.nodes[i].next) {
      const Node& n = tree_.nodes[i];
      if (n.kind != NodeKind::kText || !isWhiteSpaceText(n.text)) return false;
    }
    return true;
  }

  // A template enters the set when its definition ends. An empty one never displaces a
  // non-empty one; two non-empty ones of one name are an error.
  void addTemplate(std::string_view name, Index first) {
    TemplateBody* existing = tree_.templates.find(name);
    if (existing == nullptr) {
      tree_.templates.add(TemplateBody{name, first});
      return;
    }
    if (isEmptyList(existing->first)) {
      existing->first = first;
      return;
    }
    if (isEmptyList(first)) return;
    std::string message = "template: multiple definition of template ";
    appendQuoted(message, name);
    fail(kMultipleDefinition, message);
    errorPos_ = kMultipleDefinition;
  }

  // --- Structure.
  bool enterNesting() {
    if (++nesting_ > kMaxNestingDepth) {
      return fail(current_.pos,
                  "max nesting depth exceeded (" + std::to_string(kMaxNestingDepth) + ")");
    }
    return true;
  }

  // The file's top level: text, actions and definitions up to the end of input.
  bool topLevel(List& root) {
    while (!failed_ && peek().kind != TokenKind::kEof) {
      if (peek().kind == TokenKind::kError) return next(), false;
      if (peek().kind == TokenKind::kLeftDelim) {
        Token delim = next();
        Token word = next();
        if (word.kind == TokenKind::kDefine) {
          if (!definition(delim)) return false;
          continue;
        }
        backup2(delim);
      }
      Item item = textOrAction();
      if (item.end == ListEnd::kFailed) return false;
      if (item.end != ListEnd::kEof)
        return fail(current_.pos, std::string("unexpected {{") +
                                      (item.end == ListEnd::kEnd ? "end" : "else") + "}}");
      append(root, item.node);
    }
    return !failed_;
  }

  // The body of a construct, up to its {{end}} or {{else}}.
  ListEnd itemList(List& list) {
    while (lookAhead().kind != TokenKind::kEof) {
      if (failed_) return ListEnd::kFailed;
      Item item = textOrAction();
      if (item.end != ListEnd::kEof) return item.end;
      append(list, item.node);
    }
    if (!failed_) fail(current_.pos, "unexpected EOF");
    return ListEnd::kFailed;
  }

  Item textOrAction() {
    Token t = next();
    switch (t.kind) {
      case TokenKind::kText: {
        Index n = newNode(NodeKind::kText, t.pos);
        tree_.nodes[n].text = text(t);
        return Item{ListEnd::kEof, n};
      }
      case TokenKind::kLeftDelim:
        return action(t);
      default:
        unexpected(t, "input");
        return Item{ListEnd::kFailed, kNone};
    }
  }

  Item action(const Token& delim) {
    Token t = next();
    Index n = kNone;
    switch (t.kind) {
      case TokenKind::kBlock:
        n = blockControl(delim);
        break;
      case TokenKind::kBreak:
      case TokenKind::kContinue:
        n = loopControl(delim, t);
        break;
      case TokenKind::kElse:
        return elseControl();
      case TokenKind::kEnd:
        return endControl();
      case TokenKind::kIf:
        n = control(delim, NodeKind::kIf, "if");
        break;
      case TokenKind::kWith:
        n = control(delim, NodeKind::kWith, "with");
        break;
      case TokenKind::kRange:
        n = control(delim, NodeKind::kRange, "range");
        break;
      case TokenKind::kTemplate:
        n = templateControl(delim);
        break;
      default: {
        backup();
        n = newNode(NodeKind::kAction, delim.pos);
        // Declared variables stay in scope until the enclosing {{end}}.
        Index p = pipeline("command", TokenKind::kRightDelim);
        tree_.nodes[n].pipeline = p;
        setSource(n, delim);
        break;
      }
    }
    if (failed_ || n == kNone) return Item{ListEnd::kFailed, kNone};
    return Item{ListEnd::kEof, n};
  }

  void setSource(Index n, const Token& delim) {
    tree_.nodes[n].text =
        std::string_view(tree_.source).substr(delim.pos, endOf(current_) - delim.pos);
  }

  Item endControl() {
    Token t = next();
    if (t.kind != TokenKind::kRightDelim) {
      unexpected(t, "end");
      return Item{ListEnd::kFailed, kNone};
    }
    return Item{ListEnd::kEnd, kNone};
  }

  // "{{else if" and "{{else with" leave the keyword for the construct that is closing.
  Item elseControl() {
    Token t = lookAhead();
    if (t.kind == TokenKind::kIf || t.kind == TokenKind::kWith) return Item{ListEnd::kElse, kNone};
    t = next();
    if (t.kind != TokenKind::kRightDelim) {
      unexpected(t, "else");
      return Item{ListEnd::kFailed, kNone};
    }
    return Item{ListEnd::kElse, kNone};
  }

  Index loopControl(const Token& delim, const Token& keyword) {
    bool isBreak = keyword.kind == TokenKind::kBreak;
    Token t = next();
    if (t.kind != TokenKind::kRightDelim) {
      unexpected(t, isBreak ? "{{break}}" : "{{continue}}");
      return kNone;
    }
    if (rangeDepth_ == 0) {
      fail(keyword.pos, isBreak ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
      return kNone;
    }
    Index n = newNode(isBreak ? NodeKind::kBreak : NodeKind::kContinue, delim.pos);
    setSource(n, delim);
    return n;
  }

  // if, with and range: pipeline, body, optional else list. Variables declared in the pipeline
  // or the body end with the construct.
  Index control(const Token& delim, NodeKind kind, std::string_view context) {
    if (!enterNesting()) return kNone;
    size_t scope = vars_.size();
    Index n = newNode(kind, delim.pos);
    Index p = pipeline(context, TokenKind::kRightDelim);
    if (failed_) return kNone;
    tree_.nodes[n].pipeline = p;
    setSource(n, delim);
    if (kind == NodeKind::kRange) ++rangeDepth_;
    List body;
    ListEnd end = itemList(body);
    if (kind == NodeKind::kRange) --rangeDepth_;
    tree_.nodes[n].list = body.first;
    if (end == ListEnd::kElse) {
      if (!elseBranch(n, kind)) return kNone;
    } else if (end != ListEnd::kEnd) {
      return kNone;
    }
    vars_.resize(scope);
    --nesting_;
    return n;
  }

  // After {{else}}: "else if" and "else with" open a nested construct that shares the
  // chain's single {{end}}; a plain else takes a list up to {{end}}.
  bool elseBranch(Index n, NodeKind kind) {
    tree_.nodes[n].hasElse = true;
    Token t = lookAhead();
    if ((kind == NodeKind::kIf && t.kind == TokenKind::kIf) ||
        (kind == NodeKind::kWith && t.kind == TokenKind::kWith)) {
      Token delim = current_;
      next();
      Index nested = control(delim, kind, kind == NodeKind::kIf ? "if" : "with");
      if (nested == kNone) return false;
      tree_.nodes[n].elseList = nested;
      return true;
    }
    if (t.kind == TokenKind::kIf || t.kind == TokenKind::kWith) {
      next();
      return fail(t.pos, std::string("unexpected \"") + std::string(text(t)) + "\" after else");
    }
    List elseList;
    ListEnd end = itemList(elseList);
    if (end == ListEnd::kFailed) return false;
    if (end != ListEnd::kEnd) return fail(current_.pos, "expected end; found {{else}}");
    tree_.nodes[n].elseList = elseList.first;
    return true;
  }

  std::string_view templateName(const Token& t, std::string_view context) {
    if (t.kind != TokenKind::kString && t.kind != TokenKind::kRawString) {
      unexpected(t, context);
      return {};
    }
    return literalValue(t);
  }

  // The value of a string or raw string token: a view into the source when it needs no
  // decoding, else the decoded bytes kept by the tree. Empty after a failure.
  std::string_view literalValue(const Token& t) {
    std::string_view body = text(t).substr(1, text(t).size() - 2);
    // The scanner ends a quoted string at its first unescaped quote and refuses raw line breaks
    // in it, so without a backslash its value is its body; a raw string loses only its
    // carriage returns.
    char changes = t.kind == TokenKind::kRawString ? '\r' : '\\';
    if (body.find(changes) == std::string_view::npos) return body;
    Result<std::string> value = unquoteString(text(t));
    if (!value) {
      fail(t.pos, value.error().text);
      return {};
    }
    return keep(std::move(*value), body);
  }

  Index templateControl(const Token& delim) {
    Token t = next();
    std::string_view name = templateName(t, "template clause");
    if (failed_) return kNone;
    Index n = newNode(NodeKind::kTemplate, delim.pos);
    tree_.nodes[n].name = name;
    if (next().kind != TokenKind::kRightDelim) {
      backup();
      Index p = pipeline("template clause", TokenKind::kRightDelim);
      if (failed_) return kNone;
      tree_.nodes[n].pipeline = p;
    }
    if (failed_) return kNone;
    setSource(n, delim);
    return n;
  }

  // A new template's body, parsed with a scope of its own ("$" alone, no enclosing range).
  bool definitionBody(std::string_view name, std::string_view context) {
    if (!enterNesting()) return false;
    // The body's variables go above the enclosing ones, which lookups below scopeBase_ skip.
    size_t outerBase = std::exchange(scopeBase_, vars_.size());
    vars_.push_back("$");
    int outerRange = std::exchange(rangeDepth_, 0);
    List body;
    ListEnd end = itemList(body);
    vars_.resize(scopeBase_);
    scopeBase_ = outerBase;
    rangeDepth_ = outerRange;
    if (end == ListEnd::kFailed) return false;
    if (end != ListEnd::kEnd)
      return fail(current_.pos, "unexpected {{else}} in " + std::string(context));
    addTemplate(name, body.first);
    --nesting_;
    return !failed_;
  }

  bool definition(const Token& delim) {
    (void)delim;
    Token t = next();
    std::string_view name = templateName(t, "define clause");
    if (failed_) return false;
    Token close = next();
    if (close.kind != TokenKind::kRightDelim) return unexpected(close, "define clause");
    return definitionBody(name, "define clause");
  }

  // {{block "name" pipeline}} body {{end}}: defines the template and calls it here.
  Index blockControl(const Token& delim) {
    Token t = next();
    std::string_view name = templateName(t, "block clause");
    if (failed_) return kNone;
    Index n = newNode(NodeKind::kTemplate, delim.pos);
    tree_.nodes[n].name = name;
    Index p = pipeline("block clause", TokenKind::kRightDelim);
    if (failed_) return kNone;
    tree_.nodes[n].pipeline = p;
    setSource(n, delim);
    if (!definitionBody(name, "block clause")) return kNone;
    return n;
  }

  // --- Pipelines.
  Index pipeline(std::string_view context, TokenKind end) {
    tree_.pipelines.emplace_back();
    Index p = static_cast<Index>(tree_.pipelines.size() - 1);
    tree_.pipelines[p].pos = lookAhead().pos;
    if (!declarations(p, context)) return kNone;
    Index last = kNone;
    bool afterPipe = false;
    while (true) {
      Token t = next();
      if (t.kind == end) {
        if (afterPipe)
          return fail(t.pos, "missing command after | in " + std::string(context)), kNone;
        if (!checkPipeline(p, context, t)) return kNone;
        return p;
      }
      if (!startsCommand(t.kind)) return unexpected(t, context), kNone;
      backup();
      Index c = command();
      if (c == kNone) return kNone;
      if (last == kNone) {
        tree_.pipelines[p].firstCommand = c;
      } else {
        tree_.commands[last].next = c;
      }
      last = c;
      afterPipe = current_.kind == TokenKind::kPipe;
    }
  }

  static bool startsCommand(TokenKind k) {
    switch (k) {
      case TokenKind::kBool:
      case TokenKind::kCharConstant:
      case TokenKind::kComplex:
      case TokenKind::kDot:
      case TokenKind::kField:
      case TokenKind::kIdentifier:
      case TokenKind::kNumber:
      case TokenKind::kNil:
      case TokenKind::kRawString:
      case TokenKind::kString:
      case TokenKind::kVariable:
      case TokenKind::kLeftParen:
        return true;
      default:
        return false;
    }
  }

  // "$x :=", "$x =", and in a range "$i, $x :=". A variable not followed by ":=", "=" or ","
  // is an operand, and the tokens go back.
  bool declarations(Index p, std::string_view context) {
    while (true) {
      Token v = lookAhead();
      if (v.kind != TokenKind::kVariable) return true;
      next();
      Token t = lookAhead();
      Pipeline& pipe = tree_.pipelines[p];
      if (t.kind == TokenKind::kDeclare || t.kind == TokenKind::kAssign) {
        next();
        pipe.isAssign = t.kind == TokenKind::kAssign;
        pipe.decl[pipe.declCount++] = text(v);
        vars_.push_back(text(v));
        return true;
      }
      if (t.kind == TokenKind::kChar && text(t) == ",") {
        next();
        pipe.decl[pipe.declCount++] = text(v);
        vars_.push_back(text(v));
        if (context == "range" && pipe.declCount < 2) {
          TokenKind k = lookAhead().kind;
          if (k == TokenKind::kVariable || k == TokenKind::kRightDelim ||
              k == TokenKind::kRightParen)
            continue;
          return fail(t.pos, "range can only initialize variables");
        }
        return fail(t.pos, "too many declarations in " + std::string(context));
      }
      backup2(v);
      return true;
    }
  }

  bool checkPipeline(Index p, std::string_view context, const Token& at) {
    const Pipeline& pipe = tree_.pipelines[p];
    if (pipe.firstCommand == kNone)
      return fail(at.pos, "missing value for " + std::string(context));
    int stage = 1;
    for (Index c = tree_.commands[pipe.firstCommand].next; c != kNone; c = tree_.commands[c].next) {
      ++stage;
      const Operand& first = tree_.operands[tree_.commands[c].firstOperand];
      if (first.kind == OperandKind::kLiteral || first.kind == OperandKind::kNil ||
          first.kind == OperandKind::kDot) {
        return fail(first.pos, "non executable command in pipeline stage " + std::to_string(stage));
      }
    }
    return true;
  }

  // Operands separated by spaces, up to "|", "}}" or ")".
  Index command() {
    tree_.commands.emplace_back();
    Index c = static_cast<Index>(tree_.commands.size() - 1);
    Index last = kNone;
    uint32_t start = lookAhead().pos, end = start;
    while (true) {
      lookAhead();
      Index o = operand();
      if (failed_) return kNone;
      if (o != kNone) {
        if (last == kNone) {
          tree_.commands[c].firstOperand = o;
        } else {
          tree_.operands[last].next = o;
        }
        last = o;
        end = tree_.operands[o].pos + static_cast<uint32_t>(tree_.operands[o].text.size());
      }
      Token t = next();
      if (t.kind == TokenKind::kRightDelim || t.kind == TokenKind::kRightParen) {
        backup();
      } else if (t.kind != TokenKind::kPipe) {
        // White space after an operand separates it from the next one.
        if (o != kNone && t.spaceBefore) {
          backup();
          continue;
        }
        return unexpected(t, "operand"), kNone;
      }
      break;
    }
    if (last == kNone) return fail(start, "empty command"), kNone;
    tree_.commands[c].pos = start;
    tree_.commands[c].text = std::string_view(tree_.source).substr(start, end - start);
    return c;
  }

  // A term, and the field chain that may follow it without white space.
  Index operand() {
    uint32_t start = peek().pos;
    Index o = term();
    if (o == kNone) return kNone;
    if (!isAdjacentField(peek())) return o;
    Operand& op = tree_.operands[o];
    if (op.kind == OperandKind::kLiteral || op.kind == OperandKind::kNil ||
        op.kind == OperandKind::kDot) {
      fail(peek().pos, "unexpected . after term \"" + std::string(op.text) + "\"");
      return kNone;
    }
    uint32_t end = 0;
    while (isAdjacentField(peek()))
      end = endOf(next());
    Operand& chained = tree_.operands[o];
    if (chained.kind != OperandKind::kField) chained.hasFields = true;
    chained.text = std::string_view(tree_.source).substr(start, end - start);
    return o;
  }

  static bool isAdjacentField(const Token& t) {
    return t.kind == TokenKind::kField && !t.spaceBefore;
  }

  Index newOperand(OperandKind kind, const Token& t) {
    tree_.operands.emplace_back();
    Operand& o = tree_.operands.back();
    o.kind = kind;
    o.pos = t.pos;
    o.text = text(t);
    return static_cast<Index>(tree_.operands.size() - 1);
  }

  Index term() {
    Token t = next();
    switch (t.kind) {
      case TokenKind::kIdentifier: {
        std::optional<Builtin> f = findBuiltin(text(t));
        if (!f) return fail(t.pos, "function \"" + std::string(text(t)) + "\" not defined"), kNone;
        Index o = newOperand(OperandKind::kFunction, t);
        tree_.operands[o].function = static_cast<uint8_t>(*f);
        return o;
      }
      case TokenKind::kDot:
        return newOperand(OperandKind::kDot, t);
      case TokenKind::kNil:
        return newOperand(OperandKind::kNil, t);
      case TokenKind::kField:
        return newOperand(OperandKind::kField, t);
      case TokenKind::kVariable:
        return variable(t);
      case TokenKind::kBool: {
        Index o = newOperand(OperandKind::kLiteral, t);
        tree_.operands[o].literal = Value::boolean(text(t) == "true");
        return o;
      }
      case TokenKind::kCharConstant:
      case TokenKind::kNumber:
      case TokenKind::kComplex:
        return number(t);
      case TokenKind::kString:
      case TokenKind::kRawString:
        return stringLiteral(t);
      case TokenKind::kLeftParen:
        return parenthesized(t);
      default:
        backup();
        return kNone;
    }
  }

  Index variable(const Token& t) {
    for (size_t i = vars_.size(); i-- > scopeBase_;) {
      if (vars_[i] == text(t)) {
        Index o = newOperand(OperandKind::kVariable, t);
        tree_.operands[o].name = text(t);
        return o;
      }
    }
    fail(t.pos, "undefined variable \"" + std::string(text(t)) + "\"");
    return kNone;
  }

  Index number(const Token& t) {
    Index o = newOperand(OperandKind::kLiteral, t);
    if (t.kind == TokenKind::kCharConstant) {
      Result<char32_t> c = unquoteCharacter(text(t));
      if (!c) return fail(t.pos, c.error().text), kNone;
      tree_.operands[o].literal = Value::integer(static_cast<int64_t>(*c));
      return o;
    }
    Result<NumberLiteral> n = parseNumberLiteral(text(t), t.kind == TokenKind::kComplex);
    if (!n) return fail(t.pos, n.error().text), kNone;
    tree_.operands[o].literal = std::move(n->value);
    tree_.operands[o].overflowsInt = n->overflowsInt;
    return o;
  }

  Index stringLiteral(const Token& t) {
    std::string_view value = literalValue(t);
    if (failed_) return kNone;
    Index o = newOperand(OperandKind::kLiteral, t);
    tree_.operands[o].literal = Value::borrowed(value);
    return o;
  }

  Index parenthesized(const Token& open) {
    if (parenDepth_ >= kMaxParenDepth)
      return fail(open.pos, "max expression depth exceeded"), kNone;
    ++parenDepth_;
    Index p = pipeline("parenthesized pipeline", TokenKind::kRightParen);
    --parenDepth_;
    if (p == kNone) return kNone;
    Index o = newOperand(OperandKind::kPipeline, open);
    tree_.operands[o].pipeline = p;
    tree_.operands[o].text =
        std::string_view(tree_.source).substr(open.pos, endOf(current_) - open.pos);
    return o;
  }

  // errorPos_ for the one error that carries no location.
  static constexpr uint32_t kMultipleDefinition = UINT32_MAX;

  ParseTree& tree_;
  Lexer lexer_;
  std::string_view name_;
  Token ahead_[2];
  int peeked_ = 0;
  Token current_;                // the token most recently taken with next()
  bool currentIsFirst_ = false;  // current_ holds what ahead_[0] holds
  // Room for the variables in scope at once in a usual page, so that they take one allocation.
  static constexpr size_t kVariablesReserved = 16;
  std::vector<std::string_view> vars_;
  size_t scopeBase_ = 0;  // vars_ from here up belong to the template being parsed
  int rangeDepth_ = 0;
  int parenDepth_ = 0;
  int nesting_ = 0;
  bool failed_ = false;
  uint32_t errorPos_ = 0;
  std::string message_;
};

}  // namespace

Status parseTemplates(ParseTree& tree, std::string_view name) {
  tree.setName = std::string(name);
  // One allocation per table instead of a series of regrowths: a typical action makes about
  // one node, pipeline, command and operand, and each action is preceded by a text node.
  LeftDelims delims = findLeftDelims(tree.source);
  size_t actions = delims.actions;
  tree.nodes.reserve(2 * actions + 1);
  tree.pipelines.reserve(actions);
  tree.commands.reserve(actions);
  tree.operands.reserve(2 * actions);
  return Parser(tree, tree.setName, delims.offsets).run();
}

}  // namespace sitesrv::tmpl
