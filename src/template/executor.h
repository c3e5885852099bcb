#pragma once
// Runs one template of a parsed set against a writer.

#include "base/result.h"
#include "template/parse_tree.h"
#include "template/template_set.h"
#include "template/value.h"
#include "template/writer.h"

namespace sitesrv::tmpl {

Status executeTemplate(const ParseTree& tree, const TemplateBody& main, Writer& out,
                       const Value& data, const ExecuteLimits& limits);

}  // namespace sitesrv::tmpl
