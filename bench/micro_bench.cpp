// Micro-benchmarks, side by side:
//   Crc32/...         the three CRC-32 paths on one 16 MiB buffer
//   ChunkFinder/...   the generator's search for chunks absent from OLD:
//                     plain scan (IndexPolicy::kNever) against the full
//                     index (kAlways), the sampled one (kSampled) and the
//                     sampled one behind filters (kFiltered), at the near
//                     and the wide width
//   OldIndex/Build    building the index over an 8 MiB OLD, on the calling
//                     thread alone and with the index's helper thread, full,
//                     sampled and sampled with filters
//   Encode/...        the whole chunk encoder on 2 MiB unrelated files, one
//                     case per index policy
//   EncodeFiles/...   the same on a real OLD/NEW pair, only when the
//                     environment names one (KVX_BENCH_OLD, KVX_BENCH_NEW);
//                     KVX_BENCH_POLICIES picks the policies (default
//                     "never,always,sampled,filtered,whenitpays"); the
//                     plain search runs once, the indexed ones for about
//                     two seconds each
//
// Inputs are pseudo-random from fixed seeds, so every run measures the same
// work. Run with --benchmark_filter=REGEX to pick cases.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>  // mkdtemp

#include "chunk_encoder.h"
#include "console_report.h"
#include "chunk_finder.h"
#include "crc32.h"
#include "file_handle.h"
#include "generator_settings.h"
#include "old_index.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kChunkLength = 16;

Bytes randomBytes(std::size_t size, std::uint64_t seed) {
    Bytes out(size);
    std::mt19937_64 rng(seed);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(out.data() + i, &v, 8);
    }
    for (; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(rng());
    }
    return out;
}

// ---------------------------------------------------------------- CRC-32

const Bytes& crcBuffer() {
    static const Bytes buffer = randomBytes(16 * kMiB, 1);
    return buffer;
}

template <std::uint32_t (*Crc)(const void*, std::size_t, std::uint32_t)>
void crcCase(benchmark::State& state) {
    const Bytes& buffer = crcBuffer();
    for (auto _ : state) {
        std::uint32_t crc = Crc(buffer.data(), buffer.size(), 0);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(buffer.size()));
}

BENCHMARK(crcCase<kvx::crc32BlockBytewise>)->Name("Crc32/Bytewise/16MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(crcCase<kvx::crc32BlockSliced>)->Name("Crc32/Sliced8/16MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(crcCase<kvx::crc32Block>)->Name("Crc32/Block/16MiB")->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------- the search

constexpr std::size_t kSearchOldSize = 8 * kMiB;

// A random 8 MiB OLD in a generator state, and random chunks that are
// checked not to occur in it, so that every search covers its whole region.
struct SearchInput {
    korvex::GeneratorState state;
    std::vector<std::array<std::uint8_t, kChunkLength>> chunks;
    std::vector<std::uint64_t> positions;  // window centres spread over OLD

    SearchInput() {
        const Bytes old = randomBytes(kSearchOldSize, 2);
        state.oldSize = old.size();
        state.oldImage.reset(new std::uint8_t[old.size()]);
        std::memcpy(state.oldImage.get(), old.data(), old.size());

        std::mt19937_64 rng(3);
        const std::uint8_t* begin = state.oldImage.get();
        const std::uint8_t* end = begin + state.oldSize;
        while (chunks.size() < 1024) {
            std::array<std::uint8_t, kChunkLength> chunk;
            for (auto& b : chunk) {
                b = static_cast<std::uint8_t>(rng());
            }
            const auto hit = std::search(begin, end, std::boyer_moore_horspool_searcher(chunk.begin(), chunk.end()));
            if (hit == end) {
                chunks.push_back(chunk);
            }
        }
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            positions.push_back(rng() % state.oldSize);
        }
    }
};

SearchInput& searchInput() {
    static SearchInput input;
    return input;
}

