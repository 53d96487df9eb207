/*
 * Tests the bird file loader, the header checks, the serial number patcher, the descriptor queries
 * and the streaming download check. Each test builds its input with the bird builder helpers
 * (buildFile, wrapBody, buildRepeatedFile), loads it through loadFromBuffer, the path constructor
 * or loadBird, and then checks the returned flag, the block records, wellFormed, failure() and the
 * captured debug log. Many expectations match exact debug log text, so any change to a log format
 * string must be made here as well. The streaming and cost tests require the load and
 * checkBirdImage to give identical reasons, and require BirdImageChecker to give the same verdict
 * however the file is split into pieces.
 */
#include "tool/bird_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/sim/bird_builder.h"
#include "tests/sim/debug_log_capture.h"
#include "tests/sim/peak_rss.h"
#include "tests/sim/temp_dir.h"
#include "tool/debug_log.h"

namespace bird = gvsim::bird;

namespace {

// Collects the debug log of one test (all masks on) and restores it after.
class BirdLogCapture : public gvsim::DebugLogCapture {
 public:
  BirdLogCapture() : DebugLogCapture(0xFFFFFFFFu) {}
};

// Returns the BirdFile even when loading fails, so callers can inspect what a refused load leaves
// behind. The result of loadFromBuffer goes to *ok. The cap defaults to the production body limit;
// InflateCap lowers it to test the boundary.
BirdFile loadBytes(const std::vector<u8>& bytes, bool* ok, size_t cap = kBirdMaxBodySize) {
  BirdFile f;
  *ok = f.loadFromBuffer(bytes.data(), bytes.size(), cap);
  return f;
}

// Four blocks in the order loader, firmware, offsets, descriptor. Tests rely on index 1 being the
// firmware block and index 3 being the descriptor when they override lengths. The offsets block
// points the serial at 0x4000, the first byte of the firmware image, and sets the descriptor
// address to 0.
std::vector<bird::Block> soundBlocks() {
  return {bird::loaderBlock(0x10000000, {1, 2, 3, 4}), bird::firmwareBlock(0x4000, {5, 6, 7, 8}),
          bird::offsetsBlock(0x4000, 0), bird::descriptorBlock("GV", "1.4.2 build7", "0012ABCD", "Tarn2")};
}

}  // namespace

// A header is the four magic bytes followed by two bytes that must both be nonzero, six bytes in
// all. Anything after that is ignored. Both the path check and the buffer check must give the same
// answer for every case.
TEST(BirdFileHeaderTest, QuickCheckTable) {
  struct Case {
    const char* what;
    std::vector<u8> bytes;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"header word 00 01", {'b', 'i', 'r', 'd', 0x00, 0x01, 0x78}, false},
      {"header word 01 00", {'b', 'i', 'r', 'd', 0x01, 0x00}, false},
      {"header word 01 01 and anything", {'b', 'i', 'r', 'd', 0x01, 0x01, 0xFF, 0x00}, true},
      {"exactly six bytes", {'b', 'i', 'r', 'd', 0x02, 0x07}, true},
      {"five bytes", {'b', 'i', 'r', 'd', 0x01}, false},
      {"wrong magic", {'B', 'I', 'R', 'D', 0x01, 0x01}, false},
      {"empty", {}, false},
  };
  gvsim::TempDir dir{"gv_bird_"};
  for (const Case& c : cases) {
    // Every case rewrites the same path, so each file check reads only that case's bytes.
    const std::string path = dir.file("x.bird");
    ASSERT_TRUE(bird::writeFile(path, c.bytes));
    EXPECT_EQ(isBirdFile(path.c_str()), c.expected) << c.what;
    EXPECT_EQ(isBirdHeader(c.bytes.data(), c.bytes.size()), c.expected) << c.what;
  }
  // Logging is captured only after the table loop, so the log holds just the missing-file message.
  BirdLogCapture log;
  EXPECT_FALSE(isBirdFile(dir.file("missing.bird").c_str()));
  EXPECT_NE(log.text().find("BIRDFILE: Error - cannot open bird file: '"), std::string::npos);
  // A null path returns false instead of being opened.
  EXPECT_FALSE(isBirdFile(nullptr));
}

