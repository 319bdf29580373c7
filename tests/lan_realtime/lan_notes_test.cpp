// The notes the LAN clients may list, search and read: a small folder with the cases that matter,
// including links and names that try to leave it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lan_realtime/lan_notes.h"
#include "support/temp_home.h"

namespace kh {
namespace {

namespace fs = std::filesystem;

class LanNotes : public ::testing::Test {
 protected:
  test::TempHome home;
  fs::path folder;

  // Only the regular .md files and link.md, whose target stays inside the folder, are expected in
  // listings. c.txt and report.MD fail the case-sensitive extension test, dir.md is a directory,
  // and out.md points at secret.md outside the folder.
  void SetUp() override {
    folder = home.path() / "notes";
    home.write("notes/b.md", "Hello World from b");
    home.write("notes/a.md", std::string(200, 'a'));
    home.write("notes/c.txt", "hello world in text");
    home.write("notes/report.MD", "hello world upper");
    // The explicit length of 14 keeps the two trailing bytes after the 12 characters of text, and
    // those bytes are not valid UTF-8.
    home.write("notes/bad.md", std::string("hello world \xff\xfe", 14));
    home.write("notes/zh.md", "\xC3\x84pfel und \xE4\xBD\xA0\xE5\xA5\xBD " + std::string(250, 'x'));
    home.write("secret.md", "hello world secret");
    fs::create_directories(folder / "dir.md");
    fs::create_symlink(home.path() / "secret.md", folder / "out.md");
    fs::create_symlink(folder / "b.md", folder / "link.md");
  }
};

// Reduces entries to their names so that whole listings can be compared in order.
std::vector<std::string> names(const std::vector<NoteFileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST_F(LanNotes, ListingKeepsRegularMarkdownInsideTheFolder) {
  auto list = list_note_files(folder);
  // Names come back in descending byte order.
  EXPECT_EQ(names(list), (std::vector<std::string>{"zh.md", "link.md", "bad.md", "b.md", "a.md"}));
  EXPECT_EQ(list[0].snippet.size(), 18u + (180 - 13));  // 180 characters (13 of them in 18 bytes)
  EXPECT_EQ(list[2].snippet, "");  // not UTF-8: listed, without a snippet
  EXPECT_EQ(list[4].snippet, std::string(180, 'a'));
  EXPECT_EQ(list[4].size_bytes, 200u);
  EXPECT_EQ(list[4].path, (folder / "a.md").string());
  EXPECT_TRUE(list_note_files(home.path() / "missing").empty());

  // Keys appear in byte order. path holds the full path, while name holds only the file name.
  const auto json = note_files_to_json({list[3]});
  EXPECT_EQ(json.dump(), R"([{"name":"b.md","path":")" + (folder / "b.md").string() +
                             R"(","size_bytes":18,"snippet":"Hello World from b"}])");
}

TEST_F(LanNotes, SearchIsCaseInsensitiveBeyondAscii) {
  // The query is trimmed before matching. bad.md also holds hello world but is not returned, and
  // c.txt and report.MD stay out as they do in the listing.
  EXPECT_EQ(names(search_note_files(folder, " hello WORLD ")), (std::vector<std::string>{"link.md", "b.md"}));
  EXPECT_EQ(names(search_note_files(folder, "\xC3\xA4PFEL")), std::vector<std::string>{"zh.md"});  // "äPFEL"
  auto zh = search_note_files(folder, "\xE4\xBD\xA0\xE5\xA5\xBD");
  ASSERT_EQ(zh.size(), 1u);
  EXPECT_EQ(zh[0].snippet.size(), 18u + (220 - 13));  // 220 characters in results
  EXPECT_EQ(search_note_files(folder, "  ").size(), 5u);          // blank: the whole listing
  // The query is matched as given, without percent-decoding, so no note matches.
  EXPECT_TRUE(search_note_files(folder, "hello%2Fworld").empty());
}

TEST_F(LanNotes, ReadOnlyNamesInsideTheFolder) {
  // Surrounding blanks in the name are trimmed, so " b.md" reads b.md.
  EXPECT_EQ(read_note_file(folder, " b.md"), "Hello World from b");
  EXPECT_EQ(read_note_file(folder, "link.md"), "Hello World from b");
  // Each of these is refused: an empty name, parent steps (plain or percent-encoded), either
  // separator, a link leaving the folder, a wrong or upper-case extension, non-UTF-8 content, a
  // directory and an absent file.
  for (const char* name : {"", "../secret.md", "..%2Fsecret.md", "sub/x.md", "sub\\x.md", "out.md", "c.txt",
                           "report.MD", "bad.md", "dir.md", "missing.md"})
    EXPECT_FALSE(read_note_file(folder, name)) << name;
  // A control character anywhere is refused before any file call: the file calls would stop at a
  // NUL and read "b.md" for the first.
  for (const std::string& name : {std::string("b.md\0.md", 8), std::string("b.md\t"), std::string("\x1b[1mb.md"),
                                  std::string("b\x7f.md"), std::string("b\xc2\x85.md"), std::string("\nb.md")})
    EXPECT_FALSE(read_note_file(folder, name)) << name;
}

TEST_F(LanNotes, RoutesAndQueryReading) {
  // The first occurrence of a key wins, and a plus sign decodes to a space.
  EXPECT_EQ(query_param("q=Hello+World&q=2", "q"), "Hello World");
  EXPECT_EQ(query_param("x&name=%20a.md", "name"), " a.md");
  // %20 is decoded but %2F is left as it is, and keys match case-sensitively.
  EXPECT_EQ(query_param("q=a%2Fb", "q"), "a%2Fb");
  EXPECT_EQ(query_param("Q=1", "q"), "");
  EXPECT_EQ(query_param("", "q"), "");

  auto read = answer_notes_route("/api/v1/notes/read", "name=%20b.md", folder);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(read->body, R"({"content":"Hello World from b","name":" b.md","ok":true})");
  auto missing = answer_notes_route("/api/v1/notes/read", "name=..%2Fsecret.md", folder);
  EXPECT_EQ(missing->status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(missing->body, R"({"ok":false,"error":"note_not_found"})");
  auto search = answer_notes_route("/api/v1/notes/search", "q=+", folder);
  EXPECT_EQ(nlohmann::json::parse(search->body)["query"], " ");
  auto list = nlohmann::json::parse(answer_notes_route("/api/v1/notes/list", "", folder)->body);
  EXPECT_EQ(list["export_dir"], folder.string());
  EXPECT_EQ(list["notes"].size(), 5u);
  // A trailing slash is not one of the notes routes, so no answer is produced at all.
  EXPECT_FALSE(answer_notes_route("/api/v1/notes/list/", "", folder));
}

}  // namespace
}  // namespace kh
