// Renders of a job-sized template (50 environment entries, ranges, two includes, toYaml) on one
// and on eight threads, each a clone of the parsed set with its own function table, as the
// plugin renders. Beside them: parsing the template, cloning a set of ten templates, and the
// floor, the same YAML written straight from the same JSON with yaml-cpp's emitter. And the
// whole render as the plugin calls it, through the C interface (clone, render, pull-secret
// injection, result copies), while the templates are reloaded every 100 ms: renders per
// second and the 99th percentile of one render's time; and one such render with a pull secret
// beside the floor, paired for the ratio. And the Kubernetes plugin's built-in job.tpl with
// the sample job of its template check, as the plugin renders one submission.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <yaml-cpp/yaml.h>

#include <template_engine/TemplateEngine.h>
#include <template_engine/Functions.hpp>
#include <template_engine/Json.hpp>
#include <template_engine/TemplateSet.hpp>

#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>
#include <kubernetes_plugin/KubernetesTemplating.hpp>

namespace {

using namespace template_engine;

const char* kJobTemplate = R"(# Version: 2.5.0
{{- define "labels" }}
app.kubernetes.io/managed-by: launcher
{{- range $k, $v := .labels }}
{{ $k }}: {{ quote $v }}
{{- end }}
{{- end }}
{{- define "env" }}
{{- range .environment }}
- name: {{ .name }}
  value: {{ quote .value }}
{{- end }}
{{- end }}
apiVersion: batch/v1
kind: Job
metadata:
  generateName: {{ .Job.generateName }}
  labels:{{ include "labels" .Job.metadata | nindent 4 }}
spec:
  backoffLimit: 0
  template:
    metadata:
      annotations:
        {{- range $i, $tag := .Job.tags }}
        USER_TAG_{{ $i }}: {{ quote $tag }}
        {{- end }}
        user: {{ quote .Job.user }}
        name: {{ quote .Job.name }}
    spec:
      restartPolicy: Never
      {{- if .Job.volumes }}
      volumes:
        {{- range .Job.volumes }}
        - {{ toYaml . | nindent 10 | trim }}
        {{- end }}
      {{- end }}
      containers:
        - name: vx-launcher-container
          image: {{ .Job.container.image }}
          command: ["/bin/sh"]
          args: ["-c", {{ quote (printf "%s %s" .Job.command (join " " .Job.args)) }}]
          env:{{ include "env" .Job | nindent 12 }}
          resources:
            limits:
              {{- range .Job.resourceLimits }}
              {{- if eq .type "cpuCount" }}
              cpu: {{ .value }}
              {{- else }}{{ if eq .type "memory" }}
              memory: {{ printf "%sM" .value }}
              {{- end }}{{ end }}
              {{- end }}
)";

std::string jobJson() {
  std::string env;
  for (int i = 0; i < 50; ++i) {
    env += std::string(i == 0 ? "" : ",") + R"({"name": "VAR_)" + std::to_string(i) +
           R"(", "value": "value number )" + std::to_string(i) + R"("})";
  }
  return R"({"Job": {"generateName": "job-", "user": "alice", "name": "analysis",
    "command": "python", "args": ["train.py", "--epochs", "10"],
    "tags": ["a", "b", "c"], "container": {"image": "registry/image:1.2"},
    "metadata": {"labels": {"team": "data", "tier": "batch"}},
    "volumes": [{"name": "home", "hostPath": {"path": "/home/alice"}},
                {"name": "scratch", "emptyDir": {}}],
    "resourceLimits": [{"type": "cpuCount", "value": "2"}, {"type": "memory", "value": "512"}],
    "environment": [)" +
         env + "]}}";
}

TemplateSet parsedSet(int templates) {
  TemplateSet set("__launcher_root_template__");
  set.setFunctions(funcMap(set));
  if (set.parse("job.tpl", kJobTemplate))
    std::abort();
  for (int i = 1; i < templates; ++i) {
    if (set.parse("extra" + std::to_string(i) + ".tpl", kJobTemplate))
      std::abort();
  }
  return set;
}

const TemplateSet& sharedSet() {
  static const TemplateSet set = parsedSet(1);
  return set;
}

// One render of job.tpl per iteration, each on a clone of `set` as the plugin renders.
void renderEachIteration(benchmark::State& state, const TemplateSet& set, const std::string& json) {
  Value data;
  if (readJson(json, &data))
    std::abort();
  std::size_t bytes = 0;
  for (auto _ : state) {
    TemplateSet clone = set.clone();
    clone.setFunctions(funcMap(clone));
    std::string out;
    if (clone.execute("job.tpl", data, &out))
      std::abort();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
}

void BM_Render(benchmark::State& state) {
  renderEachIteration(state, sharedSet(), jobJson());
}
BENCHMARK(BM_Render)->Threads(1)->Threads(8)->UseRealTime();

// The plugin's built-in job.tpl and the template input of its sample job.
const TemplateSet& builtInJobSet() {
  static const TemplateSet set = [] {
    TemplateSet parsed("__launcher_root_template__");
    parsed.setFunctions(funcMap(parsed));
    if (parsed.parse("job.tpl", job_launcher::impls::kubernetes::templating::builtInJobTemplate()))
      std::abort();
    return parsed;
  }();
  return set;
}

std::string sampleJobInput() {
  namespace kubernetes = job_launcher::impls::kubernetes;
  core::json::Object input;
  if (kubernetes::createJobTemplateInput(kubernetes::templating::createSampleJob("alice"), true,
                                         &input, 1.0, 1.0))
    std::abort();
  return input.write();
}

void BM_RenderBuiltInJobTemplate(benchmark::State& state) {
  renderEachIteration(state, builtInJobSet(), "{\"Job\": " + sampleJobInput() + "}");
}
BENCHMARK(BM_RenderBuiltInJobTemplate)->Threads(1)->Threads(8)->UseRealTime();

void BM_ReadJobJson(benchmark::State& state) {
  const std::string json = jobJson();
  for (auto _ : state) {
    Value data;
    benchmark::DoNotOptimize(readJson(json, &data));
  }
}
BENCHMARK(BM_ReadJobJson);

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    TemplateSet set("__launcher_root_template__");
    set.setFunctions(funcMap(set));
    benchmark::DoNotOptimize(set.parse("job.tpl", kJobTemplate));
  }
}
BENCHMARK(BM_Parse);

