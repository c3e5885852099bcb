#pragma once
// The parsed form of a template set. Nodes live in flat vectors owned by the set and refer to
// each other by index; lists, commands and operands are chains through `next`. Texts are in
// the set's own copy of the source, or in its storage of decoded literals.

#include <cstdint>
#include <forward_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "template/value.h"

namespace sitesrv::tmpl {

using Index = uint32_t;
constexpr Index kNone = UINT32_MAX;

enum class OperandKind : uint8_t {
  kLiteral,  // bool, number, string or character literal: `value`
  kNil,
  kDot,
  kField,     // a field chain on dot
  kVariable,  // `nameSize`, with `hasFields` when a field chain follows
  kFunction,  // a built-in: `function`; `hasFields` when a field chain follows
  kPipeline,  // parenthesized: `pipeline`; `hasFields` when a field chain follows
};

// The records are small, since a parse writes some six hundred of them for a 4 KB page of
// 200 actions, and execution reads them all: texts are sizes of source bytes from the
// record's `pos`, not views, and a command costs no record of its own. A command is its
// operands, and it is known by its first one, which also carries the link to the pipeline's
// next command and the size of the command's source text.
struct Operand {
  // A literal's value, kept in the operand itself: execution reads it where it stands, and
  // parsing stores each literal once. Literal values own no bytes (a string borrows the
  // source or the tree's decoded text), so the tables move and free without work for them.
  Value value;
  OperandKind kind = OperandKind::kLiteral;
  bool hasFields = false;
  bool overflowsInt = false;  // an integer literal that fits only an unsigned 64-bit number
  uint8_t function = 0;
  uint32_t pos = 0;
  uint32_t size = 0;          // source bytes, field chain included
  uint32_t nameSize = 0;      // a variable: source bytes of its name, "$" included
  Index next = kNone;         // the command's next operand
  Index pipeline = kNone;     // kPipeline: its index in ParseTree::pipelines
  Index nextCommand = kNone;  // a command's first operand: the pipeline's next command
  uint32_t commandSize = 0;   // a command's first operand: the command's source bytes
};

struct Pipeline {
  Index firstCommand = kNone;  // the first operand of the first command; kNone: no pipeline
  uint8_t declCount = 0;
  bool isAssign = false;  // "=" rather than ":="
  // The declared variables' names in the source.
  uint32_t declPos[2] = {0, 0};
  uint32_t declSize[2] = {0, 0};

  bool present() const { return firstCommand != kNone; }
};

enum class NodeKind : uint8_t { kText, kAction, kIf, kWith, kRange, kTemplate, kBreak, kContinue };

struct Node {
  NodeKind kind = NodeKind::kText;
  bool hasElse = false;
  uint32_t pos = 0;
  uint32_t size = 0;  // source bytes: a text node's text, or the action's
  Index next = kNone;
  Index list = kNone;      // first node of the body
  Index elseList = kNone;  // first node of the else list
  Index name = kNone;      // a template call: the called name in ParseTree::calledNames
  // The pipeline of an action, if, with, range or template call, kept in the node: nearly
  // every action has one, and the node is where execution looks first. Not present for a
  // text node and a template call without one; parenthesized pipelines are in
  // ParseTree::pipelines.
  Pipeline pipeline;
};

struct TemplateBody {
  std::string_view name;  // a view into the set's source, decoded literals or setName
  Index first = kNone;
};

// The templates of a set by name. A file holds a handful, which a scan of a small vector finds
// faster than a tree or a hash; past kScannedTemplates names a hash index takes over, so that a
// file of thousands of definitions still parses in linear time.
class TemplateTable {
 public:
  TemplateBody* find(std::string_view name) {
    if (!index_.empty()) {
      auto it = index_.find(name);
      return it == index_.end() ? nullptr : &bodies_[it->second];
    }
    for (TemplateBody& b : bodies_) {
      if (b.name == name) return &b;
    }
    return nullptr;
  }
  const TemplateBody* find(std::string_view name) const {
    return const_cast<TemplateTable*>(this)->find(name);
  }
  // Adds a template whose name is not in the table yet.
  void add(TemplateBody body) {
    if (bodies_.empty()) bodies_.reserve(kScannedTemplates);
    bodies_.push_back(body);
    if (bodies_.size() == kScannedTemplates + 1) {
      for (size_t i = 0; i < bodies_.size(); ++i)
        index_.emplace(bodies_[i].name, static_cast<Index>(i));
    } else if (bodies_.size() > kScannedTemplates) {
      index_.emplace(body.name, static_cast<Index>(bodies_.size() - 1));
    }
  }
  const std::vector<TemplateBody>& all() const { return bodies_; }

 private:
  static constexpr size_t kScannedTemplates = 16;
  std::vector<TemplateBody> bodies_;
  std::unordered_map<std::string_view, Index> index_;
};

// The allocator of the operand table: it frees the table without destroying the operands one
// by one. An operand is plain data and a literal value, and a literal value owns no bytes (see
// Operand), so destroying one does nothing; the loop that would do it, a pass over every
// operand whenever a set goes away or the table grows, is left out.
template <class T>
struct UndestroyedAllocator : std::allocator<T> {
  UndestroyedAllocator() = default;
  template <class U>
  UndestroyedAllocator(const UndestroyedAllocator<U>&) noexcept {}
  template <class U>
  void destroy(U*) noexcept {}
};

struct ParseTree {
  std::string source;   // the set's own copy of the template text
  std::string setName;  // the main template's name, for locations in error messages
  // Literal values that differ from their source text; a list, so that views into the values
  // stay valid as more are added, and nothing is allocated for a page that needs none.
  std::forward_list<std::string> decoded;
  std::vector<Node> nodes;
  std::vector<Pipeline> pipelines;  // parenthesized ones
  std::vector<Operand, UndestroyedAllocator<Operand>> operands;
  std::vector<std::string_view> calledNames;  // of template calls and blocks
  TemplateTable templates;

  std::string_view text(uint32_t pos, uint32_t size) const { return {source.data() + pos, size}; }
  std::string_view text(const Node& n) const { return text(n.pos, n.size); }
  std::string_view text(const Operand& o) const { return text(o.pos, o.size); }
  std::string_view name(const Operand& o) const { return text(o.pos, o.nameSize); }
  std::string_view commandText(const Operand& first) const {
    return text(first.pos, first.commandSize);
  }
  std::string_view declared(const Pipeline& p, int i) const {
    return text(p.declPos[i], p.declSize[i]);
  }
};

}  // namespace sitesrv::tmpl
