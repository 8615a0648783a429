// The encoder's search with an index over OLD, full, sampled, filtered or
// chosen as it goes, against the plain scan: for every query ChunkFinder
// must give searchWindow's answer (a match past the largest codable offset
// counting as none), found or not and the same position. Two more finders
// are handed the parts of NEW they ask for (NEW: the whole-length query
// chunks one after another): one with the full index behind a filter of
// NEW's chunks from the first query, one choosing as it goes.
//
// Input (past its end the fields come from a pseudo-random stream, so that
// a short input still makes a full run):
//   byte 0      chunk length: 4 + b % 253
//   bytes 1-4   NEW's size, which the finder that chooses its own index
//               weighs: this number (little-endian) shifted left by
//   byte 5      b % 25 bits
//   byte 6      queries: b % (kMaxQueries + 1)
//   byte 7      pieces of OLD: b % (kMaxPieces + 1)
//   then        the pieces of OLD (see makeOld), then the queries (see
//               makeQuery)
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "chunk_finder.h"
#include "fuzz_support.h"
#include "generator_settings.h"
#include "kvx_header.h"
#include "window_search.h"

namespace {

using fuzzing::Bytes;
using korvex::ChunkFinder;
using korvex::GeneratorState;
using korvex::IndexPolicy;

// One input stays within milliseconds: OLD is at most this long, and the
// queries stop once the plain scans may have compared this many bytes (a
// scan compares at most a chunk's length per byte of its region).
constexpr std::size_t kMaxOld = 256 * 1024;
constexpr std::size_t kMaxPieces = 8;
constexpr std::size_t kMaxQueries = 160;
constexpr std::uint64_t kScanBudget = std::uint64_t{1} << 26;

// splitmix64.
std::uint64_t mix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The input handed out field by field, then a pseudo-random stream.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size), seed_(size) {}
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : static_cast<std::uint8_t>(mix(seed_)); }
    std::uint64_t number(int bytes) {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            value |= std::uint64_t{byte()} << (8 * i);
        }
        return value;
    }
    Bytes bytes(std::size_t n) {
        Bytes out(n);
        for (auto& b : out) {
            b = byte();
        }
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::uint64_t seed_;
};

// OLD as a series of pieces, each an op byte, a length (two bytes, scaled
// by the op's bits 3-4 up to 256 KiB) and what the kind needs: a run of one
// byte, a short period, two letters at random, bytes from the input,
// pseudo-random bytes, or a copy of OLD so far with every k-th byte changed.
// Runs and periods are where the sampled index files many equal strings.
Bytes makeOld(Reader& in, std::size_t pieces) {
    Bytes old;
    for (std::size_t p = 0; p < pieces && old.size() < kMaxOld; ++p) {
        const std::uint8_t op = in.byte();
        std::size_t length = static_cast<std::size_t>(1 + (in.number(2) << ((op >> 3) % 3)));
        length = std::min(length, kMaxOld - old.size());
        switch (op % 6) {
            case 0:
                old.insert(old.end(), length, in.byte());
                break;
            case 1: {
                const Bytes period = in.bytes(1 + in.byte() % 16);
                for (std::size_t i = 0; i < length; ++i) {
                    old.push_back(period[i % period.size()]);
                }
                break;
            }
            case 2: {
                const std::uint8_t letters[2] = {in.byte(), in.byte()};
                std::uint64_t seed = in.number(2);
                std::uint64_t bits = 0;
                for (std::size_t i = 0; i < length; ++i) {
                    if (i % 64 == 0) {
                        bits = mix(seed);
                    }
                    old.push_back(letters[(bits >> (i % 64)) & 1]);
                }
                break;
            }
            case 3: {
                const Bytes raw = in.bytes(std::min<std::size_t>(length, 4096));
                old.insert(old.end(), raw.begin(), raw.end());
                break;
            }
            case 4: {
                std::uint64_t seed = in.number(2);
                for (std::size_t i = 0; i < length; ++i) {
                    old.push_back(static_cast<std::uint8_t>(mix(seed)));
                }
                break;
            }
            default: {
                const std::size_t from = old.empty() ? 0 : static_cast<std::size_t>(in.number(3) % old.size());
                const std::size_t every = 1 + in.byte();
                const std::uint8_t flip = static_cast<std::uint8_t>(in.byte() | 1);
                for (std::size_t i = 0; i < length && from + i < old.size(); ++i) {
                    const std::uint8_t b = old[from + i];
                    old.push_back(i % every == every - 1 ? static_cast<std::uint8_t>(b ^ flip) : b);
                }
                break;
            }
        }
    }
    return old;
}

