// korply2 on an arbitrary delta file against a small fixed OLD, decoded
// once with the fast decoder (through runApplier, as the program runs) and
// once with the reference decoder: both must end with the same exit code,
// console text and directory contents.
//
// Input: one mode byte, then the delta file's bytes.
//   bit 0  OLD's name comes from the delta file (working directory: scratch)
//   bit 1  NEW's name comes from the delta file (working directory: scratch)
//   bit 2  the header gets the fixed OLD's CRC-32, so that decoding is reached
//   bit 3  OLD is empty instead of the fixed OLD
//   bit 4  a NEW is there before the run
//   bits 6 and 7 both set (no input before them had both): the compressed
//          variant; the next five bytes choose how the delta file is wrapped
//          in zstd frames (compressed_wrapping.h), and the delta follows them
// Files: old.bin, new.bin and delta.kvx in the scratch directory; the stored
// names the generator writes (OLD.BIN, NEW.BIN) find them ignoring case.
//
// Besides the two decoders agreeing, every run must keep what the program
// promises: an exit code it documents, its closing line last, OLD untouched,
// and, unless NEW was written (0), every file as it was; never a temporary
// file left behind. Code 9 keeps no NEW, whether the rebuilt one failed its
// CRC-32 test or decoding stopped where the literal bytes ran out: the files
// do not show what each decoder wrote, so the fast one runs once more
// through ApplyJob and both must have written bytes of the same CRC-32.
//
// The compressed variant runs the plain delta file as above, and then the
// wrapped one through both decoders. A stream that unpacks (every frame, a
// skippable one too, by libzstd on its own here) must end as its content
// ends as a plain delta file: the same exit code, console text, reason line
// and files. A damaged or cut one may instead fail with code 3 and a reason
// line naming that very problem, the console holding nothing but the banner
// and the closing line, and every file as it was; it must, when the stream
// unpacks whole. The unpacking's scratch file never outlives the run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "apply_job.h"
#include "compressed_wrapping.h"
#include "console_job.h"
#include "cli.h"
#include "crc32.h"
#include "fuzz_support.h"
#include "header_check.h"
#include "kvx_header.h"
#include "messages.h"

