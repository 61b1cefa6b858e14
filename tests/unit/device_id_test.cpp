// Device id: the shared cell protocol (including a dead generator), the profile record's match
// rules, the network-address ranking and the disk identity strings, from recorded answers.
#include "report/utils/device_id.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "fake_storage.h"
#include "helper_process.h"
#include "report/utils/disk_identity.h"
#include "report/utils/mac_address.h"
#include "report/utils/seq_id_generator.h"
#include "scratch.h"

namespace {

using namespace VLMacID;

// Expected ids and record lines are built through Md5Hex with its own 16-byte buffer, so each
// expectation uses the same MD5 hex text that the code under test is checked against.
std::string Md5Text(const std::string& text) {
  uint8_t digest[16];
  return Md5Hex(text, digest);
}

// --- shared cell ---

struct CellRun {
  // Counts calls of the generator, so a test can tell whether ResolveSharedId made a new id or
  // copied the one already in the cell.
  int generated = 0;
  uint8_t out[16] = {};
  // The lambda captures this, so a CellRun is used in place; every one of the 16 bytes becomes
  // 0xAB, which FormatDeviceId renders as 32 characters of "ab".
  std::function<void(uint8_t*)> generate = [this](uint8_t* id) {
    ++generated;
    std::memset(id, 0xAB, 16);
  };
};

// The first call finds an empty cell, generates once and marks it ready; the second finds it
// ready, copies its 16 bytes and never calls its own generator.
TEST(SharedCell, FirstGeneratesLaterCopies) {
  SharedIdCell cell = {};
  CellRun first;
  ResolveSharedId(cell, first.generate, std::chrono::milliseconds(0), first.out);
  EXPECT_EQ(first.generated, 1);
  EXPECT_EQ(cell.state, kCellReady);
  std::string ab;
  for (int i = 0; i < 16; ++i) ab += "ab";
  EXPECT_EQ(FormatDeviceId(first.out), ab);
  CellRun later;
  ResolveSharedId(cell, later.generate, std::chrono::milliseconds(0), later.out);
  EXPECT_EQ(later.generated, 0);
  EXPECT_EQ(std::memcmp(later.out, first.out, 16), 0);
}

TEST(SharedCell, DeadGeneratorIsReplacedAndALiveOneWaitedForBoundedly) {
  // A process that has exited stands for a generator that died while the cell read 255.
  HANDLE helper = test::StartHelper(test::HelperExe(), L"");
  ASSERT_NE(helper, nullptr);
  const DWORD dead = ::GetProcessId(helper);
  test::WaitAndClose(helper);

  SharedIdCell cell = {};
  // The cell claims a generation in progress by the exited process; with an hour's bound, the
  // taker must notice that the owner is gone rather than wait.
  cell.state = kCellGenerating;
  cell.creator_process = static_cast<LONG>(dead);
  CellRun taker;
  ResolveSharedId(cell, taker.generate, std::chrono::hours(1), taker.out);
  EXPECT_EQ(taker.generated, 1);
  EXPECT_EQ(cell.state, kCellReady) << "the taker publishes for later processes";
  // The taker records itself as creator, so a later caller checks the liveness of the process that
  // actually finished the id.
  EXPECT_EQ(cell.creator_process, static_cast<LONG>(::GetCurrentProcessId()));

  SharedIdCell busy = {};
  busy.state = kCellGenerating;
  // The creator is this test's own process, which is alive, so the waiter can only stop by its
  // bound; a zero bound makes it stop at once.
  busy.creator_process = static_cast<LONG>(::GetCurrentProcessId());
  CellRun waiter;
  ResolveSharedId(busy, waiter.generate, std::chrono::milliseconds(0), waiter.out);
  EXPECT_EQ(waiter.generated, 1) << "after the bound the waiter makes its own id";
  EXPECT_EQ(busy.state, kCellGenerating) << "a live generator keeps the cell";
}

// --- profile record ---

class Profile : public ::testing::Test {
 protected:
  // The disk text and processor brand are optional; an absent one is written as an empty hash
  // field in the record.
  HardwareIds ids{"00155d010203", std::string("S123MODELFW1"), std::string("Intel(R) Core(TM)")};
  test::ScratchDir app_data{L"gm"};
  std::filesystem::path file = app_data.path() / L"Pelkrow" / L"tavrix" / L"GlobalMgr.db";

