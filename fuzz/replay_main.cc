// Replays a fuzz target's corpus without libFuzzer: every file in each
// directory (or each file) named on the command line is one input. Any
// broken property stops the run, so a test that runs this fails.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::string> inputs_in(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode)) return {path};
  std::vector<std::string> files;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return {};
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string file = path;
    file += '/';
    file += name;
    files.push_back(std::move(file));
  }
  ::closedir(dir);
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<std::string> files = inputs_in(argv[i]);
    if (files.empty()) {
      (void)std::fprintf(stderr, "no inputs in %s\n", argv[i]);
      return 1;
    }
    for (const std::string& file : files) {
      Result<Fd> fd = open_file(file.c_str(), O_RDONLY | O_CLOEXEC);
      Result<std::string> bytes = fd ? read_all(fd->get()) : Result<std::string>(fd.error());
      if (!bytes) {
        (void)std::fprintf(stderr, "cannot read %s: %s\n", file.c_str(), bytes.error().text().c_str());
        return 1;
      }
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
      ++replayed;
    }
  }
  (void)std::printf("replayed %zu inputs\n", replayed);
  return 0;
}