namespace {

using fuzzing::Bytes;

enum Mode : std::uint8_t {
    kOldFromDelta = 1,
    kNewFromDelta = 2,
    kMatchOldCrc = 4,
    kEmptyOld = 8,
    kNewBefore = 16,
    kCompressed = 64 | 128,
};

// Lines of text: Found, Follow and Partial chunks all have something to
// find in it, and a generator run over it makes seed deltas.
Bytes fixedOld() {
    Bytes old;
    char line[64];
    for (int i = 0; old.size() < 3000; ++i) {
        const int n = std::snprintf(line, sizeof line, "%04d the quick brown fox jumps over the lazy dog\n", i);
        old.insert(old.end(), line, line + n);
    }
    old.resize(3000);
    return old;
}

// Decoding writes up to min(newSize, chunkCount * chunkLength) bytes to NEW
// for a header the applier accepts: with two bits for each chunk of up to
// 256 bytes, a kilobyte for every byte of input. Inputs that would write
// more say nothing a smaller one would not, and would only fill the disk.
constexpr std::uint64_t kMaxNewBytes = 1u << 20;

bool writesTooMuch(const Bytes& delta) {
    if (delta.size() < kvx::kHeaderSize) {
        return false;
    }
    kvx::HeaderBytes raw{};
    std::copy_n(delta.begin(), kvx::kHeaderSize, raw.begin());
    const kvx::KvxHeader h = kvx::parseHeader(raw);
    if (kvx::checkHeader(h, delta.size()) != kvx::HeaderProblem::kNone) {
        return false;  // refused before anything is written
    }
    const std::uint64_t written = std::min<std::uint64_t>(h.newSize, std::uint64_t{h.chunkCount} * h.chunkLength);
    return written > kMaxNewBytes;
}

void putLe32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4 && at + i < bytes.size(); ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

struct Outcome {
    int code = -1;
    std::string console;
    fuzzing::Listing files;
    std::optional<std::uint32_t> writtenCrc;  // when run through ApplyJob
    std::string errors;                       // korply2's reason line, through runApplier
    kvx::UnpackProblem unpackProblem = kvx::UnpackProblem::kNone;  // through ApplyJob
};

std::string banner() {
    char line[128];
    std::snprintf(line, sizeof line, korply::kBannerFormat, korply::kProgramDigit, korply::kProgramVersion);
    return std::string(line) + korply::kCreditLine1 + "\n" + korply::kCreditLine2 + "\n\n";
}

const fuzzing::ScratchDir& scratch() {
    static const fuzzing::ScratchDir dir;
    return dir;
}

// The temporary directory of the runs, where a compressed delta is unpacked:
// one of the target's own, so that a scratch file left there shows.
const fuzzing::ScratchDir& temporaries() {
    scratch();  // made first, under the TMPDIR the target was started with
    static const fuzzing::ScratchDir dir;
    static const bool set = ::setenv("TMPDIR", dir.path().c_str(), 1) == 0;
    if (!set) {
        fuzzing::fail("cannot set TMPDIR");
    }
    return dir;
}

Outcome applyOnce(const Bytes& delta, const Bytes& old, std::uint8_t mode, const Bytes& previousNew,
                  bool reference, bool throughJob) {
    const fuzzing::ScratchDir& dir = scratch();
    dir.clear();
    fuzzing::writeFile(dir.file("old.bin"), old);
    fuzzing::writeFile(dir.file("delta.kvx"), delta);
    if ((mode & kNewBefore) != 0) {
        fuzzing::writeFile(dir.file("new.bin"), previousNew);
    }
    const std::string kvxName = dir.file("delta.kvx");
    std::string oldName = (mode & kOldFromDelta) != 0 ? "" : dir.file("old.bin");
    std::string newName = (mode & kNewFromDelta) != 0 ? "" : dir.file("new.bin");

    Outcome outcome;
    fuzzing::Console console;
    fuzzing::Console errors;
    {
        fuzzing::WorkingDirectory cwd(dir.path());
        // runApplier fills the names in order, so it cannot take NEW's name
        // without OLD's; that one case goes through ApplyJob alone.
        if (!reference && !throughJob && !(oldName.empty() && !newName.empty())) {
            std::vector<std::string> args = {"korply2", kvxName};
            for (const std::string* name : {&oldName, &newName}) {
                if (!name->empty()) {
                    args.push_back(*name);
                }
            }
            std::vector<char*> argv;
            for (std::string& arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            outcome.code =
                korply::runApplier(static_cast<int>(args.size()), argv.data(), console.stream(), errors.stream());
        } else {
            // What runApplier does, with the decoder chosen.
            std::fputs(banner().c_str(), console.stream());
            korply::ConsoleJob job(console.stream());
            job.useReferenceDecoder(reference);
            outcome.code = job.run(kvxName, oldName, newName);
            outcome.writtenCrc = job.writtenCrc();
            outcome.unpackProblem = job.unpackProblem();
            std::fprintf(console.stream(), "%s\n", outcome.code == korply::kOk ? korply::kDone : korply::kErrorMessages[static_cast<std::size_t>(outcome.code)]);
        }
    }
    outcome.console = console.text();
    outcome.errors = errors.text();
    outcome.files = fuzzing::listing(dir.path());
    return outcome;
}

// NEW's stored name, as far as the delta file holds it.
std::string storedNewName(const Bytes& delta) {
    if (delta.size() < kvx::kHeaderSize) {
        return "";
    }
    kvx::HeaderBytes raw{};
    std::copy_n(delta.begin(), kvx::kHeaderSize, raw.begin());
    const kvx::KvxHeader h = kvx::parseHeader(raw);
    const std::size_t at = kvx::kHeaderSize + h.producerLength + h.oldNameLength;
    if (at >= delta.size()) {
        return "";
    }
    const std::size_t end = std::min(delta.size(), at + h.newNameLength);
    return std::string(delta.begin() + static_cast<std::ptrdiff_t>(at), delta.begin() + static_cast<std::ptrdiff_t>(end));
}

bool equalIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
               return upper(x) == upper(y);
           });
}

