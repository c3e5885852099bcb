// Output goes straight to the writer: one write per text node and per printed value, in
// document order, and the first failed write ends the execution with that write's error.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "template/template_set.h"
#include "template/writer.h"

namespace sitesrv::tmpl {
namespace {

// Records every write; fails the write numbered `failAt` (from 1) and every later one.
class RecordingWriter final : public Writer {
 public:
  // Zero is no write's number, so a writer built without an argument accepts whatever it is given.
  explicit RecordingWriter(size_t failAt = 0) : failAt_(failAt) {}
  Status write(std::string_view bytes) override {
    ++calls_;
    // The call is counted before this test and refused without being recorded. Refusing the later
    // writes too lets the count show whether an execution went on after its first failure.
    if (failAt_ != 0 && calls_ >= failAt_) return Error{32, "broken pipe"};
    writes.emplace_back(bytes);
    return {};
  }
  std::vector<std::string> writes;
  size_t calls() const { return calls_; }

 private:
  size_t failAt_;
  size_t calls_ = 0;
};

TemplateSet parsed(std::string_view text) {
  Result<TemplateSet> set = TemplateSet::parse("home.html", text);
  // EXPECT_TRUE, since ASSERT_TRUE returns without a value and cannot stand in a function that
  // returns a TemplateSet.
  EXPECT_TRUE(set.ok()) << set.error().text;
  return std::move(*set);
}

TEST(Streaming, WritesEachTextAndEachPrintedValueOnce) {
  TemplateSet set = parsed(
      "<p>{{1}}</p>{{\"cd\"}}{{define \"t\"}}[{{.}}]{{end}}{{template \"t\" 2.5}}{{$x := 3}}{{if "
      "1}}y{{end}}");
  RecordingWriter w;
  ASSERT_TRUE(set.execute("home.html", w).ok());
  EXPECT_EQ(w.writes, (std::vector<std::string>{"<p>", "1", "</p>", "cd", "[", "2.5", "]", "y"}));
}

TEST(Streaming, WritesNothingForAPageOfDefinitionsAndComments) {
  // The trim marker has to take the line feed, which would otherwise be a text node and a write.
  TemplateSet set = parsed("{{/* c */ -}}\n{{define \"t\"}}x{{end}}");
  RecordingWriter w;
  ASSERT_TRUE(set.execute("home.html", w).ok());
  EXPECT_EQ(w.calls(), 0u);
}

TEST(Streaming, FirstFailedWriteEndsTheExecutionWithItsError) {
  // The third write is "b", so the failure comes before the loop starts.
  TemplateSet set = parsed("a{{1}}b{{range 1000000}}c{{end}}");
  RecordingWriter w(/*failAt=*/3);
  Status s = set.execute("home.html", w);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, 32);
  EXPECT_EQ(s.error().text, "broken pipe");
  EXPECT_EQ(w.writes, (std::vector<std::string>{"a", "1"}));
  EXPECT_EQ(w.calls(), 3u);
}

TEST(Streaming, FailedWriteInsideNestedCallsStopsEveryLevel) {
  // The template calls itself without end and has its "y" after that call, so four levels write
  // "x" and the fifth one's "x" fails. A total of five calls shows that no level went on to "y",
  // nor the page to "z".
  TemplateSet set = parsed("{{define \"r\"}}x{{template \"r\"}}y{{end}}{{template \"r\"}}z");
  RecordingWriter w(/*failAt=*/5);
  Status s = set.execute("home.html", w);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "broken pipe");
  EXPECT_EQ(w.calls(), 5u);
}

TEST(Streaming, StepLimitEndsALoopThatWritesNothing) {
  // The empty body never reaches the writer, so the limit of 1000 steps has to end the loop. The
  // "a" written before it stays written.
  TemplateSet set = parsed("a{{range 9223372036854775807}}{{end}}");
  RecordingWriter w;
  Status s = set.execute("home.html", w, Value::empty(), ExecuteLimits{1000});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text.find("execution step limit exceeded"), std::string::npos);
  EXPECT_EQ(w.writes, (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace sitesrv::tmpl
