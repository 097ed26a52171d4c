#include "protocol/file_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

// Entries come back in order, byte for byte, whatever their lengths: empty texts, lengths that
// take one, two and three bytes to write, and bytes that look like length bytes.
TEST(FileList, EntriesComeBackInOrder) {
  const std::vector<FilePayload> entries = {
      {"", ""},
      {"a.txt", "aGk="},
      {std::string(127, 'p'), std::string(128, 'c')},
      {std::string("bytes\x80\xff\0x", 9), std::string(16384, '\x81')},
      {"", ""},
      {std::string(300, '\\'), ""},
  };
  FileList list;
  for (const FilePayload& e : entries) list.push_back(e.Path, e.ContentBase64);
  ASSERT_EQ(list.size(), entries.size());
  std::size_t i = 0;
  for (const FileView f : list) {
    ASSERT_LT(i, entries.size());
    EXPECT_EQ(f.Path, entries[i].Path) << i;
    EXPECT_EQ(f.ContentBase64, entries[i].ContentBase64) << i;
    ++i;
  }
  EXPECT_EQ(i, entries.size());

  FileList copy = list;
  EXPECT_EQ(copy, list);
  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
  EXPECT_EQ(copy.size(), entries.size());
}

// An empty entry, as a `{}` or `null` element decodes to, costs two bytes.
TEST(FileList, EmptyEntriesCostTwoBytes) {
  FileList list;
  for (int i = 0; i < 100000; ++i) list.push_back("", "");
  EXPECT_LE(list.heapBytes(), 2 * 2 * 100000u);  // within a doubling of the buffer
}

}  // namespace
}  // namespace ostrel
