/*
 * Implements korply2 --info. kvx::inspect reads the delta file's header into a DeltaInfo, refusal
 * turns any problem recorded there into an exit code and a reason, and a header that passes is
 * printed either as aligned lines or as one JSON object on the console. Failures go through fail,
 * which puts the error message, or a JSON error object, on the console, flushes it, and then
 * writes the file and reason on the error stream. Names from the file pass through printableName
 * or jsonName before they are shown.
 */
#include "info_report.h"

#include <cinttypes>
#include <cstring>

#include "kvx/kvx.hpp"
#include "messages.h"
#include "opened_file.h"
#include "terminal_text.h"

namespace korply {
namespace {

// The FAT date and time as stored (local time): "2026-12-13 14:05:22", or
// "" for a zero date word.
std::string dateText(std::uint32_t packed, char separator) {
    // The date word sits in the high 16 bits and the time word in the low 16. In the date, bits 9
    // to 15 hold years since 1980, bits 5 to 8 the month, and bits 0 to 4 the day. In the time,
    // bits 11 to 15 hold hours, bits 5 to 10 minutes, and bits 0 to 4 seconds halved. For example,
    // 0x5D8D is 2026-12-13 and 0x70AB is 14:05:22.
    const unsigned date = packed >> 16;
    const unsigned time = packed & 0xFFFFu;
    if (date == 0) {
        return {};
    }
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u%c%02u:%02u:%02u", 1980 + (date >> 9), (date >> 5) & 0x0Fu,
                  date & 0x1Fu, separator, time >> 11, (time >> 5) & 0x3Fu, (time & 0x1Fu) * 2);
    return text;
}

std::string crcText(std::uint32_t crc) {
    char text[16];
    // Always eight lower-case hex digits, zero-padded: 0x1A2B gives "00001a2b".
    std::snprintf(text, sizeof text, "%08" PRIx32, crc);
    return text;
}

// The format's header, before the name block.
constexpr std::uint64_t kHeaderBytes = 55;

// The control stream's and literal area's sizes as the header puts them.
std::uint64_t controlBytes(const kvx::DeltaInfo& info) {
    // The control length also covers the fixed header and the three names, so these are
    // subtracted: 1000 with names of 10, 20 and 20 bytes gives 1000 - 105 = 895. A shorter length
    // gives 0 rather than wrapping.
    const std::uint64_t names = kHeaderBytes + info.producer.size() + info.oldName.size() + info.newName.size();
    return info.controlLength >= names ? info.controlLength - names : 0;
}

std::uint64_t literalBytes(const kvx::DeltaInfo& info) {
    // Literals run from literalOffset to the end of the unpacked content; an offset past that end
    // gives 0.
    return info.contentSize >= info.literalOffset ? info.contentSize - info.literalOffset : 0;
}

// The exit code and reason for a header that does not pass, 0 when it does.
int refusal(const kvx::DeltaInfo& info, std::string& reason) {
    // Checked in order: a compressed-layer problem, then a header problem, then a header cut
    // short. Only a version mismatch gets an exit code of its own.
    if (info.compressedProblem != kvx::CompressedProblem::kNone) {
        reason = kvx::compressedProblemText(info.compressedProblem);
        return kExitInvalidKvx;
    }
    if (info.problem != kvx::HeaderProblem::kNone) {
        reason = kvx::headerProblemText(info.problem);
        return info.problem == kvx::HeaderProblem::kVersionMismatch ? kExitVersionMismatch : kExitInvalidKvx;
    }
    if (!info.complete) {
        reason = "the file ends inside its header";
        return kExitInvalidKvx;
    }
    return 0;
}

void printPlain(const std::string& path, const kvx::DeltaInfo& info, std::FILE* out) {
    const auto u64 = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    std::fprintf(out, "KVX file:        %s\n", printableName(path).c_str());
    // For a zstd file, fileSize is the packed size on disk and contentSize the unpacked size; an
    // uncompressed file shows only its size.
    if (info.compressed) {
        std::fprintf(out, "Compressed:      zstd, %llu bytes (%llu unpacked)\n", u64(info.fileSize),
                     u64(info.contentSize));
    } else {
        std::fprintf(out, "Compressed:      no, %llu bytes\n", u64(info.fileSize));
    }
    std::fprintf(out, "Format version:  %s\n", printableName(info.version).c_str());
    std::fprintf(out, "Producer:        %s\n", printableName(info.producer).c_str());
    std::fprintf(out, "OLD:             %s, CRC-32 %s\n", printableName(info.oldName).c_str(),
                 crcText(info.oldCrc).c_str());
    // A zero date word gives an empty text, which prints as "no date".
    const std::string date = dateText(info.newTimestamp, ' ');
    std::fprintf(out, "NEW:             %s, %" PRIu32 " bytes, CRC-32 %s, %s\n", printableName(info.newName).c_str(),
                 info.newSize, crcText(info.newCrc).c_str(), date.empty() ? "no date" : date.c_str());
    std::fprintf(out, "Chunks:          %" PRIu32 " of %u bytes\n", info.chunkCount, static_cast<unsigned>(info.chunkLength));
    std::fprintf(out, "Control stream:  %llu bytes\n", u64(controlBytes(info)));
    std::fprintf(out, "Literal area:    %llu bytes\n", u64(literalBytes(info)));
}

// A name as a string, and its bytes in hex beside it where the string
// could not hold them all.
std::string jsonName(const char* key, const std::string& name) {
    std::string out = std::string("\"") + key + "\":" + jsonString(name);
    // A name that printableName would change, through a control character or invalid UTF-8, also
    // gets a key_hex field holding its raw bytes, such as "producer" with "producer_hex".
    if (printableName(name) != name) {
        out += std::string(",\"") + key + "_hex\":\"" + hexOf(name) + "\"";
    }
    return out;
}

void printJson(const std::string& path, const kvx::DeltaInfo& info, std::FILE* out) {
    const std::string date = dateText(info.newTimestamp, 'T');
    // A missing date becomes JSON null rather than an empty string.
    const std::string dateJson = date.empty() ? "null" : "\"" + date + "\"";
    // Every name is escaped by jsonName before formatting; the "old" and "new" objects each carry
    // theirs under the key "name".
    std::fprintf(out,
                 "{%s,\"compressed\":%s,\"file_size\":%llu,\"content_size\":%llu,"
                 "%s,%s,"
                 "\"old\":{%s,\"crc32\":\"%s\"},"
                 "\"new\":{%s,\"size\":%" PRIu32 ",\"crc32\":\"%s\",\"date\":%s},"
                 "\"chunk_length\":%u,\"chunk_count\":%" PRIu32 ",\"control_bytes\":%llu,\"literal_bytes\":%llu}\n",
                 jsonName("file", path).c_str(), info.compressed ? "true" : "false",
                 static_cast<unsigned long long>(info.fileSize), static_cast<unsigned long long>(info.contentSize),
                 jsonName("format_version", info.version).c_str(), jsonName("producer", info.producer).c_str(),
                 jsonName("name", info.oldName).c_str(), crcText(info.oldCrc).c_str(),
                 jsonName("name", info.newName).c_str(), info.newSize, crcText(info.newCrc).c_str(),
                 dateJson.c_str(), static_cast<unsigned>(info.chunkLength),
                 info.chunkCount, static_cast<unsigned long long>(controlBytes(info)),
                 static_cast<unsigned long long>(literalBytes(info)));
}

int fail(const std::string& path, int code, const std::string& reason, bool json, std::FILE* console,
         std::FILE* errors) {
    if (json) {
        // code indexes kErrorMessages directly; it is kExitCantOpenKvx or a code from refusal, all
        // within the array.
        std::fprintf(console, "{%s,\"error\":{\"code\":%d,\"message\":%s,\"reason\":%s}}\n",
                     jsonName("file", path).c_str(), code, jsonString(kErrorMessages[static_cast<std::size_t>(code)]).c_str(),
                     jsonString(reason).c_str());
    } else {
        std::fprintf(console, "%s\n", kErrorMessages[static_cast<std::size_t>(code)]);
    }
    // Flushed first so that, when console and errors share a terminal, the message line comes
    // before the reason line.
    std::fflush(console);
    std::fprintf(errors, kReasonFormat, printableName(path).c_str(), reason.c_str());
    return code;
}

}  // namespace

int printInfo(const std::string& path, bool json, std::FILE* console, std::FILE* errors) {
    kvx::DeltaInfo info;
    // inspect fails for a file that cannot be opened and for one that is not a regular file.
    // openErrorOf's 0 is reported as "not a regular file", and any other value is reported through
    // strerror.
    if (!kvx::inspect(path, info)) {
        const int error = kvx::openErrorOf(path);
        return fail(path, kExitCantOpenKvx, error != 0 ? std::strerror(error) : "not a regular file", json, console,
                    errors);
    }
    std::string reason;
    // With json set, a refused header is also reported as a single JSON object on the console.
    if (const int code = refusal(info, reason); code != 0) {
        return fail(path, code, reason, json, console, errors);
    }
    if (json) {
        printJson(path, info, console);
    } else {
        printPlain(path, info, console);
    }
    return kExitOk;
}

}  // namespace korply
