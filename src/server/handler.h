#pragma once

#include "server/request.h"
#include "server/response_writer.h"

namespace sitesrv::server {

// Anything that answers requests. serve runs on the connection's task and returns when its
// response is complete.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void serve(ResponseWriter& w, Request& r) = 0;
};

// A handler made of a plain function such as handleRoot.
class FunctionHandler final : public Handler {
 public:
  using Fn = void (*)(ResponseWriter&, Request&);
  explicit FunctionHandler(Fn fn) : fn_(fn) {}
  void serve(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  Fn fn_;
};

}  // namespace sitesrv::server
