// get_state's kept job records: after any change to the list, the text is the one written afresh
// from a copy of the list, also when the records were written ahead on another thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "app/state_records.h"
#include "json/write.h"
#include "queue/download_manager.h"
#include "support/temp_dir.h"

namespace {

using namespace kivo;
using queue::Job;
using queue::JobQueue;

std::shared_ptr<queue::DownloadManager> make(const std::filesystem::path& dir) {
  settings::Settings s;
  s.downloadDir = (dir / "Downloads").string();
  return queue::new_download_manager(nullptr, dir / "bin", dir, s, dir / "settings.json");
}

// The list written afresh, in ASCII as get_state writes it.
std::string fresh_text(queue::DownloadManager& m) {
  std::string out = "[";
  for (const Job& j : queue::jobs_snapshot(m)) {
    if (out.size() > 1) out += ',';
    json::append_record_sorted(out, j);
  }
  json::make_ascii(out);
  return out + "]";
}

Job job(const std::string& id) { return Job{.id = id, .url = "https://a.test/" + id, .title = "T " + id}; }

TEST(StateRecords, FollowEveryChangeOfTheList) {
  kivo::testing::TempDir dir;
  auto m = make(dir.path());
  const std::vector<std::pair<const char*, std::function<void(JobQueue&)>>> steps = {
      {"empty", [](JobQueue&) {}},
      {"three added", [](JobQueue& q) { q.jobs.append({job("a"), job("b"), job("c")}); }},
      {"nothing changed", [](JobQueue&) {}},
      {"one changed", [](JobQueue& q) { q.jobs.edit(1).title = "changed \"b\""; }},
      {"one named outside ASCII", [](JobQueue& q) { q.jobs.edit(2).title = "\u201cc\u201d \u2013 \u00fc \U0001F3B5"; }},
      {"one inserted first", [](JobQueue& q) { q.jobs.insert(0, job("z")); }},
      {"one taken out", [](JobQueue& q) { (void)q.jobs.take(2); }},
      {"two changed, one twice", [](JobQueue& q) {
         q.jobs.edit(0).progress = 10;
         q.jobs.edit(0).progress = 20;
         q.jobs.edit(2).status = queue::JobStatus::done;
       }},
      {"some removed", [](JobQueue& q) { q.jobs.erase_if([](const Job& j) { return j.id == "z"; }); }},
      {"all replaced", [](JobQueue& q) { q.jobs.replace_all({job("x"), job("y")}); }},
      {"all removed", [](JobQueue& q) { q.jobs.replace_all({}); }},
      {"one added again", [](JobQueue& q) { q.jobs.push_back(job("a")); }},
  };
  app::StateRecords records;
  // Written ahead on another thread, as at a start, while an answer may be asked for meanwhile.
  app::StateRecords prepared;
  for (const auto& [what, change] : steps) {
    m->with_jobs(change);
    std::string out = "head:";
    records.append_jobs(m, out, 64);
    EXPECT_EQ(out, "head:" + fresh_text(*m)) << what;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) << what;
    EXPECT_GE(out.capacity(), out.size() + 64) << what;

    std::thread ahead([&] { prepared.prepare(m); });
    std::string meanwhile;
    prepared.append_jobs(m, meanwhile, 0);
    ahead.join();
    std::string after;
    prepared.append_jobs(m, after, 0);
    EXPECT_EQ(meanwhile, fresh_text(*m)) << what << ", written ahead";
    EXPECT_EQ(after, fresh_text(*m)) << what << ", written ahead";
  }

  // Another manager counts its versions afresh: nothing kept from the first one is taken for its jobs.
  kivo::testing::TempDir other_dir;
  auto other = make(other_dir.path());
  const auto last = m->with_jobs([](JobQueue& q) { return q.jobs.last_version(); });
  other->with_jobs([&](JobQueue& q) {
    for (std::uint64_t v = 0; v < last; ++v) q.jobs.push_back(job("other" + std::to_string(v)));
  });
  std::string out;
  records.append_jobs(other, out, 0);
  EXPECT_EQ(out, fresh_text(*other));
}

}  // namespace
