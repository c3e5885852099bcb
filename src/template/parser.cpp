#include "template/parser.h"

#include <cstddef>
#include <initializer_list>
#include <new>
#include <utility>

#include "template/builtins.h"
#include "template/format.h"
#include "template/lexer.h"
#include "template/literals.h"
#include "template/template_set.h"
#include "template/unicode.h"

namespace sitesrv::tmpl {
namespace {

// Where a pipeline stands. It decides the token that ends the pipeline, whether a range's two
// variables may be declared, and the name that error messages give the place.
enum class Clause : uint8_t { kCommand, kIf, kWith, kRange, kTemplate, kBlock, kParenthesized };

std::string_view clauseName(Clause c) {
  switch (c) {
    case Clause::kCommand:
      return "command";
    case Clause::kIf:
      return "if";
    case Clause::kWith:
      return "with";
    case Clause::kRange:
      return "range";
    case Clause::kTemplate:
      return "template clause";
    case Clause::kBlock:
      return "block clause";
    case Clause::kParenthesized:
      return "parenthesized pipeline";
  }
  return "";
}

Clause clauseOf(NodeKind kind) {
  switch (kind) {
    case NodeKind::kIf:
      return Clause::kIf;
    case NodeKind::kWith:
      return Clause::kWith;
    default:
      return Clause::kRange;
  }
}

// How a list of nodes ended: at the end of the input, at {{end}} or {{else}}, or at an error.
// `pos` is where a message about that end points: the closing delimiter of {{end}} and
// {{else}}, the keyword after else in {{else if}} and {{else with}}.
struct ListEnd {
  enum Kind : uint8_t { kEof, kEnd, kElse, kFailed };
  Kind kind = kFailed;
  uint32_t pos = 0;
};

struct List {
  Index first = kNone;
  Index last = kNone;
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

// Sets of token kinds as bit masks: the parse asks of every operand's token whether it begins
// an operand, of the token after it whether it ends the command, and of an action's first
// token whether it is a keyword, and a shift and a test answer where a switch over the kinds
// compiles to a chain of comparisons.
using KindSet = uint64_t;
static_assert(static_cast<unsigned>(TokenKind::kWith) < 64, "every token kind has a bit");
constexpr KindSet kindSet(std::initializer_list<TokenKind> kinds) {
  KindSet set = 0;
  for (TokenKind k : kinds)
    set |= KindSet{1} << static_cast<unsigned>(k);
  return set;
}
constexpr bool contains(KindSet set, TokenKind k) {
  return (set >> static_cast<unsigned>(k)) & 1;
}

constexpr KindSet kCommandStarts = kindSet({
    TokenKind::kBool,
    TokenKind::kCharConstant,
    TokenKind::kComplex,
    TokenKind::kDot,
    TokenKind::kField,
    TokenKind::kIdentifier,
    TokenKind::kNumber,
    TokenKind::kNil,
    TokenKind::kRawString,
    TokenKind::kString,
    TokenKind::kVariable,
    TokenKind::kLeftParen,
});
constexpr KindSet kCommandEnds =
    kindSet({TokenKind::kRightDelim, TokenKind::kRightParen, TokenKind::kPipe});
constexpr KindSet kKeywords = kindSet({
    TokenKind::kBlock,
    TokenKind::kBreak,
    TokenKind::kContinue,
    TokenKind::kDefine,
    TokenKind::kElse,
    TokenKind::kEnd,
    TokenKind::kIf,
    TokenKind::kRange,
    TokenKind::kTemplate,
    TokenKind::kWith,
});

bool startsCommand(TokenKind k) {
  return contains(kCommandStarts, k);
}

// Recursive descent over the token stream, one function per construct. The first error ends
// the parse: fail() records it, and every step that sees failed_ gives up and returns.
class Parser {
 public:
  Parser(ParseTree& tree, std::string_view name)
      : tree_(tree), lexer_(tree.source, &failScan, this), name_(name) {
    vars_.reserve(kVariablesReserved);
    vars_.push_back("$");
  }

