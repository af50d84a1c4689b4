// The seeded folder tree of the scan benchmark on disk, and the work folder
// it lives in, shared by the benchmarks that run over that tree.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pw::bench {

// The seed of the tree every benchmark over it uses.
inline constexpr uint64_t kTreeSeed = 20261218;

struct Folder {
  std::string path;  // relative to the tree's top
  unsigned depth;
};

// The shape of a tree: how deep its folders go and what its names are like.
struct TreeShape {
  unsigned max_folder_depth = 11;
  unsigned han_percent = 15;  // names in Chinese
  unsigned han_words = 2;     // two-character words per Chinese name, at least
  unsigned syllables = 2;     // syllables per other name, at least (up to two more)
  // The word in a benchmark's marker and output ("" for the usual tree).
  const char* word = "";
};
// The usual tree: paths of about 90 bytes, 15 % of the names Chinese.
inline constexpr TreeShape kUsualTree{};
// A deep tree: folders 24 levels deep, longer names, 30 % of them Chinese
// (paths of about 550 bytes).
inline constexpr TreeShape kDeepTree{24, 30, 3, 6, "deep"};

// The words the tree's names are made of, and the extensions of its files.
inline constexpr const char* kTreeSyllables[] = {"ka", "ro", "mi",  "te", "sun", "lo", "an", "ve",
                                                 "do", "pi", "qu",  "ex", "ba",  "ze", "fi", "ul",
                                                 "gr", "no", "way", "be", "ch",  "ol", "tr", "si"};
inline constexpr const char* kTreeHan[] = {"项目", "报告", "会议", "记录", "照片", "合同",
                                           "發票", "週報", "数据", "行程", "重庆", "音乐"};
inline constexpr const char* kTreeExtensions[] = {".pdf", ".docx", ".JPG", ".txt",  ".cpp",
                                                  ".mp3", ".zip",  ".png", ".xlsx", ""};

// A name of a tree of `shape`, drawn from `rng`, made unique by `unique`:
// Chinese words, or syllables with now and then a capital first letter.
template <typename Rng>
std::string tree_name(Rng& rng, uint64_t unique, const TreeShape& shape) {
  std::string out;
  if (rng() % 100 < shape.han_percent) {
    for (size_t w = 0, n = shape.han_words + rng() % 2; w < n; ++w)
      out += kTreeHan[rng() % std::size(kTreeHan)];
  } else {
    for (size_t s = 0, n = shape.syllables + rng() % 3; s < n; ++s)
      out += kTreeSyllables[rng() % std::size(kTreeSyllables)];
    if (rng() % 4 == 0) out[0] = static_cast<char>(out[0] - 'a' + 'A');
  }
  out += '_';
  out += std::to_string(unique);
  return out;
}

// A file's extension, drawn from `rng`.
template <typename Rng>
const char* tree_extension(Rng& rng) {
  return kTreeExtensions[rng() % std::size(kTreeExtensions)];
}