void checkPromises(const Outcome& o, const fuzzing::Listing& before, const std::string& newFromDelta,
                   const char* decoder) {
    static const std::vector<int> documented = {0, 1, 2, 3, 4, 6, 7, 8, 9, 10};
    if (std::find(documented.begin(), documented.end(), o.code) == documented.end()) {
        fuzzing::fail("%s decoder: undocumented exit code %d", decoder, o.code);
    }
    const std::string closing =
        std::string(o.code == 0 ? korply::kDone : korply::kErrorMessages[static_cast<std::size_t>(o.code)]) + "\n";
    if (o.console.size() < closing.size() || o.console.compare(o.console.size() - closing.size(), closing.size(), closing) != 0) {
        fuzzing::fail("%s decoder: the output does not end with \"%s\":\n%s", decoder, closing.c_str(), o.console.c_str());
    }
    for (const auto& [name, bytes] : o.files) {
        // A NEW may itself be named like a temporary file.
        if (name.rfind(".korply2-", 0) == 0 && !equalIgnoringCase(name, newFromDelta)) {
            fuzzing::fail("%s decoder: temporary file %s left behind (exit %d)", decoder, name.c_str(), o.code);
        }
    }
    if (o.files.count("old.bin") == 0 || o.files.at("old.bin") != before.at("old.bin")) {
        fuzzing::fail("%s decoder: OLD changed (exit %d)", decoder, o.code);
    }
    // Only a NEW put in place may change the directory, and only in one
    // file; one that failed its CRC-32 test (exit 9) changes nothing.
    std::size_t changed = 0;
    for (const auto& [name, bytes] : o.files) {
        const auto was = before.find(name);
        changed += was == before.end() || was->second != bytes ? 1u : 0u;
    }
    for (const auto& [name, bytes] : before) {
        changed += o.files.count(name) == 0 ? 1u : 0u;
    }
    const std::size_t allowed = o.code == 0 ? 1 : 0;
    if (changed > allowed) {
        fuzzing::fail("%s decoder: exit %d changed %zu files; before: %s; after: %s", decoder, o.code, changed,
                      fuzzing::names(before).c_str(), fuzzing::names(o.files).c_str());
    }
}

// Unpacking more than this would only slow the runs down: the delta files
// made from an input of a few kilobytes hold far less.
constexpr std::size_t kMaxContent = 16u << 20;

const Bytes kPreviousNew = {'t', 'h', 'e', ' ', 'N', 'E', 'W', ' ', 'f', 'r', 'o', 'm', ' ',
                            'b', 'e', 'f', 'o', 'r', 'e', '\n'};

fuzzing::Listing filesBefore(const Bytes& old, const Bytes& delta, std::uint8_t mode) {
    fuzzing::Listing before = {{"old.bin", old}, {"delta.kvx", delta}};
    if ((mode & kNewBefore) != 0) {
        before["new.bin"] = kPreviousNew;
    }
    return before;
}

// A problem korply2 reports with a reason line of its own, or the job's.
kvx::UnpackProblem reportedProblem(const Outcome& o, const std::string& kvxName) {
    if (o.unpackProblem != kvx::UnpackProblem::kNone) {
        return o.unpackProblem;
    }
    if (o.errors == "korply2: " + kvxName + ": compressed delta file is damaged\n") {
        return kvx::UnpackProblem::kDamaged;
    }
    if (o.errors == "korply2: " + kvxName + ": compressed delta file is cut short\n") {
        return kvx::UnpackProblem::kCutShort;
    }
    return kvx::UnpackProblem::kNone;
}

// The delta file itself differs between a compressed run and a plain one:
// as it was, it is the same; replaced by a NEW, the NEW's bytes count.
fuzzing::Listing withDeltaAsItWas(fuzzing::Listing files, const Bytes& delta) {
    const auto found = files.find("delta.kvx");
    if (found != files.end() && found->second == delta) {
        const std::string marker = "<the delta file as it was>";
        found->second = Bytes(marker.begin(), marker.end());
    }
    return files;
}

