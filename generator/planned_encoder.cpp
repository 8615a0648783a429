#include "planned_encoder.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <new>

#include "chunk_finder.h"
#include "crc32.h"
#include "encoder_output.h"
#include "kvx_header.h"
#include "side_task.h"

namespace korvex {
namespace {

constexpr std::uint64_t kSplitFrom = std::uint64_t{2} << 20;

}  // namespace

EncodeResult encodePlanned(GeneratorState& state, const GeneratorSettings& settings,
                           const PlanInput& input, bool keepRuleWay) {
    const std::uint64_t newLength = state.newSize;
    const auto chunkLength = static_cast<std::uint64_t>(settings.chunkLength);
    // As the rule-by-rule encoder's without forced re-synchronisation; below
    // 100 chunks every chunk gets a progress line.
    const std::uint64_t progressInterval = newLength / chunkLength / 100 * 9;

    kvx::FileHandle spillFile = createSpillFile(state.kvxDirectory);
    if (!spillFile) {
        return EncodeResult::kWriteError;
    }
    kvx::BitWriter spillWriter(spillFile.get());
    kvx::BitWriter& writer = state.writer;
    const std::uint8_t* old = input.oldData.data();
    const std::uint8_t* neu = input.newData.data();
    ChunkCounts counts;
    std::uint64_t newPos = 0;
    std::uint64_t cursor = 0;
    std::array<std::uint8_t, kvx::kMaxChunkLength> literalBytes{};

    // A stop asked for from the progress report: the planner runs on to its
    // end, but nothing more is coded.
    bool cancelled = false;
    const auto progress = [&] {
        if (progressInterval == 0 ||
            (static_cast<std::uint64_t>(counts.total) + 1) % progressInterval == 0) {
            cancelled = cancelled || !reportProgress(state, spillWriter, newPos);
        }
    };
    const PlanEmitter emit = [&](ChunkCode code, std::uint32_t offset) {
        if (cancelled) {
            return;
        }
        progress();
        const auto n = static_cast<std::size_t>(std::min(chunkLength, newLength - newPos));
        const std::uint8_t* chunk = neu + newPos;
        kvx::putChunkCode(writer, code);
        switch (code) {
            case ChunkCode::kFollow:
                cursor += n;
                ++counts.follow;
                break;
            case ChunkCode::kPartial: {
                // The flags 32 at a time; the bytes that differ in one piece.
                std::size_t differing = 0;
                for (std::size_t base = 0; base < n; base += 32) {
                    const std::size_t end = std::min(n, base + 32);
                    std::uint32_t flags = 0;
                    for (std::size_t i = base; i < end; ++i) {
                        const std::uint32_t equal = chunk[i] == old[cursor + i] ? 1 : 0;
                        flags |= equal << (i - base);
                        literalBytes[differing] = chunk[i];
                        differing += equal ^ 1u;
                    }
                    writer.putBits(flags, static_cast<unsigned>(end - base));
                }
                spillWriter.putBytes(literalBytes.data(), differing);
                cursor += n;
                ++counts.partial;
                break;
            }
            case ChunkCode::kFound: {
                const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(offset & 0xFF),
                                               static_cast<std::uint8_t>((offset >> 8) & 0xFF),
                                               static_cast<std::uint8_t>((offset >> 16) & 0xFF)};
                writer.putBytes(bytes, 3);
                cursor = offset + n;
                ++counts.found;
                break;
            }
            case ChunkCode::kNotFound:
                spillWriter.putBytes(chunk, n);
                ++counts.notFound;
                break;
        }
        ++counts.total;
        newPos += n;
    };
    // The rule-by-rule encoder's search, with its settings lowered as it
    // lowers them, so that its way stays among the planner's.
    GeneratorSettings rules = settings;
    if (static_cast<std::uint64_t>(rules.windowSize) > state.oldSize) {
        rules.windowSize = static_cast<std::int16_t>(state.oldSize);
    }
    const std::uint64_t wideWindow = state.oldSize / 16;
    const auto windowSize = static_cast<std::uint64_t>(rules.windowSize);
    const bool wide = rules.forceResync == 1 && windowSize < wideWindow;
    ChunkFinder finder(state.oldData(), state.newSize, chunkLength, state.indexPolicy);
    const RuleSearch ruleSearch = [&](const std::uint8_t* chunk, std::size_t n, std::uint64_t at,
                                      std::uint64_t& offset) {
        const auto length = static_cast<std::int16_t>(n);
        std::uint64_t position = at;
        std::int16_t found = finder.search(chunk, length, position, windowSize);
        if (found != length && wide) {
            found = finder.search(chunk, length, position, wideWindow);
        }
        offset = position;
        return found == length;
    };
    PlanInput planned = input;
    planned.ruleSearch = keepRuleWay ? &ruleSearch : nullptr;
    // A large NEW is planned in two halves at once where a second processor
    // can take one; the second half starts with the cursor unknown. The
    // halves are the same whatever the processors, and so is the delta.
    // The rule-by-rule way runs through the whole of NEW, so it is never cut.
    const auto length = static_cast<std::size_t>(chunkLength);
    const std::uint64_t chunks = (newLength + chunkLength - 1) / chunkLength;
    const std::uint64_t half = chunks / 2 * chunkLength;
    const std::size_t laterCount = static_cast<std::size_t>(chunks - chunks / 2);
    std::unique_ptr<std::uint32_t[]> later;
    if (!keepRuleWay && newLength >= kSplitFrom) {
        later.reset(new (std::nothrow) std::uint32_t[laterCount]);
    }
    if (later) {
        std::size_t kept = 0;
        const PlanEmitter keep = [&](ChunkCode code, std::uint32_t offset) {
            later[kept++] = static_cast<std::uint32_t>(code) << 24 | offset;
        };
        {
            kvx::SideTask second([&] { planChunks(planned, length, &keep, half, newLength, kUnknownCursor); });
            planChunks(planned, length, &emit, 0, half, 0);
        }
        for (std::size_t k = 0; k < kept; ++k) {
            emit(static_cast<ChunkCode>(later[k] >> 24), later[k] & kvx::kMaxFoundOffset);
        }
    } else {
        planChunks(planned, length, &emit, 0, newLength, 0);
    }

    // The closing empty chunk.
    progress();
    if (cancelled) {
        return EncodeResult::kCancelled;
    }
    kvx::putChunkCode(writer, ChunkCode::kFollow);
    ++counts.follow;
    ++counts.total;

    const std::uint32_t newCrc = kvx::crc32Block(neu, static_cast<std::size_t>(newLength), 0);
    return finishEncoding(state, settings, spillFile.get(), spillWriter, counts, newCrc);
}

}  // namespace korvex
