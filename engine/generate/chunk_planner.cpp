#include "chunk_planner.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <memory>

#include "kvx_header.h"
#include "side_task.h"

namespace korvex {
namespace {

constexpr std::uint64_t kFollowBits = 2;
constexpr std::uint64_t kFoundBits = 26;
constexpr std::uint64_t kCodeBits = 2;
// States lagging the best by more than this are dropped: a Found and a
// Follow from the best one, and some slack (wider margins and more states
// gained under 0.1 % on the benchmark pairs).
constexpr std::uint64_t kMargin = 40;
constexpr std::size_t kMaxStates = 8;
// Decisions are handed on whenever one state is left; past kMaxNodes
// waiting decisions only one state goes on.
constexpr std::size_t kMaxNodes = std::size_t{1} << 22;
constexpr std::uint32_t kRoot = std::numeric_limits<std::uint32_t>::max();
// A lookup of a chunk in the seed index looks at this many copies for each
// of the keys at its first kOldStep bytes, nearest the best cursor first,
// and kLowest more from OLD's start; it offers the kPicks whose agreement
// with NEW after the chunk runs longest (measured up to kAgreement bytes
// exactly and kTolerantSpan bytes more loosely).
constexpr std::size_t kPerShift = 32;
constexpr std::size_t kPicks = 4;
constexpr std::size_t kLowest = 2;
// How far either side of the best cursor a chunk is looked for byte by byte.
constexpr std::uint64_t kNearby = 64;
constexpr std::size_t kAgreement = 16384;
constexpr std::size_t kTolerantSpan = 16;

std::uint32_t pack(ChunkCode code, std::uint64_t offset) {
    return static_cast<std::uint32_t>(code) << 24 | static_cast<std::uint32_t>(offset);
}

// Told of every point where the planner narrowed down to one state and
// handed on its decisions: NEW's offset after the chunk, the state's cursor
// and cost. Returns true to stop planning there.
using FlushHook = std::function<bool(std::uint64_t newPos, std::uint64_t cursor, std::uint64_t cost)>;

class Planner {
public:
    Planner(const PlanInput& input, std::size_t chunkLength, const PlanEmitter* emit)
        : old_(input.oldData.data()),
          new_(input.newData.data()),
          oldSize_(input.oldData.size()),
          newSize_(input.newData.size()),
          segments_(input.segments),
          index_(input.index),
          ruleSearch_(input.ruleSearch),
          length_(chunkLength),
          emit_(emit) {}

    // With it, planning stops where the hook says so (stoppedAt() tells
    // where), or as soon as `abandon` is set.
    void watch(const FlushHook* atFlush, const std::atomic<bool>* abandon) {
        atFlush_ = atFlush;
        abandon_ = abandon;
    }
    std::uint64_t stoppedAt() const { return stoppedAt_; }

