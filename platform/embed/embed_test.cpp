/*
 * Checks the embedded trees against the same files on disk, along with the directory view, the
 * error kinds and the decoders. Most tests query one tree built without compressed forms; the
 * tests of ReadEncoded and the decoders use a second one built with them. ReadDisk supplies the
 * expected bytes and Names turns a listing into one string that can be compared.
 */
#include "platform/embed/embed.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/embed/decode.hpp"

namespace platform::embed::testing {
const FS& files();
const FS& compressed();
}  // namespace platform::embed::testing

namespace platform::embed {
namespace {

std::string ReadDisk(const std::string& rel) {
  // Binary mode keeps line ends and other bytes untranslated, so the comparison is exact.
  std::ifstream in(std::string(EMBED_TESTDATA_DIR) + "/" + rel, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Marks directories with a slash and ends each entry with a space, so order, kind and count are
// all checked at once: "b.txt c/ ".
std::string Names(const Result<std::vector<DirEntry>>& entries) {
  std::string out;
  for (const auto& e : entries.value()) out += e.name + (e.is_dir ? "/ " : " ");
  return out;
}

TEST(Embed, FilesHoldTheExactBytesOnDisk) {
  const FS& fs = testing::files();
  for (const char* name : {"a.txt", "a/b.txt", "a/c/d.bin", "empty", "z.txt"}) {
    auto data = fs.ReadFile(name);
    ASSERT_TRUE(data) << name;
    EXPECT_EQ(*data, ReadDisk(name)) << name;
  }
  EXPECT_EQ(fs.ReadFile("a/c/d.bin")->size(), 6u);  // NUL bytes included
  // The name in the tree differs here from the name on disk, whose bytes it must still hold.
  EXPECT_EQ(fs.ReadFile("ext/copied.txt").value(), ReadDisk("z.txt"));
}

TEST(Embed, ReadFileServesTheCompiledInBytesWithoutCopying) {
  const FS& fs = testing::files();
  // Equal addresses, not just equal text, show that both calls give views of the same bytes.
  EXPECT_EQ(fs.ReadFile("a.txt")->data(), fs.ReadFile("a.txt")->data());
  auto sub = fs.Sub("a");
  ASSERT_TRUE(sub);
  // A sub-tree changes only the prefix and shares the block, so the address matches here too.
  EXPECT_EQ(sub->ReadFile("b.txt")->data(), fs.ReadFile("a/b.txt")->data());
}

TEST(Embed, ReadDirListsChildrenInNameOrder) {
  const FS& fs = testing::files();
  // "a.txt" sorts before "a/..." among full names but after "a" among children.
  EXPECT_EQ(Names(fs.ReadDir(".")), "a/ a.txt empty ext/ z.txt ");
  EXPECT_EQ(Names(fs.ReadDir("a")), "b.txt c/ ");
  EXPECT_EQ(Names(fs.ReadDir("a/c")), "d.bin ");
  // A file and a missing name must fail differently, which depends on ReadDir looking for a file
  // row before it looks for a directory.
  EXPECT_TRUE(Is(fs.ReadDir("a.txt").error(), ErrNotDir));
  EXPECT_TRUE(Is(fs.ReadDir("nope").error(), ErrNotExist));
}

TEST(Embed, SubTreeSeesOnlyItsOwnFiles) {
  auto sub = testing::files().Sub("a");
  ASSERT_TRUE(sub);
  EXPECT_EQ(Names(sub->ReadDir(".")), "b.txt c/ ");
  EXPECT_EQ(sub->ReadFile("c/d.bin").value(), ReadDisk("a/c/d.bin"));
  // The name is looked up as "a/a.txt", so the "a.txt" at the top of the tree stays out of reach.
  EXPECT_TRUE(Is(sub->ReadFile("a.txt").error(), ErrNotExist));
  // Prefixes add up: "a/" becomes "a/c/".
  auto deeper = sub->Sub("c");
  ASSERT_TRUE(deeper);
  EXPECT_EQ(Names(deeper->ReadDir(".")), "d.bin ");
  EXPECT_TRUE(deeper->Stat(".")->is_dir);
  EXPECT_TRUE(Is(testing::files().Sub("a.txt").error(), ErrNotDir));
  EXPECT_TRUE(Is(testing::files().Sub("../a").error(), ErrInvalid));
}

TEST(Embed, StatTellsFilesFromDirectories) {
  const FS& fs = testing::files();
  // The failing names are near misses: "a.tx" is the start of "a.txt" and "a/b" the start of
  // "a/b.txt", but neither is a whole file name or a directory.
  struct Case {
    const char* name;
    bool ok;
    bool is_dir;
    std::size_t size;
  } cases[] = {
      {".", true, true, 0},      {"a", true, true, 0},      {"a/c", true, true, 0},
      {"a.txt", true, false, 6}, {"empty", true, false, 0}, {"a/b", false, false, 0},
      {"a.tx", false, false, 0}, {"b", false, false, 0},
  };
  for (const auto& c : cases) {
    auto st = fs.Stat(c.name);
    // Stops the test on a mismatch, so st is not read below without a value.
    ASSERT_EQ(st.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(st->is_dir, c.is_dir) << c.name;
    EXPECT_EQ(st->size, c.size) << c.name;
  }
  EXPECT_TRUE(Is(fs.ReadFile("a").error(), ErrIsDir));
}

TEST(Embed, InvalidNamesNeverReachTheTable) {
  const FS& fs = testing::files();
  // These cover an empty element at the start, middle and end, and dot elements in several places.
  for (const char* name :
       {"", "/a.txt", "a/", "./a.txt", "a/../a.txt", "..", "a//b.txt", "../embed/testdata/a.txt"}) {
    EXPECT_FALSE(ValidPath(name)) << name;
    EXPECT_TRUE(Is(fs.ReadFile(name).error(), ErrInvalid)) << name;
    EXPECT_TRUE(Is(fs.Stat(name).error(), ErrInvalid)) << name;
  }
  EXPECT_TRUE(ValidPath("a\\b"));  // an ordinary byte of a name
  // Valid but absent. Were the backslash taken as a separator, this would find "a/b.txt".
  EXPECT_TRUE(Is(fs.ReadFile("a\\b.txt").error(), ErrNotExist));
}

TEST(Embed, EmptyTreeHasOnlyItsRoot) {
  FS fs;
  // The root counts as a directory even with no rows, because HasDir accepts the empty full name
  // without a search.
  EXPECT_TRUE(fs.Stat(".")->is_dir);
  EXPECT_TRUE(fs.ReadDir(".")->empty());
  EXPECT_TRUE(Is(fs.ReadFile("a").error(), ErrNotExist));
}

TEST(Embed, CompressedFormsDecodeToTheFileAndAreKeptOnlyWhenClearlySmaller) {
  const FS& fs = testing::compressed();
  struct Case {
    const char* name;
    bool kept;  // both forms: the text shrinks well, the rest would not gain a tenth
  } cases[] = {{"words.txt", true},
               {"a.txt", false},
               {"a/c/d.bin", false},
               {"empty", false},
               {"noise.bin", false}};
  for (const auto& c : cases) {
    auto enc = fs.ReadEncoded(c.name);
    ASSERT_TRUE(enc) << c.name;
    // The file itself stays as it is on disk.
    EXPECT_EQ(fs.ReadFile(c.name).value(), ReadDisk(c.name)) << c.name;
    if (!c.kept) {
      EXPECT_TRUE(enc->gzip.empty()) << c.name;
      EXPECT_TRUE(enc->br.empty()) << c.name;
      continue;
    }
    const std::string disk = ReadDisk(c.name);
    ASSERT_FALSE(enc->gzip.empty()) << c.name;
    ASSERT_FALSE(enc->br.empty()) << c.name;
    // Whole-number form of "at most nine tenths": a file of 1000 bytes allows a form of up to 900.
    EXPECT_LE(enc->gzip.size() * 10, disk.size() * 9) << c.name;
    EXPECT_LE(enc->br.size() * 10, disk.size() * 9) << c.name;
    // A failed decode gives nullopt, which never equals a string, so this checks success and
    // content together.
    EXPECT_EQ(Gunzip(enc->gzip), disk) << c.name;
    EXPECT_EQ(Unbrotli(enc->br), disk) << c.name;
  }
  // A tree built without COMPRESS keeps no forms; lookups fail as ReadFile's do.
  auto plain = testing::files().ReadEncoded("a.txt");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->gzip.empty() && plain->br.empty());
  EXPECT_TRUE(Is(fs.ReadEncoded("nope").error(), ErrNotExist));
  EXPECT_TRUE(Is(fs.ReadEncoded("a").error(), ErrIsDir));
  EXPECT_TRUE(Is(fs.ReadEncoded("../a.txt").error(), ErrInvalid));
}

TEST(Embed, DecodersRefuseWhatIsNotOneWholeStream) {
  // The view outlives the temporary result it is taken from, since it points into the compiled-in
  // block.
  const std::string_view gz = testing::compressed().ReadEncoded("words.txt")->gzip;
  const std::string_view br = testing::compressed().ReadEncoded("words.txt")->br;
  // The last byte belongs to the gzip trailer, so all the content is there and just the end of the
  // stream is missing.
  EXPECT_EQ(Gunzip(gz.substr(0, gz.size() - 1)), std::nullopt);
  // Here the stream does end, but one byte is left over, which the avail_in check refuses.
  EXPECT_EQ(Gunzip(std::string(gz) + "x"), std::nullopt);
  EXPECT_EQ(Gunzip("plain text"), std::nullopt);
  EXPECT_EQ(Unbrotli(br.substr(0, br.size() - 1)), std::nullopt);
  EXPECT_EQ(Unbrotli(std::string(br) + "x"), std::nullopt);
}

}  // namespace
}  // namespace platform::embed
