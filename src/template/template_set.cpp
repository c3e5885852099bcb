#include "template/template_set.h"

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
  tree->source = std::move(text);
  Status s = parseTemplates(*tree, name);
  if (!s) return s.error();
  return TemplateSet(std::move(tree));
}

TemplateSet::TemplateSet(std::unique_ptr<ParseTree> tree) : tree_(std::move(tree)) {}
TemplateSet::TemplateSet(TemplateSet&&) noexcept = default;
TemplateSet& TemplateSet::operator=(TemplateSet&&) noexcept = default;
TemplateSet::~TemplateSet() = default;

Status TemplateSet::execute(std::string_view name, Writer& out, const Value& data,
                            const ExecuteLimits& limits) const {
  auto it = tree_->templates.find(name);
  if (it == tree_->templates.end()) {
    std::string text = "template: no template ";
    appendQuoted(text, name);
    text += " associated with template ";
    appendQuoted(text, tree_->setName);
    return Error{0, std::move(text)};
  }
  return executeTemplate(*tree_, it->second, out, data, limits);
}

bool TemplateSet::contains(std::string_view name) const {
  return tree_->templates.find(name) != tree_->templates.end();
}

std::vector<std::string> TemplateSet::names() const {
  std::vector<std::string> out;
  for (const auto& [name, body] : tree_->templates)
    out.push_back(name);
  return out;
}

}  // namespace sitesrv::tmpl