struct Query {
    Bytes chunk;
    std::uint64_t centre = 0;
    std::uint64_t halfWidth = 0;
};

// A query: two op bytes, three numbers of three bytes and a mutation of two,
// then the chunk's bytes when it comes from the input.
//   op bits 0-1   the chunk: cut from OLD (0, 1), cut and changed (2), from
//                 the input (3)
//   op bits 2-3   the centre: near the chunk's place in OLD, anywhere up to
//                 past OLD's end, past OLD's end, or any 24-bit value
//   op bits 4-6   the half-width: up to 15, up to 255, about a chunk, up to
//                 65535, up to twice OLD, more than OLD, a window the
//                 encoder uses (512 times 1 to 32), or up to 2^24
//   op2 % 8 == 0  a short chunk (NEW's last), of 1 + b % length bytes
Query makeQuery(Reader& in, const Bytes& old, std::size_t chunkLength) {
    const std::uint8_t op = in.byte();
    const std::uint8_t op2 = in.byte();
    const std::uint64_t a = in.number(3);
    const std::uint64_t b = in.number(3);
    const std::uint64_t c = in.number(3);
    const std::uint8_t mutateAt = in.byte();
    const std::uint8_t mutateBy = static_cast<std::uint8_t>(in.byte() | 1);
    const std::size_t length = op2 % 8 == 0 ? 1 + op2 / 8 % chunkLength : chunkLength;
    const std::uint64_t oldSize = old.size();

    Query q;
    std::uint64_t from = 0;
    if (op % 4 != 3 && oldSize >= length) {
        from = a % (oldSize - length + 1);
        q.chunk.assign(old.begin() + static_cast<std::ptrdiff_t>(from),
                       old.begin() + static_cast<std::ptrdiff_t>(from + length));
        if (op % 4 == 2) {
            // Often the first or last byte: the index compares the first
            // four at once and hashes from each shift on.
            const std::size_t at = mutateAt % 4 == 0 ? 0 : mutateAt % 4 == 1 ? length - 1 : mutateAt % length;
            q.chunk[at] = static_cast<std::uint8_t>(q.chunk[at] ^ mutateBy);
        }
    } else {
        q.chunk = in.bytes(length);
    }

    switch (op >> 4 & 7) {
        case 0: q.halfWidth = c % 16; break;
        case 1: q.halfWidth = c % 256; break;
        case 2: q.halfWidth = chunkLength / 2 + c % (2 * chunkLength); break;
        case 3: q.halfWidth = c % 65536; break;
        case 4: q.halfWidth = c % (2 * oldSize + 1); break;
        case 5: q.halfWidth = oldSize + c % 4096; break;
        case 6: q.halfWidth = 512 * (1 + c % 32); break;
        default: q.halfWidth = c % (std::uint64_t{1} << 24); break;
    }
    switch (op >> 2 & 3) {
        case 0: {
            // Within a window's reach of the chunk's place, either side.
            const std::uint64_t reach = q.halfWidth + chunkLength;
            const std::uint64_t shifted = from + b % (2 * reach + 1);
            q.centre = shifted > reach ? shifted - reach : 0;
            break;
        }
        case 1: q.centre = b % (oldSize + 2 * q.halfWidth + 2); break;
        case 2: q.centre = oldSize + b % (2 * q.halfWidth + 2); break;
        default: q.centre = b; break;
    }
    return q;
}

// searchWindow, with a match beyond the 24-bit offset counted as none.
std::int16_t plainSearch(const GeneratorState& state, const Bytes& chunk, std::uint64_t& position,
                         std::uint64_t halfWidth) {
    const std::uint64_t centre = position;
    const auto length = static_cast<std::int16_t>(chunk.size());
    const std::int16_t found = korvex::searchWindow(state.oldData(), chunk.data(), length, position, halfWidth);
    if (found == length && position > kvx::kMaxFoundOffset) {
        position = centre;
        return 0;
    }
    return found;
}

// 0 no index, 1 sampled, 2 sampled with filters, 3 full.
int kindRank(const ChunkFinder& finder) {
    if (!finder.indexed()) {
        return 0;
    }
    if (finder.indexFiltered()) {
        return 2;
    }
    return finder.indexStride() == 1 ? 3 : 1;
}

