// Stands in for the browser in the Windows tests: record_url OUT URL waits until the file
// OUT.release exists (at most a minute), then writes URL to OUT. Until then the test knows
// the program that started it has not waited for it.
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string out = argv[1], release = out + ".release";
  std::string text = argv[2];
  for (int i = 0; GetFileAttributesA(release.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
    if (i == 600) {
      text = "never released";
      break;
    }
    Sleep(100);
  }
  std::FILE* f = std::fopen((out + ".part").c_str(), "wb");
  if (!f) return 1;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return MoveFileA((out + ".part").c_str(), out.c_str()) ? 0 : 1;  // whole or not at all
}
