// Generates a delta from two buffers and applies it, in memory, through the
// installed C++ interface; exits 0 when NEW comes back byte for byte.
#include <cstdio>
#include <vector>

#include <kvx/kvx.hpp>

#if defined(KVX_STATIC) || defined(KVX_BUILDING_SHARED)
#error "kvx::kvx (the shared library) passes its own definitions on to its users"
#endif

int main() {
    std::vector<std::uint8_t> old(50000);
    for (std::size_t i = 0; i < old.size(); ++i) {
        old[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    }
    std::vector<std::uint8_t> neu = old;
    // NEW gets 77 bytes of 0x42 inserted at offset 1000 and one byte flipped at 30000, making it
    // 50077 bytes.
    neu.insert(neu.begin() + 1000, 77, 0x42);
    neu[30000] ^= 0xFF;

    std::vector<std::uint8_t> delta;
    kvx::GenerateSettings settings;
    settings.optimize = true;
    // chunkLength 0 is passed with optimize on; the chunk length reported back in the statistics
    // is printed at the end.
    settings.chunkLength = 0;
    const kvx::GenerateResult made = kvx::generate(old, neu, delta, settings);
    if (!made.ok()) {
        std::fprintf(stderr, "generate: %s\n", kvx::generateCodeText(made.code));
        return 1;
    }
    std::vector<std::uint8_t> rebuilt;
    std::uint64_t lastDone = 0;
    // The callback keeps the last done value it was given and returns true every time; that value
    // is printed on success.
    const kvx::ApplyResult applied = kvx::apply(delta, old, rebuilt, [&](std::uint64_t done, std::uint64_t) {
        lastDone = done;
        return true;
    });
    // Fails both when apply reports an error and when it succeeds with bytes that differ from NEW.
    if (!applied.ok() || rebuilt != neu) {
        std::fprintf(stderr, "apply: %s\n", kvx::applyCodeText(applied.code));
        return 1;
    }
    std::printf("delta of %zu bytes for %zu, chunk length %d, rebuilt (progress %llu)\n", delta.size(), neu.size(),
                made.statistics.chunkLength, static_cast<unsigned long long>(lastDone));
    return 0;
}
