#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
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
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return windowsErrorText(GetLastError());
  auto fail = [&](DWORD code) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(temp.c_str());
    return windowsErrorText(code);
  };
  for (std::size_t done = 0; done < bytes.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr)) return fail(GetLastError());
    done += written;
  }
  if (!FlushFileBuffers(h)) return fail(GetLastError());
  if (!CloseHandle(h)) {
    h = INVALID_HANDLE_VALUE;
    return fail(GetLastError());
  }
  h = INVALID_HANDLE_VALUE;
  if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(GetLastError());
  return "";
}

std::string appendLineDurably(const std::filesystem::path& target, std::string_view line) {
  std::error_code ec;
  if (!target.parent_path().empty()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return ec.message();
  }
  // Appending only: whatever the file pointer says, every write goes to the end.
  HANDLE h = CreateFileW(target.c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return windowsErrorText(GetLastError());
  auto fail = [&](DWORD code) {
    CloseHandle(h);
    return windowsErrorText(code);
  };
  std::string bytes;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) return fail(GetLastError());
  if (size.QuadPart > 0) {
    LARGE_INTEGER last{};
    last.QuadPart = size.QuadPart - 1;
    char c = 0;
    DWORD got = 0;
    if (!SetFilePointerEx(h, last, nullptr, FILE_BEGIN) || !ReadFile(h, &c, 1, &got, nullptr))
      return fail(GetLastError());
    if (got == 1 && c != '\n') bytes.push_back('\n');
  }
  bytes.append(line);
  for (std::size_t done = 0; done < bytes.size();) {
    DWORD written = 0;
    if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr))
      return fail(GetLastError());
    done += written;
  }
  if (!FlushFileBuffers(h)) return fail(GetLastError());
  if (!CloseHandle(h)) return windowsErrorText(GetLastError());
  // NTFS keeps the folder's new entry in its own log: no flush of the folder is needed.
  return "";
}

#else

namespace {
// The folder's entries reach the disk (a new file's name, a rename).
void syncFolder(const std::filesystem::path& folder) {
  if (const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}
}  // namespace

std::string writeFileAtomically(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path temp = temporaryBeside(target);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::generic_category().message(errno);
  auto fail = [&](int err, bool open) {
    if (open) ::close(fd);
    ::unlink(temp.c_str());
    return std::generic_category().message(err);
  };
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno, true);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno, true);
  if (::close(fd) != 0) return fail(errno, false);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno, false);
  // The rename itself reaches the disk with the folder.
  syncFolder(target.parent_path());
  return "";
}

std::string appendLineDurably(const std::filesystem::path& target, std::string_view line) {
  std::error_code ec;
  const bool existed = std::filesystem::exists(target, ec);
  if (!target.parent_path().empty() && !std::filesystem::is_directory(target.parent_path(), ec)) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return ec.message();
    syncFolder(target.parent_path().parent_path());
  }
  const int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::generic_category().message(errno);
  auto fail = [&](int err) {
    ::close(fd);
    return std::generic_category().message(err);
  };
  std::string bytes;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) return fail(errno);
  if (size > 0) {
    char c = 0;
    const ssize_t n = ::pread(fd, &c, 1, size - 1);
    if (n < 0) return fail(errno);
    if (n == 1 && c != '\n') bytes.push_back('\n');
  }
  bytes.append(line);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) return std::generic_category().message(errno);
  if (!existed) syncFolder(target.parent_path());
  return "";
}

#endif

bool readWholeFile(const std::filesystem::path& p, std::string& out, std::string& err) {
  std::ifstream f(p, std::ios::binary);
  if (!f) {
    err = std::strerror(errno);
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  if (f.bad()) {
    err = "read error";
    return false;
  }
  return true;
}

}  // namespace kelva