const char* nameOf(IndexPolicy policy) {
    switch (policy) {
        case IndexPolicy::kAlways: return "full";
        case IndexPolicy::kSampled: return "sampled";
        case IndexPolicy::kFiltered: return "filtered";
        case IndexPolicy::kAdmitting: return "admitting";
        case IndexPolicy::kWhenItPays: return "when it pays";
        case IndexPolicy::kNever: break;
    }
    return "never";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    const std::size_t chunkLength = 4 + in.byte() % 253;
    const std::uint64_t newSizeBase = in.number(4);
    const std::uint64_t newSize = newSizeBase << (in.byte() % 25);
    const std::size_t queries = in.byte() % (kMaxQueries + 1);
    const Bytes old = makeOld(in, in.byte() % (kMaxPieces + 1));

    // OLD in a block of its own size, as the driver loads it, so that a read
    // past its end is caught.
    GeneratorState state;
    state.oldSize = old.size();
    state.oldImage.reset(new std::uint8_t[old.empty() ? 1 : old.size()]);
    std::copy(old.begin(), old.end(), state.oldImage.get());
    state.newSize = newSize;

    std::vector<Query> asked;
    Bytes neu;
    for (std::size_t query = 0; query < queries; ++query) {
        asked.push_back(makeQuery(in, old, chunkLength));
        if (asked.back().chunk.size() == chunkLength) {
            neu.insert(neu.end(), asked.back().chunk.begin(), asked.back().chunk.end());
        }
    }
    constexpr IndexPolicy kPolicies[] = {IndexPolicy::kAlways,     IndexPolicy::kSampled,  IndexPolicy::kFiltered,
                                         IndexPolicy::kWhenItPays, IndexPolicy::kAdmitting, IndexPolicy::kWhenItPays};
    constexpr std::size_t kWithNew = 4;  // these and those after read NEW ahead
    std::vector<ChunkFinder> finders;
    finders.reserve(std::size(kPolicies));
    for (std::size_t f = 0; f < std::size(kPolicies); ++f) {
        if (f < kWithNew) {
            finders.emplace_back(state.oldData(), state.newSize, chunkLength, kPolicies[f]);
        } else {
            finders.emplace_back(state.oldData(), std::max<std::uint64_t>(state.newSize, neu.size()), chunkLength,
                                 kPolicies[f], true);
        }
    }
    int lastRank[std::size(kPolicies)] = {};

    std::uint64_t scanCost = 0;
    for (std::size_t query = 0; query < queries; ++query) {
        const Query& q = asked[query];
        const korvex::SearchRegion region = korvex::placeWindow(state.oldSize, q.centre, q.halfWidth);
        scanCost += region.length * q.chunk.size();
        if (scanCost > kScanBudget) {
            break;
        }
        std::uint64_t expectedPos = q.centre;
        const std::int16_t expected = plainSearch(state, q.chunk, expectedPos, q.halfWidth);
        for (std::size_t f = 0; f < finders.size(); ++f) {
            ChunkFinder& finder = finders[f];
            if (q.chunk.size() == chunkLength) {
                // As the encoder asks ahead of a search; it changes no answer.
                finder.prefetch(q.chunk.data(), q.centre, q.halfWidth, (query & 1) != 0);
            }
            std::uint64_t actualPos = q.centre;
            const std::int16_t actual =
                finder.search(q.chunk.data(), static_cast<std::int16_t>(q.chunk.size()), actualPos, q.halfWidth);
            // As the encoder hands over the part of NEW asked for; it too
            // changes no answer.
            if (finder.aheadBytes() != 0) {
                const std::uint64_t from = std::min<std::uint64_t>(finder.aheadFrom(), neu.size());
                const std::uint64_t bytes = std::min<std::uint64_t>(finder.aheadBytes(), neu.size() - from);
                finder.takeAhead(std::span<const std::uint8_t>(neu.data() + from, static_cast<std::size_t>(bytes)));
            }
            if (actual != expected || actualPos != expectedPos) {
                fuzzing::fail("%s index, query %zu: found %d at %" PRIu64 ", the plain scan %d at %" PRIu64
                              " (OLD %zu bytes, chunk %zu of %zu bytes, centre %" PRIu64 ", half-width %" PRIu64
                              ", NEW %" PRIu64 " bytes, index stride %zu)",
                              nameOf(kPolicies[f]), query, actual, actualPos, expected, expectedPos, old.size(),
                              q.chunk.size(), chunkLength, q.centre, q.halfWidth, newSize, finder.indexStride());
            }
            // An index is only ever traded up: none, sampled, filtered, full.
            const int rank = kindRank(finder);
            if (rank < lastRank[f]) {
                fuzzing::fail("%s index, query %zu: index kind %d after %d", nameOf(kPolicies[f]), query, rank,
                              lastRank[f]);
            }
            lastRank[f] = rank;
        }
    }
    return 0;
}
