// korply2's drawing of a run, made by the engine's job itself: the producer
// line and the progress bar on the console, exactly as the program prints
// them from the library's events (cli.cpp). For tests and the fuzzers, which
// run the engine's job directly and hold both to the same bytes.
#pragma once

#include <cstdio>
#include <string>

#include "apply_job.h"

namespace korply {

class ConsoleJob : public ApplyJob {
public:
    explicit ConsoleJob(std::FILE* console = stdout) : console_(console) {}

protected:
    void producerRead(const std::string& text) override;
    void progressBegin() override;
    void progressStep() override;
    void progressEnd() override;

    std::FILE* console() const { return console_; }

private:
    std::FILE* console_;
};

}  // namespace korply