  // How many actions the source can hold, to size the tables by; the lexer keeps where the
  // delimiters stand, so that its scan of text does not cross the text again.
  size_t countLeftDelims() { return lexer_.countLeftDelims(); }

  Status run() {
    List root = topLevel();
    if (!failed_) addTemplate(name_, root.first);
    if (failed_) return error();
    return {};
  }

 private:
  // --- Tokens, scanned one at a time as the parse asks for them. White space is no token:
  // the token after it says that it followed white space. A scan error fails the parse as
  // soon as the scan reaches it.
  //
  // The next token is scanned into next_ and stays there when it is taken: taking it only
  // marks it used, and the token taken last is read in next_ until the parse peeks again.
  // Every step reads what it took before it looks at what follows, so a token costs one scan
  // into a fixed place and a store of a flag, and a look at a token already scanned costs a
  // test of that flag.
  const Token& peek() {
    if (!haveNext_) scan();
    return next_;
  }
  // The next token, where the step before has peeked at it.
  const Token& peeked() const { return next_; }
  const Token& take() {
    peek();
    return takePeeked();
  }
  // take() where peek() has just been asked, so that the next token is known to be scanned:
  // the hot paths of the parse peek at a token and then take it, and need not test twice.
  const Token& takePeeked() {
    haveNext_ = false;
    return next_;
  }
  // The token taken last, until the next peek.
  const Token& taken() const { return next_; }
  // A scan error fails the parse from inside the scan (failScan), so a scanned token needs no
  // test here; the parser then meets the kError token as an unexpected one, after the failure.
  void scan() {
    lexer_.next(next_);
    haveNext_ = true;
  }
  [[gnu::cold]] static void failScan(void* parser, const Token& t, std::string_view message) {
    static_cast<Parser*>(parser)->fail(static_cast<uint32_t>(t.pos), message);
  }
  bool takeIf(TokenKind kind) {
    if (peek().kind != kind) return false;
    take();
    return true;
  }
  // The token's bytes in the source; none for kError, whose message the scanner hands to
  // failScan, so the parser's many reads of token bytes skip the lexer's test for it.
  std::string_view text(const Token& t) const { return {tree_.source.data() + t.pos, t.size}; }
  // The bytes of source from `from` to the end of the token taken last.
  uint32_t sizeUpToLast(uint32_t from) const {
    return static_cast<uint32_t>(taken().pos + taken().size - from);
  }

