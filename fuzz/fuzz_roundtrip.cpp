// korvex2 then korply2 on an OLD and a NEW made from the input: the delta
// must rebuild NEW exactly (with either decoder), and a second generator
// run must write the same delta bytes, time stamp aside, and print the same.
// Then korvex2 -O on the same pair, with the same chunk length and re-sync
// range (or, for an even length, a length of its own choice): its delta
// must rebuild NEW exactly too and, with the same settings, be no larger;
// with a chunk length of its own choice, no larger than the default delta.
//
// Input:
//   byte 0      chunk length: 4 + b % 253
//   byte 1      re-sync range: 1 + b % 32
//   byte 2      bit 0 -F; bit 1 -S; bit 2 switches written /c16 rather
//               than -C16; bits 3-7: OLD grown by that many 2 KiB blocks
//               of pseudo-random bytes behind its given bytes
//   bytes 3-4   OLD's given bytes: that many (little-endian) of the rest
//   the rest    NEW, as a program of edits over OLD (see makeNew)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "apply_job.h"
#include "console_job.h"
#include "driver.h"
#include "fuzz_support.h"
#include "kvx_header.h"

namespace {

using fuzzing::Bytes;

// The input handed out field by field; zeros once it runs out.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return pos_ >= size_; }
    std::size_t left() const { return size_ - pos_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint32_t number(int bytes) {
        std::uint32_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            value |= static_cast<std::uint32_t>(byte()) << (8 * i);
        }
        return value;
    }
    // Up to n bytes, fewer at the end.
    Bytes bytes(std::size_t n) {
        n = std::min(n, left());
        const std::uint8_t* at = data_ + pos_;
        pos_ += n;
        return Bytes(at, at + n);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// NEW stays small enough that one input takes milliseconds.
constexpr std::size_t kMaxNew = 64 * 1024;

// Each step appends to NEW: a copy of OLD (shifting Follow and Found
// matches about), the same with a few bytes changed (Partial chunks),
// bytes from the input (NotFound), or a repeat of NEW's own tail.
Bytes makeNew(Reader& in, const Bytes& old) {
    Bytes out;
    while (!in.done() && out.size() < kMaxNew) {
        const std::uint8_t op = in.byte();
        const std::size_t length = 1 + in.number(2) % 4096;
        switch (op % 4) {
            case 0:
            case 1: {
                if (old.empty()) {
                    break;
                }
                const std::size_t from = in.number(3) % old.size();
                const std::size_t n = std::min(length, old.size() - from);
                const std::size_t start = out.size();
                out.insert(out.end(), old.begin() + static_cast<std::ptrdiff_t>(from),
                           old.begin() + static_cast<std::ptrdiff_t>(from + n));
                if (op % 4 == 1) {
                    const std::uint8_t every = static_cast<std::uint8_t>(2 + in.byte() % 30);
                    for (std::size_t i = start + in.byte() % every; i < out.size(); i += every) {
                        out[i] = static_cast<std::uint8_t>(out[i] ^ (1 + (op >> 2)));
                    }
                }
                break;
            }
            case 2: {
                const Bytes bytes = in.bytes(std::min<std::size_t>(length, 1 + (op >> 2)));
                out.insert(out.end(), bytes.begin(), bytes.end());
                break;
            }
            default: {
                if (out.empty()) {
                    break;
                }
                const std::size_t back = 1 + in.byte() % std::min<std::size_t>(out.size(), 256);
                for (std::size_t i = 0; i < length; ++i) {
                    out.push_back(out[out.size() - back]);
                }
                break;
            }
        }
    }
    if (out.size() > kMaxNew) {
        out.resize(kMaxNew);
    }
    return out;
}

// Deterministic filler for a larger OLD (splitmix64).
void grow(Bytes& old, std::size_t blocks, std::uint64_t seed) {
    for (std::size_t i = 0; i < blocks * 2048; ++i) {
        std::uint64_t z = (seed += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        old.push_back(static_cast<std::uint8_t>(z ^ (z >> 31)));
    }
}

const fuzzing::ScratchDir& scratch() {
    static const fuzzing::ScratchDir dir;
    return dir;
}

struct Generated {
    int code = -1;
    std::string console;
    Bytes delta;
};

Generated generate(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    argv.push_back(nullptr);
    fuzzing::Console console;
    Generated out;
    out.code = korvex::runGenerator(static_cast<int>(args.size()), argv.data(), console.stream());
    out.console = console.text();
    const fuzzing::Listing files = fuzzing::listing(scratch().path());
    if (files.size() != 3 || files.count("delta.kvx") == 0) {
        fuzzing::fail("korvex2 left %s (exit %d):\n%s", fuzzing::names(files).c_str(), out.code, out.console.c_str());
    }
    out.delta = files.at("delta.kvx");
    return out;
}

Bytes withoutTimestamp(Bytes delta) {
    for (std::size_t i = 0; i < 4 && kvx::header_offset::kNewTimestamp + i < delta.size(); ++i) {
        delta[kvx::header_offset::kNewTimestamp + i] = 0;
    }
    return delta;
}

// Both decoders rebuild NEW from the delta in the scratch directory.
void checkRebuilds(const char* mode, int chunkLength, int range, std::uint8_t flags, const Bytes& old,
                   const Bytes& neu) {
    const fuzzing::ScratchDir& dir = scratch();
    for (const bool reference : {false, true}) {
        fuzzing::Console console;
        korply::ConsoleJob job(console.stream());
        job.useReferenceDecoder(reference);
        std::string oldName = dir.file("old.bin");
        std::string newName = dir.file("rebuilt.bin");
        const int code = job.run(dir.file("delta.kvx"), oldName, newName);
        const char* decoder = reference ? "reference" : "fast";
        if (code != korply::kOk) {
            fuzzing::fail("%s decoder: exit %d for a delta korvex2%s wrote (-C%d -R%d%s), OLD %zu bytes, NEW %zu bytes",
                          decoder, code, mode, chunkLength, range, (flags & 1) != 0 ? " -F" : "",
                          old.size(), neu.size());
        }
        const Bytes rebuilt = fuzzing::readFile(newName);
        if (rebuilt != neu) {
            fuzzing::fail("%s decoder: rebuilt NEW differs from byte %zu (%zu bytes, NEW %zu bytes, korvex2%s)", decoder,
                          fuzzing::firstDifference(rebuilt, neu), rebuilt.size(), neu.size(), mode);
        }
        std::remove(newName.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    const int chunkLength = 4 + in.byte() % 253;
    const int range = 1 + in.byte() % 32;
    const std::uint8_t flags = in.byte();
    const std::size_t given = in.number(2);
    Bytes old = in.bytes(given);
    grow(old, flags >> 3, given * 31 + old.size());
    const Bytes neu = makeNew(in, old);

    const fuzzing::ScratchDir& dir = scratch();
    dir.clear();
    fuzzing::writeFile(dir.file("old.bin"), old);
    fuzzing::writeFile(dir.file("new.bin"), neu);

    const bool slashes = (flags & 4) != 0;
    std::vector<std::string> args = {"korvex2", (slashes ? "/c" : "-C") + std::to_string(chunkLength),
                                     (slashes ? "/r" : "-R") + std::to_string(range)};
    if ((flags & 1) != 0) {
        args.emplace_back(slashes ? "/f" : "-F");
    } else if ((flags & 2) != 0) {
        args.emplace_back(slashes ? "/s" : "-S");  // with -F there would be one argument too many
    }
    args.push_back(dir.file("old.bin"));
    args.push_back(dir.file("new.bin"));
    args.push_back(dir.file("delta.kvx"));

    const Generated first = generate(args);
    if (first.code != 0 || first.console.size() < 8 || first.console.compare(first.console.size() - 8, 8, "<Done!>\n") != 0) {
        fuzzing::fail("korvex2 failed (exit %d), OLD %zu bytes, NEW %zu bytes:\n%s", first.code, old.size(), neu.size(),
                      first.console.c_str());
    }
    const Generated second = generate(args);
    if (second.code != first.code || second.console != first.console) {
        fuzzing::fail("a second korvex2 run printed otherwise (exit %d):\n%s\n--- first:\n%s", second.code,
                      second.console.c_str(), first.console.c_str());
    }
    if (withoutTimestamp(second.delta) != withoutTimestamp(first.delta)) {
        fuzzing::fail("a second korvex2 run wrote another delta: %zu and %zu bytes, first difference at %zu",
                      first.delta.size(), second.delta.size(),
                      fuzzing::firstDifference(withoutTimestamp(first.delta), withoutTimestamp(second.delta)));
    }

    checkRebuilds("", chunkLength, range, flags, old, neu);

    // With a chunk length of its own choice, or with the same length and
    // re-sync range; with -F as well there would be one argument too many,
    // so the sizes are compared only without it.
    const bool choose = chunkLength % 2 == 0;
    const bool comparable = !choose && (flags & 1) == 0;
    // With a length of its own choice, never larger than the default delta
    // (no switches) either.
    std::size_t defaultSize = 0;
    if (choose) {
        const Generated plain = generate({"korvex2", dir.file("old.bin"), dir.file("new.bin"), dir.file("delta.kvx")});
        if (plain.code != 0) {
            fuzzing::fail("korvex2 failed (exit %d), OLD %zu bytes, NEW %zu bytes:\n%s", plain.code, old.size(),
                          neu.size(), plain.console.c_str());
        }
        defaultSize = plain.delta.size();
    }
    std::vector<std::string> optimized = {"korvex2", slashes ? "/o" : "-O"};
    if (!choose) {
        optimized.push_back((slashes ? "/c" : "-C") + std::to_string(chunkLength));
        optimized.push_back((slashes ? "/r" : "-R") + std::to_string(range));
    }
    optimized.push_back(dir.file("old.bin"));
    optimized.push_back(dir.file("new.bin"));
    optimized.push_back(dir.file("delta.kvx"));
    const Generated planned = generate(optimized);
    if (planned.code != 0) {
        fuzzing::fail("korvex2 -O failed (exit %d), OLD %zu bytes, NEW %zu bytes:\n%s", planned.code, old.size(),
                      neu.size(), planned.console.c_str());
    }
    if (comparable && planned.delta.size() > first.delta.size()) {
        fuzzing::fail("korvex2 -O -C%d -R%d wrote %zu bytes, more than the %zu without -O", chunkLength, range,
                      planned.delta.size(), first.delta.size());
    }
    if (choose && planned.delta.size() > defaultSize) {
        fuzzing::fail("korvex2 -O wrote %zu bytes with the chunk length it chose, more than the default's %zu",
                      planned.delta.size(), defaultSize);
    }
    checkRebuilds(" -O", chunkLength, range, flags, old, neu);
    return 0;
}
