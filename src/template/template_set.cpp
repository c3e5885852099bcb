/*
 * Parses template text into a heap-held tree, then finds templates in that tree by name to run or
 * list them. Parsing hands out a set only on success, so the other methods start from a complete
 * tree.
 */
#include "template/template_set.h"

#include <algorithm>

#include "template/executor.h"
#include "template/format.h"
#include "template/parse_tree.h"
#include "template/parser.h"

namespace sitesrv::tmpl {

Result<TemplateSet> TemplateSet::parse(std::string_view name, std::string_view text) {
  return parseOwned(name, std::string(text));
}

Result<TemplateSet> TemplateSet::parseOwned(std::string_view name, std::string text) {
  auto tree = std::make_unique<ParseTree>();
  // The text must be in the tree before the parser runs, since parseTemplates receives only the
  // tree and the name.
  tree->source = std::move(text);
  Status s = parseTemplates(*tree, name);
  if (!s) return s.error();
  return TemplateSet(std::move(tree));
}

TemplateSet::TemplateSet(std::unique_ptr<ParseTree> tree) : tree_(std::move(tree)) {}
// Defaulted here because destroying the tree needs the full ParseTree type, which the header only
// forward-declares. A moved-from set holds a null tree_, so assign to it or destroy it, nothing
// else.
TemplateSet::TemplateSet(TemplateSet&&) noexcept = default;
TemplateSet& TemplateSet::operator=(TemplateSet&&) noexcept = default;
TemplateSet::~TemplateSet() = default;

Status TemplateSet::execute(std::string_view name, Writer& out, const Value& data,
                            const ExecuteLimits& limits) const {
  const TemplateBody* body = tree_->templates.find(name);
  if (body == nullptr) {
    std::string text = "template: no template ";
    appendQuoted(text, name);
    text += " associated with template ";
    appendQuoted(text, tree_->setName);
    return Error{0, std::move(text)};
  }
  return executeTemplate(*tree_, *body, out, data, limits);
}

bool TemplateSet::contains(std::string_view name) const {
  return tree_->templates.find(name) != nullptr;
}

std::vector<std::string> TemplateSet::names() const {
  std::vector<std::string> out;
  for (const TemplateBody& body : tree_->templates.all())
    out.emplace_back(body.name);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace sitesrv::tmpl
