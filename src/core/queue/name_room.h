#pragma once
// How long the names of a job's files may be. A download writes them in the job's temporary folder
// (<dir>/.kivo-temp/<id>), and the result is then moved into the folder it is saved in (with its
// category and playlist folders): a name must fit both the file system's name limit and the
// system's path limit in each. Any thread.
#include <cstddef>

#include "queue/job.h"

namespace kivo::queue {

// The most bytes a name of `job`'s files may take in its temporary folder and in the deepest
// folder its result may be saved in (see fs::name_room); 0 when one of them leaves nothing.
std::size_t job_name_room(const Job& job);

// The job's error where its folder's path leaves too little room for its names.
inline constexpr const char* kFolderPathTooLong =
    "The download folder's path is too long to save a file in it. Choose a folder with a shorter path.";

}  // namespace kivo::queue