const char* policyName(korvex::IndexPolicy policy) {
    switch (policy) {
        case korvex::IndexPolicy::kNever:
            return "never";
        case korvex::IndexPolicy::kAlways:
            return "always";
        case korvex::IndexPolicy::kSampled:
            return "sampled";
        case korvex::IndexPolicy::kFiltered:
            return "filtered";
        case korvex::IndexPolicy::kAdmitting:
            return "admitting";
        case korvex::IndexPolicy::kWhenItPays:
            return "whenitpays";
    }
    return "?";
}

// Arguments: policy (0 = kNever, 1 = kAlways, 2 = kSampled, 3 = kFiltered),
// half-width in bytes.
void chunkFinderCase(benchmark::State& state) {
    SearchInput& input = searchInput();
    constexpr korvex::IndexPolicy kCasePolicies[] = {korvex::IndexPolicy::kNever, korvex::IndexPolicy::kAlways,
                                                     korvex::IndexPolicy::kSampled, korvex::IndexPolicy::kFiltered};
    const auto policy = kCasePolicies[state.range(0)];
    const auto halfWidth = static_cast<std::uint64_t>(state.range(1));
    korvex::ChunkFinder finder(input.state.oldData(), input.state.newSize, kChunkLength, policy);
    // One pass over every query first: with an index that builds it (all of
    // it, or every part these queries reach), which stays untimed.
    for (std::size_t i = 0; i < input.chunks.size(); ++i) {
        std::uint64_t position = input.positions[i];
        finder.search(input.chunks[i].data(), static_cast<std::int16_t>(kChunkLength), position, halfWidth);
    }
    if ((policy != korvex::IndexPolicy::kNever) != finder.indexed()) {
        state.SkipWithError("the finder did not take the asked-for path");
        return;
    }
    std::size_t next = 0;
    std::int64_t misses = 0;
    for (auto _ : state) {
        std::uint64_t position = input.positions[next];
        const std::int16_t found = finder.search(input.chunks[next].data(),
                                                 static_cast<std::int16_t>(kChunkLength), position, halfWidth);
        misses += found == 0 ? 1 : 0;
        benchmark::DoNotOptimize(position);
        next = (next + 1) % input.chunks.size();
    }
    if (misses != static_cast<std::int64_t>(state.iterations())) {
        state.SkipWithError("a chunk meant to be absent was found");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetLabel(std::string(policyName(policy)) +
                   ", region " + std::to_string(std::min<std::uint64_t>(2 * halfWidth, kSearchOldSize) / 1024) + " KiB");
}

constexpr std::int64_t kNearHalfWidth = 4096;
constexpr std::int64_t kWideHalfWidth = static_cast<std::int64_t>(kSearchOldSize / 16);

BENCHMARK(chunkFinderCase)
    ->Name("ChunkFinder/8MiB")
    ->ArgNames({"index", "halfWidth"})
    ->Args({0, kNearHalfWidth})
    ->Args({1, kNearHalfWidth})
    ->Args({2, kNearHalfWidth})
    ->Args({3, kNearHalfWidth})
    ->Args({0, kWideHalfWidth})
    ->Args({1, kWideHalfWidth})
    ->Args({2, kWideHalfWidth})
    ->Args({3, kWideHalfWidth})
    ->Unit(benchmark::kMicrosecond);

// Builds the index over all of OLD and returns its size in bytes (0 when
// memory for it cannot be had). An index that is built as a whole by a
// factory is built that way; one that builds its parts as queries reach
// them is made whole by one query over all of OLD for a chunk it lacks.
template <typename Index>
std::size_t buildWholeIndex(const std::uint8_t* old, std::uint64_t oldSize, const std::uint8_t* absent,
                            bool helper, std::size_t stride, bool filtered) {
    if constexpr (requires { Index::build(old, oldSize, kChunkLength); }) {
        auto index = Index::build(old, oldSize, kChunkLength);
        return index ? index->memoryBytes() : 0;
    } else {
        Index index(old, oldSize, kChunkLength, stride, filtered);
        if constexpr (requires { index.buildAhead(); }) {
            if (helper) {
                index.buildAhead();
            }
        }
        std::uint64_t match = 0;
        const auto result = index.find(absent, 0, oldSize - kChunkLength, match);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(match);
        return index.memoryBytes();
    }
}

void oldIndexBuildCase(benchmark::State& state) {
    SearchInput& input = searchInput();
    std::size_t memory = 0;
    for (auto _ : state) {
        memory = buildWholeIndex<korvex::OldIndex>(input.state.oldImage.get(), input.state.oldSize,
                                                   input.chunks[0].data(), state.range(0) != 0,
                                                   static_cast<std::size_t>(state.range(1)), state.range(2) != 0);
        if (memory == 0) {
            state.SkipWithError("no memory for the index");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(input.state.oldSize));
    state.counters["indexMiB"] = static_cast<double>(memory) / static_cast<double>(kMiB);
}

// helper:0 builds every segment on the calling thread; helper:1 lets the
// index's helper thread build the segments ahead of the query. stride:1 is
// the full index, stride:8 the sampled one; filtered:1 adds the filters.
BENCHMARK(oldIndexBuildCase)
    ->Name("OldIndex/Build/8MiB")
    ->ArgNames({"helper", "stride", "filtered"})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({0, 8, 0})
    ->Args({1, 8, 0})
    ->Args({0, 8, 1})
    ->Args({1, 8, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ------------------------------------------------------- whole encoder

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kvx-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a temporary directory");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const char* name) const { return (path_ / name).string(); }
    std::string directoryPrefix() const { return path_.string() + "/"; }

private:
    std::filesystem::path path_;
};

Bytes readWhole(const std::string& path) {
    kvx::FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        throw std::runtime_error("cannot open " + path);
    }
    Bytes out;
    std::uint8_t block[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, file.get())) > 0) {
        out.insert(out.end(), block, block + got);
    }
    return out;
}