// Writes the tree of `entries` entries for `seed` below `top` (which exists).
// Folders are made depth by depth, each under a random folder of the level
// above, about 1.5 sub-folders per folder; files go into random folders of
// depth 2 and more. Files are created on several threads. Answers the mean
// length of the entries' paths below `top`, in bytes.
inline double generate_tree(const std::string& top, size_t entries, uint64_t seed,
                            const TreeShape& shape = kUsualTree) {
  std::mt19937_64 rng(seed);
  auto name = [&](uint64_t unique) { return tree_name(rng, unique, shape); };

  const unsigned kMaxFolderDepth = shape.max_folder_depth;
  const size_t folder_count = entries / 10;
  // Folders per depth grow by half at each level.
  std::vector<double> weights(kMaxFolderDepth + 1, 0.0);
  double total = 0;
  for (unsigned d = 1; d <= kMaxFolderDepth; ++d) total += weights[d] = std::pow(1.5, d - 1);
  std::vector<std::vector<size_t>> by_depth(kMaxFolderDepth + 1);
  std::vector<Folder> folders;
  folders.reserve(folder_count + 1);
  folders.push_back({"", 0});
  by_depth[0].push_back(0);
  for (unsigned d = 1; d <= kMaxFolderDepth && folders.size() <= folder_count; ++d) {
    const size_t want = std::max<size_t>(1, size_t(double(folder_count) * weights[d] / total));
    for (size_t i = 0; i < want && folders.size() <= folder_count; ++i) {
      const auto& parents = by_depth[d - 1];
      const Folder& parent = folders[parents[rng() % parents.size()]];
      std::string path = parent.path.empty() ? "" : parent.path + "/";
      path += name(folders.size());
      by_depth[d].push_back(folders.size());
      folders.push_back({std::move(path), d});
      if (::mkdir((top + "/" + folders.back().path).c_str(), 0755) != 0) {
        std::perror("mkdir");
        std::exit(1);
      }
    }
  }
  std::vector<size_t> holders;
  for (unsigned d = 2; d <= kMaxFolderDepth; ++d)
    holders.insert(holders.end(), by_depth[d].begin(), by_depth[d].end());
  std::vector<std::string> files;
  const size_t file_count = entries - (folders.size() - 1);
  files.reserve(file_count);
  for (size_t i = 0; i < file_count; ++i) {
    std::string path = top + "/" + folders[holders[rng() % holders.size()]].path + "/";
    // One file in a hundred is hidden: the walkers skip it, fd lists it.
    if (rng() % 100 == 0) path += '.';
    path += name(i);
    path += tree_extension(rng);
    files.push_back(std::move(path));
  }
  double path_bytes = 0;
  for (size_t f = 1; f < folders.size(); ++f) path_bytes += double(folders[f].path.size());
  for (const std::string& file : files) path_bytes += double(file.size() - top.size() - 1);
  std::vector<std::thread> threads;
  const size_t workers = 8;
  for (size_t t = 0; t < workers; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = t; i < files.size(); i += workers) {
        const int fd = ::open(files[i].c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) {
          std::perror("open");
          std::exit(1);
        }
        // A few bytes so that sizes differ.
        const size_t bytes = i % 7;
        if (bytes != 0 && ::write(fd, "content", bytes) < 0) std::perror("write");
        ::close(fd);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return path_bytes / double(std::max<size_t>(1, folders.size() - 1 + files.size()));
}

// The file that marks a folder as this bench's own work folder.
constexpr std::string_view kWorkMarker = ".pw-bench-scan";

// Takes `work` as the bench's work folder: creates it when missing, marks it
// when empty, accepts it when marked. Refuses (false, with the reason on
// standard error) any other folder, and every path that is no folder.
inline bool claim_work_folder(const std::string& work) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(work, error);
  if (status.type() == fs::file_type::not_found) {
    fs::create_directories(work, error);
    if (error) {
      std::fprintf(stderr, "bench_scan: cannot create %s: %s\n", work.c_str(),
                   error.message().c_str());
      return false;
    }
  } else if (status.type() != fs::file_type::directory) {
    std::fprintf(stderr, "bench_scan: %s exists and is not a folder; refusing to use it\n",
                 work.c_str());
    return false;
  } else if (!fs::exists(fs::path(work) / kWorkMarker, error)) {
    const bool empty = fs::is_empty(work, error);
    if (error || !empty) {
      std::fprintf(stderr,
                   "bench_scan: %s is not empty and was not made by this bench (no %s in it); "
                   "refusing to use it, as the bench removes what is in its work folder. "
                   "Give a missing or empty folder.\n",
                   work.c_str(), std::string(kWorkMarker).c_str());
      return false;
    }
  }
  std::ofstream marker(fs::path(work) / kWorkMarker);
  marker << "made by bench_scan; everything in this folder may be removed by it\n";
  if (!marker) {
    std::fprintf(stderr, "bench_scan: cannot write the marker in %s\n", work.c_str());
    return false;
  }
  return true;
}

// The tree for (entries, seed, shape) at `top`, made unless a finished one is
// there. Requires: `top` lies in the bench's work folder.
inline void ensure_tree(const std::string& top, size_t entries, uint64_t seed,
                        const TreeShape& shape = kUsualTree) {
  const std::string marker = top + "/.pw-bench-tree";
  std::string want = std::to_string(entries) + " " + std::to_string(seed);
  if (*shape.word != 0) want += std::string(" ") + shape.word;
  {
    std::ifstream in(marker);
    std::string have;
    std::getline(in, have);
    if (have == want) {
      std::printf("reusing the tree at %s\n", top.c_str());
      return;
    }
  }
  // A catalogue of an earlier tree goes with it.
  std::filesystem::remove_all(std::filesystem::path(top).parent_path() / "catalog");
  std::filesystem::remove_all(top);
  std::filesystem::create_directories(top);
  const auto start = std::chrono::steady_clock::now();
  const double mean_path = generate_tree(top, entries, seed, shape);
  std::ofstream(marker) << want << "\n";
  std::printf("tree of %zu entries (paths of %.0f bytes on average) written to %s in %.1f s\n",
              entries, mean_path, top.c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace pw::bench
