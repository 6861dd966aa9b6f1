// Internal to the store: the file a command writes whole (an export, a backup), put in
// place so that nothing of another's is clobbered and nothing is left behind by a kill.
#ifndef STORE_FILE_OUTPUT_FILE_H_
#define STORE_FILE_OUTPUT_FILE_H_

#include <string>

#include "store/base/status.h"

namespace store {

class OutputFile {
 public:
  OutputFile() = default;
  // A file not committed leaves nothing: its new content goes.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Makes ready to write `path` whole. What `path` names decides how, through any symbolic
  // links (a link is followed, and what it names is written, never the link itself):
  // - a FIFO, a device, a socket: written into as it is, as a stream: no other file, no
  //   rename, its mode left alone; it replaces nothing, so `replace` is not asked for;
  // - a descriptor's entry in /proc (/dev/stdout, /dev/fd/N, /proc/self/fd/N), before its
  //   link is followed: this process's descriptor is written into as it stands (a copy of
  //   it, at its offset, never truncated); another process's is opened to append;
  // - a regular file that a new one could not stand in for (it has other names, its owner
  //   could not be kept, or its folder may not be written): truncated and written into
  //   where it is, as cp does; that write is not atomic;
  // - a regular file, or a name not yet taken: the content goes to a new file in the same
  //   folder, which Commit puts in its place in one step, so that a failure or a kill
  //   leaves what was there. That file has no name until then (O_TMPFILE) where the file
  //   system allows it; elsewhere it is NAME.tmp-PID-XXXXXX, which a later Open of the same
  //   name removes once its process is gone. A file replaced keeps its mode (and its owner
  //   when this process may give it), as cp keeps them; a new one is made 0600.
  // With `replace` false, a regular file already at `path` is refused ("exists"). A
  // directory is refused.
  Status Open(const std::string& path, bool replace);

  // The descriptor to write the content to (read and write for a file; write for a stream).
  int fd() const { return fd_; }
  bool is_stream() const { return kind_ == Kind::kStream; }
  // The content goes straight into the file already there (see Open).
  bool in_place() const { return kind_ == Kind::kInPlace; }
  // A path that opens the new content (for SQLite), for a new file: its name, or its entry
  // in /proc/self/fd. Empty for a stream or a file written in place.
  std::string content_path() const;
  // The file that will be replaced, made or written in place (symbolic links followed);
  // empty for a stream.
  const std::string& final_path() const { return final_; }

  // Syncs the content and puts it in place (a stream: closes it). After an error the old
  // file is as it was and the new content is gone.
  Status Commit();

 private:
  enum class Kind { kNone, kStream, kInPlace, kAnonymous, kNamed };
  Status OpenStream(const std::string& path);
  Status OpenDescriptor(const std::string& path, const std::string& entry, int process,
                        int descriptor);
  Status OpenInPlace(const std::string& path);
  Status OpenFile(const std::string& final, bool existing, unsigned mode, int uid, int gid);
  int LinkAnonymous(const std::string& name);  // 0, or errno
  void Abandon();

  Kind kind_ = Kind::kNone;
  int fd_ = -1;
  bool replace_ = false;
  std::string final_;  // the file made or replaced
  std::string temp_;   // kNamed: the content's name
};

// The system's folder for temporary files ($TMPDIR, else /tmp).
std::string TemporaryFolder();

// A new file of no name (O_TMPFILE in `folder`, else a file made and unlinked at once),
// open for reading and writing, gone with the process; -1 with errno set on failure.
int OpenAnonymousFile(const std::string& folder);

}  // namespace store

#endif  // STORE_FILE_OUTPUT_FILE_H_
