// The Slurm plugin program against the Slurm test cluster (SLURM_CONF; run as root after
// `eval "$(scripts/slurm/start)"`):
// - submission rate: 120 jobs of vx-alice through the built launcher's POST /v1/jobs from 4
//   clients at once, against 4 loops of `sbatch --wrap true` as vx-alice, in 7 alternating
//   rounds of the same run; the median of the rounds' ratios and their range;
// - the listing of 5,000 held jobs: squeue's CPU for printing the plugin's listing against the
//   plugin's CPU for reading it, in the same iterations (BM_ListingReadAgainstSqueue; run it on
//   its own, since the jobs it adds stay held until the end of the run and their cancelled
//   records for MinJobAge after it);
// - polling: 10, 100 and 1,000 held jobs of the plugin, adopted at start-up; the plugin's CPU
//   time per listing, divided by the jobs, and the listings per interval;
// - cluster information for a user with 10,000 images against one without an image directory,
//   in alternating batches of the same run (the share of the image walk);
// - the listing interval and vx-alice's job-end latency beside 1,200 held jobs of vx-bob named
//   as the plugin's, without a metadata line, released at once, against the same figures on a
//   quiet cluster in the same run (BM_ListingBesideAnotherUsersEndingJobs; on its own too).
// Every job is cancelled at the end.

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <Interleaved.hpp>

#include <testing/JsonFixtures.hpp>
#include <testing/LauncherRunner.hpp>
#include <testing/PluginExchange.hpp>
#include <testing/PluginProcess.hpp>
#include <testing/SlurmCluster.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include <slurm_plugin/Options.hpp>
#include <slurm_plugin/SlurmCommand.hpp>
#include <slurm_plugin/SlurmJobs.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A folder every account may read, with the plugin's profile files and a tag of its own.
class Workspace {
 public:
  // Each workspace its own plugin name: the jobs one benchmark leaves are not the next one's.
  Workspace() : tag_("bench" + std::to_string(::getpid()) + "-" + std::to_string(++count_)) {
    ::chmod(dir_.str().c_str(), 0755);
    for (const char* sub : {"logs", "storage", "tools"}) {
      fs::create_directories(dir_.file(sub));
      ::chmod(dir_.file(sub).c_str(), 01777);
    }
    writeProfiles("");
    // squeue records each listing's end, and when it was (seconds since the epoch).
    const std::string squeue = dir_.file("tools/squeue");
    std::ofstream(squeue)
        << "#!/bin/sh\n/usr/bin/squeue \"$@\"\nrc=$?\necho end $(date +%s.%N) >> '"
        << dir_.file("tools/listings") << "'\nexit $rc\n";
    ::chmod(squeue.c_str(), 0755);
    // The other tools as they are: a wrapper would cost each submission a shell more than the
    // raw sbatch loops pay.
    for (const char* tool : {"sbatch", "scancel", "scontrol", "sinfo", "sstat", "srun"})
      fs::create_symlink(std::string("/usr/bin/") + tool, dir_.file(std::string("tools/") + tool));
  }
  ~Workspace() { cancelJobs(); }

