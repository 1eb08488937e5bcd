// A driver for compilers without libFuzzer (g++): random mutations of seed inputs, for a number of runs
// or seconds. With -fsanitize=address,undefined it finds the same class of faults, without coverage
// guidance. Seeds: files and folders named on the command line, plus those the target generates.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// A target may generate its own seeds (signed messages, images made by code); files and folders named on
// the command line (the committed corpus) are used as well.
std::vector<std::vector<uint8_t>> SuiteFuzzSeeds() __attribute__((weak));

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 100000;
  double seconds = 0;
  std::string write_dir;
  std::vector<Bytes> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-runs=", 0) == 0) runs = std::stol(a.substr(6));
    else if (a.rfind("-max_total_time=", 0) == 0) seconds = std::stod(a.substr(16)), runs = -1;
    else if (a.rfind("-write_seeds=", 0) == 0) write_dir = a.substr(13);
    else if (std::filesystem::is_directory(a)) {
      for (const auto& e : std::filesystem::directory_iterator(a))
        if (e.is_regular_file()) seeds.push_back(ReadFile(e.path()));
    } else {
      seeds.push_back(ReadFile(a));
    }
  }
  if (SuiteFuzzSeeds) {
    auto more = SuiteFuzzSeeds();
    seeds.insert(seeds.end(), more.begin(), more.end());
  }
  if (seeds.empty()) seeds.emplace_back();
  if (!write_dir.empty()) {
    std::filesystem::create_directories(write_dir);
    for (size_t i = 0; i < seeds.size(); ++i)
      std::ofstream(std::filesystem::path(write_dir) / ("seed" + std::to_string(i)), std::ios::binary)
          .write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
    return 0;
  }
  std::mt19937_64 rng(12345);
  auto start = std::chrono::steady_clock::now();
  long done = 0;
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  while (runs < 0 ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds
                  : done < runs) {
    Bytes b = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits && !b.empty(); ++e) {
      size_t pos = rng() % b.size();
      switch (rng() % 5) {
        case 0: b[pos] = static_cast<uint8_t>(rng()); break;
        case 1: b[pos] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 2: b.resize(pos); break;
        case 3: b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<uint8_t>(rng())); break;
        case 4: b[pos] = (rng() & 1) ? 0x80 : 0xff; break;
      }
    }
    LLVMFuzzerTestOneInput(b.data(), b.size());
    ++done;
  }
  std::printf("%s: %ld runs done\n", argv[0], done);
  return 0;
}
