#pragma once
// Makes the kernel drop file events the way it does under load: fills the inotify event queue of
// every watcher of `folder` past its size (fs.inotify.max_queued_events), so that the events after
// it are lost and each watcher reads a queue-overflow event instead. Two scratch files are written
// in turn (the kernel folds an event into the one before it when both are equal), then removed;
// their removal is lost with the rest.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace corvane::testing {

// False (and nothing done) when the queue is too large to fill quickly on this system.
inline bool overflow_inotify_queue(const std::string& folder) {
  long limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 1'000'000) return false;
  const std::string a = folder + "/.flood-a", b = folder + "/.flood-b";
  const int fa = ::open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int fb = ::open(b.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fa >= 0 && fb >= 0;
  for (long i = 0; ok && i <= limit; ++i) ok = ::write(i % 2 ? fa : fb, "x", 1) == 1;
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  ::unlink(a.c_str());
  ::unlink(b.c_str());
  return ok;
}

}  // namespace corvane::testing
