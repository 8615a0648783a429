// kvx::apply: korply2's rebuild as a library call.
#include <algorithm>

#include "apply_job.h"
#include "kvx/kvx.hpp"
#include "../applier/messages.h"

namespace kvx {
namespace {

constexpr int kSteps = 100;
constexpr int kMaxSteps = 1000;

// An ApplyJob that hands its steps to a Progress and stops when it says so.
class ProgressJob : public korply::ApplyJob {
public:
    explicit ProgressJob(const Progress& progress, int steps = kSteps)
        : progress_(progress), steps_(static_cast<std::uint64_t>(std::clamp(steps, 1, kMaxSteps))) {
        setSteps(static_cast<std::int16_t>(steps_));
    }

protected:
    void progressStep() override {
        // The first step comes before the first chunk.
        if (progress_ && !stopped_) {
            stopped_ = !progress_(std::min(done_, steps_), steps_);
        }
        ++done_;
    }
    void progressEnd() override {
        if (progress_ && !stopped_) {
            (void)progress_(steps_, steps_);
        }
    }
    bool keepGoing() override { return !stopped_; }

private:
    const Progress& progress_;
    std::uint64_t steps_;
    std::uint64_t done_ = 0;
    bool stopped_ = false;
};

ApplyResult resultOf(const korply::ApplyJob& job, std::int16_t code) {
    ApplyResult result;
    result.code = static_cast<ApplyCode>(code);
    result.headerProblem = job.headerProblem();
    result.path = job.failedPath();
    result.systemError = job.failedErrno();
    return result;
}

}  // namespace

const char* applyCodeText(ApplyCode code) {
    if (code == ApplyCode::kOk) {
        return "";
    }
    if (code == ApplyCode::kCancelled) {
        return "Cancelled !";
    }
    const auto index = static_cast<std::size_t>(code);
    return index < korply::kErrorMessages.size() ? korply::kErrorMessages[index] : "";
}

ApplyResult apply(const ApplyFiles& files, const Progress& progress) { return apply(files, progress, kSteps); }

ApplyResult apply(const ApplyFiles& files, const Progress& progress, int steps) {
    ProgressJob job(progress, steps);
    if (files.inPlace && !files.newFile.empty()) {
        ApplyResult result;
        result.code = ApplyCode::kSameFile;
        return result;
    }
    job.setInPlace(files.inPlace);
    std::string oldName = files.oldFile;
    std::string newName = files.newFile;
    ApplyResult result = resultOf(job, job.run(files.delta, oldName, newName));
    result.metadataError = result.ok() ? job.metadataError() : 0;
    if (result.metadataError != 0) {
        result.path = newName;
    }
    return result;
}

ApplyResult apply(std::span<const std::uint8_t> delta, std::span<const std::uint8_t> old,
                  std::vector<std::uint8_t>& newData, const Progress& progress) {
    ProgressJob job(progress);
    return resultOf(job, job.runInMemory(delta, old, newData));
}

}  // namespace kvx