    std::uint64_t run(std::uint64_t from, std::uint64_t to, std::uint64_t cursor) {
        stoppedAt_ = to;
        states_.assign(1, State{cursor, 0, kRoot, ruleSearch_ != nullptr});
        // Segments that end before a chunk can't hold it or any later one
        // (their ends ascend).
        const std::uint64_t firstEnd = from + std::min<std::uint64_t>(length_, newSize_ - from);
        std::size_t first = static_cast<std::size_t>(
            std::partition_point(segments_.begin(), segments_.end(),
                                 [&](const MatchSegment& m) { return m.newEnd < firstEnd; }) -
            segments_.begin());
        for (std::uint64_t a = from; a < to; a += length_) {
            if (abandon_ != nullptr && abandon_->load(std::memory_order_relaxed)) {
                stoppedAt_ = a;
                return states_.front().cost;
            }
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length_, newSize_ - a));
            next_.clear();
            const State best = states_.front();
            bool bestFollows = false;
            for (const State& s : states_) {
                if (s.cursor <= oldSize_ && n <= oldSize_ - s.cursor) {
                    const std::size_t equal = equalBytes(new_ + a, old_ + s.cursor, n);
                    if (equal == n) {
                        bestFollows = bestFollows || &s == &states_.front();
                        add(s.cursor + n, s.cost + kFollowBits, s.node, pack(ChunkCode::kFollow, 0));
                    } else {
                        add(s.cursor + n, s.cost + kCodeBits + n + 8 * (n - equal), s.node,
                            pack(ChunkCode::kPartial, 0));
                    }
                }
                add(s.cursor, s.cost + kCodeBits + 8 * n, s.node, pack(ChunkCode::kNotFound, 0));
                if (s.rule) {
                    followRule(s, a, n);
                }
            }
            while (first < segments_.size() && segments_[first].newEnd < a + n) {
                ++first;
            }
            for (std::size_t k = first; k < segments_.size() && segments_[k].newStart <= a; ++k) {
                const std::uint64_t p = segments_[k].oldStart + (a - segments_[k].newStart);
                if (p <= kvx::kMaxFoundOffset) {
                    add(p + n, best.cost + kFoundBits, best.node, pack(ChunkCode::kFound, p));
                }
            }
            // Where the best state follows OLD, a jump now can wait for the
            // chunk where it stops following: it costs the same there.
            if (!bestFollows) {
                lookUp(a, n, best);
            }
            prune(newSize_ - (a + n));
            if (emit_ != nullptr && (states_.size() == 1 || nodes_.size() >= kMaxNodes)) {
                // Too many decisions wait: one state goes on. The rule-by-rule
                // way, where it is kept, is that one, so the plan still never
                // costs more than it.
                const auto rule = std::find_if(states_.begin(), states_.end(), [](const State& s) { return s.rule; });
                if (rule != states_.end()) {
                    std::swap(states_.front(), *rule);
                }
                states_.resize(1);
                flush();
                if (atFlush_ != nullptr && (*atFlush_)(a + n, states_.front().cursor, states_.front().cost)) {
                    stoppedAt_ = a + n;
                    return states_.front().cost;
                }
            }
        }
        if (emit_ != nullptr) {
            flush();
        }
        return states_.front().cost;
    }

private:
    struct State {
        std::uint64_t cursor;
        std::uint64_t cost;
        std::uint32_t node;  // the decision that led here
        bool rule;           // on the rule-by-rule encoder's way, or cheaper
    };
    struct Candidate {
        std::uint64_t cursor;
        std::uint64_t cost;
        std::uint32_t parent;
        std::uint32_t decision;
        bool rule = false;
    };

    // The rule-by-rule encoder's decision from the state that stands where
    // it would: its way stays among the states whatever it costs, so the
    // plan never costs more than that encoder's delta.
    void followRule(const State& s, std::uint64_t a, std::size_t n) {
        const RuleStep step = ruleStep({old_, static_cast<std::size_t>(oldSize_)}, new_ + a, n, a, s.cursor,
                                       *ruleSearch_);
        add(step.cursor, s.cost + step.bits, s.node, pack(step.code, step.offset), true);
    }
    struct Node {
        std::uint32_t parent;
        std::uint32_t decision;
    };

    // Copies of the chunk: first a few bytes either side of the best
    // cursor (an edit that shifts text by a little, as re-indented lines
    // do, leaves the next copy there), then anywhere the seed index
    // reaches. The copies after which OLD agrees with NEW longest are
    // offered as Found chunks.
    void lookUp(std::uint64_t a, std::size_t n, const State& best) {
        if (n > oldSize_) {
            return;  // OLD holds no whole chunk of this length
        }
        Picks picks;
        const std::uint8_t* chunk = new_ + a;
        // The last offset a Found chunk of n bytes can hold.
        const std::uint64_t limit = std::min<std::uint64_t>(kvx::kMaxFoundOffset, oldSize_ - n);
        {
            const std::uint64_t from = best.cursor > kNearby ? best.cursor - kNearby : 0;
            const std::uint64_t to = std::min(limit, best.cursor + kNearby);
            for (std::uint64_t p = from; p <= to; ++p) {
                if (old_[p] == chunk[0]) {
                    offer(picks, a, n, p);
                }
            }
        }
        const std::uint64_t centre = best.cursor;
        if (index_ != nullptr) {
            // A key may reach past a short chunk into NEW's next bytes: the
            // copies it finds then agree past the chunk too, as the best do.
            // The lowest copies too: a run of one byte is best entered at
            // its start.
            std::size_t shifts = 0;
            while (shifts < SeedIndex::kOldStep && a + shifts + SeedIndex::kSeed <= newSize_) {
                index_->prefetch(SeedIndex::key(chunk + shifts));
                ++shifts;
            }
            // The copies are gathered first and their bytes in OLD asked for
            // all at once: each is far from the others, and reading them one
            // after the other would wait for memory each time.
            std::array<std::uint64_t, SeedIndex::kOldStep*(kPerShift + kLowest)> copies;
            std::size_t count = 0;
            for (std::size_t shift = 0; shift < shifts; ++shift) {
                index_->visitNear(SeedIndex::key(chunk + shift), centre + shift, kPerShift, kLowest,
                                  [&](std::uint64_t q) {
                                      if (q >= shift && q - shift <= limit && count < copies.size()) {
                                          copies[count++] = q - shift;
                                      }
                                      return true;
                                  });
            }
            for (std::size_t k = 0; k < count; ++k) {
                __builtin_prefetch(old_ + copies[k]);
            }
            for (std::size_t k = 0; k < count; ++k) {
                offer(picks, a, n, copies[k]);
            }
        }
        for (std::size_t k = 0; k < picks.count; ++k) {
            add(picks.best[k].offset + n, best.cost + kFoundBits, best.node,
                pack(ChunkCode::kFound, picks.best[k].offset));
        }
    }

