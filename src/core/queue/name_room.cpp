/*
 * Takes the smaller of the name rooms in the job's temporary folder and in its save folder.
 */
#include "queue/name_room.h"

#include <algorithm>

#include "fs/name_limit.h"
#include "queue/finishing.h"
#include "queue/job_temp.h"

namespace kivo::queue {

std::size_t job_name_room(const Job& job) {
  // The save folder is measured with the longest category folder, so the name fits whichever
  // category applies.
  return std::min(fs::name_room(job_temp_dir(job.dir, job.id)),
                  fs::name_room(save_folder(job, longest_category_folder())));
}

}  // namespace kivo::queue
