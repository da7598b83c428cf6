// A driver for compilers without libFuzzer: replays the files named on the command line, then,
// when given `-runs=N`, feeds N inputs made by mutating those files (or seeds of its own). It has
// no coverage guidance; its use is to run the target under the sanitizers on any compiler.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string mutate(std::string s, std::mt19937_64& rng) {
  static const char* kTokens[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud83d",
                                  "null", "true", "-", "0", "1e", ".5", "\xC3", "\xFF", "\n", " "};
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 4) {
      case 0: s.insert(at, kTokens[rng() % std::size(kTokens)]); break;
      case 1: if (!s.empty()) s.erase(at == s.size() ? at - 1 : at, 1 + rng() % 3); break;
      case 2: if (!s.empty()) s[at == s.size() ? at - 1 : at] = static_cast<char>(rng()); break;
      default: s.insert(at, s.substr(0, rng() % (s.size() + 1))); break;
    }
    if (s.size() > 4096) s.resize(4096);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 0;
  std::vector<std::string> seeds;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-runs=", 6) == 0) {
      runs = std::strtol(argv[i] + 6, nullptr, 10);
      continue;
    }
    std::ifstream in(argv[i], std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    run(seeds.back());
  }
  if (seeds.empty()) {
    seeds = {R"({"id":"a","big":1,"at":1.5,"inner":{"n":1,"flag":true},"list":[[2,false]],"map":{"k":"v"}})",
             R"(["a",null,-1e5,[1,false],[],{"\u00e9":"\ud83d\ude00"}])", "[[[[[[]]]]]]"};
  }
  std::mt19937_64 rng(0x5eed);
  for (long r = 0; r < runs; ++r) run(mutate(seeds[rng() % seeds.size()], rng));
  std::printf("ran %zu seeds and %ld mutated inputs\n", seeds.size(), runs);
  return 0;
}