    struct Pick {
        std::uint64_t offset;
        std::size_t agreement;
    };
    struct Picks {
        std::array<Pick, kPicks> best{};
        std::size_t count = 0;
    };

    // Ranks OLD offset p, if the chunk stands there whole, by how far OLD
    // agrees after it, then how much of the stretch behind that it shares:
    // a copy with a few bytes changed still leads to Partial chunks.
    void offer(Picks& picks, std::uint64_t a, std::size_t n, std::uint64_t p) const {
        const std::uint8_t* chunk = new_ + a;
        if (commonPrefix(chunk, old_ + p, n) != n) {
            return;
        }
        for (std::size_t k = 0; k < picks.count; ++k) {
            if (picks.best[k].offset == p) {
                return;
            }
        }
        const std::size_t room =
            static_cast<std::size_t>(std::min<std::uint64_t>({kAgreement, newSize_ - (a + n), oldSize_ - p - n}));
        const std::size_t exact = commonPrefix(chunk + n, old_ + p + n, room);
        const std::size_t tail = std::min(room - exact, kTolerantSpan);
        const std::size_t agreement = exact + equalBytes(chunk + n + exact, old_ + p + n + exact, tail);
        std::size_t at = picks.count;
        while (at > 0 && picks.best[at - 1].agreement < agreement) {
            --at;
        }
        if (at < kPicks) {
            for (std::size_t k = std::min(picks.count, kPicks - 1); k > at; --k) {
                picks.best[k] = picks.best[k - 1];
            }
            picks.best[at] = Pick{p, agreement};
            picks.count = std::min(picks.count + 1, kPicks);
        }
    }

    // One way into a cursor: the cheaper way stays (the first on a tie).
    void add(std::uint64_t cursor, std::uint64_t cost, std::uint32_t parent, std::uint32_t decision,
             bool rule = false) {
        for (Candidate& c : next_) {
            if (c.cursor == cursor) {
                if (cost < c.cost) {
                    c = Candidate{cursor, cost, parent, decision, c.rule || rule};
                } else {
                    c.rule = c.rule || rule;
                }
                return;
            }
        }
        next_.push_back(Candidate{cursor, cost, parent, decision, rule});
    }

    void prune(std::uint64_t bytesLeft) {
        // Few candidates, mostly in order already: an insertion sort, stable
        // as the order of ties must be.
        for (std::size_t i = 1; i < next_.size(); ++i) {
            const Candidate c = next_[i];
            std::size_t j = i;
            for (; j > 0 && c.cost < next_[j - 1].cost; --j) {
                next_[j] = next_[j - 1];
            }
            next_[j] = c;
        }
        const std::uint64_t best = next_.front().cost;
        states_.clear();
        bool farKept = false;
        for (const Candidate& c : next_) {
            const bool far = c.cursor > kvx::kMaxFoundOffset + length_;
            const std::uint64_t lag = c.cost - best;
            bool keep = c.rule || (lag <= kMargin && states_.size() < kMaxStates);
            // Only Follow and Partial lead back to a cursor no Found can
            // reach: the cheapest such one stays while it could still win
            // back its lag (at most 8 bits a byte left).
            if (!keep && far && !farKept && lag / 8 <= bytesLeft) {
                keep = true;
            }
            if (!keep) {
                continue;
            }
            farKept = farKept || far;
            std::uint32_t node = kRoot;
            if (emit_ != nullptr) {
                node = static_cast<std::uint32_t>(nodes_.size());
                nodes_.push_back(Node{c.parent, c.decision});
            }
            states_.push_back(State{c.cursor, c.cost, node, c.rule});
        }
    }

