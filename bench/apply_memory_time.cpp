// Wall time of kvx::apply in memory on pairs of files: the delta is made
// once with kvx::generate, then applied RUNS times; min and median in
// milliseconds, and whether NEW came back whole.
//
// usage: apply_memory_time RUNS OLD NEW [OLD NEW ...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "kvx/kvx.hpp"

namespace {

std::vector<std::uint8_t> readAll(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (argc - 2) % 2 != 0) {
        std::fprintf(stderr, "usage: %s RUNS OLD NEW [OLD NEW ...]\n", argv[0]);
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[1]));
    for (int pair = 2; pair + 1 < argc; pair += 2) {
        const std::vector<std::uint8_t> old = readAll(argv[pair]);
        const std::vector<std::uint8_t> neu = readAll(argv[pair + 1]);
        std::vector<std::uint8_t> delta;
        if (!kvx::generate(old, neu, delta).ok()) {
            std::fprintf(stderr, "%s: generate failed\n", argv[pair + 1]);
            return 1;
        }
        std::vector<double> ms;
        bool same = true;
        for (int i = 0; i < runs; ++i) {
            std::vector<std::uint8_t> rebuilt;
            const auto start = std::chrono::steady_clock::now();
            const kvx::ApplyResult result = kvx::apply(delta, old, rebuilt);
            const auto stop = std::chrono::steady_clock::now();
            ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
            same = same && result.ok() && rebuilt == neu;
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%s\tdelta %zu\tmin %.2f ms\tmedian %.2f ms\t%s\n", argv[pair + 1], delta.size(), ms.front(),
                    ms[ms.size() / 2], same ? "same" : "DIFFERENT");
    }
    return 0;
}
