/*
 * Calls the static helpers of FileTransferController directly, with no folder, queue or channel
 * behind them. Most checks walk a table of rows, and SCOPED_TRACE puts the row's label into a
 * failure, so one bad row doesn't hide the ones after it. For frames the encoder's output is
 * checked byte by byte as well as fed to the decoder, because a mistake shared by both would
 * survive a round trip.
 */
#include <gtest/gtest.h>

#include <set>

#include "VorlanAgent/Session/FileTransferController.h"

// File names as the transfer folder gets them, the free name beside an existing file, the
// transfer id and the binary chunk frame.

using namespace vorlan;

TEST(FileNames, AreCleanedToOneSafeComponent) {
  const std::string long200(200, 'a');
  const std::string long180(180, 'a');
  // 181 two-byte characters: cut by characters, never inside one.
  std::string umlauts;
  // Each character takes two bytes, 362 in all; the row expects the first 360, which are 180 whole
  // characters. A cut counted in bytes would keep only 90 of them.
  for (int i = 0; i < 181; ++i) umlauts += "\xc3\xa4";
  struct Row {
    const char* what;
    // A std::string, because two rows hold a NUL byte: built with an explicit length it keeps what
    // follows, where a plain literal would end at "a".
    std::string name;
    // No value means that nothing usable was left and the name is refused, which differs from
    // "///" turning into "-".
    std::optional<std::string> cleaned;
  } rows[] = {
      {"plain", "report.pdf", "report.pdf"},
      {"relative path climbing two folders", "../../secret.txt", "secret.txt"},
      {"absolute path", "/etc/passwd", "passwd"},
      {"trailing separator", "folder/", "folder"},
      {"separators only", "///", "-"},
      {"backslash inside", "a\\b.txt", "a-b.txt"},
      {"backslash path", "..\\..\\x", "..-..-x"},
      {"NUL removed", std::string("a\0b.txt", 7), "ab.txt"},
      {"NUL only", std::string("\0", 1), std::nullopt},
      {"control character inside is kept", "a\x01z", "a\x01z"},
      {"leading and trailing spaces", "  name.txt  ", "name.txt"},
      {"line breaks and tabs at the ends", "\n\tname.txt\r\n", "name.txt"},
      {"no-break space at the end", "name.txt\xc2\xa0", "name.txt"},
      {"two dots between spaces", " .. ", std::nullopt},
      {"two dots", "..", std::nullopt},
      {"one dot", ".", std::nullopt},
      {"empty", "", std::nullopt},
      {"spaces only", "   ", std::nullopt},
      {"a path ending in two dots", "x/..", std::nullopt},
      {"200 characters", long200, long180},
      {"multi-byte characters", umlauts, umlauts.substr(0, 360)},
      {"hidden file", ".bashrc", ".bashrc"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Only "/" separates folders, and the last component alone is judged: "x/.." is refused for
    // its "..", without falling back on "x". A backslash becomes "-", so "..\..\x" stays a single
    // component.
    EXPECT_EQ(FileTransferController::safeFilename(r.name), r.cleaned);
  }
}

TEST(FileNames, ATakenNameGetsTheFirstFreeNumberBeforeItsExtension) {
  struct Row {
    std::string name;
    std::set<std::string> taken;
    // Numbering starts at 2 and goes before the last dot only. A dot that begins or ends the name
    // starts no extension, so ".bashrc" gives ".bashrc 2" and "name." gives "name. 2".
    std::string free;
  } rows[] = {
      {"photo.jpg", {}, "photo.jpg"},
      {"photo.jpg", {"photo.jpg"}, "photo 2.jpg"},
      {"photo.jpg", {"photo.jpg", "photo 2.jpg", "photo 3.jpg"}, "photo 4.jpg"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar 2.gz"},
      {"README", {"README"}, "README 2"},
      {".bashrc", {".bashrc"}, ".bashrc 2"},
      {"name.", {"name."}, "name. 2"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(FileTransferController::uniqueName(r.name,
                                                 [&](const std::string& n) { return r.taken.count(n) > 0; }),
              r.free);
  }
  // Every numbered name taken: a new UUID and "-" in front.
  auto fallback =
      FileTransferController::uniqueName("x.txt", [](const std::string& n) { return n != "never"; });
  // The predicate calls every name but "never" taken, so the call returns only because numbering
  // gives up at some point. The length is 36 for the UUID, 1 for the dash and 5 for "x.txt".
  EXPECT_EQ(fallback.size(), 36u + 1 + 5);
  EXPECT_EQ(fallback.substr(36), "-x.txt");
}

TEST(TransferIds, AreUUIDStringsInEitherCase) {
  struct Row {
    // A JSON value, since an id arrives inside a message and can have the wrong type; a number or
    // null has to give no id.
    json::Value value;
    bool valid;
  } rows[] = {
      {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", true},
      {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", true},
      {"3f2504e04f8941d39a0c0305e82c3301", false},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330", false},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c3301 ", false},
      {"zf2504e0-4f89-41d3-9a0c-0305e82c3301", false},
      {"", false},
      {42, false},
      {nullptr, false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.value.dump());
    auto id = FileTransferController::validIdentifier(&r.value);
    EXPECT_EQ(id.has_value(), r.valid);
    if (id) {
      EXPECT_EQ(*id, r.value.get<std::string>()) << "kept as the viewer spelled it";
    }
  }
  auto made = FileTransferController::newUUID();
  json::Value v = made;
  EXPECT_TRUE(FileTransferController::validIdentifier(&v));
  // Character 14 opens the third group (8 + 1 + 4 + 1 before it) and holds the UUID version, 4 for
  // random ones.
  EXPECT_EQ(made[14], '4');
  EXPECT_NE(made, FileTransferController::newUUID());
}

TEST(BinaryFrames, EncodeAndDecode) {
  const std::string id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  std::vector<std::uint8_t> data{1, 2, 3};
  auto frame = FileTransferController::encodeBinaryChunk(id, 0x01020304, data.data(), data.size());
  ASSERT_TRUE(frame);
  // 4 bytes of magic, 16 of id, 4 of index and 3 of data.
  ASSERT_EQ(frame->size(), 27u);
  EXPECT_EQ(std::string(frame->begin(), frame->begin() + 4), "KVF1");
  EXPECT_EQ((*frame)[4], 0x3f);
  // The id fills bytes 4 to 19, so its final "01" lands here.
  EXPECT_EQ((*frame)[19], 0x01);
  // The index is written with its highest byte first.
  EXPECT_EQ(std::vector<std::uint8_t>(frame->begin() + 20, frame->begin() + 24),
            (std::vector<std::uint8_t>{1, 2, 3, 4}));
  auto decoded = FileTransferController::decodeBinaryChunk(*frame);
  ASSERT_TRUE(decoded);
  // The frame holds the id as raw bytes, so the sender's letter case is lost and decoding always
  // spells it in capitals.
  EXPECT_EQ(decoded->id, "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
  EXPECT_EQ(decoded->index, 0x01020304);
  EXPECT_EQ(decoded->data, data);

  std::vector<std::uint8_t> full(65536, 7);
  auto largest = FileTransferController::encodeBinaryChunk(id, 0xffffffff, full.data(), full.size());
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 65560u);
  // The index has to come back unsigned and wider than 32 bits; read as a signed 32-bit number
  // this one would be -1.
  EXPECT_EQ(FileTransferController::decodeBinaryChunk(*largest)->index, 0xffffffffll);
  full.push_back(7);
  EXPECT_FALSE(FileTransferController::encodeBinaryChunk(id, 0, full.data(), full.size()));
  // 2^32 needs a 33rd bit; cut to four bytes it would pass for index 0.
  EXPECT_FALSE(FileTransferController::encodeBinaryChunk(id, 1ll << 32, data.data(), data.size()));
  EXPECT_FALSE(FileTransferController::encodeBinaryChunk("not-a-uuid", 0, data.data(), data.size()));

  struct Row {
    const char* what;
    std::vector<std::uint8_t> frame;
    bool decodes;
  } rows[] = {
      {"header only", std::vector<std::uint8_t>(frame->begin(), frame->begin() + 24), true},
      {"shorter than the header", std::vector<std::uint8_t>(frame->begin(), frame->begin() + 23), false},
      {"wrong magic",
       [&] {
         // Works on a copy, so the frame the other rows are built from stays intact.
         auto f = *frame;
         f[3] = '2';
         return f;
       }(),
       false},
      {"longer than the largest frame",
       [&] {
         auto f = *largest;
         f.push_back(0);
         return f;
       }(),
       false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(FileTransferController::decodeBinaryChunk(r.frame).has_value(), r.decodes);
  }
}