    // Hands on the decisions that led to the first state.
    void flush() {
        path_.clear();
        for (std::uint32_t node = states_.front().node; node != kRoot; node = nodes_[node].parent) {
            path_.push_back(nodes_[node].decision);
        }
        for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
            (*emit_)(static_cast<ChunkCode>(*it >> 24), *it & kvx::kMaxFoundOffset);
        }
        nodes_.clear();
        states_.resize(1);
        states_.front().node = kRoot;
    }

    const std::uint8_t* old_;
    const std::uint8_t* new_;
    std::uint64_t oldSize_;
    std::uint64_t newSize_;
    std::span<const MatchSegment> segments_;
    const SeedIndex* index_;
    const RuleSearch* ruleSearch_;
    std::uint64_t length_;
    const PlanEmitter* emit_;
    const FlushHook* atFlush_ = nullptr;
    const std::atomic<bool>* abandon_ = nullptr;
    std::uint64_t stoppedAt_ = 0;
    std::vector<State> states_;
    std::vector<Candidate> next_;
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> path_;
};

// Where a plan that starts at NEW offset `at` finds the OLD cursor: on the
// copy of a stretch that holds it, else at the same offset.
std::uint64_t cursorAt(const PlanInput& input, std::uint64_t at) {
    const auto it = std::upper_bound(input.segments.begin(), input.segments.end(), at,
                                     [](std::uint64_t v, const MatchSegment& s) { return v < s.newStart; });
    if (it != input.segments.begin()) {
        const MatchSegment& s = *(it - 1);
        if (at < s.newEnd) {
            return s.oldStart + (at - s.newStart);
        }
    }
    return std::min<std::uint64_t>(at, input.oldData.size());
}

// Bits of the plans for one chunk length over the sample.
std::uint64_t estimate(const PlanInput& input, std::size_t length,
                       std::span<const std::pair<std::uint64_t, std::uint64_t>> slices) {
    std::uint64_t bits = 0;
    for (const auto& [start, end] : slices) {
        const std::uint64_t from = start / length * length;
        const std::uint64_t to = end >= input.newData.size() ? input.newData.size() : end / length * length;
        if (from < to) {
            Planner planner(input, length, nullptr);
            bits += planner.run(from, to, cursorAt(input, from));
        }
    }
    return bits;
}

}  // namespace

std::uint64_t planChunks(const PlanInput& input, std::size_t chunkLength, const PlanEmitter* emit,
                         std::uint64_t from, std::uint64_t to, std::uint64_t cursor) {
    Planner planner(input, chunkLength, emit);
    return planner.run(from, to, cursor);
}

// count slices of `length` bytes spread evenly over NEW, or NEW whole when
// they would cover it.
std::vector<std::pair<std::uint64_t, std::uint64_t>> sample(std::uint64_t newSize, std::uint64_t count,
                                                            std::uint64_t length) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> slices;
    if (newSize <= count * length) {
        slices.emplace_back(0, newSize);
        return slices;
    }
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t start = (newSize - length) / (count - 1) * k;
        slices.emplace_back(start, start + length);
    }
    return slices;
}

// The estimates for several lengths, every other one on a second thread.
std::vector<std::uint64_t> estimateAll(const PlanInput& input, const std::vector<std::size_t>& lengths,
                                       std::span<const std::pair<std::uint64_t, std::uint64_t>> slices) {
    std::vector<std::uint64_t> bits(lengths.size());
    {
        kvx::SideTask odd([&] {
            for (std::size_t k = 1; k < lengths.size(); k += 2) {
                bits[k] = estimate(input, lengths[k], slices);
            }
        });
        for (std::size_t k = 0; k < lengths.size(); k += 2) {
            bits[k] = estimate(input, lengths[k], slices);
        }
    }
    return bits;
}

