// The generator's options and the state of its one run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "bit_writer.h"
#include "kvx_header.h"

namespace korvex {

// When the encoder builds an index over OLD for its searches, and which:
// kAlways a full one, kSampled a sampled one and kFiltered a filtered
// sampled one from the first search.
enum class IndexPolicy { kWhenItPays, kAlways, kSampled, kFiltered, kNever };

struct GeneratorSettings {
    std::int16_t showStatistics = 0;  // 1: print the statistics block
    std::int16_t chunkLength = 16;    // 4 to 256
    std::int16_t resyncRange = 8;     // 1 to 32, as the user gave it
    std::int16_t windowSize = 4096;   // near search half-width: resyncRange * 512
    std::int16_t forceResync = 1;     // 1: search again over the wide window
};

struct GeneratorState {
    std::unique_ptr<std::uint8_t[]> oldImage;  // all of OLD
    std::uint64_t oldSize = 0;
    std::FILE* newFile = nullptr;  // NEW, read from its start
    std::uint64_t newSize = 0;
    std::FILE* kvxFile = nullptr;  // the delta file, open for update
    std::string kvxDirectory;      // where the literal bytes are staged
    kvx::KvxHeader header = kvx::makeHeader();
    kvx::BitWriter writer;
    std::string producer;
    std::FILE* console = stdout;
    // How the encoder answers searches; every policy gives the same delta.
    IndexPolicy indexPolicy = IndexPolicy::kWhenItPays;
};

}  // namespace korvex
