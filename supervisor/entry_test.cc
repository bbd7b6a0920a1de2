#include "supervisor/entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/file.h"
#include "supervisor/launch_profile.h"
#include "tests/matchers.h"
#include "tests/test_util.h"

namespace supervisor {
namespace {

using namespace std::chrono_literals;
using testutil::HasMessage;
using testutil::IsOk;

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void CloseWriter() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

// Writes `data` in pieces with pauses, then closes the writing end, so that
// the reader meets empty reads (EAGAIN on a non-blocking pipe) in between.
std::thread SlowWriter(Pipe& p, std::string data) {
  return std::thread([&p, data = std::move(data)] {
    size_t step = data.size() / 4 + 1;
    for (size_t off = 0; off < data.size(); off += step) {
      std::this_thread::sleep_for(5ms);
      std::string_view piece = std::string_view(data).substr(off, step);
      while (!piece.empty()) {
        ssize_t n = ::write(p.fds[1], piece.data(), piece.size());
        if (n < 0) {
          if (errno == EAGAIN) {
            std::this_thread::sleep_for(1ms);
            continue;
          }
          if (errno != EPIPE) ADD_FAILURE() << "write: " << errno;
          p.CloseWriter();
          return;
        }
        piece.remove_prefix(static_cast<size_t>(n));
      }
    }
    p.CloseWriter();
  });
}

TEST(ReadInputTest, ReadsPipesToTheEnd) {
  // More than a pipe holds, with every byte value.
  std::string data;
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(i * 7);
  for (bool nonblocking : {false, true}) {
    Pipe p;
    if (nonblocking) {
      ASSERT_EQ(::fcntl(p.fds[0], F_SETFL, O_NONBLOCK), 0);
    }
    std::thread writer = SlowWriter(p, data);
    base::Result<base::ReadBuffer> got = ReadInput(p.fds[0], kMaxInputBytes);
    writer.join();
    ASSERT_THAT(got, IsOk()) << nonblocking;
    EXPECT_TRUE(got->view() == data) << "nonblocking " << nonblocking << ": " << got->size() << " bytes";
  }
}

TEST(ReadInputTest, ReadsFiles) {
  testutil::TempDir dir;
  for (const std::string& data : {std::string(), std::string("{}"), std::string(200000, 'x')}) {
    std::string path = dir.Write("in", data);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    base::Result<base::ReadBuffer> got = ReadInput(fd, kMaxInputBytes);
    ::close(fd);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->size(), data.size());
    EXPECT_TRUE(got->view() == data);
  }
}

TEST(ReadInputTest, StopsBeyondTheLimit) {
  for (size_t size : {size_t{99}, size_t{100}, size_t{101}, size_t{100000}}) {
    Pipe p;
    std::thread writer = SlowWriter(p, std::string(size, 'x'));
    base::Result<base::ReadBuffer> got = ReadInput(p.fds[0], 100);
    // The reader may stop before the writer is done.
    ::close(p.fds[0]);
    p.fds[0] = -1;
    writer.join();
    if (size <= 100) {
      ASSERT_THAT(got, IsOk()) << size;
      EXPECT_EQ(got->size(), size);
    } else {
      EXPECT_THAT(got, testutil::ErrorIs(base::ErrFileTooLarge())) << size;
      EXPECT_THAT(got, HasMessage("read /dev/stdin: file too large")) << size;
    }
  }
}

// A pipe is read into a first mapping that then doubles: the sizes around
// a page and around each size the mapping takes, each under a limit it
// meets exactly and one it passes by a byte.
TEST(ReadInputTest, SizesAroundTheFirstPiece) {
  for (size_t size : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{65535}, size_t{65536}, size_t{65537},
                      size_t{131073}}) {
    std::string data;
    for (size_t i = 0; i < size; ++i) data += static_cast<char>('a' + i % 26);
    for (size_t limit : {size, size - 1}) {
      Pipe p;
      std::thread writer = SlowWriter(p, data);
      base::Result<base::ReadBuffer> got = ReadInput(p.fds[0], limit);
      ::close(p.fds[0]);
      p.fds[0] = -1;
      writer.join();
      if (limit == size) {
        ASSERT_THAT(got, IsOk()) << size;
        EXPECT_TRUE(got->view() == data) << size << ": " << got->size() << " bytes";
      } else {
        EXPECT_THAT(got, HasMessage("read /dev/stdin: file too large")) << size << " over " << limit;
      }
    }
  }
}

TEST(ReadInputTest, ReadFailure) {
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_THAT(ReadInput(fd, kMaxInputBytes), HasMessage("read /dev/stdin: is a directory"));
  ::close(fd);
}

}  // namespace
}  // namespace supervisor