std::size_t chooseChunkLength(const PlanInput& input) {
    const std::uint64_t newSize = input.newData.size();
    // Many short slices predict the whole better than a few long ones:
    // files change differently from one region to the next.
    const auto slices = sample(newSize, 64, 8 * 1024);

    // The two cheapest lengths so far, cheapest first.
    constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
    std::array<std::pair<std::uint64_t, std::size_t>, 2> best{{{kNone, 16}, {kNone, 16}}};
    const auto consider = [&](const std::vector<std::size_t>& lengths) {
        const std::vector<std::uint64_t> bits = estimateAll(input, lengths, slices);
        for (std::size_t k = 0; k < lengths.size(); ++k) {
            const std::pair<std::uint64_t, std::size_t> mine{bits[k], lengths[k]};
            if (mine < best[0]) {
                best[1] = best[0];
                best[0] = mine;
            } else if (mine < best[1]) {
                best[1] = mine;
            }
        }
    };
    // A coarse pass, then up to kFine lengths between the best one's
    // neighbours: the size is jagged in the chunk length.
    static constexpr std::size_t kCoarse[] = {4, 6, 8, 11, 16, 22, 32, 45, 64, 90, 128, 181, 256};
    constexpr std::size_t kFine = 6;
    consider({std::begin(kCoarse), std::end(kCoarse)});
    const std::size_t coarseBest = best[0].second;
    const auto at = std::find(std::begin(kCoarse), std::end(kCoarse), coarseBest);
    const std::size_t low = at == std::begin(kCoarse) ? coarseBest : *(at - 1) + 1;
    const std::size_t high = at + 1 == std::end(kCoarse) ? coarseBest : *(at + 1) - 1;
    const std::size_t step = std::max<std::size_t>(1, (high - low + kFine) / (kFine + 1));
    std::vector<std::size_t> fine;
    for (std::size_t length = low; length <= high; length += step) {
        if (length != coarseBest) {
            fine.push_back(length);
        }
    }
    consider(fine);
    // The two best, close as they often are, again on a sample twice the
    // size.
    const auto wider = sample(newSize, 128, 8 * 1024);
    if (wider.size() > 1 && best[1].first != kNone) {
        const std::vector<std::uint64_t> bits = estimateAll(input, {best[0].second, best[1].second}, wider);
        return bits[1] < bits[0] ? best[1].second : best[0].second;
    }
    return best[0].second;
}

RuleStep ruleStep(std::span<const std::uint8_t> oldData, const std::uint8_t* chunk, std::size_t n,
                  std::uint64_t newPos, std::uint64_t cursor, const RuleSearch& search) {
    const std::uint64_t oldSize = oldData.size();
    // A chunk that would end exactly at OLD's last byte is not compared.
    const std::size_t equal =
        cursor < oldSize && n < oldSize - cursor ? equalBytes(chunk, oldData.data() + cursor, n) : 0;
    if (equal == n) {
        return {ChunkCode::kFollow, 0, cursor + n, kFollowBits};
    }
    if (equal > n / 8) {
        return {ChunkCode::kPartial, 0, cursor + n, kCodeBits + n + 8 * (n - equal)};
    }
    if (std::uint64_t offset = 0; search(chunk, n, newPos, offset)) {
        return {ChunkCode::kFound, offset, offset + n, kFoundBits};
    }
    return {ChunkCode::kNotFound, 0, cursor, kCodeBits + 8 * n};
}

RuleWalk walkRules(const PlanInput& input, std::size_t chunkLength, const RuleSearch& search, std::uint64_t to,
                   std::uint64_t enough) {
    RuleWalk walk;
    const std::uint64_t newSize = input.newData.size();
    for (std::uint64_t a = 0; a < to && walk.bits <= enough; a += chunkLength) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunkLength, newSize - a));
        const RuleStep step = ruleStep(input.oldData, input.newData.data() + a, n, a, walk.cursor, search);
        walk.bits += step.bits;
        walk.cursor = step.cursor;
    }
    return walk;
}

namespace {

// Where the second thread's plan narrowed down to one state.
struct Checkpoint {
    std::uint64_t newPos;
    std::uint64_t cursor;
    std::uint64_t cost;
};

// The plan from NEW's middle on, made on the second thread. It keeps a
// checkpoint about every kCheckpointEvery chunks, published as it goes.
class SecondPart {
public:
    static constexpr std::uint64_t kCheckpointEvery = 64;

    SecondPart(const PlanInput& input, std::size_t length, std::uint64_t half)
        : input_(input), length_(length), half_(half) {
        const std::uint64_t chunks = (input.newData.size() - half + length - 1) / length;
        capacity_ = static_cast<std::size_t>(chunks / kCheckpointEvery + 2);
        points_ = std::make_unique<Checkpoint[]>(capacity_);
        decisions_.reserve(static_cast<std::size_t>(chunks));
    }

