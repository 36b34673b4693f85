// quillo-recorder's memory over a long run: what a large selection took is given back once it is
// written, and an ordinary copy after it (which compares itself with the large newest entry) does
// not take it again.
#include "tests/recorder_fixture.h"

namespace {

constexpr long long MiB = 1 << 20;
// How far above its resident memory before the large copy the recorder may settle: the pages
// its code and libraries first touch while writing are not the selection's.
constexpr long long slack = 4 * MiB;

TEST_P(RecorderTest, GivesTheMemoryOfALargeEntryBackOnceItIsWritten) {
  if (QUILLO_SANITIZED) GTEST_SKIP() << "the sanitizers' allocator holds freed memory back on purpose";
  startRecorder();
  // An ordinary copy first, so that the figure before the large one counts every page that writing
  // an entry touches.
  copyText("before");
  expectRecorded("before");
  const long long before = residentBytes(recorder);
  std::string large(16 << 20, 'l');
  for (size_t i = 0; i < large.size(); i += 4093) large[i] = static_cast<char>('a' + i % 26);
  if (x11()) {
    copyText(large);  // xclip sends it in INCR pieces
  } else {
    own("serve", {{"text/plain;charset=utf-8", large}});
  }
  // Counting rows while waiting: a read of the large row itself would hold up the recorder's writes.
  expectRows(2);
  EXPECT_EQ(newest("length(text)"), std::to_string(large.size()));
  const long long written = residentBytes(recorder);
  EXPECT_TRUE(eventually([&] { return residentBytes(recorder) < before + slack; }, 5))
      << "resident before the large copy: " << before / 1024 << " KiB, once it was written: " << written / 1024
      << " KiB, now: " << residentBytes(recorder) / 1024 << " KiB";
  copyText("after");
  expectRows(3);
  EXPECT_EQ(newest("text"), "after");
  EXPECT_TRUE(eventually([&] { return residentBytes(recorder) < before + slack; }, 5))
      << "resident before the large copy: " << before / 1024 << " KiB, after the next copy: "
      << residentBytes(recorder) / 1024 << " KiB";
}

}  // namespace
