/*
 * Plans a delta with rule searches over OLD and then writes the planned decisions out as coded
 * chunks. RuleWay wraps a finder in a search callback that looks within a window of OLD and, when
 * asked to, within a wider one. planDelta runs planAll with two RuleWays and, when the rule length
 * differs from the chunk length, compares the plan's bits with a rule-by-rule walk. encodePlanned
 * replays the decisions into the main writer and the spill file, then adds the closing chunk and
 * the CRC of NEW.
 */
#include "planned_encoder.h"

#include <algorithm>
#include <array>

#include "crc32.h"
#include "encoder_output.h"
#include "kvx_header.h"

namespace korvex {

// windowSize_ is capped at OLD's size, and the wide window is a sixteenth of OLD; for example, OLD
// of 64 MiB with a 1 MiB window gives a 4 MiB wide window, used only when forceResync is 1.
RuleWay::RuleWay(const GeneratorState& state, const GeneratorSettings& settings, std::size_t chunkLength,
                 std::span<const std::uint8_t> newData)
    : finder_(state.oldData(), state.newSize, chunkLength, state.indexPolicy, true),
      new_(newData),
      windowSize_(std::min<std::uint64_t>(static_cast<std::uint64_t>(settings.windowSize), state.oldSize)),
      wideWindow_(state.oldSize / 16),
      wide_(settings.forceResync == 1 && windowSize_ < wideWindow_),
      search_([this](const std::uint8_t* chunk, std::size_t n, std::uint64_t at, std::uint64_t& offset) {
          const auto length = static_cast<std::int16_t>(n);
          std::uint64_t position = at;
          // found equals length only when the whole chunk matched; position is passed by
          // reference, so the wide retry starts from whatever the first search left there.
          std::int16_t found = finder_.search(chunk, length, position, windowSize_);
          if (found != length && wide_) {
              found = finder_.search(chunk, length, position, wideWindow_);
          }
          // Hands the finder the NEW bytes it asked to look ahead at; from is clamped to NEW's
          // size first, so the subtraction for bytes cannot wrap.
          if (finder_.aheadBytes() != 0) {
              const std::uint64_t from = std::min<std::uint64_t>(finder_.aheadFrom(), new_.size());
              const std::uint64_t bytes = std::min(finder_.aheadBytes(), new_.size() - from);
              finder_.takeAhead(new_.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(bytes)));
          }
          // offset is always written, but the caller may rely on it only when the result is true.
          offset = position;
          return found == length;
      }) {}

PlannedDelta planDelta(const GeneratorState& state, const GeneratorSettings& settings, const PlanInput& input,
                       std::size_t ruleLength) {
    const auto length = static_cast<std::size_t>(settings.chunkLength);
    PlannedDelta planned;
    {
        // Each RuleWay owns its own finder, so the two searches given to planAll do not share
        // search state; the block ends both before the rules pass builds a third.
        RuleWay first(state, settings, length, input.newData);
        RuleWay second(state, settings, length, input.newData);
        PlanInput withRules = input;
        withRules.ruleSearch = &first.search();
        planned.plan = planAll(withRules, length, &second.search());
    }
    if (ruleLength != length) {
        // Both deltas end with the closing chunk's two bits; the literal
        // bits are whole bytes, so the smaller count of bits is the smaller
        // file.
        RuleWay rules(state, settings, ruleLength, input.newData);
        const RuleWalk walk = walkRules(input, ruleLength, rules.search(), input.newData.size(), planned.plan.bits);
        // Only strictly fewer bits favour the rules, so a tie keeps the plan.
        planned.rulesSmaller = walk.bits < planned.plan.bits;
    }
    return planned;
}

EncodeResult encodePlanned(GeneratorState& state, const GeneratorSettings& settings,
                           std::span<const std::uint8_t> oldData, std::span<const std::uint8_t> newData,
                           std::span<const std::uint32_t> decisions) {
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
    const std::uint8_t* old = oldData.data();
    const std::uint8_t* neu = newData.data();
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
            // cancelled latches: once a report says stop, later reports are skipped and emit
            // writes nothing more.
            cancelled = cancelled || !reportProgress(state, spillWriter, newPos);
        }
    };
    const auto emit = [&](ChunkCode code, std::uint32_t offset) {
        if (cancelled) {
            return;
        }
        progress();
        // The last chunk may be shorter than chunkLength; here n is what is left of NEW.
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
                    // Bit i of flags is set where the byte equals OLD at the cursor. Every byte is
                    // stored at literalBytes[differing], but differing only advances on a
                    // mismatch, so an equal byte is overwritten by the next one. For A,B against
                    // A,C: flags = 0b01 and one byte, B, goes to the spill.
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
                // The offset goes out as three little-endian bytes, the 24 bits of a Found offset;
                // the cursor moves past the match so a following Follow continues there.
                const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(offset & 0xFF),
                                               static_cast<std::uint8_t>((offset >> 8) & 0xFF),
                                               static_cast<std::uint8_t>((offset >> 16) & 0xFF)};
                writer.putBytes(bytes, 3);
                cursor = offset + n;
                ++counts.found;
                break;
            }
            // The chunk's bytes go verbatim to the spill file; the cursor stays where it was.
            case ChunkCode::kNotFound:
                spillWriter.putBytes(chunk, n);
                ++counts.notFound;
                break;
        }
        ++counts.total;
        newPos += n;
    };
    for (const std::uint32_t decision : decisions) {
        emit(codeOf(decision), offsetOf(decision));
    }

    // The closing empty chunk.
    progress();
    if (cancelled) {
        return EncodeResult::kCancelled;
    }
    kvx::putChunkCode(writer, ChunkCode::kFollow);
    ++counts.follow;
    ++counts.total;

    // The CRC covers all of NEW, starting from 0.
    const std::uint32_t newCrc = kvx::crc32Block(neu, static_cast<std::size_t>(newLength), 0);
    return finishEncoding(state, settings, spillFile.get(), spillWriter, counts, newCrc);
}

}  // namespace korvex
