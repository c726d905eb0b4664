/*
 * Plays the browser's side of both directions and checks the replies together with the real files.
 * An upload goes from file-offer to file-ready, then file-ack for each chunk, and ends with
 * file-saved or a single file-error. A download starts at the chooser, waits for file-ready, sends
 * more chunks as acknowledgements arrive and ends with file-complete. Many checks compare whole
 * messages, so a missing or additional field fails them. Tests about leftovers on disk run with
 * named and unnamed part files, since only the named kind shows up in the folder during an upload.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FileTransferFixture.h"

// Uploads into the transfer folder and downloads through the chooser: the offer, the chunk
// order and acknowledgements in JSON and binary frames, the size limit, the end of a
// transfer, its failures and what stays on disk.

using namespace vorlan;
using namespace vorlan::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Replies are compared with these sentences in full, so new wording in the controller has to be
// repeated here.
constexpr const char* kRefused =
    "This file can't be sent to this Mac. Choose one file no larger than 100 MB and try again.";
constexpr const char* kDamaged = "The upload was damaged on the way to this Mac. Try sending the file again.";
constexpr const char* kEarly = "The upload stopped before the whole file arrived. Try sending it again.";
constexpr const char* kFolder =
    "This Mac couldn't save to its Downloads folder. Check that it has free space, then try again.";

json::Value error(const char* message, std::optional<std::string> id) {
  json::Value m{{"type", "file-error"}, {"message", message}};
  // Without an id the field is left out altogether; a null id would make the comparison fail.
  if (id) m["id"] = *id;
  return m;
}

std::vector<std::uint8_t> frame(const std::string& id, std::int64_t index, const std::string& data) {
  // Dereferences the result unchecked, so callers need a valid UUID, an index from 0 to 2^32 - 1
  // and at most 65,536 bytes.
  return *FileTransferController::encodeBinaryChunk(
      id, index, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

std::string upper(std::string s) {
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST(Uploads, OfferSizesAreCheckedBeforeAnythingIsWritten) {
  struct Row {
    const char* what;
    // The limit is 100 x 1,048,576 = 104,857,600 bytes, and exactly that much is accepted.
    // Fractions are cut toward zero before the check, so 1.9 counts as 1 and -0.5 as 0, while the
    // string "10" is not converted.
    json::Value size;
    bool accepted;
  } rows[] = {
      {"empty", 0, true},
      {"the limit", 104'857'600, true},
      {"one byte over", 104'857'601, false},
      {"negative", -1, false},
      {"fraction truncated", 1.9, true},
      {"negative fraction truncated to zero", -0.5, true},
      {"a string", "10", false},
      {"absent", nullptr, false},
      {"beyond 64 bits", 1e30, false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A new fixture for each row, because an accepted offer stays open and would get the next one
    // refused.
    TransferFixture t;
    auto offer = TransferFixture::offer(kId, "a.bin", r.size);
    // The null row stands for a missing field, so the key is removed instead of being sent as
    // null.
    if (r.size.is_null()) offer.erase("size");
    t.send(offer);
    if (r.accepted) {
      EXPECT_EQ(t.last(), (json::Value{{"type", "file-ready"}, {"id", kId}}));
    } else {
      EXPECT_EQ(t.last(), error(kRefused, kId));
      EXPECT_THAT(t.files(), IsEmpty());
    }
  }
}

TEST(Uploads, OffersWithoutAUsableIdOrNameAreRefused) {
  struct Row {
    const char* what;
    json::Value id;
    json::Value name;
    // A string id is echoed even when it is no UUID, so the sender can match the refusal; an id of
    // another type is left out of the reply.
    std::optional<std::string> replyId;
  } rows[] = {
      {"id not a UUID", "upload-1", "a.txt", "upload-1"},
      {"id a number", 7, "a.txt", std::nullopt},
      {"name not a string", kId, 12, kId},
      {"name nothing but dots", kId, " .. ", kId},
  };
  TransferFixture t;
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Drops the previous row's answer, which is the same sentence and could otherwise satisfy the
    // check if this offer got no reply.
    t.take();
    t.send({{"type", "file-offer"}, {"id", r.id}, {"name", r.name}, {"size", 3}});
    EXPECT_EQ(t.last(), error(kRefused, r.replyId));
  }
  // 180 characters of four bytes each: longer than a file name may be; refused at the offer.
  std::string wide;
  // The name has exactly 180 characters, so the character cut leaves it whole, yet it takes 720
  // bytes; common file systems allow 255.
  for (int i = 0; i < 180; ++i) wide += "\xf0\x9f\x98\x80";
  TransferFixture fresh;
  fresh.send(TransferFixture::offer(kId, wide, 3));
  EXPECT_EQ(fresh.last(), error(kRefused, kId));
  EXPECT_THAT(fresh.files(), IsEmpty());
}

TEST(Uploads, JsonChunksInOrderAreAcknowledgedAndSavedWhole) {
  TransferFixture t;
  t.send(TransferFixture::offer(kId, "../../notes.txt", 11));
  t.send(TransferFixture::chunk(kId, 0, "hello "));
  // 1.0 is a whole number and counts as index 1; the acknowledgement below carries the integer.
  t.send(TransferFixture::chunk(kId, 1.0, "world"));
  EXPECT_THAT(t.files(), IsEmpty()) << "nothing is visible before the upload is complete";
  t.send(TransferFixture::complete(kId));
  // ElementsAre also fixes the order and the count: one acknowledgement per chunk, and file-saved
  // only after file-complete. The reported name is the cleaned one, without the "../../" of the
  // offer.
  EXPECT_THAT(t.take(), ElementsAre(json::Value{{"type", "file-ready"}, {"id", kId}},
                                    json::Value{{"type", "file-ack"}, {"id", kId}, {"index", 0}},
                                    json::Value{{"type", "file-ack"}, {"id", kId}, {"index", 1}},
                                    json::Value{{"type", "file-saved"},
                                                {"id", kId},
                                                {"name", "notes.txt"},
                                                {"path", "~/Downloads/Vorlan Transfers/notes.txt"}}));
  EXPECT_THAT(t.files(), ElementsAre("notes.txt"));
  EXPECT_EQ(t.read("notes.txt"), "hello world");
  struct stat st;
  ASSERT_EQ(::stat((t.folder / "notes.txt").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the file is readable and
  // writable by its owner only, and the folder below is closed to others as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(t.folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same name again lands beside it; an empty upload saves an empty file.
  t.send(TransferFixture::offer(kOtherId, "notes.txt", 0));
  // With a size of 0 there is no chunk to wait for, so file-complete may follow the offer
  // directly.
  t.send(TransferFixture::complete(kOtherId));
  EXPECT_EQ(t.last()["name"], "notes 2.txt");
  EXPECT_EQ(t.read("notes 2.txt"), "");
}

TEST(Uploads, BinaryFramesCompareIdsWithoutCaseJsonChunksExactly) {
  TransferFixture t;
  t.send(TransferFixture::offer(kId, "b.bin", 6));
  // Decoding the frame gives the id in capitals while the offer used small letters, so matching
  // has to ignore case. The acknowledgement must still use the offer's spelling, which the browser
  // knows.
  t.sendFrame(frame(kId, 0, "abc"));
  EXPECT_EQ(t.last(), (json::Value{{"type", "file-ack"}, {"id", kId}, {"index", 0}}))
      << "the upload's own id";
  // The index and size would fit, so the id's case alone breaks this chunk. It isn't ignored as
  // foreign: it fails the running upload, and the error carries that upload's id.
  t.send(TransferFixture::chunk(upper(kId), 1, "def"));
  EXPECT_EQ(t.last(), error(kDamaged, kId));
  EXPECT_THAT(t.files(), IsEmpty());
}

TEST(Uploads, ChunksThatBreakTheRulesFailTheUploadAndLeaveNothing) {
  struct Row {
    const char* what;
    // What the browser sends after an accepted offer of 10 bytes; the last message of the step has
    // to be the one that fails.
    std::function<void(TransferFixture&)> step;
    const char* sentence;
  } rows[] = {
      {"index 1 before index 0", [](auto& t) { t.send(TransferFixture::chunk(kId, 1, "ab")); }, kDamaged},
      {"an index repeated",
       [](auto& t) {
         t.send(TransferFixture::chunk(kId, 0, "ab"));
         t.send(TransferFixture::chunk(kId, 0, "ab"));
       },
       kDamaged},
      {"a fractional index", [](auto& t) { t.send(TransferFixture::chunk(kId, 0.5, "ab")); }, kDamaged},
      {"beyond the announced size", [](auto& t) { t.send(TransferFixture::chunk(kId, 0, "abcdefghijk")); },
       kDamaged},
      {"data not base64",
       [](auto& t) {
         // One line break at the end is enough to refuse the data; the decoder is expected to
         // strip nothing.
         t.send({{"type", "file-chunk"}, {"id", kId}, {"index", 0}, {"data", "YWJj\n"}});
       },
       kDamaged},
      {"base64 without padding",
       [](auto& t) {
         // Three characters are not a multiple of four, and the missing "=" is not filled in.
         t.send({{"type", "file-chunk"}, {"id", kId}, {"index", 0}, {"data", "YWI"}});
       },
       kDamaged},
      {"a JSON chunk above 24 KiB",
       [](auto& t) { t.send(TransferFixture::chunk(kId, 0, std::string(24'577, 'z'))); }, kDamaged},
      {"a frame of the wrong magic",
       [](auto& t) {
         auto f = frame(kId, 0, "ab");
         // Only the magic is damaged. Such a frame yields no id, so the failure falls on the
         // upload that is running.
         f[0] = 'X';
         t.sendFrame(f);
       },
       kDamaged},
      {"a frame out of order", [](auto& t) { t.sendFrame(frame(kId, 3, "ab")); }, kDamaged},
      {"a frame for another id", [](auto& t) { t.sendFrame(frame(kOtherId, 0, "ab")); }, kDamaged},
      {"complete before all bytes",
       [](auto& t) {
         // 2 of the 10 announced bytes have arrived when file-complete comes, which gets the
         // sentence about stopping early instead of the one about damage.
         t.send(TransferFixture::chunk(kId, 0, "ab"));
         t.send(TransferFixture::complete(kId));
       },
       kEarly},
  };
  // An unnamed part file never shows in the folder, so the empty listing proves removal only in
  // the named run.
  for (bool named : {false, true}) {
    for (auto& r : rows) {
      SCOPED_TRACE(std::string(r.what) + (named ? ", named part file" : ""));
      TransferFixture t(named);
      t.send(TransferFixture::offer(kId, "c.bin", 10));
      r.step(t);
      EXPECT_EQ(t.last(), error(r.sentence, kId));
      EXPECT_THAT(t.files(), IsEmpty()) << "no part file, no destination";
      // The upload is gone: a later chunk finds none.
      t.take();
      // This would be a valid first chunk if the upload were still open. With none open it is
      // dropped in silence, not answered with a second error.
      t.send(TransferFixture::chunk(kId, 0, "ab"));
      EXPECT_THAT(t.take(), IsEmpty());
    }
  }
}

TEST(Uploads, ASecondOfferIsRefusedAndTheFirstGoesOn) {
  TransferFixture t;
  t.send(TransferFixture::offer(kId, "first.txt", 2));
  t.send(TransferFixture::offer(kOtherId, "second.txt", 2));
  // The refusal carries the second offer's id, so the browser doesn't take it for a failure of the
  // first upload.
  EXPECT_EQ(t.last(), error(kRefused, kOtherId));
  t.send(TransferFixture::chunk(kId, 0, "ok"));
  t.send(TransferFixture::complete(kId));
  EXPECT_EQ(t.last()["type"], "file-saved");
  EXPECT_EQ(t.read("first.txt"), "ok");
}

TEST(Uploads, CancelAndTeardownRemoveThePartFile) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named part file" : "unnamed part file");
    {
      TransferFixture t(named);
      t.send(TransferFixture::offer(kId, "d.txt", 4));
      t.send(TransferFixture::chunk(kId, 0, "ab"));
      if (named) {
        EXPECT_EQ(t.files().size(), 1u) << "the hidden part file";
      }
      t.send({{"type", "file-cancel"}, {"id", kOtherId}});
      // The second half of the 4 bytes; its acknowledgement proves that the upload outlived the
      // foreign cancel.
      t.send(TransferFixture::chunk(kId, 1, "cd"));
      EXPECT_EQ(t.last()["type"], "file-ack") << "a cancel for another id changes nothing";
      t.send({{"type", "file-cancel"}, {"id", kId}});
      EXPECT_THAT(t.files(), IsEmpty());
      t.take();
      t.send(TransferFixture::complete(kId));
      EXPECT_THAT(t.take(), IsEmpty()) << "nothing is sent back for a cancelled upload";
    }
    {
      TransferFixture t(named);
      t.send(TransferFixture::offer(kId, "e.txt", 4));
      t.send(TransferFixture::chunk(kId, 0, "ab"));
      t.controller->cancel();
      // No flush comes before this check, so the part file has to be gone by the time cancel()
      // returns.
      EXPECT_THAT(t.files(), IsEmpty());
      t.take();
      // Unlike file-cancel, which ends one upload, the controller's own cancel() shuts it down:
      // even a fresh offer with a new id stays unanswered.
      t.send(TransferFixture::offer(kOtherId, "f.txt", 1));
      EXPECT_THAT(t.take(), IsEmpty()) << "closed for good: offers get no answer";
    }
  }
}

TEST(Uploads, PartFilesLeftByAKilledAgentAreRemovedAndOtherFilesKept) {
  TransferFixture t(true);
  std::filesystem::create_directories(t.folder);
  // The form that marks a leftover is a dot, a UUID and ".part". The second file has the dot and
  // the ending but no UUID, so it counts as someone else's and stays.
  const std::string stale = ".3F2504E0-4F89-41D3-9A0C-0305E82C3301.part";
  std::ofstream(t.folder / stale) << "half";
  std::ofstream(t.folder / ".notes.part") << "mine";
  t.send(TransferFixture::offer(kId, "g.txt", 0));
  t.send(TransferFixture::complete(kId));
  EXPECT_THAT(t.files(), ElementsAre(".notes.part", "g.txt"));
}

TEST(Uploads, TheFinalMoveNeverReplacesAFileAndNeverFollowsALink) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named part file" : "unnamed part file");
    TransferFixture t(named);
    // The offer also creates the folder, which the writes below rely on.
    t.send(TransferFixture::offer(kId, "h.txt", 3));
    // Made after the offer chose the name: kept, and the upload takes the next free name.
    std::ofstream(t.folder / "h.txt") << "theirs";
    // This file is never made, so the link to it dangles. A check that follows links would call "h
    // 2.txt" free, and writing through it would create a file outside the folder. The link has to
    // count as taken, which leads to "h 3.txt".
    const auto outside = t.root / "outside.txt";
    std::filesystem::create_symlink(outside, t.folder / "h 2.txt");
    t.send(TransferFixture::chunk(kId, 0, "new"));
    t.send(TransferFixture::complete(kId));
    EXPECT_EQ(t.last()["name"], "h 3.txt");
    EXPECT_EQ(t.read("h.txt"), "theirs");
    EXPECT_EQ(t.read("h 3.txt"), "new");
    EXPECT_FALSE(std::filesystem::exists(outside));
  }
}

TEST(Uploads, ANameThatIsALinkInTheFolderIsRefused) {
  TransferFixture t;
  std::filesystem::create_directories(t.folder);
  const auto outside = t.root / "outside.txt";
  std::filesystem::create_symlink(outside, t.folder / "link.txt");
  // The name is cleaned to "link.txt" and meets the link. An ordinary file there would only lead
  // to the next number; a link already present under the offered name refuses the upload.
  t.send(TransferFixture::offer(kId, "../link.txt", 1));
  EXPECT_EQ(t.last(), error(kRefused, kId));
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_THAT(t.files(), ElementsAre("link.txt"));
}

TEST(Uploads, AFolderThatIsALinkOrCannotBeMadeIsReported) {
  {
    TransferFixture t;
    std::filesystem::create_directories(t.root / "Downloads");
    std::filesystem::create_directories(t.root / "elsewhere");
    // The target exists and could be written to, so it is the link itself that gets the folder
    // refused, and nothing may appear behind it.
    std::filesystem::create_directory_symlink(t.root / "elsewhere", t.folder);
    t.send(TransferFixture::offer(kId, "i.txt", 1));
    EXPECT_EQ(t.last(), error(kFolder, kId));
    EXPECT_TRUE(std::filesystem::is_empty(t.root / "elsewhere"));
  }
  {
    TransferFixture t;
    std::ofstream(t.root / "Downloads") << "a file where the folder should be";
    t.send(TransferFixture::offer(kId, "j.txt", 1));
    EXPECT_EQ(t.last(), error(kFolder, kId));
  }
}

// ---- Downloads ----

namespace {

// Chooses `path` in the chooser after "file-pick" and answers the offer with "file-ready".
std::string startDownload(TransferFixture& t, const std::filesystem::path& path) {
  t.controller->chooseFileForBrowser();
  // The chooser opens on the main queue, so it exists only after this call. The file is then
  // examined by the worker, which is why flush() comes before reading the offer.
  t.main.runPending();
  EXPECT_TRUE(t.chooser->isOpen());
  t.chooser->choose(path);
  t.controller->flush();
  auto offer = t.last();
  EXPECT_EQ(offer["type"], "file-offer");
  EXPECT_EQ(offer["direction"], "download");
  // The controller makes this id. The transfer now waits, and the test starts it by sending
  // file-ready with the id, which leaves room to change the file or the channel first.
  return offer.value("id", "");
}

std::vector<std::size_t> chunkSizes(TransferFixture& t) {
  std::vector<std::size_t> out;
  std::lock_guard lock(t.mutex);
  // Lists frames before JSON chunks, whatever order they were sent in; the order is right as long
  // as a download uses one of the two forms. It reads the recorded messages, so take() must not
  // have emptied them.
  for (auto& f : t.frames) out.push_back(f.size() - FileTransferController::kFrameHeaderBytes);
  for (auto& m : t.messages)
    if (m["type"] == "file-chunk") out.push_back(base64::decode(m["data"].get<std::string>())->size());
  return out;
}

void ackAll(TransferFixture& t, const std::string& id, int from, int to) {
  // Covers from up to but not including to. Each send() waits for the worker, so chunks released
  // by one acknowledgement are out before the next is given.
  for (int i = from; i < to; ++i) t.send({{"type", "file-ack"}, {"id", id}, {"index", i}});
}

}  // namespace

TEST(Downloads, ChunkSizesFollowTheBinarySwitch) {
  const std::string content(100'000, 'q');
  struct Row {
    bool binary;
    // 100,000 is 65,536 + 34,464 in frames, or 4 x 24,576 + 1,696 in JSON. The JSON size is
    // counted before base64 makes it longer.
    std::vector<std::size_t> sizes;
  } rows[] = {{true, {65'536, 34'464}}, {false, {24'576, 24'576, 24'576, 24'576, 1'696}}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.binary ? "binary" : "JSON");
    TransferFixture t;
    t.controller->setBinaryEnabled(r.binary);
    auto path = t.writeFile("hundred.bin", content);
    auto id = startDownload(t, path);
    EXPECT_EQ(t.last()["size"], 100'000);
    EXPECT_EQ(t.last()["name"], "hundred.bin");
    t.send({{"type", "file-ready"}, {"id", id}});
    // All chunks are out without a single acknowledgement, because 2 and 5 both stay below the
    // eight allowed in flight.
    EXPECT_EQ(chunkSizes(t), r.sizes);
    EXPECT_NE(t.last()["type"], "file-complete") << "not before the last acknowledgement";
    ackAll(t, id, 0, int(r.sizes.size()));
    EXPECT_EQ(t.last(), (json::Value{{"type", "file-complete"}, {"id", id}}));
    // The bytes put together again are the file.
    std::string got;
    {
      std::lock_guard lock(t.mutex);
      // Skips the 24 header bytes of each frame.
      for (auto& f : t.frames) got.append(f.begin() + 24, f.end());
      for (auto& m : t.messages)
        if (m["type"] == "file-chunk") {
          auto d = *base64::decode(m["data"].get<std::string>());
          got.append(d.begin(), d.end());
        }
    }
    EXPECT_EQ(got, content);
    t.send({{"type", "file-received"}, {"id", id}});
  }
}

TEST(Downloads, EightChunksAreInFlightAndOnlyInOrderAcksReleaseMore) {
  TransferFixture t;
  t.controller->setBinaryEnabled(true);
  // Exactly 20 full frames, so the counts below can be read as chunk numbers.
  auto id = startDownload(t, t.writeFile("big.bin", std::string(20 * 65'536, 'r')));
  t.send({{"type", "file-ready"}, {"id", id}});
  EXPECT_EQ(t.frames.size(), 8u);
  // Chunk 0 is still unacknowledged, so an acknowledgement for 1 does not count for both.
  t.send({{"type", "file-ack"}, {"id", id}, {"index", 1}});
  t.send({{"type", "file-ack"}, {"id", kOtherId}, {"index", 0}});
  t.send({{"type", "file-ack"}, {"id", id}, {"index", "0"}});
  EXPECT_EQ(t.frames.size(), 8u) << "skipped, foreign or malformed acknowledgements release nothing";
  ackAll(t, id, 0, 2);
  // Two acknowledgements in order free two places: 8 + 2 = 10.
  EXPECT_EQ(t.frames.size(), 10u);
  t.send({{"type", "file-ack"}, {"id", id}, {"index", 1}});
  EXPECT_EQ(t.frames.size(), 10u) << "a duplicate releases nothing";
  ackAll(t, id, 2, 20);
  // The twentieth frame goes out with the twelfth acknowledgement in all (8 + 12 = 20); the
  // remaining eight release no chunk and lead up to file-complete.
  EXPECT_EQ(t.frames.size(), 20u);
  EXPECT_EQ(t.last()["type"], "file-complete");
}

TEST(Downloads, AnEmptyFileCompletesAtOnce) {
  TransferFixture t;
  auto id = startDownload(t, t.writeFile("empty", ""));
  EXPECT_EQ(t.last()["size"], 0);
  t.send({{"type", "file-ready"}, {"id", id}});
  // There is no chunk whose acknowledgement could trigger the end, so file-ready alone has to do
  // it.
  EXPECT_EQ(t.last(), (json::Value{{"type", "file-complete"}, {"id", id}}));
  EXPECT_TRUE(t.frames.empty());
}

TEST(Downloads, TheChooserIsReplacedDismissedOrClosedQuietly) {
  TransferFixture t;
  t.controller->chooseFileForBrowser();
  t.main.runPending();
  EXPECT_EQ(t.bringsToFront, 1);
  ASSERT_EQ(t.chooser->opened.size(), 1u);
  EXPECT_EQ(t.chooser->opened[0].title, "Send a file through Vorlan");
  EXPECT_EQ(t.chooser->opened[0].message, "Choose one file to send directly to the connected browser.");
  EXPECT_EQ(t.chooser->opened[0].prompt, "Send File");
  // Asks again while the first chooser is still open; it is replaced, and the fake keeps a record
  // of both openings.
  t.controller->chooseFileForBrowser();
  t.main.runPending();
  EXPECT_EQ(t.chooser->opened.size(), 2u);
  EXPECT_THAT(t.sent(), IsEmpty()) << "the first chooser closes without file-cancelled";
  t.chooser->dismiss();
  t.controller->flush();
  // The message has no id because no transfer exists before a file is chosen.
  EXPECT_THAT(t.take(), ElementsAre(json::Value{{"type", "file-cancelled"}}));

  t.controller->chooseFileForBrowser();
  t.main.runPending();
  t.send({{"type", "file-cancel"}});
  EXPECT_FALSE(t.chooser->isOpen());
  EXPECT_THAT(t.take(), IsEmpty()) << "a file-cancel without id closes it without a message";
}

TEST(Downloads, FilesThatCannotBeSentAreRefused) {
  constexpr const char* kChoose = "Choose a regular file no larger than 100 MB.";
  TransferFixture t;
  ::mkfifo((t.root / "pipe").c_str(), 0600);
  auto big = t.root / "big.bin";
  { std::ofstream(big) << ""; }
  // Sets the length to one byte over the limit without writing 100 MB of content.
  std::filesystem::resize_file(big, 104'857'601);
  auto unreadable = t.writeFile("locked.bin", "x");
  ::chmod(unreadable.c_str(), 0);
  // The pipe has no writer, and an ordinary blocking open for reading would wait for one forever,
  // so the file check must not get stuck on it; flush() would then never return.
  std::vector<std::filesystem::path> refused{t.root, t.root / "pipe", t.root / "missing", big};
  if (::geteuid() != 0) refused.push_back(unreadable);  // root reads it anyway
  for (auto& path : refused) {
    SCOPED_TRACE(path.string());
    t.take();
    t.controller->chooseFileForBrowser();
    t.main.runPending();
    t.chooser->choose(path);
    t.controller->flush();
    // No download has begun at this point, so the error carries no id.
    EXPECT_THAT(t.take(), ElementsAre(json::Value{{"type", "file-error"}, {"message", kChoose}}));
  }
}

TEST(Downloads, OneAtATimeAndASecondChoiceIsRefusedWithoutId) {
  TransferFixture t;
  t.controller->setBinaryEnabled(true);
  // 70,000 bytes make two frames (65,536 + 4,464). Both are sent at once, but the download stays
  // open until they are acknowledged.
  auto id = startDownload(t, t.writeFile("one.bin", std::string(70'000, 'o')));
  t.send({{"type", "file-ready"}, {"id", id}});
  // The chooser opens even during a download; the refusal comes only once a file has been chosen.
  t.controller->chooseFileForBrowser();
  t.main.runPending();
  t.chooser->choose(t.writeFile("two.bin", "2"));
  t.controller->flush();
  EXPECT_EQ(t.last(),
            (json::Value{{"type", "file-error"},
                         {"message",
                          "A file is already downloading from this Mac. Wait for it to finish, then try "
                          "again."}}));
  // An upload runs beside it.
  t.send(TransferFixture::offer(kId, "up.txt", 0));
  EXPECT_EQ(t.last()["type"], "file-ready");
  // The first download is still intact: neither the refused choice nor the upload beside it
  // disturbed its acknowledgements.
  ackAll(t, id, 0, 2);
  EXPECT_EQ(t.last(), (json::Value{{"type", "file-complete"}, {"id", id}}));
}

TEST(Downloads, AFileThatShrinksOrAChannelThatCannotTakeMoreFailsTheDownload) {
  {
    TransferFixture t;
    auto path = t.writeFile("shrinks.bin", std::string(50'000, 's'));
    auto id = startDownload(t, path);
    // The offer has already announced 50,000 bytes, so reading meets the end of the file after
    // 10,000. The error carries the id because the transfer exists by now.
    std::filesystem::resize_file(path, 10'000);
    t.send({{"type", "file-ready"}, {"id", id}});
    EXPECT_EQ(t.last(), (json::Value{{"type", "file-error"},
                                     {"message",
                                      "The file got smaller while it was downloading. Try again once it has "
                                      "stopped changing."},
                                     {"id", id}}));
  }
  {
    TransferFixture t;
    t.controller->setBinaryEnabled(true);
    auto id = startDownload(t, t.writeFile("stuck.bin", std::string(10, 'k')));
    // The sender now returns false for the first frame, which has to end the download instead of
    // leaving it waiting for an acknowledgement that can't come.
    t.channelOpen = false;
    t.send({{"type", "file-ready"}, {"id", id}});
    t.channelOpen = true;
    // The failure's own message goes out once the channel takes messages again; here it was
    // dropped with the chunk, and the download is gone.
    t.send({{"type", "file-ready"}, {"id", id}});
    EXPECT_TRUE(t.frames.empty());
  }
}
