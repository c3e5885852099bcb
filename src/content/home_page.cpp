#include "content/home_page.h"

#include <string>
#include <string_view>

#include "content/read_file.h"
#include "server/replies.h"
#include "template/template_set.h"
#include "template/writer.h"

namespace sitesrv::content {
namespace {

constexpr const char* kPagePath = "templates/home.html";
// The main template is named after the last element of the page's path.
constexpr std::string_view kPageName = "home.html";
constexpr std::string_view kNotFoundMessage = "template not found";
constexpr int kNotFoundStatus = 500;

// The engine's writer over the response: each write goes to the response as it is made, and
// a failed one (the client went away) stops the execution.
class ResponseSink final : public tmpl::Writer {
 public:
  explicit ResponseSink(server::ResponseWriter& w) : w_(w) {}
  Status write(std::string_view bytes) override {
    Result<size_t> n = w_.write(bytes);
    if (!n) return n.error();
    return {};
  }

 private:
  server::ResponseWriter& w_;
};

}  // namespace

void handleRoot(server::ResponseWriter& w, server::Request& /*r*/) {
  // A read failure and a parse failure get the same answer; neither is logged.
  Result<std::string> bytes = readWholeFile(kPagePath);
  if (!bytes) return server::errorReply(w, kNotFoundMessage, kNotFoundStatus);
  Result<tmpl::TemplateSet> page = tmpl::TemplateSet::parseOwned(kPageName, std::move(*bytes));
  if (!page) return server::errorReply(w, kNotFoundMessage, kNotFoundStatus);
  ResponseSink sink(w);
  // Whatever was written before an execution error is the response; the error goes nowhere.
  (void)page->execute(kPageName, sink);
}

}  // namespace sitesrv::content