void expectSameOutcome(const Outcome& got, const Bytes& wrapped, const Outcome& want, const Bytes& content,
                       const char* decoder) {
    if (got.code != want.code || got.console != want.console || got.errors != want.errors) {
        fuzzing::fail("%s decoder: the compressed delta ends %d, its content as a plain delta %d\n--- console:\n%s%s"
                      "--- plain:\n%s%s",
                      decoder, got.code, want.code, got.console.c_str(), got.errors.c_str(), want.console.c_str(),
                      want.errors.c_str());
    }
    const fuzzing::Listing gotFiles = withDeltaAsItWas(got.files, wrapped);
    const fuzzing::Listing wantFiles = withDeltaAsItWas(want.files, content);
    if (gotFiles != wantFiles) {
        fuzzing::fail("%s decoder: after exit %d the files differ from a plain run's: %s; plain: %s", decoder, got.code,
                      fuzzing::names(gotFiles).c_str(), fuzzing::names(wantFiles).c_str());
    }
    if (got.writtenCrc != want.writtenCrc) {
        fuzzing::fail("%s decoder: after exit %d the compressed delta wrote bytes of CRC-32 %08x, the plain one %08x",
                      decoder, got.code, static_cast<unsigned>(got.writtenCrc.value_or(0)),
                      static_cast<unsigned>(want.writtenCrc.value_or(0)));
    }
}

void expectNoTemporaries() {
    if (!std::filesystem::is_empty(temporaries().path())) {
        fuzzing::fail("a file is left in the temporary directory after a compressed delta's run");
    }
}

