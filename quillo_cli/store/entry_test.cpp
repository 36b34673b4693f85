// The storage behind a list of entries.
#include "quillo_cli/store/entry.h"

#include <gtest/gtest.h>

#include <string>

TEST(Keep, CopiesIntoBlocksOfAnyNumberAndSize) {
  Entries entries;
  // An empty value is a real (non-null) view: renderers copy from it.
  const std::string_view empty = keep(entries, "");
  EXPECT_NE(empty.data(), nullptr);
  EXPECT_EQ(empty.size(), 0u);
  // Large values get blocks of their own; the shared blocks after seventy of them still grow
  // from 64 KiB to their largest size.
  const std::string large((1 << 20) + 1, 'L');
  std::vector<std::string_view> kept;
  for (int i = 0; i < 70; ++i) kept.push_back(keep(entries, large));
  for (int i = 0; i < 300; ++i) kept.push_back(keep(entries, std::string(40 * 1024, static_cast<char>('a' + i % 26))));
  EXPECT_GT(entries.storage.size(), 72u);
  for (size_t i = 0; i < kept.size(); ++i) {
    ASSERT_EQ(kept[i].size(), i < 70 ? large.size() : 40u * 1024) << i;
    EXPECT_EQ(kept[i].front(), i < 70 ? 'L' : static_cast<char>('a' + (i - 70) % 26)) << i;
    EXPECT_EQ(kept[i].back(), kept[i].front()) << i;
  }
}
