// Chunk decoding: the delta file's control stream and literal area and OLD
// in, NEW out. A unit of its own: it knows the header it decodes, its
// sources and sink, and reports its steps to an observer; ApplyJob checks
// and puts in place around it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "kvx_header.h"

namespace kvx {
class BitReader;
}

namespace korply {

class OldSource;
class LiteralSource;
class NewSink;

// Where decoding reports how far it is. Steps are spread over the chunks
// (stepInterval); an end follows also after an early stop.
class DecodeObserver {
public:
    virtual ~DecodeObserver() = default;
    virtual void begin() {}
    virtual void step() {}
    virtual void end() {}
    // Asked after each step: false stops decoding (kCancelled).
    virtual bool keepGoing() { return true; }
};

// Chunks between two steps for `steps` steps over chunkCount chunks; with
// fewer than steps + 1 chunks it comes out 0, and every chunk gets a step.
std::uint32_t stepInterval(std::uint32_t chunkCount, std::int32_t steps);

struct DecodeOutcome {
    std::int16_t code;        // kOk, kOutOfMemory, kCantOpenOld, kNewCorrupted or kCancelled
    std::uint32_t writtenCrc;  // of the bytes written to NEW, also after an early stop
};

// Both decode every chunk of the header from the delta file at its current
// position (right after the name block) and OLD into NEW, and stop at once
// (kNewCorrupted) when a chunk needs a literal byte beyond the end of the
// delta file: the chunks before it are written, that one and the rest not.
//
// Chunk by chunk through the streams, one read and one write per chunk: the
// definition that decodeFast must match byte for byte, for every delta file
// that passes the header checks, damaged or not. Any streams will do.
DecodeOutcome decodeReference(const kvx::KvxHeader& header, std::FILE* oldStream, std::FILE* newStream,
                              std::FILE* kvxStream, std::int32_t steps, DecodeObserver& observer);

// The same bytes, written straight into NEW's buffer in blocks of chunks,
// runs of chunks of one code copied at once; OLD and the delta file must be
// regular files.
DecodeOutcome decodeFast(const kvx::KvxHeader& header, std::FILE* oldStream, std::FILE* newStream,
                         std::FILE* kvxStream, std::int32_t steps, DecodeObserver& observer);

// The same with OLD as a source already opened (and mapped) by the caller,
// read from offset 0; the delta file must be a regular file.
DecodeOutcome decodeFast(const kvx::KvxHeader& header, OldSource& old, std::FILE* newStream, std::FILE* kvxStream,
                         std::int32_t steps, DecodeObserver& observer);

// The same over sources and a sink of any kind (files or bytes in memory):
// the control stream as it stands from the end of the name block on, the
// literal area from the header's literal offset to the end of the delta
// file, and NEW, whose flush and CRC-32 this call completes (finish). The
// control stream is read on from the bits the reader has read already.
DecodeOutcome decodeFast(const kvx::KvxHeader& header, kvx::BitReader& control, OldSource& old,
                         LiteralSource& literals, NewSink& out, std::int32_t steps, DecodeObserver& observer);

}  // namespace korply