// Files the loader must accept or refuse; `wellFormed` tells whether the
// structure was sound (what a download check relies on).
TEST(BirdFileLoadTest, GoodAndBadFiles) {
  struct Case {
    const char* what;
    std::vector<u8> file;
    bool loads;
    bool wellFormed;
    u32 blocks;
    const char* logged;  // a text the debug log must hold, or null
  };
  // Starts from default Options and applies one change, so each case differs from a sound file in
  // one field only.
  auto opts = [](auto change) {
    bird::Options o;
    change(o);
    return o;
  };
  std::vector<bird::Block> one = {bird::firmwareBlock(0x100, {0xAA, 0xBB, 0xCC, 0xDD})};
  std::vector<bird::Block> hugeLength = soundBlocks();
  // A length of 0xFFFFFFFF on the firmware block stops the walk there, so only the loader block
  // before it is kept (1 block).
  hugeLength[1].lengthOverride = 0xFFFFFFFFu;
  std::vector<bird::Block> pastEnd = soundBlocks();
  pastEnd[3].lengthOverride = 69;  // one byte more than the descriptor and the checksum hold
  // One block of the given type holding `size` bytes of 0x11. It is used to fall one byte short of
  // each type's minimum: 4 for loader and firmware, 8 for offsets, 64 for the descriptor.
  auto shortBlock = [](u8 type, size_t size) {
    bird::Block b;
    b.type = type;
    b.data.assign(size, 0x11);
    return std::vector<bird::Block>{b};
  };

  // `loads` and `wellFormed` separate two failure kinds. A count mismatch, trailing bytes, a
  // missing checksum or a block running past the body still loads the usable blocks but is not
  // well formed. A bad magic or header, a zlib error or a short typed block refuses the load. A
  // block of unknown type with no data is accepted as sound.
  const std::vector<Case> cases = {
      {"sound file", bird::buildFile(soundBlocks()), true, true, 4, nullptr},
      {"one firmware block", bird::buildFile(one), true, true, 1, nullptr},
      {"count says 2, one block", bird::buildFile(one, opts([](auto& o) { o.declaredCount = 2; })),
       true, false, 1, "BIRDFILE: Block parsing mismatch in number of blocks. (1 != 2)\n"},
      {"wrong checksum is read, not verified",
       bird::buildFile(one, opts([](auto& o) { o.checksum = 0xDEADBEEF; })), true, true, 1,
       "BIRDFILE:\t\t File checksum DEADBEEF\n"},
      {"no checksum", bird::buildFile(one, opts([](auto& o) { o.omitChecksum = true; })), true,
       false, 1, "(-4 bytes remaining)"},
      {"bytes after the checksum",
       bird::buildFile(one, opts([](auto& o) { o.trailing = {1, 2, 3}; })), true, false, 1,
       "BIRDFILE: Block parsing mismatch in data size. (3 bytes remaining)\n"},
      {"huge block length stops the walk", bird::buildFile(hugeLength), true, false, 1,
       "runs past the body"},
      {"last block runs past the body", bird::buildFile(pastEnd), true, false, 3,
       "runs past the body"},
      {"bad magic", bird::buildFile(one, opts([](auto& o) { o.magic = {'b', 'i', 'r', 'x'}; })),
       false, false, 0, "no bird magic (62697278)"},
      {"corrupt zlib stream", bird::buildFile(one, opts([](auto& o) { o.corruptStream = true; })),
       false, false, 0, "BIRDFILE: Error (-3) decompressing bird file.\n"},
      {"truncated zlib stream",
       bird::buildFile(soundBlocks(), opts([](auto& o) { o.truncateFileTo = 30; })), false, false,
       0, "decompressing bird file"},
      {"header only", {'b', 'i', 'r', 'd', 1, 1}, false, false, 0, nullptr},
      {"body too short for its count", bird::wrapBody({0, 0}), false, false, 0,
       "holds no block count"},
      {"empty block list", bird::buildFile({}), true, true, 0, nullptr},
      {"short loader block", bird::buildFile(shortBlock(0, 3)), false, false, 0, "fewer than 4"},
      {"short firmware block", bird::buildFile(shortBlock(1, 0)), false, false, 0, "fewer than 4"},
      {"short offsets block", bird::buildFile(shortBlock(2, 7)), false, false, 0, "fewer than 8"},
      {"short descriptor block", bird::buildFile(shortBlock(4, 63)), false, false, 0,
       "fewer than 64"},
      {"unknown type of no data", bird::buildFile(shortBlock(9, 0)), true, true, 1, nullptr},
      // The header rule of a download holds for every load.
      {"zero header word", bird::buildFile(one, opts([](auto& o) { o.headerWord = 0; })), false,
       false, 0, "a zero header byte (0000)"},
      {"header word 00 01", bird::buildFile(one, opts([](auto& o) { o.headerWord = 0x0001; })),
       false, false, 0, "a zero header byte (0001)"},
      {"header word 01 00", bird::buildFile(one, opts([](auto& o) { o.headerWord = 0x0100; })),
       false, false, 0, "a zero header byte (0100)"},
      {"shorter than a header", {'b', 'i', 'r'}, false, false, 0, "holds no header"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so a case's expected text cannot come from an earlier case.
    BirdLogCapture log;
    bool ok = false;
    BirdFile f = loadBytes(c.file, &ok);
    EXPECT_EQ(ok, c.loads) << c.what;
    EXPECT_EQ(f.wellFormed(), c.wellFormed) << c.what;
    EXPECT_EQ(f.blockCount(), c.blocks) << c.what;
    EXPECT_EQ(f.blocks().size(), c.blocks) << c.what;
    // A refused load must leave an empty body behind, not a partial one.
    if (!ok) {
      EXPECT_EQ(f.bodySize(), 0u) << c.what;
    }
    if (c.logged != nullptr) {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.what << "\n" << log.text();
    }
    // Every kept record must map to exactly `length` bytes of the body.
    for (const BirdBlock& b : f.blocks()) EXPECT_EQ(f.blockData(b).size(), b.length) << c.what;
  }
}

TEST(BirdFileLoadTest, SoundFileFields) {
  BirdLogCapture log;
  bird::Options o;
  o.headerWord = 0x0203;
  bool ok = false;
  // A header word of 0x0203 shows that headerWord() reports both header bytes unchanged.
  BirdFile f = loadBytes(bird::buildFile(soundBlocks(), o), &ok);
  ASSERT_TRUE(ok);
  // The four magic bytes read as one big-endian u32.
  EXPECT_EQ(f.magic(), 0x62697264u);
  EXPECT_EQ(f.headerWord(), 0x0203);
  EXPECT_TRUE(f.hasOffsets());
  EXPECT_EQ(f.serialNumberAddress(), 0x4000u);
  EXPECT_EQ(f.descriptorAddress(), 0u);
  std::vector<BirdBlock> fw = f.blocksOfType(BIRD_BLOCK_FIRMWARE);
  ASSERT_EQ(fw.size(), 1u);
  EXPECT_EQ(fw[0].loadAddress, 0x4000u);
  // The length of 8 covers four load-address bytes ahead of the four image bytes. blockImage
  // returns only the image.
  EXPECT_EQ(fw[0].length, 8u);
  std::span<const u8> image = f.blockImage(fw[0]);
  EXPECT_EQ(std::vector<u8>(image.begin(), image.end()), (std::vector<u8>{5, 6, 7, 8}));
  EXPECT_EQ(f.blocksOfType(BIRD_BLOCK_LOADER)[0].loadAddress, 0x10000000u);
  // A type with no blocks gives an empty vector, not a failure.
  EXPECT_TRUE(f.blocksOfType(3).empty());
  const std::string text = log.text();
  EXPECT_NE(text.find("BIRDFILE:\t\t File reports 4 blocks\n"), std::string::npos);
  EXPECT_NE(text.find("BIRDFILE:\t\t 01   00   8\n"), std::string::npos);
  EXPECT_NE(text.find("BIRDFILE:\t\t \t[Tarn2           ]\n"), std::string::npos);
  EXPECT_NE(text.find("BIRDFILE: Offsets: Serial number: 16384, Descriptor: 0\n"), std::string::npos);
}

TEST(BirdFileLoadTest, InflateCap) {
  // 1 MiB of zeros compresses about a thousandfold: far beyond the old 8x
  // buffer, and fine as long as it stays under the cap.
  bird::Block big = bird::firmwareBlock(0, std::vector<u8>(1 << 20, 0));
  std::vector<u8> file = bird::buildFile({big});
  // Body layout: a 4-byte block count, a 5-byte block header (type byte plus 4-byte length), the
  // block data, and a 4-byte checksum.
  const size_t bodySize = 4 + 5 + big.data.size() + 4;
  // Confirms the compression ratio is above 8, so the load must grow its output well beyond eight
  // times the file size.
  ASSERT_LT(file.size() * 8, bodySize);
  bool ok = false;
  // A cap equal to the body size is accepted. One byte less fails with zlib's Z_BUF_ERROR (-5),
  // and the body is discarded.
  BirdFile atCap = loadBytes(file, &ok, bodySize);
  EXPECT_TRUE(ok);
  EXPECT_EQ(atCap.bodySize(), bodySize);
  BirdLogCapture log;
  BirdFile over = loadBytes(file, &ok, bodySize - 1);
  EXPECT_FALSE(ok);
  EXPECT_EQ(over.bodySize(), 0u);
  EXPECT_NE(log.text().find("BIRDFILE: Error (-5) decompressing bird file.\n"), std::string::npos);
}

TEST(BirdFileLoadTest, FromDiskAndConstructor) {
  gvsim::TempDir dir{"gv_bird_"};
  const std::string path = dir.file("1234.bird");
  ASSERT_TRUE(bird::writeFile(path, bird::buildFile(soundBlocks())));
  // The constructor loads at once and keeps the path for later reloads.
  BirdFile f(path.c_str());
  EXPECT_EQ(f.path(), path);
  EXPECT_EQ(f.blockCount(), 4u);

  BirdLogCapture log;
  try {
    BirdFile missing(dir.file("none.bird").c_str());
    // Reached only if the constructor returned instead of throwing.
    FAIL() << "no exception";
  } catch (const BirdLoadError& e) {
    // what() is the fixed prefix followed by reason(), which carries the bare reason text.
    EXPECT_STREQ(e.what(), "Failed to load bird data: the file does not exist");
    EXPECT_EQ(e.reason(), "the file does not exist");
  }
  EXPECT_NE(log.text().find("BIRDFILE: BIRD file not found ["), std::string::npos);

  // A header with no compressed body after it makes the constructor throw.
  ASSERT_TRUE(bird::writeFile(path, {'b', 'i', 'r', 'd', 1, 1}));
  EXPECT_THROW(BirdFile{path.c_str()}, std::runtime_error);
  // A directory is not a file to load.
  EXPECT_THROW(BirdFile{dir.file("").c_str()}, std::runtime_error);
}

TEST(BirdFileLoadTest, ReloadReplacesEverything) {
  gvsim::TempDir dir{"gv_bird_"};
  const std::string path = dir.file("1.bird");
  ASSERT_TRUE(bird::writeFile(path, bird::buildFile(soundBlocks())));
  BirdFile f(path.c_str());
  ASSERT_TRUE(f.hasOffsets());
  // Rewrites the same path with a single firmware block and no offsets block, then reloads through
  // the stored path.
  ASSERT_TRUE(bird::writeFile(path, bird::buildFile({bird::firmwareBlock(0, {1, 2})})));
  EXPECT_TRUE(f.loadBird());
  // A successful reload resets the offsets read from the previous contents instead of keeping
  // them.
  EXPECT_FALSE(f.hasOffsets());
  EXPECT_EQ(f.serialNumberAddress(), 0u);
  EXPECT_EQ(f.blockCount(), 1u);
  ASSERT_TRUE(bird::writeFile(path, {'b', 'i', 'r', 'd', 1, 1, 0, 0}));
  // A failed reload clears the blocks and the body, so no blocks from the earlier load survive.
  EXPECT_FALSE(f.loadBird());
  EXPECT_TRUE(f.blocks().empty());
  EXPECT_EQ(f.bodySize(), 0u);
}

// The 64-byte image holds 0x80+i at offset i. The offsets block points the serial at image offset
// 8 and the descriptor at image offset 32.
TEST(BirdFileSerialTest, PatchesImageAndDescriptor) {
  const u32 L = 0x00004000;
  std::vector<u8> image(64);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<u8>(0x80 + i);
  std::vector<u8> file = bird::buildFile({bird::firmwareBlock(L, image), bird::offsetsBlock(L + 8, L + 32)});
  bool ok = false;
  BirdFile f = loadBytes(file, &ok);
  ASSERT_TRUE(ok);
  BirdLogCapture log;
  // The old serial is read little-endian from offsets 8..11, which hold 0x88 0x89 0x8A 0x8B,
  // giving 8B8A8988 in the log.
  EXPECT_TRUE(f.setSerialNumber(0x40F5849A));
  std::span<const u8> out = f.blockImage(f.blocksOfType(1)[0]);
  // The new serial is stored little-endian: 0x40F5849A becomes 9A 84 F5 40.
  EXPECT_EQ(out[8], 0x9A);
  EXPECT_EQ(out[9], 0x84);
  EXPECT_EQ(out[10], 0xF5);
  EXPECT_EQ(out[11], 0x40);
  const char* text = "40F5849A";
  // The descriptor receives the serial as 8 upper-case hex characters, one on each even byte from
  // offset 32 to 46. The odd bytes between them keep their old values.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(out[32 + 2 * i], static_cast<u8>(text[i])) << i;
    EXPECT_EQ(out[33 + 2 * i], static_cast<u8>(0x80 + 33 + 2 * i)) << i;  // odd bytes kept
  }
  // The bytes just before and after the serial field are left unchanged.
  EXPECT_EQ(out[7], 0x87);
  EXPECT_EQ(out[12], 0x8C);
  EXPECT_NE(log.text().find("BIRDFILE: updating serial number from 8B8A8988 ==> 40F5849A\n"),
            std::string::npos);
}

