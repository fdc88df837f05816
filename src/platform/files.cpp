/*
 * Replaces a file's content by writing a temporary file beside it and renaming that over the
 * target. The order matters: the data is flushed and the file closed before the rename, so the
 * target's name never leads to a partly written file. Each failure up to the rename goes through
 * `fail`, which removes the temporary file and returns the error's text.
 */
#include "platform/files.h"

#include <algorithm>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include "platform/winstr.h"
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kelva {

namespace {

// The same folder keeps the rename within one file system, where it can replace the target in one
// step. The 16 random hex digits make a clash between writers unlikely.
std::filesystem::path temporaryBeside(const std::filesystem::path& target) {
  std::random_device rd;
  static const char* digits = "0123456789abcdef";
  std::string name = ".import-";
  for (int i = 0; i < 16; ++i) name.push_back(digits[rd() & 15]);
  return target.parent_path() / (name + ".tmp");
}

}  // namespace

#ifdef _WIN32

std::string writeFileAtomically(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path temp = temporaryBeside(target);
  // CREATE_NEW fails if the name exists, so another writer's temporary file is never overwritten.
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return windowsErrorText(GetLastError());
  // The error code comes in as an argument, read before the cleanup calls can change it.
  auto fail = [&](DWORD code) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(temp.c_str());
    return windowsErrorText(code);
  };
  for (std::size_t done = 0; done < bytes.size();) {
    // WriteFile takes a 32-bit length, so the bytes go out in pieces of at most 1 MiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr)) return fail(GetLastError());
    done += written;
  }
  if (!FlushFileBuffers(h)) return fail(GetLastError());
  if (!CloseHandle(h)) {
    // Keeps `fail` from closing the handle a second time.
    h = INVALID_HANDLE_VALUE;
    return fail(GetLastError());
  }
  h = INVALID_HANDLE_VALUE;
  if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(GetLastError());
  return "";
}

#else

std::string writeFileAtomically(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path temp = temporaryBeside(target);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::generic_category().message(errno);
  // `open` tells whether `fd` still has to be closed; after a close, its number may already belong
  // to another thread's file.
  auto fail = [&](int err, bool open) {
    if (open) ::close(fd);
    ::unlink(temp.c_str());
    return std::generic_category().message(err);
  };
  for (std::size_t done = 0; done < bytes.size();) {
    // A write may take only part of the bytes; the loop goes on from `done`.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno, true);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno, true);
  if (::close(fd) != 0) return fail(errno, false);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno, false);
  // The rename itself reaches the disk with the folder.
  if (const int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(), O_RDONLY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return "";
}

#endif

}  // namespace kelva
