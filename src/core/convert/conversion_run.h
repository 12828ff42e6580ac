#pragma once
// The conversion run: carries out one job of kind "convert" on its worker's thread. It reads the
// source's facts, picks the encoder level, runs ffmpeg once or in up to four parts side by side,
// shows their merged progress on the job, joins the parts, and ends the job through its host:
// done, stopped, failed, or queued again at the next, simpler encoder level. A retry runs again
// only what that level changes: the sound track of a conversion in parts, the same at every
// level, is kept for the next join, and a failed step the next level would run unchanged ends
// the job with its own error instead.
//
// Every ffmpeg and ffprobe it starts is registered with the job, so a pause, cancel or remove
// (and quitting) kills it; the run itself also stops its children once it sees the stop. It ends
// the job only after every child is gone, so a resumed job never meets an old ffmpeg.
#include "programs/tool_paths.h"
#include "queue/job.h"
#include "queue/run_host.h"

namespace kivo::convert {

struct ConversionOptions {
  unsigned processors = 0;  // logical processors to plan the parts for; 0: those this program may use
};

// Runs the job to its end; every outcome goes to the job through `host`.
void run_conversion(queue::RunHost& host, queue::Job job, const programs::Folders& folders,
                    const ConversionOptions& options = {});

}  // namespace kivo::convert
