// Renders through the C interface on several threads while another thread reloads the
// templates again and again: every render finishes with one whole set, old or new.

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <testing/TestSupport.hpp>

#include "Templating.hpp"
#include "TemplatingSupport.hpp"

namespace template_engine {
namespace {

using namespace template_engine::testing;

TEST(TemplatingConcurrency, RendersSeeOneWholeSetWhileReloadsRun) {
  resetTemplatingForTest();
  testing_support::TempDir dir;
  // job.tpl and the define it includes change together; a render that mixed the two versions
  // would give neither golden.
  const auto version = [](const std::string& v) {
    return std::map<std::string, std::string>{
        {"job.tpl",
         "# Version: " + v + "\nname: {{ .Job.name }}\nlabel: {{ include \"label\" . }}\n"},
        {"helpers.tpl", "{{ define \"label\" }}" + v + "-{{ .Job.name }}{{ end }}"}};
  };
  writeFiles(dir.str(), version("1.0.0"));
  ASSERT_EQ(initialize(dir.str()), std::nullopt);
  const std::set<std::string> goldens = {"# Version: 1.0.0\nname: j\nlabel: 1.0.0-j",
                                         "# Version: 2.0.0\nname: j\nlabel: 2.0.0-j"};

  constexpr int kRenderers = 8;
  constexpr int kReloads = 1000;
  std::atomic<bool> done{false};
  std::vector<std::vector<std::string>> unexpected(kRenderers);
  std::vector<int> renders(kRenderers, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kRenderers; ++t) {
    threads.emplace_back([&, t]() {
      // At least a few renders each, however fast the reloads finish.
      while (!done.load() || renders[t] < 5) {
        const Rendered result = render("job.tpl", R"({"name": "j"})");
        ++renders[t];
        if (!result.rendered || !goldens.count(*result.rendered) || result.error || result.warning)
          unexpected[t].push_back(result.rendered.value_or("error: " + result.error.value_or("")));
      }
    });
  }
  std::vector<std::string> reloadErrors;
  for (int i = 0; i < kReloads; ++i) {
    writeFiles(dir.str(), version(i % 2 == 0 ? "2.0.0" : "1.0.0"));
    if (std::optional<std::string> error = reload())
      reloadErrors.push_back(*error);
  }
  done = true;
  for (std::thread& thread : threads)
    thread.join();

  EXPECT_TRUE(reloadErrors.empty()) << reloadErrors.front();
  for (int t = 0; t < kRenderers; ++t)
    EXPECT_TRUE(unexpected[t].empty()) << "thread " << t << ": " << unexpected[t].front();
  // The last reload wrote 1.0.0.
  EXPECT_EQ(render("job.tpl", R"({"name": "j"})").rendered, *goldens.begin());
  resetTemplatingForTest();
}

}  // namespace
}  // namespace template_engine
