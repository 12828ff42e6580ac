#include "workers/hosted_files.h"

namespace kivo::workers {

// The resolver arrives with the hosted-file work.
Resolution resolve_hosted_file(const std::string&, const std::string&, const std::string&) {
  return std::unexpected(std::string("Not available yet."));
}

bool is_hosted_file_link(const std::string&) { return false; }
bool has_file_extension(const std::string&) { return false; }
std::string file_type_label(const std::string&) { return "FILE"; }

std::vector<std::string> aria2c_args(const ResolvedFile& file, const std::filesystem::path& folder,
                                     const std::string& file_name, unsigned, std::uint32_t, const std::string&) {
  return {"--dir=" + folder.string(), "--out=" + file_name, file.url};
}

}  // namespace kivo::workers