  // Each call uses a new generator, so the record file is the only state carried from one call to
  // the next.
  std::string Generate(const HardwareIds& with) {
    uint8_t id[16] = {};
    CSeqIDGenerator generator;
    generator.Generate(with, app_data.wpath(), id);
    return FormatDeviceId(id);
  }
  void Store(const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    test::WriteFileBytes(file, text);
  }
  // The exact bytes expected on disk are CR LF lines: config1 is the id and config2 to config4 are
  // the hashes of the three identifiers. Config5=1 is what the legacy test's record leaves out.
  std::string Record(const std::string& id, const HardwareIds& with) const {
    return "[Profile]\r\nconfig1=" + id + "\r\nconfig2=" + Md5Text(with.mac_text) +
           "\r\nconfig3=" + (with.disk_text ? Md5Text(*with.disk_text) : "") +
           "\r\nconfig4=" + (with.cpu_brand ? Md5Text(*with.cpu_brand) : "") + "\r\nconfig5=1\r\n";
  }
};

TEST_F(Profile, FreshRecordThenStableAcrossOneChangedIdentifier) {
  const std::string id = Generate(ids);
  // A fresh id is the hash of the address text followed by the disk text; the brand is not part of
  // it.
  EXPECT_EQ(id, Md5Text(ids.mac_text + *ids.disk_text));
  EXPECT_EQ(test::ReadFileBytes(file), Record(id, ids));

  HardwareIds new_adapter = ids;
  new_adapter.mac_text = "0a0b0c0d0e0f";
  // Only the address differs, so two of the three stored hashes still match and the stored id is
  // returned.
  EXPECT_EQ(Generate(new_adapter), id) << "CPU and disk still match";
  EXPECT_EQ(test::ReadFileBytes(file), Record(id, ids)) << "a match leaves the file untouched";

  HardwareIds new_cpu = ids;
  new_cpu.cpu_brand = "AMD Ryzen";
  // The brand is not part of the id: a changed processor rewrites the record, same id.
  EXPECT_EQ(Generate(new_cpu), id);
  // The record is rewritten with the new brand's hash but keeps the same config1.
  EXPECT_EQ(test::ReadFileBytes(file), Record(id, new_cpu));
}

// The profile is rewritten by an elevated process in a folder the user owns: a file planted
// there as a second name of another file is replaced, and the other file keeps its bytes.
TEST_F(Profile, PlantedHardLinkIsReplacedNotWrittenThrough) {
  test::ScratchDir elsewhere{L"victim"};
  const std::filesystem::path victim = elsewhere / L"victim.ini";
  test::WriteFileBytes(victim, "[Profile]\r\nconfig1=precious\r\n");
  std::filesystem::create_directories(file.parent_path());
  // The record's name is made a second name of the file elsewhere before any generation runs.
  ASSERT_TRUE(::CreateHardLinkW(file.c_str(), victim.c_str(), nullptr));

  const std::string id = Generate(ids);
  EXPECT_EQ(test::ReadFileBytes(victim), "[Profile]\r\nconfig1=precious\r\n");
  EXPECT_EQ(test::ReadFileBytes(file), Record(id, ids));
  // A link count of 1 shows the record's name now refers to a file of its own.
  EXPECT_EQ(std::filesystem::hard_link_count(file), 1u);
}

TEST_F(Profile, MatchRules) {
  const std::string stored = "00112233445566778899aabbccddeeff";
  std::string upper = Record(stored, ids);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-casing turned the keys and hashes upper case, and also the id; 8 is the length of
  // "CONFIG1=", so the 32 stored id characters are put back as they were.
  upper.replace(upper.find("CONFIG1=") + 8, 32, stored);
  struct Case {
    const char* what;
    std::string record;
    bool keeps;
  };
  // The last case stores an empty disk hash while the current identifiers include disk text.
  const Case cases[] = {
      {"current format, all equal", Record(stored, ids), true},
      {"hashes in other letter case", upper, true},
      {"config1 too long", Record(stored + "00", ids), false},
      {"config1 too short", Record(stored.substr(1), ids), false},
      {"config1 not hex", Record("zz112233445566778899aabbccddeeff", ids), false},
      {"fewer identifiers stored than present", Record(stored, {ids.mac_text, std::nullopt, ids.cpu_brand}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Store(c.record);
    const std::string id = Generate(ids);
    EXPECT_EQ(id == stored, c.keeps) << id;
    if (!c.keeps) {
      // A rejected record is replaced by the current-format record of the newly generated id.
      EXPECT_EQ(test::ReadFileBytes(file), Record(id, ids));
    }
  }
}

TEST_F(Profile, LegacyRecordAddsTheBrand) {
  HardwareIds no_disk = {ids.mac_text, std::nullopt, ids.cpu_brand};
  // Legacy format (no config5), disk hash empty: regenerated with the brand in the digest.
  Store("[Profile]\r\nconfig1=00112233445566778899aabbccddeeff\r\nconfig2=" + Md5Text(ids.mac_text) +
        "\r\nconfig3=\r\nconfig4=" + Md5Text(*ids.cpu_brand) + "\r\n");
  // The legacy record is not kept; with no disk text the new id hashes the address followed by the
  // brand.
  EXPECT_EQ(Generate(no_disk), Md5Text(ids.mac_text + *ids.cpu_brand));
}

TEST_F(Profile, NoHardwareAnswerAndNoProfileFolder) {
  const HardwareIds nothing{"1a2b3c4d5e6f", std::nullopt, std::nullopt};
  uint8_t id[16] = {};
  CSeqIDGenerator generator;
  generator.Generate(nothing, L"", id);
  // With neither optional identifier and an empty folder path, the id is the hash of the address
  // text alone.
  EXPECT_EQ(FormatDeviceId(id), Md5Text("1a2b3c4d5e6f"));
}

// --- network address ---

class FakeNetwork : public NetworkSource {
 public:
  std::vector<AdapterEntry> adapters;
  std::map<std::string, ConnectionInfo> connections;
  std::vector<MacAddress> netbios;
  std::vector<AdapterEntry> Adapters() override { return adapters; }
  // Names missing from the map give nullopt, which AdapterRank puts in its worst rank, 3.
  std::optional<ConnectionInfo> Connection(const std::string& name) override {
    const auto it = connections.find(name);
    return it == connections.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<MacAddress> NetbiosStatuses() override { return netbios; }
};

TEST(MacAddress, RanksAndFallbacks) {
  const MacAddress a{1, 1, 1, 1, 1, 1}, b{2, 2, 2, 2, 2, 2}, c{3, 3, 3, 3, 3, 3};
  // Lower is better: in these cases first field 1 with a PCI path gives 0, first field 2 with a
  // PCI path gives 1, first field 1 with a USB path gives 2, and anything else gives 3.
  EXPECT_EQ(AdapterRank(ConnectionInfo{1, L"PCI\\VEN_8086"}), 0);
  EXPECT_EQ(AdapterRank(ConnectionInfo{2, L"PCI\\VEN_8086"}), 1);
  EXPECT_EQ(AdapterRank(ConnectionInfo{1, L"USB\\VID_0BDA"}), 2);
  EXPECT_EQ(AdapterRank(ConnectionInfo{5, L"PCI"}), 3);
  EXPECT_EQ(AdapterRank(std::nullopt), 3);

  FakeNetwork net;
  // The connection map ranks wifi 1, usb 2 and pci 0, so c wins although it is listed last.
  net.adapters = {{"wifi", 71, a}, {"usb", 6, b}, {"pci", 6, c}};
  net.connections = {{"wifi", {2, L"PCI\\X"}}, {"usb", {1, L"USB\\X"}}, {"pci", {1, L"PCI\\X"}}};
  MacAddress got{};
  EXPECT_TRUE(GetPrimaryMacAddress(net, got));
  EXPECT_EQ(got, c) << "wired PCI Ethernet ranks best";
  net.adapters = {{"wifi", 71, a}, {"usb", 6, b}};
  EXPECT_TRUE(ScanAdapters(net, got));
  // Wifi ranks 1 and usb ranks 2; usb is not strictly better, so the first adapter's address
  // stays.
  EXPECT_EQ(got, a) << "the first adapter stays unless an Ethernet/PPP one ranks strictly better";
  net.adapters = {{"ppp", 23, {}}, {"w", 71, b}};
  EXPECT_TRUE(ScanAdapters(net, got));
  // The first entry's address is all zero and is passed over, leaving b.
  EXPECT_EQ(got, b) << "an all-zero address is no choice";

  FakeNetwork none;
  none.netbios = {MacAddress{}, b};
  // With no adapters the NetBIOS statuses are used, and their all-zero entry is skipped.
  EXPECT_TRUE(GetPrimaryMacAddress(none, got));
  EXPECT_EQ(got, b);
  none.netbios.clear();
  EXPECT_TRUE(GetPrimaryMacAddress(none, got));
  // With no source at all the call still succeeds, giving the same address text that the profile
  // test uses.
  EXPECT_EQ(FormatMacHex(got), "1a2b3c4d5e6f");
}

// --- disk identity ---

TEST(DiskIdentity, IdentifyWordsSwappedAndRightTrimmed) {
  uint8_t block[512] = {};
  // Each 16-bit word holds two characters with their bytes swapped; the strings all have even
  // length, so text[i + 1] never reads past the terminator.
  auto put = [&](int word, const char* text) {
    for (size_t i = 0; text[i]; i += 2) {
      block[word * 2 + i] = static_cast<uint8_t>(text[i + 1]);
      block[word * 2 + i + 1] = static_cast<uint8_t>(text[i]);
    }
  };
  put(10, "  WD-123              ");
  put(23, "FW01    ");
  put(27, "WDC WD10EZEX                            ");
  const DiskIdentity id = ParseIdentifyWords(block, 512);
  // Only trailing spaces are trimmed; the serial's leading spaces stay.
  EXPECT_EQ(id.serial, "  WD-123");
  EXPECT_EQ(id.firmware, "FW01");
  EXPECT_EQ(id.model, "WDC WD10EZEX");
  // A 40-byte answer ends before word 27's byte 54, so all 40 model bytes read as NUL and are not
  // trimmed.
  EXPECT_EQ(ParseIdentifyWords(block, 40).model, std::string(40, '\0')) << "bytes beyond the answer read as zero";
}

TEST(DiskIdentity, DescriptorStrings) {
  struct Case {
    const char* what;
    std::string field;
    bool swap;
    std::string text;
  };
  const Case cases[] = {
      {"plain text trimmed", "  Samsung SSD 970  ", false, "Samsung SSD 970"},
      {"hex pairs decoded", "3557443132333435", false, "5WD12345"},
      {"hex serial, pair-swapped", "3557443132333435", true, "W51D3254"},
      {"hex digits giving control bytes stay raw", "1234ABCD", true, "2143BADC"},
      {"raw serial with letters swapped", "S2RBNX0J", true, "2SBRXNJ0"},
      {"non-printable gives empty", "AB\x01" "CD", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> descriptor(64, 0);
    // The field is placed at offset 8 inside 64 zero bytes, so a NUL always ends it.
    std::memcpy(descriptor.data() + 8, c.field.data(), c.field.size());
    EXPECT_EQ(DecodeDescriptorString(descriptor.data(), descriptor.size(), 8, c.swap), c.text);
  }
  std::vector<uint8_t> descriptor(64, 'A');
  // Offset 0 counts as no string, even though the bytes there are readable.
  EXPECT_EQ(DecodeDescriptorString(descriptor.data(), 16, 0, false), "") << "offset 0";
  EXPECT_EQ(DecodeDescriptorString(descriptor.data(), 16, 16, false), "") << "offset beyond the answer";
  // 16 minus 10 leaves 6 bytes, which are all returned since no NUL comes first.
  EXPECT_EQ(DecodeDescriptorString(descriptor.data(), 16, 10, false), "AAAAAA") << "no NUL: cut at the answer's end";
}

TEST(DiskIdentity, StoragePropertyQueryReadsOnlyTheAnswer) {
  test::FakeStorage storage;
  std::vector<uint8_t> answer(2048, 'Z');  // stale bytes beyond the answer must never be read
  STORAGE_DEVICE_DESCRIPTOR header = {};
  header.Size = 80;
  header.ProductIdOffset = 60;
  header.ProductRevisionOffset = 70;
  header.SerialNumberOffset = 100;  // outside the 80 bytes returned
  std::memcpy(answer.data(), &header, sizeof(header));
  std::memcpy(answer.data() + 60, "MODEL X\0\0\0FW2\0", 14);
  // The answer claims 80 valid bytes; serial offset 100 lies past them, so the 'Z' filler there
  // must not be read.
  storage.devices[L"\\\\.\\PhysicalDrive1"].answers[test::AnswerKey(IOCTL_STORAGE_QUERY_PROPERTY, 0)] = {true, answer, 80};
  DiskIdentity id;
  EXPECT_FALSE(ReadDiskIdStorageProperty(storage, id)) << "no serial within the answer";

  header.SerialNumberOffset = 40;
  std::memcpy(answer.data(), &header, sizeof(header));
  std::memcpy(answer.data() + 40, "4a3931323334\0", 13);
  storage.devices[L"\\\\.\\PhysicalDrive1"].answers[test::AnswerKey(IOCTL_STORAGE_QUERY_PROPERTY, 0)] = {true, answer, 80};
  ASSERT_TRUE(ReadDiskIdStorageProperty(storage, id));
  EXPECT_EQ(id.serial, "9J2143");
  EXPECT_EQ(id.model, "MODEL X");
  EXPECT_EQ(id.firmware, "FW2");
  // The device handle opened for the query has been closed again.
  EXPECT_EQ(storage.open_handles, 0);
}

}  // namespace
