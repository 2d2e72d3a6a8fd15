// The file monitor rescans whole directory trees with the scanner: a recursive scan of a
// 20 000-entry tree must stay at one listing per directory and one lstat per entry.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include <core/system/FileScanner.hpp>

namespace {

namespace fs = std::filesystem;

std::string numbered(std::string prefix, int number) {
  prefix.append(std::to_string(number));
  return prefix;
}

// 20 directories of 20 directories of 49 files each, plus the directories: 20 020 entries.
class ScanTree {
 public:
  ScanTree() {
    std::string pattern = (fs::temp_directory_path() / "vx-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (int i = 0; i < 20; ++i) {
      for (int j = 0; j < 20; ++j) {
        const fs::path dir = root_ / numbered("d", i) / numbered("e", j);
        fs::create_directories(dir);
        for (int k = 0; k < 49; ++k)
          std::ofstream(dir / numbered("file-", k)) << k;
      }
    }
  }
  ~ScanTree() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

void BM_RecursiveScan20000Entries(benchmark::State& state) {
  static ScanTree files;
  core::system::FileScannerOptions options;
  options.recursive = true;
  options.yield = state.range(0) != 0;
  std::size_t entries = 0;
  for (auto _ : state) {
    core::tree<core::FileInfo> tree(core::FileInfo(files.root().string(), true));
    core::Error error = core::system::scanFiles(tree.begin(), options, &tree);
    if (error)
      state.SkipWithError(error.getSummary().c_str());
    entries = tree.size() - 1;
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(entries));
}
BENCHMARK(BM_RecursiveScan20000Entries)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