void BM_CloneSetOfTen(benchmark::State& state) {
  const TemplateSet set = parsedSet(10);
  for (auto _ : state) {
    TemplateSet clone = set.clone();
    clone.setFunctions(funcMap(clone));
    benchmark::DoNotOptimize(clone);
  }
}
BENCHMARK(BM_CloneSetOfTen);

void emit(YAML::Emitter& out, const rapidjson::Value& value) {
  if (value.IsObject()) {
    out << YAML::BeginMap;
    for (const auto& member : value.GetObject()) {
      out << YAML::Key << std::string(member.name.GetString(), member.name.GetStringLength())
          << YAML::Value;
      emit(out, member.value);
    }
    out << YAML::EndMap;
  } else if (value.IsArray()) {
    out << YAML::BeginSeq;
    for (const auto& element : value.GetArray())
      emit(out, element);
    out << YAML::EndSeq;
  } else if (value.IsString()) {
    out << std::string(value.GetString(), value.GetStringLength());
  } else if (value.IsNumber()) {
    out << value.GetDouble();
  } else if (value.IsBool()) {
    out << value.GetBool();
  } else {
    out << YAML::Null;
  }
}

// The floor: no template at all, the job JSON read and written as YAML directly.
void yamlFloor(benchmark::State& state) {
  const std::string json = jobJson();
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(json.data(), json.size());
    YAML::Emitter out;
    emit(out, document["Job"]);
    benchmark::DoNotOptimize(out.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_YamlEmitterFloor(benchmark::State& state) {
  yamlFloor(state);
}
BENCHMARK(BM_YamlEmitterFloor)->Threads(1)->Threads(8)->UseRealTime();

TemplateText counted(const std::string& text) {
  return TemplateText{text.data(), static_cast<std::int64_t>(text.size())};
}

// The engine initialised once on a directory holding job.tpl; the directory stays until exit.
const std::string& engineDirectory() {
  static const std::string directory = []() {
    char pattern[] = "/tmp/vx-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
      std::abort();
    std::ofstream(std::string(pattern) + "/job.tpl") << kJobTemplate;
    const std::string made = pattern;
    if (char* error = InitializeTemplating(counted(made))) {
      std::fprintf(stderr, "%s\n", error);
      std::abort();
    }
    return made;
  }();
  return directory;
}

// Reloads the templates every 100 ms for as long as it lives.
class Reloader {
 public:
  Reloader()
      : thread_([this]() {
          while (!stop_.load()) {
            free(ReloadTemplating());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  ~Reloader() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The job object itself: the engine puts it under "Job".
std::string jobObjectJson() {
  std::string job = jobJson();
  return job.substr(std::string(R"({"Job": )").size(),
                    job.size() - std::string(R"({"Job": )").size() - 1);
}

// A render with pull-secret injection through the C interface beside the YAML floor, one
// thread, no reloads: the goal is a render at least as fast as the floor.
void BM_RenderWithPullSecret_Reference(benchmark::State& state) {
  yamlFloor(state);
}
BENCHMARK(BM_RenderWithPullSecret_Reference);

void BM_RenderWithPullSecret_Ours(benchmark::State& state) {
  engineDirectory();
  const std::string job = jobObjectJson();
  const std::string name = "job.tpl";
  const std::string secret = "job-pull-secret";
  for (auto _ : state) {
    const TemplateRenderResult result =
        RenderTemplate(counted(name), counted(job), counted(secret));
    if (result.rendered == nullptr || result.warning != nullptr) {
      state.SkipWithError("the render failed");
      return;
    }
    free(result.rendered);
    free(result.error);
    free(result.warning);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderWithPullSecret_Ours);

// Argument 0: without a pull secret; 1: with one, so the rendered Job is read, changed and
// written again.
void BM_RenderThroughCInterface(benchmark::State& state) {
  engineDirectory();
  static Reloader* reloader = nullptr;
  if (state.thread_index() == 0)
    reloader = new Reloader;
  const std::string job = jobObjectJson();
  const std::string name = "job.tpl";
  const std::string secret = state.range(0) != 0 ? "job-pull-secret" : "";
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const TemplateRenderResult result =
        RenderTemplate(counted(name), counted(job), counted(secret));
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (result.rendered == nullptr || result.warning != nullptr)
      std::abort();
    free(result.rendered);
    free(result.error);
    free(result.warning);
  }
  if (state.thread_index() == 0) {
    delete reloader;
    reloader = nullptr;
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty())
    state.counters["p99_us"] =
        benchmark::Counter(micros[micros.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderThroughCInterface)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
