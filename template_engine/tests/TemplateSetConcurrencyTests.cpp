// Renders on several threads at once, each on its own clone of one shared parsed set, as the
// plugin's threads do.

#include <template_engine/TemplateSet.hpp>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <template_engine/Functions.hpp>
#include <template_engine/Json.hpp>

namespace template_engine {
namespace {

// Parses one template into a shared set, then has eight threads clone it fifty times each and
// render a job whose id is the thread's number. Each thread writes to its own slot, and the slots
// are compared after the join. Once the threads run, the shared set is only cloned.
TEST(TemplateSetConcurrency, ClonesOfOneSetRenderAtTheSameTime) {
  TemplateSet shared("__launcher_root_template__");
  shared.setFunctions(funcMap(shared));
  ASSERT_EQ(shared.parse("job.tpl", R"({{ define "env" }}{{ range $k, $v := . }}{{ $k }}={{ $v }};)"
                                    R"({{ end }}{{ end }}{{ $_ := set .Job "seen" true }})"
                                    R"({{ include "env" .Job.env }}|{{ toYaml .Job }})"),
            std::nullopt);
  constexpr int kThreads = 8;
  constexpr int kRenders = 50;
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t]() {
      for (int i = 0; i < kRenders; ++i) {
        TemplateSet clone = shared.clone();
        // funcMap takes the set it serves, so the clone gets a map built on itself instead of the
        // one built on `shared`.
        clone.setFunctions(funcMap(clone));
        Value job;
        const std::string json =
            R"({"Job": {"id": ")" + std::to_string(t) + R"(", "env": {"A": "1", "B": "2"}}})";
        if (readJson(json, &job))
          return;
        std::string out;
        if (std::optional<std::string> error = clone.execute("job.tpl", job, &out))
          out = *error;
        // The vector has its full size before the threads start and no two threads share an
        // element, so no lock is needed.
        results[t] = out;
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(results[t], "A=1;B=2;|env:\n  A: \"1\"\n  B: \"2\"\nid: \"" + std::to_string(t) +
                              "\"\nseen: true");
  }
}

}  // namespace
}  // namespace template_engine
