// Whole transfers over streams that hand out short counts.
#include "streams.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support.h"

namespace trimtool::testing {
namespace {

// A stream over a byte vector that moves at most `Step` bytes a call.
class TTricklingStream : public TStream {
 public:
  TTricklingStream(TBytes content, std::size_t step)
      : Content(std::move(content)), Step(step) {}

  std::uint64_t Size() override { return Content.size(); }
  std::size_t Read(void* buffer, std::size_t count) override {
    // Position never passes the end, so the subtraction cannot wrap; at the end it gives 0, and
    // the read returns 0.
    const std::size_t done = std::min({count, Step, Content.size() - Position});
    std::copy_n(Content.begin() + static_cast<std::ptrdiff_t>(Position), done,
                static_cast<unsigned char*>(buffer));
    Position += done;
    // Counted even when no byte moves, so a test can tell an empty call from none.
    ++Calls;
    return done;
  }
  std::size_t Write(const void* buffer, std::size_t count) override {
    const std::size_t done = std::min(count, Step);
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    // Appends whatever Position is: writes neither use nor move the read position.
    Content.insert(Content.end(), bytes, bytes + done);
    ++Calls;
    return done;
  }

  TBytes Content;
  std::size_t Step;
  std::size_t Position = 0;
  int Calls = 0;

 protected:
  const TPath& FileName() const override { return Name; }
  // No file is opened under this name; it only has to turn up in the error text.
  TPath Name = AsPath("/data/trickle.bin");
};

// At 7 bytes a call, 1000 bytes take 142 full reads and a last one of 6.
TEST(StreamTest, ReadBufferRepeatsShortReadsUntilFull) {
  const TBytes content = ContentWithField(1000, 1, 2);
  TTricklingStream stream(content, 7);
  TBytes buffer(1000);
  stream.ReadBuffer(buffer.data(), buffer.size());
  EXPECT_EQ(buffer, content);
}

// The stream gives 64 bytes, then 36, then 0, one byte short of the 101 asked for.
TEST(StreamTest, ReadBufferRaisesReadErrorWhenTheDataEndsEarly) {
  TTricklingStream stream(ContentWithField(100, 1, 2), 64);
  TBytes buffer(101);
  try {
    stream.ReadBuffer(buffer.data(), buffer.size());
    FAIL() << "no failure raised";
  } catch (const EReadError& failure) {
    EXPECT_EQ(failure.Message, "Cannot read file \"" +
                                   FullPathOf(AsPath("/data/trickle.bin")) +
                                   "\". The file ended before the expected data");
  }
}

// The stream takes 300 bytes three times, then the last 100; a lost or repeated piece would show
// in Content.
TEST(StreamTest, WriteBufferRepeatsShortWritesUntilAllIsWritten) {
  const TBytes content = ContentWithField(1000, 1, 2);
  TTricklingStream stream({}, 300);
  stream.WriteBuffer(content.data(), content.size());
  EXPECT_EQ(stream.Content, content);
}

// The null buffers are allowed here because a count of 0 must return before the stream is touched.
TEST(StreamTest, NothingToTransferMakesNoCall) {
  TTricklingStream stream({}, 1);
  stream.ReadBuffer(nullptr, 0);
  stream.WriteBuffer(nullptr, 0);
  EXPECT_EQ(stream.Calls, 0);
}

}  // namespace
}  // namespace trimtool::testing
