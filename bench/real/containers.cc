// bench/real/containers.cc - C++ container churn: a map of strings to
// vectors, an unordered_map of integers to strings and a list, each grown
// and shrunk round by round, so that nearly every step allocates or frees
// a small block through operator new.  Prints one checksum line, the same
// under every heap.
//
// usage: containers [rounds]   (default 1000000)
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

int main(int argc, char **argv) {
  long rounds = argc > 1 ? std::atol(argv[1]) : 1000000;
  std::map<std::string, std::vector<int>> named;
  std::unordered_map<unsigned, std::string> byNumber;
  std::list<std::string> recent;
  unsigned long long sum = 0;
  unsigned x = 12345;
  for (long r = 0; r < rounds; r++) {
    x = x * 1103515245u + 12345u;
    unsigned k = (x >> 8) % 4096;
    std::string key = "key-" + std::to_string(k) + std::string(k % 40, 'x');
    switch ((x >> 4) % 4) {
      case 0: named[key].push_back(static_cast<int>(r)); break;
      case 1: named.erase(key); break;
      case 2: byNumber[k] = key; break;
      default: byNumber.erase(k); break;
    }
    recent.push_back(key);
    if (recent.size() > 500) recent.pop_front();
    sum += named.size() * 3 + byNumber.size() + recent.back().size();
  }
  for (const auto &e : named) sum += e.first.size() + e.second.size();
  std::printf("containers rounds=%ld named=%zu numbered=%zu sum=%llu\n", rounds,
              named.size(), byNumber.size(), sum);
  return 0;
}
