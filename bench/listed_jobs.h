#pragma once
// The long job list of the benchmarks that run a program or a router over it: nine in ten jobs
// finished, every tenth paused half way, as a list grows in use.
#include <string>

#include "queue/job.h"

namespace kivo::bench {

inline queue::Job listed_job(int i) {
  queue::Job j;
  j.id = "18c2f4a9b1" + std::to_string(10000 + i);
  j.url = "https://www.example.com/watch?v=abcdefghijk" + std::to_string(i);
  j.title = "A fairly ordinary video title number " + std::to_string(i) + " – with “quotes” and ünïcödé";
  j.thumbnail = "https://i.example.com/vi/abcdefghijk/hqdefault.jpg";
  j.site = "Example";
  j.duration = 213.5;
  j.kind = i % 3 ? "video" : "audio";
  j.quality = "1080";
  j.format = "mp4";
  j.dir = "/nonexistent/Downloads/KIVO Video Dizadidoru";
  j.created = 1765600000000 + i;
  j.eta = -1;
  j.autoDir = true;
  j.total = 123456789;
  if (i % 10) {
    j.status = queue::JobStatus::done;
    j.progress = 100.0;
    j.downloaded = j.total;
    j.file = j.dir + "/Video/A fairly ordinary video title " + std::to_string(i) + ".mp4";
    j.finished = 1765600100000 + i;
  } else {
    j.status = queue::JobStatus::paused;
    j.progress = 41.5;
    j.downloaded = 51234567;
  }
  return j;
}

}  // namespace kivo::bench
