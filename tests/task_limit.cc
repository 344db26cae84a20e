// Task limits for a server under test: a pids cgroup or a user of its own.
#include "task_limit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "files.h"
#include "harness.h"

namespace task_limit {

namespace {

// Gives a test two ways to cap a server's tasks. The first makes a directory in a mounted pids
// hierarchy, falling back from one mount to the next, and hands out an object that owns it;
// limits, membership and counts then go through files under that one path. The second scans /proc
// for a user id without processes. Failures come back as values, except in join, which ends the
// calling process.
bool write_text(const std::string& path, std::string_view text) {
  Result<Fd> file = open_file(path.c_str(), O_WRONLY | O_CLOEXEC);
  return file && write_all(file->get(), text);
}

// Mount points of cgroup file systems that can hold a pids.max: cgroup v2
// where its root offers the pids controller, then the v1 pids hierarchy.
std::vector<std::string> pids_roots() {
  std::vector<std::string> v2, v1;
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source, target, type, options;
    fields >> source >> target >> type >> options;
    if (type == "cgroup2") {
      std::ifstream controllers(target + "/cgroup.subtree_control");
      std::string names;
      std::getline(controllers, names);
      // Child groups get a pids.max only if the root's subtree_control lists pids.
      if (names.find("pids") != std::string::npos) v2.push_back(target);
    } else if (type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos) {
      v1.push_back(target);
    }
  }
  v2.insert(v2.end(), v1.begin(), v1.end());
  return v2;
}

}  // namespace

std::unique_ptr<PidsCgroup> PidsCgroup::make(std::string& why) {
  std::vector<std::string> roots = pids_roots();
  if (roots.empty()) {
    why = "no cgroup file system with the pids controller is mounted";
    return nullptr;
  }
  for (const std::string& root : roots) {
    std::string path = root + "/sorvanekit-test-" + std::to_string(::getpid()) + "-" +
                       std::to_string(harness::Clock::now().time_since_epoch().count());
    if (::mkdir(path.c_str(), 0755) < 0) {
      why = "cannot make a cgroup under " + root + ": " + std::strerror(errno);
      continue;
    }
    std::unique_ptr<PidsCgroup> group(new PidsCgroup(path));
    // If this check fails, the group's destructor removes the directory before the next root is
    // tried.
    if (::access((path + "/pids.max").c_str(), W_OK) == 0) return group;
    why = "the cgroup under " + root + " has no writable pids.max";
  }
  return nullptr;
}

PidsCgroup::~PidsCgroup() {
  // The last tasks leave the group a moment after their process is reaped.
  harness::wait_until([&] { return ::rmdir(path_.c_str()) == 0 || errno != EBUSY; });
}

void PidsCgroup::join() const {
  // Exiting here keeps a server from running outside the limit; _exit also skips the exit handlers
  // and stdio buffers inherited over fork.
  if (!write_text(path_ + "/cgroup.procs", std::to_string(::getpid()))) ::_exit(124);
}

bool PidsCgroup::set_max(std::optional<long> tasks) const {
  return write_text(path_ + "/pids.max", tasks ? std::to_string(*tasks) : "max");
}

long PidsCgroup::current() const {
  std::ifstream in(path_ + "/pids.current");
  // Stays -1 if the file cannot be opened.
  long count = -1;
  in >> count;
  return count;
}

std::optional<uid_t> unused_uid() {
  std::set<uid_t> used;
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  while (dirent* entry = ::readdir(proc)) {
    // Entries that are not processes, or that have just ended, fail to open and add nothing.
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) != 0) continue;
      // The line holds the real, effective, saved and file system ids; all count as used.
      std::istringstream ids(line.substr(4));
      uid_t id = 0;
      while (ids >> id) used.insert(id);
      break;
    }
  }
  ::closedir(proc);
  // Pid 4321 starts at 61000 + 1321 = 62321. The search never wraps, but the highest start, 63999,
  // still leaves 1001 candidates. Nothing reserves the id returned.
  for (uid_t uid = 61000 + static_cast<uid_t>(::getpid()) % 3000; uid < 65000; ++uid) {
    if (!used.contains(uid)) return uid;
  }
  return std::nullopt;
}

}  // namespace task_limit
