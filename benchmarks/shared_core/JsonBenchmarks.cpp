// Every protocol message and job file goes through Object::parse (with its object kind check)
// and write. A job record of about 2 KB stands for a typical message, an array of 1,000 job
// records for a job list. The "_Reference" cases run plain RapidJSON on the same text.

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <shared_core/json/Json.hpp>

#include "Interleaved.hpp"

namespace {

// The texts parsed here are fixed: one that stopped parsing would be measured as an empty value.
template <typename T>
void parseBenchmarkText(T& target, const std::string& text) {
  // An Error that tests true means the parse failed. Benchmarks call this ahead of their loops, so
  // the throw comes before anything is timed.
  if (core::Error error = target.parse(text))
    throw std::runtime_error("benchmark text does not parse: " + error.asString());
}

// Builds the record with core::json and returns what write() makes of it, so both libraries later
// parse text that this library produced. The job sits under the "job" key of an enclosing message,
// and jobRecords depends on that key to take it out again.
std::string jobRecord() {
  core::json::Object job;
  job["id"] = "5f3c9a1e2b7d4c8e9f0a1b2c3d4e5f60";
  job["cluster"] = "Local";
  job["name"] = "Train the gradient-boosted model on the full data set";
  job["user"] = "vx-alice";
  job["group"] = "vx-staff";
  job["command"] = "/usr/bin/R --no-save";
  job["exe"] = "";
  job["workingDirectory"] = "/home/vx-alice/projects/forecasting";
  job["host"] = "compute-node-17.cluster.example";
  job["status"] = "Running";
  job["statusMessage"] = "";
  job["submissionTime"] = "2024-06-11T08:15:42.123456Z";
  job["lastUpdateTime"] = "2024-06-11T08:16:03.654321Z";
  job["pid"] = 123456;
  job["exitCode"] = core::json::Value();
  job["stdoutFile"] = "/home/vx-alice/.local/share/halvery/jobs/output/5f3c9a1e.stdout";
  job["stderrFile"] = "/home/vx-alice/.local/share/halvery/jobs/output/5f3c9a1e.stderr";
  core::json::Array args;
  for (const char* arg : {"--session-id", "a1b2c3d4", "--port", "39217", "--verbose", "1"}) {
    args.push_back(arg);
  }
  job["args"] = args;
  core::json::Array environment;
  for (int i = 0; i < 8; ++i) {
    core::json::Object variable;
    variable["name"] = "HALVERY_VARIABLE_" + std::to_string(i);
    // The factor makes the values differ in content and length: 0 for i = 0, 7919 for 1, 15838 for
    // 2 and 55433 for 7.
    variable["value"] = "/opt/halvery/lib/value-number-" + std::to_string(i * 7919);
    environment.push_back(variable);
  }
  job["environment"] = environment;
  core::json::Array limits;
  for (const char* type : {"cpuCount", "memory", "memorySwap", "cpuTime"}) {
    core::json::Object limit;
    limit["type"] = type;
    // The three limit values are quoted strings in the text. Number parsing is exercised by pid,
    // messageType, requestId and cpuUsageRatio instead.
    limit["value"] = "4096";
    limit["defaultValue"] = "1024";
    limit["maxValue"] = "65536";
    limits.push_back(limit);
  }
  job["resourceLimits"] = limits;
  core::json::Array mounts;
  core::json::Object mount;
  mount["mountPath"] = "/data/shared";
  mount["readOnly"] = true;
  core::json::Object source;
  source["path"] = "/srv/nfs/shared-data";
  source["host"] = "nfs.cluster.example";
  mount["nfsSource"] = source;
  mounts.push_back(mount);
  job["mounts"] = mounts;
  core::json::Array tags;
  for (const char* tag : {"r-session", "forecasting", "gpu-optional"})
    tags.push_back(tag);
  job["tags"] = tags;
  job["cpuUsageRatio"] = 0.8375;

  core::json::Object message;
  message["messageType"] = 2;
  message["requestId"] = 41735;
  message["requestUsername"] = "vx-alice";
  message["job"] = job;
  return message.write();
}

// 1,000 job records of about 1.2 KB each, as a job list answer carries them.
std::string jobRecords() {
  core::json::Object message;
  parseBenchmarkText(message, jobRecord());
  // Only the inner job is repeated; the message fields around it are dropped, so each element of
  // the array is a bare job object.
  core::json::Object job = message["job"].getObject();
  core::json::Array records;
  for (int i = 0; i < 1000; ++i) {
    // Starting at 10000 keeps the suffix at five digits, 10000 to 10999, so the ids are distinct
    // and equally long. The pids likewise stay at six digits, 100000 to 100999, and every record
    // has the same size.
    job["id"] = "5f3c9a1e2b7d4c8e9f0a1b2c3d4e" + std::to_string(10000 + i);
    job["pid"] = 100000 + i;
    records.push_back(job);
  }
  return records.write();
}

// Both texts are built on the first call, whichever one is asked for, and live until the program
// ends, so callers may keep the reference. Benchmarks call this before their timed loop, or the
// first iteration would pay for building 1,000 records. Any value other than 0 selects the array.
const std::string& textFor(int which) {
  static const std::string record = jobRecord();
  static const std::string records = jobRecords();
  return which == 0 ? record : records;
}

// Arg 0: the job record; arg 1: the 1,000 records.
void BM_JsonParse_Reference(benchmark::State& state) {
  const std::string& text = textFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A fresh Document in each iteration puts its memory allocation and its destruction inside the
    // timing, just as the fresh Object or Array does in the counterpart below.
    rapidjson::Document document;
    document.Parse(text.c_str(), text.size());
    benchmark::DoNotOptimize(document.HasParseError());
  }
  // iterations() is signed and size() is unsigned, so the product is cast back to the signed type
  // that SetBytesProcessed takes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse_Reference)->Arg(0)->Arg(1);

void BM_JsonParse_Ours(benchmark::State& state) {
  const std::string& text = textFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The outermost kind of the text decides the type: the single record is a JSON object, the
    // 1,000 records are a JSON array. The branch is repeated in each iteration, but its cost is
    // tiny beside a parse.
    if (state.range(0) == 0) {
      core::json::Object object;
      core::Error error = object.parse(text);
      benchmark::DoNotOptimize(error);
    } else {
      core::json::Array array;
      core::Error error = array.parse(text);
      benchmark::DoNotOptimize(error);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse_Ours)->Arg(0)->Arg(1);

void BM_JsonWrite_Reference(benchmark::State& state) {
  const std::string& text = textFor(static_cast<int>(state.range(0)));
  // Parsed once ahead of the loop, so that only serialising is timed.
  rapidjson::Document document;
  document.Parse(text.c_str(), text.size());
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    // core::json's write() returns a std::string, so the reference copies its buffer into one too;
    // without this copy it would do less work than the case it is compared with.
    std::string written(buffer.GetString(), buffer.GetSize());
    benchmark::DoNotOptimize(written);
  }
}
BENCHMARK(BM_JsonWrite_Reference)->Arg(0)->Arg(1);

void BM_JsonWrite_Ours(benchmark::State& state) {
  const std::string& text = textFor(static_cast<int>(state.range(0)));
  // A Value can hold either an object or an array, so one variable serves both texts and no branch
  // on the argument is needed.
  core::json::Value value;
  parseBenchmarkText(value, text);
  for (auto _ : state) {
    std::string written = value.write();
    benchmark::DoNotOptimize(written);
  }
}
BENCHMARK(BM_JsonWrite_Ours)->Arg(0)->Arg(1);

// The same work as BM_JsonParse_Ours with argument 0, but without the branch in the loop. It pairs
// with BM_JsonValueParse: the difference between the two is the cost of the kind check.
void BM_JsonObjectParse(benchmark::State& state) {
  const std::string text = jobRecord();
  for (auto _ : state) {
    core::json::Object object;
    core::Error error = object.parse(text);
    benchmark::DoNotOptimize(error);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // The real length of the record, for turning the time per iteration into a cost per byte.
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_JsonObjectParse);

// The same without the kind check, to show what the check costs.
void BM_JsonValueParse(benchmark::State& state) {
  const std::string text = jobRecord();
  for (auto _ : state) {
    core::json::Value value;
    core::Error error = value.parse(text);
    benchmark::DoNotOptimize(error);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonValueParse);

// Writes from an Object, where BM_JsonWrite_Ours writes from a Value.
void BM_JsonWrite(benchmark::State& state) {
  core::json::Object object;
  parseBenchmarkText(object, jobRecord());
  for (auto _ : state) {
    std::string text = object.write();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_JsonWrite);

void BM_JsonObjectParseAndWrite(benchmark::State& state) {
  const std::string text = jobRecord();
  for (auto _ : state) {
    core::json::Object object;
    core::Error error = object.parse(text);
    // Writes the object just parsed, so one iteration is a full round trip from text to text,
    // including the destruction of the object and of the string.
    std::string written = object.write();
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(written);
  }
}
BENCHMARK(BM_JsonObjectParseAndWrite);

void BM_JsonCopy(benchmark::State& state) {
  core::json::Object object;
  parseBenchmarkText(object, jobRecord());
  for (auto _ : state) {
    // The copy dies at the end of each iteration, so the figure covers copying and destroying
    // together.
    core::json::Object copy = object;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_JsonCopy);

void BM_JsonMove(benchmark::State& state) {
  core::json::Object a;
  parseBenchmarkText(a, jobRecord());
  core::json::Object b;
  for (auto _ : state) {
    // Moving there and back leaves the record in a again, so every iteration starts from the same
    // state. The reported time is therefore that of two move assignments, not one.
    b = std::move(a);
    a = std::move(b);
    // Makes the compiler treat memory as observed here, so that it cannot drop the pair of moves
    // as having no effect.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_JsonMove);

// The same pairs alternating in batches (arg 0: the job record, 30 parses a batch; arg 1: the
// 1,000 records, one parse a batch).
void BM_JsonParseInterleaved(benchmark::State& state) {
  const std::string& text = textFor(static_cast<int>(state.range(0)));
  const bool record = state.range(0) == 0;
  vx_bench::runInterleaved(
      state, record ? 30 : 1,
      [&] {
        // The document is local to the lambda, so its destruction counts towards this side; the
        // Object and Array on the other side are local for the same reason.
        rapidjson::Document document;
        document.Parse(text.c_str(), text.size());
        benchmark::DoNotOptimize(document.HasParseError());
      },
      [&] {
        if (record) {
          core::json::Object object;
          benchmark::DoNotOptimize(object.parse(text));
        } else {
          core::json::Array array;
          benchmark::DoNotOptimize(array.parse(text));
        }
      });
}
BENCHMARK(BM_JsonParseInterleaved)->Arg(0)->Arg(1);

void BM_JsonWriteInterleaved(benchmark::State& state) {
  const std::string& text = textFor(static_cast<int>(state.range(0)));
  // Both trees come from the same text and are built before the batches start, so the two lambdas
  // below only serialise.
  rapidjson::Document document;
  document.Parse(text.c_str(), text.size());
  core::json::Value value;
  parseBenchmarkText(value, text);
  vx_bench::runInterleaved(
      state, state.range(0) == 0 ? 30 : 1,
      [&] {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        document.Accept(writer);
        std::string written(buffer.GetString(), buffer.GetSize());
        benchmark::DoNotOptimize(written);
      },
      [&] {
        std::string written = value.write();
        benchmark::DoNotOptimize(written);
      });
}
BENCHMARK(BM_JsonWriteInterleaved)->Arg(0)->Arg(1);

}  // namespace