// setSerialNumber succeeds only when every nonzero address falls inside a firmware block with
// room: 4 bytes for the serial and 16 bytes for the descriptor (8 characters, one every other
// byte). With a 32-byte image at 0x1000, a serial at +28 covers bytes 28..31 and fits, but +29
// does not. A descriptor at +16 covers 16..31 and fits, but +17 does not. Loader blocks never
// count, and two zero addresses mean there is nothing to write.
TEST(BirdFileSerialTest, ResultTable) {
  const u32 L = 0x1000;
  struct Case {
    const char* what;
    std::vector<bird::Block> blocks;
    bool expected;
  };
  std::vector<u8> image(32, 0);
  const std::vector<Case> cases = {
      {"serial at the last 4 bytes", {bird::firmwareBlock(L, image), bird::offsetsBlock(L + 28, 0)}, true},
      {"serial one byte past", {bird::firmwareBlock(L, image), bird::offsetsBlock(L + 29, 0)}, false},
      {"serial below the block", {bird::firmwareBlock(L, image), bird::offsetsBlock(L - 1, 0)}, false},
      {"descriptor at the last 16 bytes", {bird::firmwareBlock(L, image), bird::offsetsBlock(0, L + 16)}, true},
      {"descriptor one byte past", {bird::firmwareBlock(L, image), bird::offsetsBlock(0, L + 17)}, false},
      {"serial written, descriptor outside",
       {bird::firmwareBlock(L, image), bird::offsetsBlock(L, L + 100)}, false},
      {"each in its own block",
       {bird::firmwareBlock(L, image), bird::firmwareBlock(0x8000, image), bird::offsetsBlock(L, 0x8000)},
       true},
      {"both addresses 0", {bird::firmwareBlock(L, image), bird::offsetsBlock(0, 0)}, false},
      {"no offsets block", {bird::firmwareBlock(L, image)}, false},
      {"no firmware block", {bird::loaderBlock(L, image), bird::offsetsBlock(L, 0)}, false},
      {"block at the top of the address space",
       {bird::firmwareBlock(0xFFFFFFF0u, image), bird::offsetsBlock(0xFFFFFFFCu, 0)}, true},
      {"address past the top of the address space",
       {bird::firmwareBlock(0xFFFFFFF0u, std::vector<u8>(8)), bird::offsetsBlock(0xFFFFFFFEu, 0)}, false},
      {"empty image", {bird::firmwareBlock(L, {}), bird::offsetsBlock(L, 0)}, false},
  };
  for (const Case& c : cases) {
    bool ok = false;
    BirdFile f = loadBytes(bird::buildFile(c.blocks), &ok);
    ASSERT_TRUE(ok) << c.what;
    // A copy of the body taken before patching, used to check that nothing changed.
    const std::vector<u8> before = f.body();
    EXPECT_EQ(f.setSerialNumber(0x12345678), c.expected) << c.what;
    // Only when both addresses are zero must the body stay byte-identical; other refused cases are
    // not checked for untouched bytes.
    if (f.serialNumberAddress() == 0 && f.descriptorAddress() == 0) {
      EXPECT_EQ(f.body(), before) << c.what;
    }
  }
}

