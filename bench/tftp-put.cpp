// One tftpPut of a file, for bench/tftp and bench/loss: tftp-put-bench IMAGE ADDRESS
// Prints "ok" or "failed", the milliseconds the call took (its 500 ms pause included) and the
// data blocks it sent again. Blocks are sent again as the setting tftpResend says.
#include <chrono>
#include <cstdio>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "frmw/tftp.h"
#include "platform/loop.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IMAGE ADDRESS\n", argv[0]);
    return 2;
  }
  std::ifstream image(argv[1], std::ios::binary);
  if (!image) {
    std::perror(argv[1]);
    return 2;
  }
  const auto t0 = std::chrono::steady_clock::now();
  // The transfer on the program's loop, as in the program; this thread only waits for its end.
  kelva::ioLoop::ensureRunning();
  auto put = boost::asio::co_spawn(kelva::ioLoop::context(), kelva::tftpPut(image, argv[2], [](int) {}),
                                   boost::asio::use_future);
  const kelva::TftpOutcome r = put.get();
  const auto t1 = std::chrono::steady_clock::now();
  std::printf("%s %.3f %d\n", r ? "ok" : "failed", std::chrono::duration<double, std::milli>(t1 - t0).count(), r.resent);
  return r ? 0 : 1;
}
