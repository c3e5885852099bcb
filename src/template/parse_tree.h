#pragma once
// The parsed form of a template set. Nodes live in flat vectors owned by the set and refer to
// each other by index; lists are chains through `next`. Texts are views into the set's own
// copy of the source, or into its storage of decoded literals.

#include <cstdint>
#include <forward_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "template/value.h"

namespace sitesrv::tmpl {

using Index = uint32_t;
constexpr Index kNone = UINT32_MAX;

enum class OperandKind : uint8_t {
  kLiteral,  // bool, number, string or character literal: `literal`
  kNil,
  kDot,
  kField,     // a field chain on dot
  kVariable,  // `name`, with `hasFields` when a field chain follows
  kFunction,  // a built-in: `function`; `hasFields` when a field chain follows
  kPipeline,  // parenthesized: `pipeline`; `hasFields` when a field chain follows
};

struct Operand {
  OperandKind kind = OperandKind::kLiteral;
  bool hasFields = false;
  bool overflowsInt = false;  // an integer literal that fits only an unsigned 64-bit number
  uint8_t function = 0;
  uint32_t pos = 0;
  Index next = kNone;
  Index pipeline = kNone;
  Index literal = kNone;  // the literal's value in ParseTree::literals
  std::string_view text;  // source text, field chain included
  std::string_view name;  // variable name, "$" included
};

struct Command {
  Index firstOperand = kNone;
  Index next = kNone;
  uint32_t pos = 0;
  std::string_view text;
};

struct Pipeline {
  Index firstCommand = kNone;
  uint32_t pos = 0;
  uint8_t declCount = 0;
  bool isAssign = false;  // "=" rather than ":="
  std::string_view decl[2];
};

enum class NodeKind : uint8_t { kText, kAction, kIf, kWith, kRange, kTemplate, kBreak, kContinue };

struct Node {
  NodeKind kind = NodeKind::kText;
  bool hasElse = false;
  uint32_t pos = 0;
  Index next = kNone;
  Index pipeline = kNone;  // kNone for a template call without one
  Index list = kNone;      // first node of the body
  Index elseList = kNone;  // first node of the else list
  std::string_view text;   // the bytes of a text node; the source of an action otherwise
  std::string_view name;   // the called template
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

struct ParseTree {
  std::string source;   // the set's own copy of the template text
  std::string setName;  // the main template's name, for locations in error messages
  // Literal values that differ from their source text; a list, so that views into the values
  // stay valid as more are added, and nothing is allocated for a page that needs none.
  std::forward_list<std::string> decoded;
  std::vector<Node> nodes;
  std::vector<Pipeline> pipelines;
  std::vector<Command> commands;
  std::vector<Operand> operands;
  std::vector<Value> literals;
  TemplateTable templates;
};

}  // namespace sitesrv::tmpl
