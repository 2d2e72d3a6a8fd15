// The file monitor's snapshot work on a 100 000-entry tree: a full rescan after an event
// queue overflow (one scan, one sort and one merge pass), and applying single events, whose
// parent is found by a linear pre-order search of the snapshot.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <shared_core/FilePath.hpp>

#include <core/system/FileScanner.hpp>
#include <core/system/file_monitor/FileSnapshot.hpp>

namespace {

namespace fs = std::filesystem;
namespace impl = core::system::file_monitor::impl;
using core::FileInfo;
using core::system::FileChangeEvent;
using Tree = core::tree<FileInfo>;

std::string numbered(std::string prefix, int number) {
  prefix.append(std::to_string(number));
  return prefix;
}

// 50 directories of 40 directories of 49 files each: 100 050 entries below the root.
constexpr int kTop = 50;
constexpr int kMiddle = 40;
constexpr int kFiles = 49;

class DiskTree {
 public:
  DiskTree() {
    std::string pattern = (fs::temp_directory_path() / "vx-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (int i = 0; i < kTop; ++i) {
      for (int j = 0; j < kMiddle; ++j) {
        const fs::path dir = root_ / numbered("d", i) / numbered("e", j);
        fs::create_directories(dir);
        for (int k = 0; k < kFiles; ++k)
          std::ofstream(dir / numbered("file-", k));
      }
    }
  }
  ~DiskTree() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

void BM_Rescan100kEntries(benchmark::State& state) {
  static DiskTree files;
  const FileInfo root{core::FilePath(files.root().string())};
  core::system::FileScannerOptions options;
  options.recursive = true;
  Tree snapshot(root);
  if (core::system::scanFiles(snapshot.begin(), options, &snapshot))
    state.SkipWithError("scan failed");

  std::size_t reported = 0;
  for (auto _ : state) {
    core::Error error = impl::discoverAndProcessFileChanges(
        root, true, impl::FileFilter(), impl::BeforeScan(), &snapshot,
        [&reported](const std::vector<FileChangeEvent>& events) { reported += events.size(); });
    if (error)
      state.SkipWithError(error.getSummary().c_str());
  }
  state.counters["entries"] = static_cast<double>(snapshot.size() - 1);
  state.counters["reported"] = static_cast<double>(reported);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(snapshot.size()));
}
BENCHMARK(BM_Rescan100kEntries)->Unit(benchmark::kMillisecond);

// The same shape in memory only: applying events needs no files.
Tree memoryTree() {
  Tree tree(FileInfo("/r", true));
  auto root = tree.begin();
  for (int i = 0; i < kTop; ++i) {
    auto top = tree.append_child(root, FileInfo(numbered("/r/d", i), true));
    for (int j = 0; j < kMiddle; ++j) {
      auto middle = tree.append_child(top, FileInfo(top->absolutePath() + numbered("/e", j), true));
      for (int k = 0; k < kFiles; ++k)
        tree.append_child(
            middle, FileInfo(middle->absolutePath() + numbered("/file-", k), false, 1, 100, false));
    }
  }
  return tree;
}

// An added and a removed file under one directory, each located as the back end does: the
// parent by a pre-order search, then the entry among its children. The argument picks the
// parent: 0 near the start of the tree, 1 in the middle, 2 at the end.
void BM_ApplyEventsOn100kTree(benchmark::State& state) {
  Tree tree = memoryTree();
  const int top = state.range(0) == 0 ? 0 : state.range(0) == 1 ? kTop / 2 : kTop - 1;
  const std::string parentPath = numbered("/r/d", top) + numbered("/e", kMiddle - 1);
  const FileInfo added(parentPath + "/file-new", false, 1, 100, false);

  auto findParent = [&tree, &parentPath]() {
    for (auto it = tree.begin(); it != tree.end(); ++it) {
      if (impl::fileInfoHasPath(*it, parentPath))
        return it;
    }
    return tree.end();
  };

  std::vector<FileChangeEvent> events;
  for (auto _ : state) {
    events.clear();
    auto parent = findParent();
    core::Error error =
        impl::applyFileAdded(parent, FileChangeEvent(FileChangeEvent::FileAdded, added), true,
                             impl::FileFilter(), impl::BeforeScan(), &events, &tree);
    if (error)
      state.SkipWithError(error.getSummary().c_str());
    parent = findParent();
    impl::applyFileRemoved(parent, FileChangeEvent(FileChangeEvent::FileRemoved, added), true,
                           &events, &tree);
    benchmark::DoNotOptimize(events.data());
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ApplyEventsOn100kTree)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
