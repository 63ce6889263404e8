// The main window's script and style bytes as the program embeds them (brotli-compressed), and the time
// to look them up and decode them, which the shell spends before the page's first draw.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <regex>
#include <string>
#include <vector>

#include "context/asset_map.h"

namespace {

struct PageAssets {
  std::vector<std::string> scripts;  // "/assets/..." paths
  std::vector<std::string> styles;
};

// The scripts and style sheets a page names ("./assets/..." in src= and href=).
PageAssets assets_of(const std::string& page) {
  const std::string html = qm::context::embedded_assets().get(page).value_or("");
  PageAssets out;
  static const std::regex ref(R"re((src|href)="\./(assets/[^"]+\.(js|css))")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
    std::string path = "/" + (*it)[2].str();
    ((*it)[3] == "js" ? out.scripts : out.styles).push_back(std::move(path));
  }
  return out;
}

struct Sizes {
  std::size_t compressed = 0;
  std::size_t plain = 0;
};

Sizes sizes_of(const std::vector<std::string>& paths) {
  Sizes s;
  for (const auto& p : paths) {
    const auto* entry = qm::context::embedded_assets().find(p);
    if (!entry) continue;
    s.compressed += entry->size;
    s.plain += qm::context::embedded_assets().get(p).value_or("").size();
  }
  return s;
}

// Reports the bytes as counters; the timed loop decodes the page and everything it names.
void BM_MainPageAssets(benchmark::State& state) {
  const PageAssets a = assets_of("/index.html");
  if (a.scripts.empty() || a.styles.empty()) {
    state.SkipWithError("the embedded interface has no main page with scripts and a style sheet");
    return;
  }
  const Sizes js = sizes_of(a.scripts);
  const Sizes css = sizes_of(a.styles);
  std::vector<std::string> all{"/index.html"};
  all.insert(all.end(), a.scripts.begin(), a.scripts.end());
  all.insert(all.end(), a.styles.begin(), a.styles.end());
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& p : all) n += qm::context::embedded_assets().get(p).value_or("").size();
    benchmark::DoNotOptimize(n);
  }
  state.counters["script_bytes_compressed"] = static_cast<double>(js.compressed);
  state.counters["script_bytes_plain"] = static_cast<double>(js.plain);
  state.counters["style_bytes_compressed"] = static_cast<double>(css.compressed);
  state.counters["style_bytes_plain"] = static_cast<double>(css.plain);
  state.counters["scripts"] = static_cast<double>(a.scripts.size());
}
BENCHMARK(BM_MainPageAssets)->Unit(benchmark::kMillisecond);

}  // namespace
