// Parse plus execute of whole pages, as the home page does per request: a 4 KB page with
// about twenty actions, a 4 KB page dense with actions as site owners write them, and a 64 KB
// page of mostly text.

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

// One row of the action-dense page, about 200 bytes: a printf with a width, an html call, two
// calls of a defined template, a range over 4 and an if/else: eleven actions.
std::string actionRow(int i) {
  std::string n = std::to_string(i);
  return "<tr>{{printf \"%-6s|%4d\" \"row\" " + n + "}}<td>{{html \"<b>A & B</b>\"}}" +
         "{{template \"cell\" " + n + "}}{{template \"cell\" \"x\"}}\n<td>{{range $k := 4}}" +
         "<i>{{$k}}</i>{{end}}<td>{{if lt " + n + " 10}}small{{else}}large{{end}}</tr>\n";
}

std::string actionPage() {
  std::string page =
      "{{define \"cell\"}}<td class=\"cell\">{{.}}</td>{{end -}}\n<!DOCTYPE html>\n<html>\n"
      "<body>\n<table>\n";
  for (int i = 0; page.size() < 3950; ++i)
    page += actionRow(i);
  page += "</table>\n</body>\n</html>\n";
  return page;
}

size_t actionCount(const std::string& page) {
  size_t n = 0;
  for (size_t at = page.find("{{"); at != std::string::npos; at = page.find("{{", at + 2))
    ++n;
  return n;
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
  state.counters["actions"] = static_cast<double>(actionCount(page));
}

void BM_RealisticPage4K(benchmark::State& state) {
  parseAndExecute(state, realisticPage());
}
void BM_ActionPage4K(benchmark::State& state) {
  parseAndExecute(state, actionPage());
}
void BM_TextPage64K(benchmark::State& state) {
  parseAndExecute(state, textPage());
}

BENCHMARK(BM_RealisticPage4K);
BENCHMARK(BM_ActionPage4K);
BENCHMARK(BM_TextPage64K);

// Parse alone (and the set's destruction), the half of the work that ends before the first
// write: the figure that the parser's changes move.
void parseOnly(benchmark::State& state, const std::string& page) {
  for (auto _ : state) {
    sitesrv::Result<TemplateSet> set = TemplateSet::parse("home.html", page);
    if (!set) {
      state.SkipWithError("page failed");
      return;
    }
    benchmark::DoNotOptimize(set);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.counters["actions"] = static_cast<double>(actionCount(page));
}

void BM_ParseRealisticPage4K(benchmark::State& state) {
  parseOnly(state, realisticPage());
}
void BM_ParseActionPage4K(benchmark::State& state) {
  parseOnly(state, actionPage());
}

BENCHMARK(BM_ParseRealisticPage4K);
BENCHMARK(BM_ParseActionPage4K);

// Execute only: the page parsed once, executed in the loop, as for a page whose parse is kept.
void executeOnly(benchmark::State& state, const std::string& page) {
  sitesrv::Result<TemplateSet> set = TemplateSet::parse("home.html", page);
  if (!set) {
    state.SkipWithError("page failed to parse");
    return;
  }
  size_t out = 0;
  for (auto _ : state) {
    CountingWriter w;
    if (!set->execute("home.html", w).ok()) {
      state.SkipWithError("page failed");
      return;
    }
    out = w.bytes_;
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.counters["output_bytes"] = static_cast<double>(out);
}

void BM_ExecuteRealisticPage4K(benchmark::State& state) {
  executeOnly(state, realisticPage());
}
void BM_ExecuteActionPage4K(benchmark::State& state) {
  executeOnly(state, actionPage());
}

BENCHMARK(BM_ExecuteRealisticPage4K);
BENCHMARK(BM_ExecuteActionPage4K);

}  // namespace

BENCHMARK_MAIN();
