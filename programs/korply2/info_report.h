// korply2 --info: what a delta file says, for people or as JSON.
#pragma once

#include <cstdio>
#include <string>

namespace korply {

// Prints what the delta file at `path` says, one item a line or (json) as
// one JSON object. Returns the exit status: 0, or the code a run would
// give for a file it cannot open or whose header it refuses (with the
// message on `console` and the reason on `errors`).
int printInfo(const std::string& path, bool json, std::FILE* console, std::FILE* errors);

}  // namespace korply