// The delta wrapped as the input says, through both decoders: the outcome of
// its content as a plain delta file, or a stream refused as it is.
void checkCompressed(const Bytes& delta, const fuzzing::WrapParameters& wrap, const Bytes& old, std::uint8_t mode,
                     const Outcome& plainFast, const Outcome& plainReference) {
    const std::optional<fuzzing::Wrapping> wrapping = fuzzing::wrapAndUnpack(delta, wrap, kMaxContent);
    if (!wrapping) {
        return;
    }
    const Bytes& wrapped = wrapping->stream;
    const fuzzing::Unpacked& unpacked = wrapping->unpacked;
    const Bytes& content = wrapping->content;
    if (writesTooMuch(content)) {
        return;
    }
    const std::string kvxName = scratch().file("delta.kvx");
    const Outcome fast = applyOnce(wrapped, old, mode, kPreviousNew, false, false);
    expectNoTemporaries();
    const Outcome reference = applyOnce(wrapped, old, mode, kPreviousNew, true, true);
    expectNoTemporaries();
    const kvx::UnpackProblem problem = reportedProblem(fast, kvxName);
    if (reportedProblem(reference, kvxName) != problem) {
        fuzzing::fail("the decoders see the compressed stream otherwise: %d fast, %d reference",
                      static_cast<int>(problem), static_cast<int>(reportedProblem(reference, kvxName)));
    }
    const fuzzing::Listing before = filesBefore(old, wrapped, mode);
    if (problem != kvx::UnpackProblem::kNone) {
        const kvx::UnpackProblem expected = unpacked.status == fuzzing::Unpacked::kDamaged   ? kvx::UnpackProblem::kDamaged
                                            : unpacked.status == fuzzing::Unpacked::kCutShort ? kvx::UnpackProblem::kCutShort
                                                                                             : kvx::UnpackProblem::kNone;
        if (problem != expected) {
            fuzzing::fail("the compressed stream is reported %s; it %s", problem == kvx::UnpackProblem::kDamaged ? "damaged" : "cut short",
                          expected == kvx::UnpackProblem::kNone ? "unpacks whole"
                          : expected == kvx::UnpackProblem::kDamaged ? "is damaged" : "is cut short");
        }
        const std::string console = banner() + korply::kErrorMessages[korply::kInvalidKvx] + "\n";
        for (const Outcome* o : {&fast, &reference}) {
            checkPromises(*o, before, "", o == &fast ? "fast (compressed)" : "reference (compressed)");
            if (o->code != korply::kInvalidKvx || o->console != console) {
                fuzzing::fail("a compressed stream refused with exit %d and the output\n%s", o->code, o->console.c_str());
            }
        }
        return;
    }
    const std::string newFromDelta = (mode & kNewFromDelta) != 0 ? storedNewName(content) : "";
    checkPromises(fast, before, newFromDelta, "fast (compressed)");
    checkPromises(reference, before, newFromDelta, "reference (compressed)");
    if (content == delta) {
        expectSameOutcome(fast, wrapped, plainFast, content, "fast");
        expectSameOutcome(reference, wrapped, plainReference, content, "reference");
        return;
    }
    const fuzzing::Listing contentBefore = filesBefore(old, content, mode);
    const Outcome contentFast = applyOnce(content, old, mode, kPreviousNew, false, false);
    checkPromises(contentFast, contentBefore, newFromDelta, "fast (content)");
    const Outcome contentReference = applyOnce(content, old, mode, kPreviousNew, true, true);
    checkPromises(contentReference, contentBefore, newFromDelta, "reference (content)");
    expectSameOutcome(fast, wrapped, contentFast, content, "fast");
    expectSameOutcome(reference, wrapped, contentReference, content, "reference");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return -1;
    }
    temporaries();
    const std::uint8_t mode = data[0];
    const bool compressed = (mode & kCompressed) == kCompressed;
    const std::size_t deltaAt = 1 + (compressed ? fuzzing::kWrapParameterBytes : 0);
    if (size < deltaAt) {
        return -1;
    }
    Bytes delta(data + deltaAt, data + size);
    static const Bytes kOld = fixedOld();
    static const Bytes kEmpty;
    const Bytes& old = (mode & kEmptyOld) != 0 ? kEmpty : kOld;
    if ((mode & kMatchOldCrc) != 0) {
        putLe32(delta, kvx::header_offset::kOldCrc, kvx::crc32Block(old.data(), old.size(), 0));
    }
    if (writesTooMuch(delta)) {
        return -1;
    }
    const fuzzing::Listing before = filesBefore(old, delta, mode);
    const std::string newFromDelta = (mode & kNewFromDelta) != 0 ? storedNewName(delta) : "";
    const Outcome fast = applyOnce(delta, old, mode, kPreviousNew, false, false);
    checkPromises(fast, before, newFromDelta, "fast");
    const Outcome reference = applyOnce(delta, old, mode, kPreviousNew, true, true);
    checkPromises(reference, before, newFromDelta, "reference");

    if (fast.code != reference.code) {
        fuzzing::fail("exit codes differ: fast %d, reference %d", fast.code, reference.code);
    }
    if (fast.console != reference.console) {
        fuzzing::fail("console output differs\n--- fast:\n%s\n--- reference:\n%s", fast.console.c_str(),
                      reference.console.c_str());
    }
    if (fast.files != reference.files) {
        std::string detail;
        for (const auto& [name, bytes] : fast.files) {
            const auto other = reference.files.find(name);
            if (other == reference.files.end()) {
                detail += " " + name + " only after the fast decoder;";
            } else if (other->second != bytes) {
                detail += " " + name + " differs from byte " +
                          std::to_string(fuzzing::firstDifference(bytes, other->second)) + " (fast " +
                          std::to_string(bytes.size()) + " bytes, reference " + std::to_string(other->second.size()) +
                          ");";
            }
        }
        for (const auto& [name, bytes] : reference.files) {
            if (fast.files.count(name) == 0) {
                detail += " " + name + " only after the reference decoder;";
            }
        }
        fuzzing::fail("files differ after exit %d:%s", fast.code, detail.c_str());
    }
    if (reference.code == korply::kNewCorrupted) {
        const Outcome fastJob = applyOnce(delta, old, mode, kPreviousNew, false, true);
        if (fastJob.code != reference.code || fastJob.console != reference.console || fastJob.files != reference.files) {
            fuzzing::fail("the fast decoder through ApplyJob ends otherwise than through runApplier (exit %d)",
                          fastJob.code);
        }
        if (fastJob.writtenCrc != reference.writtenCrc) {
            fuzzing::fail("after exit 9 the decoders wrote different bytes: CRC-32 %08x fast, %08x reference",
                          static_cast<unsigned>(fastJob.writtenCrc.value_or(0)),
                          static_cast<unsigned>(reference.writtenCrc.value_or(0)));
        }
    }
    if (compressed) {
        checkCompressed(delta, fuzzing::WrapParameters::from(data + 1), old, mode, fast, reference);
    }
    return 0;
}
