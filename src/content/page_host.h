#pragma once
// The home page's execution on its connection task.

#include "server/response_writer.h"
#include "template/execution_host.h"

namespace sitesrv::content {

// Pauses let the worker's other connections run, and end the execution once the client has
// gone, so that a page that runs for hours without writing stops with its client. Deep
// nesting goes on on one of the worker's deep stacks.
class PageHost final : public tmpl::ExecutionHost {
 public:
  explicit PageHost(server::ResponseWriter& w) : w_(w) {}

  Status pause() override;
  Status runDeep(UniqueFunction<void()> body) override;

 private:
  server::ResponseWriter& w_;
};

}  // namespace sitesrv::content
