// The generator's options and the state of its one run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "bit_writer.h"
#include "kvx_header.h"

namespace korvex {

// When the encoder builds an index over OLD for its searches, and which:
// kAlways a full one, kSampled a sampled one, kFiltered a filtered
// sampled one and kAdmitting a full one behind a filter of NEW's chunks
// (where NEW can be read ahead; a full one otherwise) from the first search.
enum class IndexPolicy { kWhenItPays, kAlways, kSampled, kFiltered, kAdmitting, kNever };

struct GeneratorSettings {
    std::int16_t showStatistics = 0;  // 1: print the statistics block
    std::int16_t chunkLength = 16;    // 4 to 256
    std::int16_t resyncRange = 8;     // 1 to 32, as the user gave it
    std::int16_t windowSize = 4096;   // near search half-width: resyncRange * 512
    std::int16_t forceResync = 1;     // 1: search again over the wide window
};

// Chunks of each code an encoder wrote, the closing empty one included.
struct ChunkCounts {
    long notFound = 0;
    long found = 0;
    long follow = 0;
    long partial = 0;
    long total = 0;
};

// Where an encoder stands, for a progress display.
struct EncodeProgress {
    std::uint64_t newPos = 0;      // NEW's bytes coded so far
    std::uint64_t newSize = 0;
    std::uint64_t deltaBytes = 0;  // bytes of the delta file written so far
};
// False asks the encoder to stop (EncodeResult::kCancelled).
using EncodeProgressCallback = std::function<bool(const EncodeProgress&)>;

// What an encoder reports when it is done.
struct EncodeStatistics {
    ChunkCounts counts;
    std::uint64_t deltaBytes = 0;  // the whole delta file
    std::uint64_t newSize = 0;
    // The searches as they ran: a small OLD narrows the near search and
    // drops the wide one.
    std::int16_t windowSize = 0;
    std::int16_t forceResync = 0;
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
    // Called at the encoder's progress steps; none: no calls.
    EncodeProgressCallback progress;
    EncodeStatistics statistics;  // set by a successful encoder
    std::span<const std::uint8_t> oldData() const {
        return {oldImage.get(), static_cast<std::size_t>(oldSize)};
    }
    // How the encoder answers searches; every policy gives the same delta.
    IndexPolicy indexPolicy = IndexPolicy::kWhenItPays;
};

}  // namespace korvex