  // --- Errors.
  // The message is put together here, out of line, from up to three pieces: a step of the
  // parse that can fail then builds no string of its own and keeps a small frame.
  [[gnu::cold, gnu::noinline]] void fail(uint32_t pos, std::string_view message,
                                         std::string_view more = {}, std::string_view end = {}) {
    if (failed_) return;
    failed_ = true;
    errorPos_ = pos;
    message_.assign(message);
    message_ += more;
    message_ += end;
  }
  [[gnu::cold]] void unexpected(const Token& t, std::string_view clause) {
    std::string what;
    if (t.kind == TokenKind::kEof) {
      what = "EOF";
    } else if (t.kind == TokenKind::kLeftDelim || t.kind == TokenKind::kRightDelim ||
               t.kind == TokenKind::kString || t.kind == TokenKind::kRawString) {
      what = text(t);
    } else {
      what = "\"" + std::string(text(t)) + "\"";
    }
    fail(t.pos, "unexpected " + what + " in ", clause);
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
  // The node added last, as the record that its maker fills in; lastNode() is its index. A
  // record stays in place until the next node is added.
  Node& newNode(NodeKind kind, uint32_t pos) {
    Node& n = tree_.nodes.emplace_back();
    n.kind = kind;
    n.pos = pos;
    return n;
  }
  Index lastNode() const { return static_cast<Index>(tree_.nodes.size() - 1); }
  void append(List& list, Index node) {
    if (list.first == kNone) {
      list.first = node;
    } else {
      tree_.nodes[list.last].next = node;
    }
    list.last = node;
  }
  Index calledName(std::string_view name) {
    tree_.calledNames.push_back(name);
    return static_cast<Index>(tree_.calledNames.size() - 1);
  }
  std::string_view keep(std::string value, std::string_view source) {
    if (value == source) return source;
    tree_.decoded.push_front(std::move(value));
    return tree_.decoded.front();
  }

  bool isEmptyList(Index first) const {
    for (Index i = first; i != kNone; i = tree_.nodes[i].next) {
      const Node& n = tree_.nodes[i];
      if (n.kind != NodeKind::kText || !isWhiteSpaceText(tree_.text(n))) return false;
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
  }

  // --- Structure.
  // The variables declared from `scope` on go out of scope. Not resize(), whose growing half
  // costs a call out of line.
  void endScope(size_t scope) {
    vars_.erase(vars_.begin() + static_cast<std::ptrdiff_t>(scope), vars_.end());
  }
  bool enterNesting() {
    if (++nesting_ <= kMaxNestingDepth) return true;
    fail(static_cast<uint32_t>(taken().pos),
         "max nesting depth exceeded (" + std::to_string(kMaxNestingDepth) + ")");
    return false;
  }

  // The file's top level: text, actions and definitions up to the end of the input.
  List topLevel() {
    List root;
    while (true) {
      const Token& t = peek();
      if (t.kind == TokenKind::kText) {
        append(root, textNode(takePeeked()));
        continue;
      }
      if (t.kind == TokenKind::kEof) break;
      Index node = kNone;
      ListEnd end = actionItem(node, true);
      if (end.kind == ListEnd::kEnd) fail(end.pos, "unexpected {{end}}");
      if (end.kind == ListEnd::kElse) fail(end.pos, "unexpected {{else}}");
      if (failed_) break;
      if (node != kNone) append(root, node);
    }
    return root;
  }

  // The body of a construct, up to its {{end}} or {{else}}.
  ListEnd itemList(List& list) {
    while (true) {
      const Token& t = peek();
      if (t.kind == TokenKind::kText) {
        append(list, textNode(takePeeked()));
        continue;
      }
      if (t.kind == TokenKind::kEof) {
        fail(static_cast<uint32_t>(t.pos), "unexpected EOF");
        return ListEnd{};
      }
      Index node = kNone;
      ListEnd end = actionItem(node, false);
      if (failed_) return ListEnd{};
      if (end.kind != ListEnd::kEof) return end;
      if (node != kNone) append(list, node);
    }
  }

  // A text, as common in a list as an action, is added where the list meets it.
  Index textNode(const Token& t) {
    newNode(NodeKind::kText, static_cast<uint32_t>(t.pos)).size = static_cast<uint32_t>(t.size);
    return lastNode();
  }

  // An action, which may end the list it stands in instead of adding a node; at the top level
  // it may be a definition, which adds no node. The lists take texts and the end of the input
  // themselves, so any other token here is unexpected.
  ListEnd actionItem(Index& node, bool topLevel) {
    const Token& t = takePeeked();  // the lists have peeked at it
    if (t.kind != TokenKind::kLeftDelim) {
      unexpected(t, "input");
      return ListEnd{};
    }
    uint32_t at = static_cast<uint32_t>(t.pos);
    // An action without a keyword, the commonest kind, is a pipeline, parsed here without the
    // dispatch over the keywords.
    if (!contains(kKeywords, peek().kind)) return pipelineAction(at, node);
    return action(at, node, topLevel);
  }

  // {{pipeline}}. Variables declared here stay in scope until the enclosing {{end}}.
  ListEnd pipelineAction(uint32_t at, Index& node) {
    Node& n = newNode(NodeKind::kAction, at);
    if (!pipeline(Clause::kCommand, n.pipeline)) return ListEnd{};
    n.size = sizeUpToLast(at);
    node = lastNode();
    return ListEnd{ListEnd::kEof};
  }

  // An action that begins with a keyword; `at` is where its left delimiter stands.
  ListEnd action(uint32_t at, Index& node, bool topLevel) {
    // Elsewhere "define" is no command, and the pipeline says so.
    TokenKind keyword = peek().kind;
    if (topLevel && keyword == TokenKind::kDefine) {
      takePeeked();
      definition();
      return ListEnd{failed_ ? ListEnd::kFailed : ListEnd::kEof};
    }
    switch (keyword) {
      case TokenKind::kElse:
        takePeeked();
        return elseControl();
      case TokenKind::kEnd:
        takePeeked();
        return endControl();
      case TokenKind::kBlock:
        takePeeked();
        node = blockControl(at);
        break;
      case TokenKind::kBreak:
      case TokenKind::kContinue:
        node = loopControl(at, takePeeked());
        break;
      case TokenKind::kIf:
        takePeeked();
        node = control(at, NodeKind::kIf);
        break;
      case TokenKind::kWith:
        takePeeked();
        node = control(at, NodeKind::kWith);
        break;
      case TokenKind::kRange:
        takePeeked();
        node = control(at, NodeKind::kRange);
        break;
      case TokenKind::kTemplate:
        takePeeked();
        node = templateControl(at);
        break;
      default:
        return pipelineAction(at, node);
    }
    return ListEnd{failed_ ? ListEnd::kFailed : ListEnd::kEof};
  }

  ListEnd endControl() {
    const Token& t = take();
    if (t.kind != TokenKind::kRightDelim) {
      unexpected(t, "end");
      return ListEnd{};
    }
    return ListEnd{ListEnd::kEnd, static_cast<uint32_t>(t.pos)};
  }

  // "{{else if" and "{{else with" leave their keyword for the construct that is closing.
  ListEnd elseControl() {
    const Token& t = peek();
    if (t.kind == TokenKind::kIf || t.kind == TokenKind::kWith)
      return ListEnd{ListEnd::kElse, static_cast<uint32_t>(t.pos)};
    Token close = take();
    if (close.kind != TokenKind::kRightDelim) {
      unexpected(close, "else");
      return ListEnd{};
    }
    return ListEnd{ListEnd::kElse, static_cast<uint32_t>(close.pos)};
  }

  Index loopControl(uint32_t at, Token keyword) {
    bool isBreak = keyword.kind == TokenKind::kBreak;
    Token t = take();
    if (t.kind != TokenKind::kRightDelim) {
      unexpected(t, isBreak ? "{{break}}" : "{{continue}}");
      return kNone;
    }
    if (rangeDepth_ == 0) {
      fail(static_cast<uint32_t>(keyword.pos),
           isBreak ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
      return kNone;
    }
    newNode(isBreak ? NodeKind::kBreak : NodeKind::kContinue, at).size = sizeUpToLast(at);
    return lastNode();
  }

  // if, with and range: pipeline, body, optional else list. Variables declared in the pipeline
  // or the body end with the construct. `at` is where the construct's action begins.
  Index control(uint32_t at, NodeKind kind) {
    if (!enterNesting()) return kNone;
    size_t scope = vars_.size();
    Node& node = newNode(kind, at);
    Index n = lastNode();
    if (!pipeline(clauseOf(kind), node.pipeline)) return kNone;
    node.size = sizeUpToLast(at);
    if (kind == NodeKind::kRange) ++rangeDepth_;
    List body;
    ListEnd end = itemList(body);
    if (kind == NodeKind::kRange) --rangeDepth_;
    tree_.nodes[n].list = body.first;
    if (end.kind == ListEnd::kElse && !elseBranch(n, kind)) return kNone;
    if (failed_) return kNone;
    endScope(scope);
    --nesting_;
    return n;
  }

  // After {{else}}: "else if" and "else with" open a nested construct that shares the chain's
  // single {{end}}; a plain else takes a list up to {{end}}.
  bool elseBranch(Index n, NodeKind kind) {
    tree_.nodes[n].hasElse = true;
    TokenKind next = peek().kind;
    bool chains = (kind == NodeKind::kIf && next == TokenKind::kIf) ||
                  (kind == NodeKind::kWith && next == TokenKind::kWith);
    if (chains) {
      // The link's node begins at its keyword: its action began with the "else".
      Token keyword = take();
      Index link = control(static_cast<uint32_t>(keyword.pos), kind);
      if (link == kNone) return false;
      tree_.nodes[n].elseList = link;
      return true;
    }
    if (next == TokenKind::kIf || next == TokenKind::kWith) {
      Token t = take();
      fail(static_cast<uint32_t>(t.pos), "unexpected \"", text(t), "\" after else");
      return false;
    }
    List elseList;
    ListEnd end = itemList(elseList);
    if (end.kind == ListEnd::kFailed) return false;
    if (end.kind != ListEnd::kEnd) {
      fail(end.pos, "expected end; found {{else}}");
      return false;
    }
    tree_.nodes[n].elseList = elseList.first;
    return true;
  }

  // The name of a template call, block or definition: a string literal's value.
  std::string_view templateName(std::string_view clause) {
    const Token& t = take();
    if (t.kind != TokenKind::kString && t.kind != TokenKind::kRawString) {
      unexpected(t, clause);
      return {};
    }
    return literalValue(t);
  }

  // The value of a string or raw string token: a view into the source when it needs no
  // decoding, else the decoded bytes kept by the tree. Empty after a failure.
  std::string_view literalValue(const Token& t) {
    std::string_view body(tree_.source.data() + t.pos + 1, t.size - 2);
    // The scanner ends a quoted string at its first unescaped quote and refuses raw line breaks
    // in it, so without a backslash its value is its body; it has told whether there was one.
    // A raw string loses only its carriage returns.
    bool same =
        t.kind == TokenKind::kRawString ? body.find('\r') == std::string_view::npos : t.unescaped;
    if (same) return body;
    return decodedLiteral(t, body);
  }
  // Out of line, so that the common literal that is its own value sets up no frame for the
  // decoded string and its error.
  [[gnu::noinline]] std::string_view decodedLiteral(const Token& t, std::string_view body) {
    Result<std::string> value = unquoteString(text(t));
    if (!value) {
      fail(static_cast<uint32_t>(t.pos), value.error().text);
      return {};
    }
    return keep(std::move(*value), body);
  }

  Index templateControl(uint32_t at) {
    std::string_view name = templateName("template clause");
    if (failed_) return kNone;
    Node& n = newNode(NodeKind::kTemplate, at);
    n.name = calledName(name);
    if (!takeIf(TokenKind::kRightDelim) && !pipeline(Clause::kTemplate, n.pipeline)) return kNone;
    n.size = sizeUpToLast(at);
    return lastNode();
  }

  // {{define "name"}} body {{end}}, at the top level only.
  void definition() {
    std::string_view name = templateName("define clause");
    if (failed_) return;
    Token close = take();
    if (close.kind != TokenKind::kRightDelim) {
      unexpected(close, "define clause");
      return;
    }
    definitionBody(name, "define clause");
  }

  // {{block "name" pipeline}} body {{end}}: defines the template and calls it here.
  Index blockControl(uint32_t at) {
    std::string_view name = templateName("block clause");
    if (failed_) return kNone;
    Pipeline p;
    if (!pipeline(Clause::kBlock, p)) return kNone;
    Node& node = newNode(NodeKind::kTemplate, at);
    Index n = lastNode();
    node.name = calledName(name);
    node.pipeline = p;
    node.size = sizeUpToLast(at);
    if (!definitionBody(name, "block clause")) return kNone;
    return n;
  }

  // A new template's body, parsed with a scope of its own ("$" alone, no enclosing range).
  bool definitionBody(std::string_view name, std::string_view clause) {
    if (!enterNesting()) return false;
    // The body's variables go above the enclosing ones, which lookups below scopeBase_ skip.
    size_t outerBase = std::exchange(scopeBase_, vars_.size());
    vars_.push_back("$");
    int outerRange = std::exchange(rangeDepth_, 0);
    List body;
    ListEnd end = itemList(body);
    endScope(scopeBase_);
    scopeBase_ = outerBase;
    rangeDepth_ = outerRange;
    if (end.kind == ListEnd::kFailed) return false;
    if (end.kind != ListEnd::kEnd) {
      fail(end.pos, "unexpected {{else}} in ", clause);
      return false;
    }
    addTemplate(name, body.first);
    --nesting_;
    return !failed_;
  }

  // --- Pipelines: declarations, then commands separated by "|", up to the clause's end.
  // Fills `pipe`, where the pipeline belongs; false after an error. A pipeline makes no
  // nodes, so `pipe` may be the pipeline of a node, which stays in place meanwhile.
  bool pipeline(Clause clause, Pipeline& pipe) {
    TokenKind end =
        clause == Clause::kParenthesized ? TokenKind::kRightParen : TokenKind::kRightDelim;
    Token variable;
    const Token* t = &variable;
    switch (declarations(pipe, clause, variable)) {
      case Declared::kFailed:
        return false;
      case Declared::kVariable:
        break;
      case Declared::kNothing:
        t = &peek();
        break;
    }
    Index last = kNone;
    bool afterPipe = false;
    while (true) {
      if (t->kind == end) {
        takePeeked();
        if (afterPipe) {
          fail(static_cast<uint32_t>(taken().pos), "missing command after | in ",
               clauseName(clause));
          return false;
        }
        if (last == kNone) {
          fail(static_cast<uint32_t>(taken().pos), "missing value for ", clauseName(clause));
          return false;
        }
        // A pipeline of one command, the usual kind, has no later stages to check.
        return last == pipe.firstCommand || laterStagesExecutable(pipe);
      }
      if (!startsCommand(t->kind)) {
        unexpected(*t, clauseName(clause));
        return false;
      }
      // The first command may begin at the variable that declarations() took.
      Index c = command(t == &variable ? variable : takePeeked());
      if (c == kNone) return false;
      if (last == kNone) {
        pipe.firstCommand = c;
      } else {
        tree_.operands[last].nextCommand = c;
      }
      last = c;
      // The command has peeked at the token after it.
      afterPipe = peeked().kind == TokenKind::kPipe;
      if (afterPipe) takePeeked();
      t = &peek();
    }
  }

  // What declarations() leaves for the commands.
  enum class Declared : uint8_t {
    kNothing,   // the next token begins the first command
    kVariable,  // a variable that declares nothing, taken to see so, begins it
    kFailed,
  };

  // "$x :=", "$x =", and in a range "$i, $x :=". A variable is taken to see the token after
  // it; one not followed by ":=", "=" or "," is an operand, and is left in `variable` for the
  // first command.
  Declared declarations(Pipeline& pipe, Clause clause, Token& variable) {
    while (peek().kind == TokenKind::kVariable) {
      variable = takePeeked();
      TokenKind after = peek().kind;
      bool declares = after == TokenKind::kDeclare || after == TokenKind::kAssign;
      bool lists = after == TokenKind::kComma;
      if (!declares && !lists) return Declared::kVariable;
      uint32_t signPos = static_cast<uint32_t>(takePeeked().pos);
      pipe.declPos[pipe.declCount] = static_cast<uint32_t>(variable.pos);
      pipe.declSize[pipe.declCount] = static_cast<uint32_t>(variable.size);
      ++pipe.declCount;
      vars_.push_back(text(variable));
      if (declares) {
        pipe.isAssign = after == TokenKind::kAssign;
        return Declared::kNothing;
      }
      // Only a range declares two variables, and then the second must be one.
      if (clause != Clause::kRange || pipe.declCount == 2) {
        fail(signPos, "too many declarations in ", clauseName(clause));
        return Declared::kFailed;
      }
      TokenKind k = peek().kind;
      if (k != TokenKind::kVariable && k != TokenKind::kRightDelim && k != TokenKind::kRightParen) {
        fail(signPos, "range can only initialize variables");
        return Declared::kFailed;
      }
    }
    return failed_ ? Declared::kFailed : Declared::kNothing;
  }

  // Every command after the first takes the value before it, so it must be able to: a
  // literal, nil or dot there is an error.
  bool laterStagesExecutable(const Pipeline& pipe) {
    int stage = 1;
    for (Index c = tree_.operands[pipe.firstCommand].nextCommand; c != kNone;
         c = tree_.operands[c].nextCommand) {
      ++stage;
      const Operand& first = tree_.operands[c];
      if (first.kind == OperandKind::kLiteral || first.kind == OperandKind::kNil ||
          first.kind == OperandKind::kDot) {
        fail(first.pos, "non executable command in pipeline stage " + std::to_string(stage));
        return false;
      }
    }
    return true;
  }

  // Operands separated by white space, up to "|", "}}" or ")", which stay for the pipeline.
  // The command is its first operand. `start` is the command's first token, taken; each
  // operand begins at a taken token and peeks at the token after it.
  Index command(const Token& start) {
    Index first = kNone;
    Index last = kNone;
    const Token* t = &start;
    while (true) {
      Index o = operand(*t);
      if (o == kNone) return kNone;
      if (last == kNone) {
        first = o;
      } else {
        tree_.operands[last].next = o;
      }
      last = o;
      const Token& after = peeked();
      if (contains(kCommandEnds, after.kind)) break;
      // White space after an operand separates it from the next one.
      if (!after.spaceBefore || !startsCommand(after.kind)) {
        unexpected(after, "operand");
        return kNone;
      }
      t = &takePeeked();
    }
    const Operand& end = tree_.operands[last];
    Operand& head = tree_.operands[first];
    head.commandSize = end.pos + end.size - head.pos;
    return first;
  }

  // A term, and the field chain that may follow it without white space.
  Index operand(const Token& t) {
    uint32_t start = static_cast<uint32_t>(t.pos);
    Index o = term(t);
    if (o == kNone || !isAdjacentField(peek())) return o;
    OperandKind kind = tree_.operands[o].kind;
    if (kind == OperandKind::kLiteral || kind == OperandKind::kNil || kind == OperandKind::kDot) {
      fail(static_cast<uint32_t>(peek().pos), "unexpected . after term \"",
           tree_.text(tree_.operands[o]), "\"");
      return kNone;
    }
    // Each field is read as it is taken, before the peek at the token after it.
    uint32_t size = 0;
    do {
      takePeeked();
      size = sizeUpToLast(start);
    } while (isAdjacentField(peek()));
    Operand& chained = tree_.operands[o];
    if (kind != OperandKind::kField) chained.hasFields = true;
    chained.size = size;
    return o;
  }

  static bool isAdjacentField(const Token& t) {
    return t.kind == TokenKind::kField && !t.spaceBefore;
  }

  // The operand for token `t`, added last: lastOperand() is its index.
  Operand& newOperand(OperandKind kind, const Token& t) {
    Operand& o = tree_.operands.emplace_back();
    o.kind = kind;
    o.pos = static_cast<uint32_t>(t.pos);
    o.size = static_cast<uint32_t>(t.size);
    return o;
  }
  Index lastOperand() const { return static_cast<Index>(tree_.operands.size() - 1); }

  // A literal's value is built in the operand, where it stays. A value built elsewhere and
  // moved in passes its payload through the stack, and the move reads back in one piece the
  // bytes just written there in two, a load that the processor cannot serve from its store
  // buffer and waits for. The operand's default value owns nothing, so building over it
  // loses nothing.
  template <class MakeValue>
  Index newLiteral(const Token& t, MakeValue makeValue) {
    ::new (&newOperand(OperandKind::kLiteral, t).value) Value(makeValue());
    return lastOperand();
  }

  // One operand's token, taken; the caller has made sure that one can begin here. Only a
  // parenthesized pipeline takes more tokens after it.
  Index term(const Token& t) {
    switch (t.kind) {
      case TokenKind::kIdentifier:
        return function(t);
      case TokenKind::kDot:
        newOperand(OperandKind::kDot, t);
        return lastOperand();
      case TokenKind::kNil:
        newOperand(OperandKind::kNil, t);
        return lastOperand();
      case TokenKind::kField:
        newOperand(OperandKind::kField, t);
        return lastOperand();
      case TokenKind::kVariable:
        return variable(t);
      case TokenKind::kBool:
        return newLiteral(t, [&] { return Value::boolean(text(t) == "true"); });
      case TokenKind::kCharConstant:
        return character(t);
      case TokenKind::kNumber:
      case TokenKind::kComplex:
        return number(t);
      case TokenKind::kString:
      case TokenKind::kRawString:
        return stringLiteral(t);
      case TokenKind::kLeftParen:
        return parenthesized(static_cast<uint32_t>(t.pos));
      default:
        unexpected(t, "operand");
        return kNone;
    }
  }

  Index function(const Token& t) {
    std::optional<Builtin> f = findBuiltin(text(t));
    if (!f) {
      fail(static_cast<uint32_t>(t.pos), "function \"", text(t), "\" not defined");
      return kNone;
    }
    newOperand(OperandKind::kFunction, t).function = static_cast<uint8_t>(*f);
    return lastOperand();
  }

  Index variable(const Token& t) {
    std::string_view name = text(t);
    for (size_t i = vars_.size(); i-- > scopeBase_;) {
      if (vars_[i] == name) {
        newOperand(OperandKind::kVariable, t).nameSize = static_cast<uint32_t>(t.size);
        return lastOperand();
      }
    }
    fail(static_cast<uint32_t>(t.pos), "undefined variable \"", name, "\"");
    return kNone;
  }

  Index character(const Token& t) {
    Result<char32_t> c = unquoteCharacter(text(t));
    if (!c) {
      fail(static_cast<uint32_t>(t.pos), c.error().text);
      return kNone;
    }
    return newLiteral(t, [&] { return Value::integer(static_cast<int64_t>(*c)); });
  }

  Index number(const Token& t) {
    if (t.plainDecimal) {
      if (std::optional<int64_t> v = shortDecimalValue(text(t)))
        return newLiteral(t, [&] { return Value::integer(*v); });
    }
    Result<NumberLiteral> n = parseNumberLiteral(text(t), t.kind == TokenKind::kComplex);
    if (!n) {
      fail(static_cast<uint32_t>(t.pos), n.error().text);
      return kNone;
    }
    Index o = newLiteral(t, [&] { return std::move(n->value); });
    tree_.operands[o].overflowsInt = n->overflowsInt;
    return o;
  }

  Index stringLiteral(const Token& t) {
    std::string_view value = literalValue(t);
    if (failed_) return kNone;
    return newLiteral(t, [&] { return Value::borrowed(value); });
  }

  Index parenthesized(uint32_t openPos) {
    if (parenDepth_ >= kMaxParenDepth) {
      fail(openPos, "max expression depth exceeded");
      return kNone;
    }
    ++parenDepth_;
    Pipeline pipe;
    bool parsed = pipeline(Clause::kParenthesized, pipe);
    --parenDepth_;
    if (!parsed) return kNone;
    Index p = static_cast<Index>(tree_.pipelines.size());
    tree_.pipelines.push_back(pipe);
    Operand& o = tree_.operands.emplace_back();
    o.kind = OperandKind::kPipeline;
    o.pos = openPos;
    o.pipeline = p;
    o.size = sizeUpToLast(openPos);
    return static_cast<Index>(tree_.operands.size() - 1);
  }

  // errorPos_ for the one error that carries no location.
  static constexpr uint32_t kMultipleDefinition = UINT32_MAX;
  // Room for the variables in scope at once in a usual page, so that they take one allocation.
  static constexpr size_t kVariablesReserved = 16;

  ParseTree& tree_;
  Lexer lexer_;
  std::string_view name_;
  Token next_;  // the next token when haveNext_, else the token taken last
  bool haveNext_ = false;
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
  // one node and two operands, and each action is preceded by a text node. Parenthesized
  // pipelines are rare, and their table grows as they come.
  Parser parser(tree, tree.setName);
  size_t actions = parser.countLeftDelims();
  tree.nodes.reserve(2 * actions + 1);
  tree.operands.reserve(2 * actions);
  // A page calls templates in at most every fourth action or so, and one that calls more
  // grows the table as it goes; a page without actions allocates nothing here.
  tree.calledNames.reserve(actions / 4);
  return parser.run();
}

}  // namespace sitesrv::tmpl