    void run(const std::atomic<bool>& abandon) {
        if (abandon.load()) {
            return;
        }
        const RuleWalk start = walkRules(input_, length_, *input_.ruleSearch, half_);
        record(Checkpoint{half_, start.cursor, 0});
        const PlanEmitter emit = [&](ChunkCode code, std::uint32_t offset) { decisions_.push_back(pack(code, offset)); };
        const FlushHook atFlush = [&](std::uint64_t newPos, std::uint64_t cursor, std::uint64_t cost) {
            if (newPos - lastRecorded_ >= kCheckpointEvery * length_) {
                record(Checkpoint{newPos, cursor, cost});
            }
            return false;
        };
        Planner planner(input_, length_, &emit);
        planner.watch(&atFlush, &abandon);
        bits_ = planner.run(half_, input_.newData.size(), start.cursor);
    }

    // The checkpoint at newPos with this cursor, if one is published yet.
    // Calls come with ascending newPos.
    const Checkpoint* match(std::uint64_t newPos, std::uint64_t cursor) {
        const std::size_t published = published_.load(std::memory_order_acquire);
        while (next_ < published && points_[next_].newPos < newPos) {
            ++next_;
        }
        if (next_ < published && points_[next_].newPos == newPos && points_[next_].cursor == cursor) {
            return &points_[next_];
        }
        return nullptr;
    }

    // After run(): the decisions from the checkpoint on and what they cost.
    std::span<const std::uint32_t> decisionsFrom(const Checkpoint& point) const {
        return std::span<const std::uint32_t>(decisions_).subspan(
            static_cast<std::size_t>((point.newPos - half_) / length_));
    }
    std::uint64_t bitsFrom(const Checkpoint& point) const { return bits_ - point.cost; }

private:
    void record(const Checkpoint& point) {
        const std::size_t count = published_.load(std::memory_order_relaxed);
        if (count < capacity_) {
            points_[count] = point;
            lastRecorded_ = point.newPos;
            published_.store(count + 1, std::memory_order_release);
        }
    }

    PlanInput input_;
    std::size_t length_;
    std::uint64_t half_;
    std::unique_ptr<Checkpoint[]> points_;
    std::size_t capacity_ = 0;
    std::atomic<std::size_t> published_{0};
    std::uint64_t lastRecorded_ = 0;
    std::size_t next_ = 0;  // the first thread's place among the checkpoints
    std::vector<std::uint32_t> decisions_;
    std::uint64_t bits_ = 0;
};

}  // namespace

Plan planAll(const PlanInput& input, std::size_t chunkLength, const RuleSearch* secondSearch) {
    Plan plan;
    const std::uint64_t newSize = input.newData.size();
    plan.decisions.reserve(static_cast<std::size_t>((newSize + chunkLength - 1) / chunkLength));
    const PlanEmitter emit = [&](ChunkCode code, std::uint32_t offset) { plan.decisions.push_back(pack(code, offset)); };
    Planner planner(input, chunkLength, &emit);
    if (secondSearch == nullptr || newSize < kSplitFrom) {
        plan.bits = planner.run(0, newSize, 0);
        return plan;
    }
    const std::uint64_t half = (newSize + chunkLength - 1) / chunkLength / 2 * chunkLength;
    PlanInput second = input;
    second.ruleSearch = secondSearch;
    SecondPart part(second, chunkLength, half);
    std::atomic<bool> abandon{false};
    const Checkpoint* met = nullptr;
    const FlushHook atFlush = [&](std::uint64_t newPos, std::uint64_t cursor, std::uint64_t) {
        if (newPos >= half) {
            met = part.match(newPos, cursor);
        }
        return met != nullptr;
    };
    planner.watch(&atFlush, nullptr);
    kvx::SideTask side([&] { part.run(abandon); });
    plan.bits = planner.run(0, newSize, 0);
    if (met == nullptr) {
        abandon.store(true);
    }
    side.join();
    if (met != nullptr) {
        const std::span<const std::uint32_t> rest = part.decisionsFrom(*met);
        plan.decisions.insert(plan.decisions.end(), rest.begin(), rest.end());
        plan.bits += part.bitsFrom(*met);
    }
    return plan;
}

}  // namespace korvex
