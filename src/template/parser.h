#pragma once
// Builds the parse tree of a template set from its text in one pass.

#include <string_view>

#include "base/result.h"
#include "template/parse_tree.h"

namespace sitesrv::tmpl {

// Fills `tree` (whose `source` holds the text) with every template of the text, the main one
// named `name`. On failure the tree is unusable and the error is the first parse error.
Status parseTemplates(ParseTree& tree, std::string_view name);

}  // namespace sitesrv::tmpl
