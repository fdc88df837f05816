// How long the firmware listing takes with a crafted image in the folder: frmw-list-bench [MB]
// Writes an Intel HEX file of about MB megabytes (default 12) into a fresh folder, its data the
// text "KELVA_" over and over with no zero byte and no newline byte (every "KELVA_" starts a
// place the marker search must look at and reject), then lists that folder for type "Z2" three
// times. Prints the file's size and the milliseconds of each listing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "frmw/catalogue.h"

int main(int argc, char** argv) {
  const double mb = argc > 1 ? std::atof(argv[1]) : 12;
  const auto dir = std::filesystem::temp_directory_path() / ("frmw-list-bench-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "crafted.hex";
  {
    std::ofstream out(file, std::ios::binary);
    static const char* digits = "0123456789ABCDEF";
    const std::string pattern = "KELVA_";
    std::size_t written = 0, n = 0;
    while (written < mb * 1e6) {
      std::string line = ":10";
      unsigned sum = 0x10;
      const unsigned addr = static_cast<unsigned>((n * 16) & 0xFFFF);
      for (unsigned b : {addr >> 8, addr & 0xFF, 0u}) {
        line += {digits[b >> 4], digits[b & 15]};
        sum += b;
      }
      for (int i = 0; i < 16; ++i) {
        const unsigned char c = static_cast<unsigned char>(pattern[(n * 16 + i) % pattern.size()]);
        line += {digits[c >> 4], digits[c & 15]};
        sum += c;
      }
      const unsigned check = -sum & 0xFF;
      line += {digits[check >> 4], digits[check & 15], '\r', '\n'};
      out << line;
      written += line.size();
      ++n;
    }
    out << ":00000001FF\r\n";
  }
  std::printf("file %s: %ju bytes\n", file.string().c_str(), static_cast<std::uintmax_t>(std::filesystem::file_size(file)));
  for (int run = 0; run < 3; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto listing = kelva::listFrmwFiles("Z2", kelva::embed::firmware(), dir);
    const auto t1 = std::chrono::steady_clock::now();
    std::printf("listing %d: %.1f ms, %zu images\n", run + 1, std::chrono::duration<double, std::milli>(t1 - t0).count(),
                listing.files.size());
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
}