  const std::string& tag() const { return tag_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  void writeProfiles(const std::string& users) const {
    std::ofstream(file("launcher.slurm.profiles.conf")) << users;
    std::ofstream(file("launcher.slurm.resources.conf")) << "";
    ::chmod(file("launcher.slurm.profiles.conf").c_str(), 0644);
    ::chmod(file("launcher.slurm.resources.conf").c_str(), 0644);
  }
  std::size_t listings() const {
    return testing_support::countOccurrences(testing_support::readFile(file("tools/listings")),
                                             "end");
  }
  // When each listing ended, in seconds since the epoch.
  std::vector<double> listingEnds() const {
    std::vector<double> ends;
    std::istringstream lines(testing_support::readFile(file("tools/listings")));
    std::string word;
    double at = 0;
    while (lines >> word >> at)
      ends.push_back(at);
    return ends;
  }

  // The options of launcher.slurm.conf (or of the command line) for the plugin.
  std::vector<std::string> options() const {
    return {"slurm-service-user=root",
            "slurm-update-interval=1",
            "plugin-name=" + tag_,
            "drastel-path=" VX_DRASTEL,
            "slurm-bin-path=" + file("tools"),
            "user-storage-path=" + file("storage") + "/{USER}",
            "profile-config=" + file("launcher.slurm.profiles.conf"),
            "resource-profile-config=" + file("launcher.slurm.resources.conf")};
  }

  void cancelJobs() const {
    static_cast<void>(std::system(("squeue --noheader --format='%i %j' | grep -F 'cluster[" + tag_ +
                                   "]' | cut -d' ' -f1 | xargs -r scancel")
                                      .c_str()));
  }

 private:
  static inline int count_ = 0;
  testing_support::TempDir dir_;
  std::string tag_;
};

bool clusterReady(benchmark::State& state) {
  if (testing_support::slurmConf().empty() || ::geteuid() != 0 ||
      !testing_support::accountExists("vx-alice")) {
    state.SkipWithError("needs root, vx-alice and the Slurm test cluster (SLURM_CONF)");
    return false;
  }
  return true;
}

// Runs `command` as vx-alice through setpriv; true when it exited with 0.
bool runAsAlice(const std::string& command) {
  return std::system(("setpriv --reuid vx-alice --regid vx-alice --init-groups " + command +
                      " >/dev/null 2>&1")
                         .c_str()) == 0;
}

// ---- Submission rate -------------------------------------------------------------------------

constexpr int kSubmissions = 120;
constexpr int kClients = 4;
constexpr int kRounds = 7;

// `count` jobs from `clients` threads, each running `submitOne` in turn; jobs per second, or 0
// when one failed.
double submissionRate(int clients, int count, const std::function<bool()>& submitOne) {
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int client = 0; client < clients; ++client) {
    threads.emplace_back([&] {
      for (int i = 0; i < count / clients; ++i) {
        if (!submitOne())
          ++failures;
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return failures == 0 ? count / seconds : 0.0;
}

// Four clients through the launcher's POST /v1/jobs against four loops of `sbatch --wrap true` as
// vx-alice, in alternating rounds of the same run; the medians side by side.
void BM_SubmissionRate(benchmark::State& state) {
  if (!clusterReady(state))
    return;
  Workspace workspace;
  std::string config;
  for (const std::string& option : workspace.options())
    config += option + "\n";
  std::ofstream(workspace.file("launcher.slurm.conf")) << config;
  ::chmod(workspace.file("launcher.slurm.conf").c_str(), 0644);

  test_support::LauncherRunner::Options options;
  options.launcherPath = VX_LAUNCHER;
  options.signingKeyPath = VX_REQUEST_SIGNING_KEY;
  options.clusters = {"[cluster]\nname=Bench\ntype=Slurm\nexe=" VX_SLURM_LAUNCHER "\nconfig-file=" +
                      workspace.file("launcher.slurm.conf") + "\n"};
  options.environment["LSAN_OPTIONS"] = "detect_leaks=0";
  test_support::LauncherRunner launcher(options);
  if (!launcher.start()) {
    state.SkipWithError("the launcher did not start");
    return;
  }
  test_support::LauncherRequest request;
  request.method = "POST";
  request.uri = "/v1/jobs";
  request.user = "vx-alice";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = R"({"cluster":"Bench","name":"bench","command":"true","workingDirectory":"/tmp"})";
  const auto throughLauncher = [&] { return launcher.send(request).status == 200; };
  const auto rawSbatch = [&] {
    return runAsAlice("sbatch --parsable --output=/dev/null --job-name=" + workspace.tag() +
                      "-raw --chdir=/tmp --wrap=true");
  };

  for (auto _ : state) {
    std::vector<double> ours;
    std::vector<double> raw;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
      ours.push_back(submissionRate(kClients, kSubmissions, throughLauncher));
      raw.push_back(submissionRate(kClients, kSubmissions, rawSbatch));
      // Each round against the raw loops right after it: the machine's load drifts.
      ratios.push_back(raw.back() > 0 ? ours.back() / raw.back() : 0);
    }
    state.counters["clients4_jobs_per_s"] = vx_bench::median(ours);
    state.counters["raw_sbatch4_jobs_per_s"] = vx_bench::median(raw);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    // Above 1: the launcher submits faster than the raw loops.
    state.counters["ratio"] = vx_bench::median(ratios);
  }
  static_cast<void>(std::system(("scancel --name=" + workspace.tag() + "-raw").c_str()));
}
BENCHMARK(BM_SubmissionRate)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- The listing: the plugin's reading of it against squeue's own CPU -------------------------

// A child's whole standard output and the CPU (user and system) it used, in seconds.
struct ChildRun {
  std::string output;
  double cpuSeconds = 0;
  bool exitedWithZero = false;
};

ChildRun runChild(const std::vector<std::string>& argv) {
  ChildRun run;
  int fds[2];
  if (::pipe(fds) != 0)
    return run;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned == 0) {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;)
      run.output.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) == pid) {
      run.exitedWithZero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
  }
  ::close(fds[0]);
  return run;
}

double threadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The plugin's listing of every job the controller holds (at least `jobs`: held launcher jobs of
// vx-alice are added up to that count), run as the plugin runs it; squeue's CPU for printing it
// and the plugin's CPU for reading it, medians side by side. Goal: reading costs at most a
// quarter of printing ("ratio" 4 or more).
void BM_ListingReadAgainstSqueue(benchmark::State& state) {
  if (!clusterReady(state))
    return;
  const int jobs = static_cast<int>(state.range(0));
  Workspace workspace;
  using job_launcher::impls::slurm::Options;
  std::vector<std::string> arguments = {"vexmoor-slurm-launcher", "--config-file=/dev/null",
                                        "--slurm-service-user=root",
                                        "--plugin-name=" + workspace.tag()};
  std::vector<char*> argv;
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  std::ostringstream warnings;
  if (Options::getInstance().read(static_cast<int>(argv.size()), argv.data(), warnings).exit()) {
    state.SkipWithError("the plugin's options were refused");
    return;
  }
  job_launcher::impls::slurm::setObjectHelpersDependencies();

  std::vector<std::string> squeue = {"/usr/bin/squeue"};
  for (const std::string& argument :
       job_launcher::impls::slurm::SlurmCommand::squeueCommand().arguments())
    squeue.push_back(argument);
  squeue.push_back(job_launcher::impls::slurm::longSummaryFormat());
  const auto held = [&] {
    const ChildRun run =
        runChild({"/usr/bin/squeue", "--noheader", "--states=PENDING", "--format=%i"});
    return static_cast<int>(std::count(run.output.begin(), run.output.end(), '\n'));
  };
  const int missing = jobs - held();
  if (missing > 0) {
    // Eight submitting at once: a few seconds for thousands.
    static_cast<void>(std::system(
        ("seq " + std::to_string(missing) +
         " | xargs -P 8 -I{} setpriv --reuid vx-alice --regid vx-alice --init-groups sbatch "
         "--parsable -H --output=/dev/null --chdir=/tmp --wrap=true "
         "'--job-name=[Vexmoor Launcher] cluster[" +
         workspace.tag() + "]held {}' >/dev/null 2>&1")
            .c_str()));
  }

  if (held() < jobs * 95 / 100) {
    state.SkipWithError("the controller holds fewer jobs than asked for");
    return;
  }
  std::vector<double> printing;
  std::vector<double> reading;
  std::size_t bytes = 0;
  std::size_t lines = 0;
  std::size_t read = 0;
  for (auto _ : state) {
    const ChildRun run = runChild(squeue);
    if (!run.exitedWithZero) {
      state.SkipWithError("squeue failed");
      return;
    }
    const double start = threadCpuSeconds();
    job_launcher::impls::slurm::JobList list;
    const core::Error parsed = job_launcher::impls::slurm::parseJobSummaries(run.output, &list);
    reading.push_back(threadCpuSeconds() - start);
    if (parsed) {
      state.SkipWithError("the listing could not be read");
      return;
    }
    printing.push_back(run.cpuSeconds);
    benchmark::DoNotOptimize(list);
    bytes = run.output.size();
    lines = static_cast<std::size_t>(std::count(run.output.begin(), run.output.end(), '\n'));
    read = list.size();
  }
  const double squeueMedian = vx_bench::median(printing);
  const double readMedian = vx_bench::median(reading);
  state.counters["jobs_listed"] = static_cast<double>(lines);
  state.counters["launcher_jobs_read"] = static_cast<double>(read);
  state.counters["listing_bytes"] = static_cast<double>(bytes);
  state.counters["squeue_cpu_ms"] = squeueMedian * 1e3;
  state.counters["read_cpu_ms"] = readMedian * 1e3;
  // Above 1: reading costs less than printing; the goal is 4.
  state.counters["ratio"] = readMedian > 0 ? squeueMedian / readMedian : 0;
}
BENCHMARK(BM_ListingReadAgainstSqueue)
    ->Arg(5000)
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- The plugin on its pipes -----------------------------------------------------------------