TEST(BirdFileDescriptorTest, VersionModelSerial) {
  bool ok = false;
  BirdFile f = loadBytes(bird::buildFile(soundBlocks()), &ok);
  ASSERT_TRUE(ok);
  // The version is the descriptor text up to the first space: "1.4.2 build7" gives "1.4.2".
  EXPECT_EQ(f.descriptorString(), "1.4.2");
  EXPECT_TRUE(f.matchesModel("Tarn2"));
  // Model matching is a case-sensitive prefix test against the stored model. An empty string
  // matches, a longer string does not, and null never matches.
  EXPECT_TRUE(f.matchesModel("Tarn"));
  EXPECT_TRUE(f.matchesModel(""));
  EXPECT_FALSE(f.matchesModel("Tarn2X"));
  EXPECT_FALSE(f.matchesModel("tarn2"));
  EXPECT_FALSE(f.matchesModel(nullptr));
  // The serial is compared against the descriptor's hex text "0012ABCD" read as a number.
  EXPECT_TRUE(f.matchesSerial(0x0012ABCD));
  EXPECT_FALSE(f.matchesSerial(0x0012ABCE));

  // With no descriptor block, the version is empty, no model matches, and the serial compares as
  // 0.
  BirdFile none = loadBytes(bird::buildFile({bird::firmwareBlock(0, {})}), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(none.descriptorString(), "");
  EXPECT_FALSE(none.matchesModel("Tarn2"));
  EXPECT_TRUE(none.matchesSerial(0));
  EXPECT_FALSE(none.matchesSerial(1));

  // A default-constructed object has no body, so it cannot read offsets or patch anything.
  BirdFile empty;
  EXPECT_EQ(empty.descriptorString(), "");
  EXPECT_FALSE(empty.readOffsets());
  EXPECT_FALSE(empty.setSerialNumber(1));

  // Fields filled to the brim, lower-case hex, a second descriptor ignored.
  BirdFile full = loadBytes(
      bird::buildFile({bird::descriptorBlock("", "1234567890abcdefXYZ", "00abcdefzz", "Model-with-16chr"),
                       bird::descriptorBlock("", "9", "00000001", "Other")}),
      &ok);
  ASSERT_TRUE(ok);
  // A 19-character version is cut to its first 15 characters.
  EXPECT_EQ(full.descriptorString(), "1234567890abcde");
  // Lower-case hex is accepted, and the trailing "zz" does not prevent a match with 0x00ABCDEF.
  EXPECT_TRUE(full.matchesSerial(0x00ABCDEF));
  EXPECT_TRUE(full.matchesModel("Model-with-16chr"));
  // Only the first descriptor block is used; the second model is never consulted.
  EXPECT_FALSE(full.matchesModel("Other"));
}

TEST(BirdFileDescriptorTest, ModelTextLoggedPrintable) {
  bool ok = false;
  BirdFile f = loadBytes(bird::buildFile({bird::descriptorBlock("", "1", "0", "Ta\x1b]0;x\x07")}), &ok);
  ASSERT_TRUE(ok);
  BirdLogCapture log;
  // Matching compares the raw bytes, but the log shows the ESC and BEL control bytes as '.'.
  EXPECT_TRUE(f.matchesModel("Ta\x1b]0;x\x07"));
  EXPECT_NE(log.text().find("Model matches model number ([Ta.]0;x.] == [Ta.]0;x.])\n"),
            std::string::npos)
      << log.text();
}

TEST(BirdFileLoadTest, OversizedFileIsNotRead) {
  gvsim::TempDir dir{"gv_bird_"};
  const std::string path = dir.file("big.bird");
  ASSERT_TRUE(bird::writeFile(path, bird::buildFile(soundBlocks())));
  // A file one byte over kBirdMaxFileSize must be refused before its contents are read.
  std::filesystem::resize_file(path, kBirdMaxFileSize + 1);  // sparse: costs no disk
  BirdLogCapture log;
  BirdFile f;
  // loadBird reads from the path set here.
  f.setPath(path);
  EXPECT_FALSE(f.loadBird());
  EXPECT_NE(log.text().find("more than"), std::string::npos) << log.text();
  EXPECT_EQ(f.bodySize(), 0u);
}

TEST(BirdFileCopyTest, CopiesAndMovesStayValid) {
  bool ok = false;
  // Held on the heap so it can be destroyed later, showing that the copy and the moved object do
  // not depend on its storage.
  auto original = std::make_unique<BirdFile>(loadBytes(bird::buildFile(soundBlocks()), &ok));
  ASSERT_TRUE(ok);
  BirdFile copy = *original;
  // A record taken from the original; it is valid on the copy and the moved object because their
  // bodies have the same layout.
  BirdBlock record = original->blocksOfType(BIRD_BLOCK_FIRMWARE)[0];
  original->setSerialNumber(0xA1B2C3D4);  // changes the original only
  BirdFile moved = std::move(*original);
  original.reset();
  std::span<const u8> a = copy.blockImage(record);
  EXPECT_EQ(std::vector<u8>(a.begin(), a.end()), (std::vector<u8>{5, 6, 7, 8}));
  std::span<const u8> b = moved.blockImage(record);
  // The serial address is the first image byte, so 0xA1B2C3D4 appears little-endian as the whole
  // image.
  EXPECT_EQ(std::vector<u8>(b.begin(), b.end()), (std::vector<u8>{0xD4, 0xC3, 0xB2, 0xA1}));
  // A record that does not belong to the object gives no bytes.
  BirdBlock foreign = record;
  // An offset equal to the body size lies outside the body, so blockData returns no bytes.
  foreign.offset = copy.bodySize();
  EXPECT_TRUE(copy.blockData(foreign).empty());
  EXPECT_TRUE(BirdFile().blockData(record).empty());
}

// Every prefix and a spread of single-byte flips of a sound file: the loader
// never reads outside its buffers (checked under the sanitizers).
TEST(BirdFileRobustnessTest, PrefixesAndFlips) {
  // A raw uncompressed body. wrapBody compresses it into a valid file, so the damage lands in the
  // inflated body rather than in the zlib stream.
  std::vector<u8> body = bird::buildBody(soundBlocks());
  for (size_t n = 0; n <= body.size(); ++n) {
    bool ok = false;
    std::vector<u8> part(body.begin(), body.begin() + n);
    BirdFile f = loadBytes(bird::wrapBody(part), &ok);
    // Results are ignored; the loop only has to run every query on damaged input without faults.
    f.setSerialNumber(1);
    (void)f.descriptorString();
    (void)f.matchesModel("Tarn2");
  }
  for (size_t i = 0; i < body.size(); ++i) {
    std::vector<u8> bent = body;
    // Inverts every bit of one byte, once at each position of the body.
    bent[i] ^= 0xFF;
    bool ok = false;
    BirdFile f = loadBytes(bird::wrapBody(bent), &ok);
    f.setSerialNumber(2);
    (void)f.matchesSerial(2);
  }
}

// The streaming check gives the verdict of the whole-file check and of the
// load (header test, then loadFromBuffer), whatever the pieces it is fed in.
TEST(BirdFileCheckTest, StreamingCheckAgreesWithTheLoad) {
  auto opts = [](auto change) {
    bird::Options o;
    change(o);
    return o;
  };
  std::vector<bird::Block> one = {bird::firmwareBlock(0x100, {0xAA, 0xBB, 0xCC, 0xDD})};
  std::vector<bird::Block> pastEnd = soundBlocks();
  pastEnd[3].lengthOverride = 69;
  bird::Block shortOffsets = bird::offsetsBlock(0, 0);
  shortOffsets.data.resize(7);
  const std::vector<std::pair<const char*, std::vector<u8>>> files = {
      {"sound", bird::buildFile(soundBlocks())},
      {"count mismatch", bird::buildFile(one, opts([](auto& o) { o.declaredCount = 2; }))},
      {"trailing bytes", bird::buildFile(one, opts([](auto& o) { o.trailing = {1, 2, 3}; }))},
      {"block past the end", bird::buildFile(pastEnd)},
      {"short offsets block", bird::buildFile({shortOffsets})},
      {"corrupt stream", bird::buildFile(one, opts([](auto& o) { o.corruptStream = true; }))},
      {"truncated", bird::buildFile(soundBlocks(), opts([](auto& o) { o.truncateFileTo = 30; }))},
      {"zero header word", bird::buildFile(one, opts([](auto& o) { o.headerWord = 0; }))},
      {"no count", bird::wrapBody({0, 0})},
      {"header only", {'b', 'i', 'r', 'd', 1, 1}},
      {"bad magic", bird::buildFile(one, opts([](auto& o) { o.magic = {'B', 'i', 'r', 'd'}; }))},
      {"five bytes", {'b', 'i', 'r', 'd', 1}},
      {"big image", bird::buildFile({bird::firmwareBlock(0, std::vector<u8>(3 << 20, 7))})},
  };
  for (const auto& [what, file] : files) {
    SCOPED_TRACE(what);
    // The load and the download's check are one rule with one set of reasons.
    // Only a block that runs past the body divides them: the load keeps the
    // blocks before it, the check refuses the file as damaged.
    const bool pastEnd = std::string(what) == "block past the end";
    BirdFile loaded;
    // Uses the default body cap, the same one the check uses.
    const bool loads = loaded.loadFromBuffer(file.data(), file.size());
    const BirdCheck whole = checkBirdImage(file.data(), file.size());
    // The whole-file check passes exactly when the load succeeds, except in the past-the-end case,
    // where the load keeps the earlier blocks but the check refuses the file.
    EXPECT_EQ(whole.ok, loads && !pastEnd) << whole.reason;
    EXPECT_EQ(whole.reason.empty(), whole.ok);
    if (pastEnd) {
      EXPECT_TRUE(loads);
      EXPECT_NE(whole.reason.find("runs past the body's end"), std::string::npos) << whole.reason;
    } else {
      // Apart from that case, failure() must be the very reason text the check reports.
      EXPECT_EQ(loaded.failure(), whole.reason);
    }
    if (whole.ok) {
      // For accepted files, the check's mismatch flag must be set exactly when the load finds the
      // structure not well formed.
      EXPECT_EQ(whole.mismatch, !loaded.wellFormed());
    }
    // Pieces of 1 and 5 bytes split the header, the zlib stream and every field across calls. The
    // 3 MiB image also spans many 4096-byte pieces.
    for (size_t piece : {size_t{1}, size_t{5}, size_t{4096}}) {
      BirdImageChecker checker;
      for (size_t i = 0; i < file.size(); i += piece)
        if (!checker.feed(file.data() + i, std::min(piece, file.size() - i))) break;
      const BirdCheck streamed = checker.finish();
      EXPECT_EQ(streamed.ok, whole.ok) << piece;
      EXPECT_EQ(streamed.mismatch, whole.mismatch) << piece;
      EXPECT_EQ(streamed.reason, whole.reason) << piece;
    }
  }
}

// Damaged and oversized files: the download's check refuses each with its
// reason, the load refuses what it cannot use, and neither costs more memory
// than the body cap allows, however large the file claims to be.
TEST(BirdFileCostTest, DamagedAndOversizedFilesAreRefusedInBoundedMemory) {
  std::vector<bird::Block> pastEnd = soundBlocks();
  pastEnd[3].lengthOverride = 64 + 4 + 4;  // the descriptor, the checksum and 4 bytes more
  std::vector<bird::Block> hugeLength = soundBlocks();
  hugeLength[1].lengthOverride = 0xFFFFFFFFu;
  // 13.4 million empty blocks of an unknown type: a body just under the cap
  // from a file of well under 100 KiB.
  const u32 emptyBlocks = 13'400'000;
  // The prefix holds the block count as four big-endian bytes, the unit repeats emptyBlocks times,
  // and the suffix is a zero checksum.
  const std::vector<u8> emptyBlockFile = bird::buildRepeatedFile(
      {static_cast<u8>(emptyBlocks >> 24), static_cast<u8>(emptyBlocks >> 16),
       static_cast<u8>(emptyBlocks >> 8), static_cast<u8>(emptyBlocks)},
      {9, 0, 0, 0, 0}, emptyBlocks, {0, 0, 0, 0});
  ASSERT_LT(emptyBlockFile.size(), 100u * 1024);
  // One firmware block of 256 MiB of zeros: a file of a few hundred KiB whose
  // body is four times the cap.
  const u32 imageSize = 256u << 20;
  // The length counts the 4-byte load address ahead of the image.
  const u32 blockLength = imageSize + 4;
  // The prefix is count 1, type 1, the 4-byte length and load address 0x00004000. It is followed
  // by 4096 repeats of 64 KiB of zeros (imageSize >> 16) and a zero checksum.
  const std::vector<u8> inflatingFile = bird::buildRepeatedFile(
      {0, 0, 0, 1, 1, static_cast<u8>(blockLength >> 24), static_cast<u8>(blockLength >> 16),
       static_cast<u8>(blockLength >> 8), static_cast<u8>(blockLength), 0, 0, 0x40, 0},
      std::vector<u8>(1 << 16, 0), imageSize >> 16, {0, 0, 0, 0});
  ASSERT_LT(inflatingFile.size(), 1u << 20);

  struct Case {
    const char* what;
    const std::vector<u8>* file;
    bool loads;          // the load still takes it (a mismatch it can use)
    const char* reason;  // part of the check's reason
  };
  const std::vector<u8> pastEndFile = bird::buildFile(pastEnd);
  const std::vector<u8> hugeLengthFile = bird::buildFile(hugeLength);
  // The first two cases still load as mismatches. The last two exceed a limit and both the check
  // and the load refuse them with the same reason.
  const Case cases[] = {
      {"last block 4 bytes past the body", &pastEndFile, true,
       "block 4 (type 4, 72 bytes at body offset "},
      {"firmware block of length 0xFFFFFFFF", &hugeLengthFile, true,
       "block 2 (type 1, 4294967295 bytes"},
      {"13.4 million empty blocks", &emptyBlockFile, false, "more than 1024 blocks"},
      {"body inflating to 256 MiB", &inflatingFile, false, "inflates to more than"},
  };
  long worstKb = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<u8>& file = *c.file;
    const BirdCheck check = checkBirdImage(file.data(), file.size());
    EXPECT_FALSE(check.ok);
    EXPECT_NE(check.reason.find(c.reason), std::string::npos) << check.reason;
    BirdFile loaded;
    EXPECT_EQ(loaded.loadFromBuffer(file.data(), file.size()), c.loads) << loaded.failure();
    if (!c.loads) {
      EXPECT_EQ(loaded.failure(), check.reason);
    }

    // Runs the streaming check through RunInChild, which reports the result together with the peak
    // memory growth of that run alone.
    const gvsim::ChildRun checkRun = gvsim::RunInChild([&] {
      BirdImageChecker checker;
      for (size_t i = 0; i < file.size(); i += 4096)
        if (!checker.feed(file.data() + i, std::min<size_t>(4096, file.size() - i))) break;
      return checker.finish().ok;
    });
    ASSERT_TRUE(checkRun.ran);
    EXPECT_FALSE(checkRun.result);
    // The check must stay under an 8 MiB bound even though the file claims 256 MiB.
    EXPECT_LT(checkRun.peakGrowthKb, gvsim::PeakRssBoundKb(8 * 1024));
    const gvsim::ChildRun loadRun = gvsim::RunInChild([&] {
      BirdFile f;
      return f.loadFromBuffer(file.data(), file.size());
    });
    ASSERT_TRUE(loadRun.ran);
    EXPECT_EQ(loadRun.result, c.loads);
    // The body cap (64 MiB) and the last doubling of the body's buffer.
    EXPECT_LT(loadRun.peakGrowthKb, gvsim::PeakRssBoundKb(100 * 1024));
    worstKb = std::max({worstKb, checkRun.peakGrowthKb, loadRun.peakGrowthKb});
    std::printf("[ cost ] %s: check %ld KiB, load %ld KiB peak growth\n", c.what,
                checkRun.peakGrowthKb, loadRun.peakGrowthKb);
  }
  // Stores the worst peak growth seen as a property in the test report.
  RecordProperty("worst_peak_growth_kib", std::to_string(worstKb));
}
