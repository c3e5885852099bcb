// Parse plus execute of whole pages, as the home page does per request: a 4 KB page with
// about twenty actions, and a 64 KB page of mostly text.

#include <benchmark/benchmark.h>

#include <string>

#include "template/template_set.h"
#include "template/writer.h"

namespace {

using sitesrv::tmpl::TemplateSet;

// Counts the bytes, as a response writer would take them, without keeping them.
class CountingWriter final : public sitesrv::tmpl::Writer {
 public:
  sitesrv::Status write(std::string_view bytes) override {
    bytes_ += bytes.size();
    return {};
  }
  size_t bytes_ = 0;
};

std::string paragraph(int i) {
  return "<p class=\"item\">Paragraph " + std::to_string(i) +
         " of plain page text that a site owner wrote, with a <a href=\"/static/x.html\">link</a> "
         "and some more words to make a realistic line length for an HTML page.</p>\n";
}

std::string realisticPage() {
  std::string page =
      "{{- /* the home page */ -}}\n{{define \"title\"}}Example site{{end -}}\n"
      "{{define \"item\"}}<li>{{.}}</li>{{end -}}\n<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"
      "<meta charset=\"utf-8\">\n<title>{{template \"title\"}}</title>\n</head>\n<body>\n"
      "<h1>{{template \"title\"}}</h1>\n{{- $n := 3}}\n<h2>{{printf \"%d steps\" $n}}</h2>\n<ol>\n"
      "{{- range $i := $n}}\n{{if eq $i 0}}{{template \"item\" \"Write the page\"}}"
      "{{- else if eq $i 1}}{{template \"item\" \"Add files\"}}{{- else}}{{template \"item\" "
      "\"Run\"}}{{end}}"
      "{{- end}}\n</ol>\n<p>{{html \"<b>Tom & Jerry</b>\"}} {{.Title}} {{len \"abc\"}}</p>\n";
  for (int i = 0; page.size() < 3900; ++i)
    page += paragraph(i);
  page += "<footer>{{printf \"Rendered by %s.\" \"sitesrv\"}}</footer>\n</body>\n</html>\n";
  return page;
}

std::string textPage() {
  std::string page = "<!DOCTYPE html>\n<html><body>\n<h1>{{\"Archive\"}}</h1>\n";
  for (int i = 0; page.size() < 65000; ++i)
    page += paragraph(i);
  page += "{{/* end */}}</body></html>\n";
  return page;
}

void parseAndExecute(benchmark::State& state, const std::string& page) {
  size_t out = 0;
  for (auto _ : state) {
    sitesrv::Result<TemplateSet> set = TemplateSet::parse("home.html", page);
    CountingWriter w;
    if (!set || !set->execute("home.html", w).ok()) {
      state.SkipWithError("page failed");
      return;
    }
    out = w.bytes_;
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.counters["page_bytes"] = static_cast<double>(page.size());
  state.counters["output_bytes"] = static_cast<double>(out);
}

void BM_RealisticPage4K(benchmark::State& state) {
  parseAndExecute(state, realisticPage());
}
void BM_TextPage64K(benchmark::State& state) {
  parseAndExecute(state, textPage());
}

BENCHMARK(BM_RealisticPage4K);
BENCHMARK(BM_TextPage64K);

}  // namespace

BENCHMARK_MAIN();