// The plugin started as the launcher starts it, bootstrapped.
std::unique_ptr<test_support::PluginProcess> startPlugin(const Workspace& workspace) {
  std::vector<std::string> arguments = {"--server-user=root",
                                        "--scratch-path=" + workspace.file("scratch"),
                                        "--logging-dir=" + workspace.file("logs"),
                                        "--heartbeat-interval-seconds=0",
                                        "--plugin-metrics-interval-seconds=0",
                                        "--config-file=/dev/null"};
  for (const std::string& option : workspace.options())
    arguments.push_back("--" + option);
  auto plugin = std::make_unique<test_support::PluginProcess>(
      VX_SLURM_LAUNCHER, arguments,
      std::vector<std::string>{"VX_LOG_DIR=" + workspace.file("logs"),
                               "LSAN_OPTIONS=detect_leaks=0"});
  plugin->writeFrame(
      R"({"messageType":1,"requestId":1,"version":{"major":3,"minor":0,"patch":0}})");
  return plugin->readFrame(120s) ? std::move(plugin) : nullptr;
}

// The process's user and system CPU time, in microseconds.
double cpuMicroseconds(pid_t pid) {
  std::istringstream stat(testing_support::readFile("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  // The command name may hold blanks; the fields after its ")" are counted from there.
  std::string text = stat.str();
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14)
      utime = std::stoull(field);
    if (i == 15)
      stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_ListingCost(benchmark::State& state) {
  if (!clusterReady(state))
    return;
  const int jobs = static_cast<int>(state.range(0));
  Workspace workspace;
  for (int i = 0; i < jobs; ++i) {
    runAsAlice(
        "sbatch --parsable -H --output=/dev/null --chdir=/tmp --wrap=true "
        "'--job-name=[Vexmoor Launcher] cluster[" +
        workspace.tag() + "]held" + std::to_string(i) + "'");
  }
  std::unique_ptr<test_support::PluginProcess> plugin = startPlugin(workspace);
  if (!plugin) {
    state.SkipWithError("the plugin did not start");
    return;
  }
  constexpr std::size_t kListings = 10;
  for (auto _ : state) {
    testing_support::waitUntil([&] { return workspace.listings() >= 1; }, 60s);
    const std::size_t first = workspace.listings();
    const double cpuBefore = cpuMicroseconds(plugin->pid());
    const auto start = Clock::now();
    testing_support::waitUntil([&] { return workspace.listings() >= first + kListings; }, 120s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double perListing = (cpuMicroseconds(plugin->pid()) - cpuBefore) / kListings;
    state.counters["cpu_us_per_listing"] = perListing;
    state.counters["cpu_us_per_listing_per_job"] = perListing / jobs;
    state.counters["listings_per_interval"] = kListings / seconds;
  }
  plugin->closeStdin();
  plugin->waitForExit(30s);
}
BENCHMARK(BM_ListingCost)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// ---- Another user's many jobs without a metadata line -----------------------------------------

double epochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The times between the ends of consecutive listings that ended in [from, to].
std::vector<double> listingIntervals(const Workspace& workspace, double from, double to) {
  std::vector<double> intervals;
  const std::vector<double> ends = workspace.listingEnds();
  for (std::size_t i = 1; i < ends.size(); ++i) {
    if (ends[i - 1] >= from && ends[i] <= to)
      intervals.push_back(ends[i] - ends[i - 1]);
  }
  return intervals;
}

double highest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// vx-alice's jobs through the plugin, the i-th sleeping `first` + i * `step` seconds (so that
// their ends fall at every point of the listings' cycle) and then writing when it ended; for
// each, how long after that end its "Finished" reached the status stream (0 when it did not
// within a minute and a half after the sleeps). `whileRunning` runs once they are submitted.
std::vector<double> jobEndLatencies(test_support::PluginExchange& exchange,
                                    const Workspace& workspace, std::uint64_t* requestId, int count,
                                    double first, double step,
                                    const std::function<void()>& whileRunning) {
  std::vector<std::string> ids;
  std::vector<std::string> stamps;
  for (int i = 0; i < count; ++i) {
    const std::string stamp = workspace.file("storage/ended-" + std::to_string(++*requestId));
    char sleep[32];
    std::snprintf(sleep, sizeof(sleep), "%.2f", first + i * step);
    const std::optional<core::json::Object> answer = exchange.submit(
        *requestId, "vx-alice",
        R"({"name":"alice-end","user":"vx-alice","workingDirectory":"/tmp","command":"sleep )" +
            std::string(sleep) + "; date +%s.%N > " + stamp + R"("})");
    core::json::Object submitted = answer ? *answer : core::json::Object();
    ids.push_back(submitted["jobs"].isArray() && !submitted["jobs"].getArray().isEmpty()
                      ? submitted["jobs"].getArray()[0].getObject()["id"].getString()
                      : std::string());
    stamps.push_back(stamp);
  }
  if (whileRunning)
    whileRunning();
  // Each arrival noted at the first look that finds it (the stream is read in between).
  std::vector<double> arrived(ids.size(), 0);
  exchange.readUntil(
      [&] {
        bool all = true;
        for (std::size_t i = 0; i < ids.size(); ++i) {
          if (arrived[i] > 0)
            continue;
          const std::vector<std::string> seen = exchange.statuses(ids[i]);
          if (std::find(seen.begin(), seen.end(), "Finished") != seen.end())
            arrived[i] = epochSeconds();
          else
            all = false;
        }
        return all;
      },
      std::chrono::seconds(static_cast<long>(first + count * step) + 90));
  std::vector<double> latencies;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    double ended = 0;
    std::istringstream(testing_support::readFile(stamps[i])) >> ended;
    latencies.push_back(arrived[i] > 0 && ended > 0 ? arrived[i] - ended : 0);
  }
  return latencies;
}