void writeWhole(const std::string& path, const Bytes& bytes) {
    kvx::FileHandle file(std::fopen(path.c_str(), "wb"));
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() ||
        !kvx::closeChecked(file)) {
        throw std::runtime_error("cannot write " + path);
    }
}

// One encoder run as the generator makes it, less reading OLD and writing
// the header: OLD in memory, NEW read from a file, the delta written to a
// file beside the literal spill, the progress lines sent to /dev/null.
// Only encodeChunks is timed; the state is set up with the timer paused.
void encodeCase(benchmark::State& state, const Bytes& old, const std::string& newPath,
                std::uint64_t newSize, korvex::IndexPolicy policy, const TempDir& dir) {
    const std::string kvxPath = dir.file("delta.kvx");
    kvx::FileHandle console(std::fopen("/dev/null", "w"));
    std::uint64_t deltaBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        kvx::FileHandle newFile(std::fopen(newPath.c_str(), "rb"));
        kvx::FileHandle kvxFile(std::fopen(kvxPath.c_str(), "w+b"));
        if (!newFile || !kvxFile || !console) {
            state.SkipWithError("cannot open the encoder's files");
            return;
        }
        korvex::GeneratorSettings settings;
        korvex::GeneratorState run;
        run.oldSize = old.size();
        run.oldImage.reset(new std::uint8_t[old.empty() ? 1 : old.size()]);
        std::memcpy(run.oldImage.get(), old.data(), old.size());
        run.newFile = newFile.get();
        run.newSize = newSize;
        run.kvxFile = kvxFile.get();
        run.kvxDirectory = dir.directoryPrefix();
        std::FILE* shown = console.get();
        run.progress = [shown](const korvex::EncodeProgress& p) {
            korvex::printProgress(shown, kvx::GenerateProgress{p.newPos, p.newSize, p.deltaBytes});
            return true;
        };
        run.indexPolicy = policy;
        run.header.chunkLength = static_cast<std::uint16_t>(settings.chunkLength);
        run.writer.attach(run.kvxFile);
        state.ResumeTiming();

        const korvex::EncodeResult result = korvex::encodeChunks(run, settings);

        state.PauseTiming();
        run.writer.attach(nullptr);
        if (result != korvex::EncodeResult::kOk) {
            state.SkipWithError("the encoder failed");
            return;
        }
        std::fflush(kvxFile.get());
        deltaBytes = static_cast<std::uint64_t>(std::ftell(kvxFile.get()));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(newSize));
    state.counters["deltaBytes"] = static_cast<double>(deltaBytes);
}