// The plugin on its pipes, listing every second. Quiet: vx-alice's jobs end, and the listings
// go on, with nothing else of the plugin's on the cluster. Loaded: vx-bob has `jobs` held jobs
// named as the plugin's whose output holds no metadata line, which the plugin takes up while
// they wait; vx-alice's jobs are running when he releases all of his at once, and they end
// while his run and end. The figures of both, and loaded against quiet: the listing intervals
// (median and highest) and the time from the end of each of vx-alice's jobs to its "Finished"
// on the status stream (median and highest of twelve).
void BM_ListingBesideAnotherUsersEndingJobs(benchmark::State& state) {
  if (!clusterReady(state) || !testing_support::accountExists("vx-bob"))
    return;
  const int jobs = static_cast<int>(state.range(0));
  Workspace workspace;
  std::unique_ptr<test_support::PluginProcess> plugin = startPlugin(workspace);
  if (!plugin) {
    state.SkipWithError("the plugin did not start");
    return;
  }
  test_support::PluginExchange exchange(*plugin, 120s);
  if (!exchange.openStatusStream()) {
    state.SkipWithError("no status stream");
    return;
  }
  std::uint64_t requestId = 100;
  // Ends 1.07 s apart: over a dozen of them, at every point of the one-second listing cycle.
  constexpr int kAliceJobs = 12;
  constexpr double kEndStep = 1.07;
  for (auto _ : state) {
    // Quiet.
    testing_support::waitUntil([&] { return workspace.listings() >= 3; }, 60s);
    double from = epochSeconds();
    const std::vector<double> quietLatencies =
        jobEndLatencies(exchange, workspace, &requestId, kAliceJobs, 4, kEndStep, nullptr);
    testing_support::waitUntil([&] { return workspace.listings() >= 3; }, 60s);
    const std::vector<double> quietIntervals = listingIntervals(workspace, from, epochSeconds());

    // vx-bob's held jobs, taken up by the plugin while they wait.
    const std::string held = workspace.file("bob-held");
    static_cast<void>(std::system(
        ("seq " + std::to_string(jobs) +
         " | xargs -P 8 -I{} setpriv --reuid vx-bob --regid vx-bob --init-groups sbatch "
         "--parsable -H --output=/dev/null --chdir=/tmp --wrap=true "
         "'--job-name=[Vexmoor Launcher] cluster[" +
         workspace.tag() + "]bob {}' 2>/dev/null | cut -d';' -f1 > " + held)
            .c_str()));
    std::vector<std::string> bobIds;
    std::istringstream heldIds(testing_support::readFile(held));
    for (std::string id; heldIds >> id;)
      bobIds.push_back(id);
    const bool adopted = testing_support::waitUntil(
        [&] { return exchange.state(++requestId, "*").getSize() >= bobIds.size() * 95 / 100; },
        300s, 2s);
    if (bobIds.size() < static_cast<std::size_t>(jobs) * 95 / 100 || !adopted) {
      state.SkipWithError("vx-bob's jobs were not queued or not taken up");
      break;
    }
    std::string release = "scontrol release ";
    for (std::size_t i = 0; i < bobIds.size(); ++i)
      release += (i == 0 ? "" : ",") + bobIds[i];

    // Loaded: his jobs released while hers run, the listings measured until his are over.
    from = epochSeconds();
    double released = 0;
    const std::vector<double> loadedLatencies =
        jobEndLatencies(exchange, workspace, &requestId, kAliceJobs, 5, kEndStep, [&] {
          // Hers are running when his are released.
          std::this_thread::sleep_for(3s);
          released = epochSeconds();
          static_cast<void>(std::system((release + " >/dev/null 2>&1").c_str()));
        });
    testing_support::waitUntil(
        [&] {
          const ChildRun left = runChild({"/usr/bin/squeue", "--noheader", "--user=vx-bob",
                                          "--states=PENDING,RUNNING,COMPLETING", "--format=%i"});
          return left.output.empty();
        },
        300s, 1s);
    const double over = epochSeconds();
    testing_support::waitUntil([&] { return workspace.listings() >= 3; }, 60s);
    const std::vector<double> loadedIntervals = listingIntervals(workspace, from, epochSeconds());

    const double quietInterval = vx_bench::median(quietIntervals);
    const double quietLatency = vx_bench::median(quietLatencies);
    state.counters["bob_jobs"] = static_cast<double>(bobIds.size());
    state.counters["bob_jobs_run_s"] = over - released;
    state.counters["quiet_interval_s"] = quietInterval;
    state.counters["quiet_interval_max_s"] = highest(quietIntervals);
    state.counters["loaded_interval_s"] = vx_bench::median(loadedIntervals);
    state.counters["loaded_interval_max_s"] = highest(loadedIntervals);
    state.counters["quiet_end_latency_s"] = quietLatency;
    state.counters["loaded_end_latency_s"] = vx_bench::median(loadedLatencies);
    state.counters["loaded_end_latency_max_s"] = highest(loadedLatencies);
    // At most 3: loaded against quiet, medians; and the highest loaded interval against the
    // quiet median.
    state.counters["interval_ratio"] =
        quietInterval > 0 ? vx_bench::median(loadedIntervals) / quietInterval : 0;
    state.counters["interval_max_ratio"] =
        quietInterval > 0 ? highest(loadedIntervals) / quietInterval : 0;
    state.counters["end_latency_ratio"] =
        quietLatency > 0 ? vx_bench::median(loadedLatencies) / quietLatency : 0;
    state.counters["quiet_end_latency_max_s"] = highest(quietLatencies);
  }
  workspace.cancelJobs();
  plugin->closeStdin();
  plugin->waitForExit(60s);
}
BENCHMARK(BM_ListingBesideAnotherUsersEndingJobs)
    ->Arg(1200)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_ClusterInfoWithImages(benchmark::State& state) {
  if (!clusterReady(state))
    return;
  Workspace workspace;
  const fs::path images = workspace.file("images");
  for (int i = 0; i < 10000; ++i) {
    const fs::path dir = images / ("tool-" + std::to_string(i % 40));
    fs::create_directories(dir);
    std::ofstream(dir / (std::to_string(i) + ".sif")) << "";
  }
  // vx-alice has the images; root has no image directory.
  workspace.writeProfiles("[vx-alice]\nsingularity-image-directory=" + images.string() + "\n");
  std::unique_ptr<test_support::PluginProcess> plugin = startPlugin(workspace);
  if (!plugin) {
    state.SkipWithError("the plugin did not start");
    return;
  }
  std::uint64_t requestId = 100;
  const auto ask = [&](const char* user) {
    const std::uint64_t id = ++requestId;
    plugin->writeFrame(R"({"messageType":9,"requestId":)" + std::to_string(id) +
                       R"(,"requestUsername":")" + user + R"(","username":")" + user + R"("})");
    while (std::optional<std::string> frame = plugin->readFrame(60s)) {
      core::json::Object answer = testing_support::parseObject(*frame);
      if (answer["messageType"].getInt() != 0 && answer["requestId"].getUInt64() == id)
        return;
    }
  };
  vx_bench::runInterleaved(
      state, 5, [&] { ask("root"); }, [&] { ask("vx-alice"); });
  plugin->closeStdin();
  plugin->waitForExit(30s);
}
BENCHMARK(BM_ClusterInfoWithImages)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