constexpr korvex::IndexPolicy kPolicies[] = {korvex::IndexPolicy::kNever, korvex::IndexPolicy::kAlways,
                                             korvex::IndexPolicy::kSampled, korvex::IndexPolicy::kFiltered,
                                             korvex::IndexPolicy::kWhenItPays};

// 2 MiB unrelated random files: every chunk is searched near and wide.
struct UnrelatedPair {
    TempDir dir;
    Bytes old = randomBytes(2 * kMiB, 4);
    std::string newPath = dir.file("new.bin");
    std::uint64_t newSize = 2 * kMiB;

    UnrelatedPair() { writeWhole(newPath, randomBytes(newSize, 5)); }
};

UnrelatedPair& unrelatedPair() {
    static UnrelatedPair pair;
    return pair;
}

// A pair named by the environment, for the opt-in runs on real files.
struct FilePair {
    TempDir dir;
    Bytes old;
    std::string newPath;
    std::uint64_t newSize = 0;
};

FilePair& filePair() {
    static FilePair pair;
    if (pair.newPath.empty()) {
        pair.old = readWhole(std::getenv("KVX_BENCH_OLD"));
        pair.newPath = std::getenv("KVX_BENCH_NEW");
        pair.newSize = std::filesystem::file_size(pair.newPath);
    }
    return pair;
}

void registerEncodeCases() {
    for (const korvex::IndexPolicy policy : kPolicies) {
        benchmark::RegisterBenchmark((std::string("Encode/unrelated_2MiB/") + policyName(policy)).c_str(),
                                     [policy](benchmark::State& state) {
                                         UnrelatedPair& pair = unrelatedPair();
                                         encodeCase(state, pair.old, pair.newPath, pair.newSize, policy, pair.dir);
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }

    const char* oldName = std::getenv("KVX_BENCH_OLD");
    const char* newName = std::getenv("KVX_BENCH_NEW");
    if (oldName == nullptr || newName == nullptr || *oldName == '\0' || *newName == '\0') {
        return;
    }
    const char* chosen = std::getenv("KVX_BENCH_POLICIES");
    const std::string wanted = chosen != nullptr && *chosen != '\0' ? chosen : "never,always,sampled,filtered,whenitpays";
    for (const korvex::IndexPolicy policy : kPolicies) {
        const std::string name = policyName(policy);
        if (("," + wanted + ",").find("," + name + ",") == std::string::npos) {
            continue;
        }
        auto* bench = benchmark::RegisterBenchmark(("EncodeFiles/" + name).c_str(),
                                                   [policy](benchmark::State& state) {
                                                       FilePair& pair = filePair();
                                                       encodeCase(state, pair.old, pair.newPath, pair.newSize,
                                                                  policy, pair.dir);
                                                   });
        bench->Unit(benchmark::kSecond)->UseRealTime();
        // The plain search alone can take minutes on a large pair: once.
        if (policy == korvex::IndexPolicy::kNever) {
            bench->Iterations(1);
        } else {
            bench->MinTime(2.0);
        }
    }
}

// Registered as the BENCHMARK() cases are, before main runs.
const bool kEncodeCasesRegistered = (registerEncodeCases(), true);

}  // namespace

BENCHMARK_MAIN();
