// Text helpers, version comparison, command-line quoting (round trip through a child
// process), URL splitting, retries and registry marks.
#include "base/text_helpers.h"

#include <gtest/gtest.h>

#include <windows.h>

#include "base/command_line.h"
#include "base/parse_url.h"
#include "base/process.h"
#include "base/registry.h"
#include "base/system_helpers.h"
#include "helper_process.h"
#include "product/multi_inst.h"
#include "product/reg_mark.h"
#include "registry_redirect.h"
#include "scratch.h"

namespace {

// Each check pins one edge: an empty needle counts as contained, a needle longer than the text
// never is, StartsWith matches case exactly, and EqualNoCase needs equal lengths before any
// folding.
TEST(Text, ContainsStartsReplaceSplit) {
  EXPECT_TRUE(ContainsIgnoreCase(L"CorvaneStore.exe", L"CORVANESTORE.EXE"));
  EXPECT_TRUE(ContainsIgnoreCase(L"abc", L""));
  EXPECT_FALSE(ContainsIgnoreCase(L"ab", L"abc"));
  EXPECT_TRUE(ContainsIgnoreCase(L"Program Files\\Pelkrow", L"pelk"));
  EXPECT_TRUE(StartsWith(L"corvane://app", L"corvane://"));
  EXPECT_FALSE(StartsWith(L"Corvane://app", L"corvane://"));
  EXPECT_FALSE(StartsWith(L"co", L"corvane"));
  EXPECT_TRUE(EqualNoCase("9E107D9D372BB6826BD81D3542A419D6", "9ed8c4b7f0fce179af2af2a292eaa124"));
  EXPECT_FALSE(EqualNoCase("9e107d9d", "9e107d9d3"));
  EXPECT_FALSE(EqualNoCase("a[", "A{"));  // only letters fold

  EXPECT_EQ(ReplaceAll(std::wstring(L"a\\b\\c"), L"\\", L"\\\\"), L"a\\\\b\\\\c");
  // Each of the three matches in "aaa" is replaced once, and the inserted "aa" is not searched
  // again, which gives six letters; an empty replacement simply deletes every match.
  EXPECT_EQ(ReplaceAll(std::string("aaa"), "a", "aa"), "aaaaaa");
  EXPECT_EQ(ReplaceAll(std::string("x-y-z"), std::string("-"), std::string("")), "xyz");
  // Empty patterns return at once with the source unchanged.
  EXPECT_EQ(ReplaceAll(std::wstring(L"abc"), L"", L"x"), L"abc");
  EXPECT_EQ(ReplaceAll(std::string("abc"), "", "x"), "abc");

  using V = std::vector<std::wstring>;
  // Adjacent and trailing separators give empty pieces, so "1..2." yields four; empty input yields
  // no pieces at all, not one empty piece, and an empty separator returns the text whole.
  EXPECT_EQ(SplitString(L"1..2.", L"."), (V{L"1", L"", L"2", L""}));
  EXPECT_EQ(SplitString(L"whole", L","), (V{L"whole"}));
  EXPECT_EQ(SplitString(L"", L"."), V{});
  // A separator of several characters is matched as a unit, so "a::b" gives two pieces and no
  // empty ones.
  EXPECT_EQ(SplitString(L"a::b", L"::"), (V{L"a", L"b"}));
  EXPECT_EQ(SplitString(L"a.b", L""), (V{L"a.b"}));
}

// Split at the last separator of either kind; nothing cleans the path up, so a root or a
// trailing separator shows as it is and each caller decides what it means.
TEST(Text, PathFolderAndName) {
  struct Case {
    const wchar_t* path;
    const wchar_t* folder;
    const wchar_t* name;
  };
  // Forward and back slashes both split, even when mixed; a UNC path splits like any other, so
  // "\\\\server\\share" leaves "\\\\server" as its folder, and a single leading separator leaves
  // an empty folder, as if there were none.
  const Case cases[] = {
      {L"C:\\Program Files\\Store\\store.exe", L"C:\\Program Files\\Store", L"store.exe"},
      {L"C:\\Store\\", L"C:\\Store", L""},
      {L"store.exe", L"", L"store.exe"},
      {L"", L"", L""},
      {L"C:/Users\\me/Desktop\\a.lnk", L"C:/Users\\me/Desktop", L"a.lnk"},
      {L"C:\\Temp/pack", L"C:\\Temp", L"pack"},
      {L"C:\\", L"C:", L""},
      {L"C:\\store.exe", L"C:", L"store.exe"},
      {L"\\\\server\\share\\logs\\a.log", L"\\\\server\\share\\logs", L"a.log"},
      {L"\\\\server\\share", L"\\\\server", L"share"},
      {L"\\store.exe", L"", L"store.exe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FolderOfPath(c.path), c.folder) << c.path;
    EXPECT_EQ(NameOfPath(c.path), c.name) << c.path;
  }
}

TEST(Text, CompareVersion) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    int32_t result;
  };
  const Case cases[] = {
      {L"3.0.86.9", L"3.0.87.0", -1},
      {L"3.0.87.0", L"3.0.87.0", 0},
      {L"10.0.0.0", L"9.9.9.9", 1},
      {L"3.x.0.0", L"3.1.0.0", -1},
      {L"3.1.0.0", L"3.x.0.0", 1},
      {L"3.0", L"3.0.0.0", 0},
      {L"3.0", L"3.0.87.0", 0},
      {L"3.0.91.0", L"3.0.87.0", 1},
      {L" 3.+1", L"3.1", 0},
      {L"3.99999999999999999999999", L"3.1", -1},  // out of range counts as no number
      // a longer than b: the missing parts of b are no numbers, and nothing reads past b.
      {L"3.0.87.0.1", L"3.0.87.0", 1},
      {L"3.0.87.0", L"3.0", 1},
      {L"3.0.x", L"3.0", 0},
      {L"", L"1.0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersion(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

TEST(CommandLine, QuotingAndOrder) {
  // Every quoted argument ends in one space, the last included, and empty text still gets a pair
  // of quotes so the child sees an empty argument rather than none.
  EXPECT_EQ(QuoteArgument(std::string("")), L"\"\" ");
  EXPECT_EQ(QuoteArgument(std::wstring(L"")), L"\"\" ");
  // The input is a, backslash, quote, b: the backslash before the quote is doubled and the quote
  // escaped, giving a\\\"b inside the outer quotes.
  EXPECT_EQ(QuoteArgument(std::string("a\\\"b")), L"\"a\\\\\\\"b\" ");
  EXPECT_EQ(QuoteArgument(std::wstring(L"say \"hi\"")), L"\"say \\\"hi\\\"\" ");
  // The narrow overload reads its bytes as UTF-8 and emits UTF-16, so both é characters come
  // through.
  EXPECT_EQ(QuoteArgument(std::string("\xC3\xA9t\xC3\xA9")), L"\"\u00e9t\u00e9\" ");
  // Backslashes stay single unless a quote, or the closing quote, follows them.
  EXPECT_EQ(QuoteArgument(std::wstring(L"C:\\a b\\c")), L"\"C:\\a b\\c\" ");
  // The trailing backslash is doubled so it cannot escape the closing quote.
  EXPECT_EQ(QuoteArgument(std::wstring(L"D:\\dir\\")), L"\"D:\\dir\\\\\" ");

  // Options come out in the map's key order, which is byte order, so "from" precedes
  // "launch-proc-name" and uppercase "B" precedes "b"; each key gets "--" and a quoted value.
  EXPECT_EQ(BuildCommandLine(std::map<std::string, std::string>{{"launch-proc-name", "CorvaneStore.exe"}, {"from", "2"}}),
            L"--from \"2\" --launch-proc-name \"CorvaneStore.exe\" ");
  EXPECT_EQ(BuildCommandLine(std::map<std::wstring, std::wstring>{{L"b", L""}, {L"B", L"x"}}),
            L"--B \"x\" --b \"\" ");
  // An empty map gives an empty string, not a lone space.
  EXPECT_EQ(BuildCommandLine(std::map<std::string, std::string>{}), L"");
}

TEST(CommandLine, RoundTripToChildProcess) {
  test::ScratchDir dir(L"cmd");
  const auto record = dir / L"r.jsonl";
  // Every value arrives exactly as it was given when the child splits its line by the
  // standard rules (CommandLineToArgvW): paths, quotes, trailing backslashes, JSON escapes.
  struct Case {
    std::string name, value;
  };
  // The letter prefixes make the map's sorted order match this vector's order, which the index
  // checks below rely on.
  const std::vector<Case> cases = {
      {"a-plain", "CorvaneStore.exe"},
      {"b-blanks", "two words  here"},
      {"c-quotes", "say \"hi\""},
      {"d-empty", ""},
      {"e-backslash-quote", "a\\\"b"},
      {"ea-backslashes-quote", "a\\\\\\\"b\\\\"},
      {"f-trailing-backslash", "D:\\dir\\"},
      {"fa-path", "C:\\Program Files\\Pelkrow\\x.exe"},
      {"fb-share", "\\\\server\\share\\"},
      {"fc-lone-backslash", "\\"},
      {"g-url", "corvane://app/x?rid=1&a=b"},
      {"ga-unicode", "\xE4\xB8\xAD\xE6\x96\x87 \xC3\xA9"},
      {"gb-digits", "2000"},
      {"gc-json", R"({"dir":"C:\\Data\\","note":"a\nb \"q\" \u00e9","empty":""})"},
  };
  std::map<std::string, std::string> options;
  for (const auto& c : cases) options[c.name] = c.value;
  // The key starts with "h", after every case name, so this option and its "x" are the last two
  // arguments the child receives.
  options["helper-record=" + WideToUtf8(record.wstring())] = "x";  // the helper's own option, sorts last
  const std::wstring tail = BuildCommandLine(options);
  HANDLE child = StartProcess(test::HelperExe().wstring(), tail);
  ASSERT_NE(child, nullptr);
  // The child must exit with 0 before its record file is read.
  ASSERT_EQ(test::WaitAndClose(child), 0u);

  const auto records = test::ReadRecords(record);
  ASSERT_EQ(records.size(), 1u);
  // The recorded line must be the quoted helper path, one space, then the tail exactly as built.
  EXPECT_EQ(Utf8ToWide(records[0]["command_line"].get<std::string>()),
            L"\"" + test::HelperExe().wstring() + L"\" " + tail);
  const auto& args = records[0]["args"];
  // Two arguments per case plus the helper option and its value.
  ASSERT_EQ(args.size(), 2 * cases.size() + 2);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(args[2 * i], "--" + cases[i].name);
    EXPECT_EQ(args[2 * i + 1], cases[i].value) << cases[i].name;
  }
}

TEST(Url, ParsesBaseAndPairs) {
  // A repeated key keeps its last value, so "rid" reads 7, and a key with nothing after "=" keeps
  // an empty value.
  auto parts = ParseUrl("corvane://client/windowActive?rid=12&a=&rid=7");
  EXPECT_EQ(parts.base, "corvane://client/windowActive");
  EXPECT_EQ(parts.query.size(), 2u);
  EXPECT_EQ(parts.query["rid"], "7");
  EXPECT_EQ(parts.query["a"], "");

  // Keys "k" and "m%20" come from text before the last "?", so "?" separates pairs as well as "&";
  // the base ends at that last "?", the piece from "&&" and the empty-keyed "=z" add nothing, and
  // percent escapes stay undecoded.
  parts = ParseUrl("x?y?k=v=w&&=z&m%20=1%2F?n=2");
  EXPECT_EQ(parts.base, "x?y?k=v=w&&=z&m%20=1%2F");
  EXPECT_EQ(parts.query["k"], "v=w");
  EXPECT_EQ(parts.query["m%20"], "1%2F");
  EXPECT_EQ(parts.query["n"], "2");
  EXPECT_EQ(parts.query.size(), 3u);

  // Pairs before the "?" count too; a lone leading "?" gives no base.
  parts = ParseUrl("?a=1");
  EXPECT_EQ(parts.base, "");
  EXPECT_EQ(parts.query["a"], "1");
  parts = ParseUrl("path/a=b");
  EXPECT_EQ(parts.base, "");
  EXPECT_EQ(parts.query["path/a"], "b");

  // With neither "?" nor "=" there is no base and no pair.
  parts = ParseUrl("no query here");
  EXPECT_TRUE(parts.base.empty());
  EXPECT_TRUE(parts.query.empty());
}

TEST(Url, VeryLongUrlDoesNotExhaustTheStack) {
  const std::string value(100000, 'v');
  const std::string url = "corvane://app/installAndNoticeDownloader?pkg=" + value + "&x=1";
  ASSERT_GE(url.size(), 100000u);
  const auto parts = ParseUrl(url);
  EXPECT_EQ(parts.base, "corvane://app/installAndNoticeDownloader");
  EXPECT_EQ(parts.query.at("pkg"), value);
  EXPECT_EQ(parts.query.at("x"), "1");
  // A long run with no "=" or "?" must also finish and yield no pairs.
  const auto keys_only = ParseUrl(std::string(100000, 'k'));
  EXPECT_TRUE(keys_only.query.empty());
}

TEST(Retry, StopsAtFirstSuccessOrAfterAllAttempts) {
  int calls = 0;
  // The call stops at the first true result, on the second attempt, and does not use the remaining
  // three.
  EXPECT_TRUE(RetryUntil([&] { return ++calls == 2; }, 5, 1));
  EXPECT_EQ(calls, 2);
  calls = 0;
  // A check that never succeeds runs exactly the number of attempts given, then returns false.
  EXPECT_FALSE(RetryUntil([&] { return ++calls < 0; }, 3, 0));
  EXPECT_EQ(calls, 3);
  calls = 0;
  // Zero or negative attempt counts never call the check.
  EXPECT_FALSE(RetryUntil([&] { return ++calls > 0; }, 0, 10));
  EXPECT_FALSE(RetryUntil([&] { return ++calls > 0; }, -2, 10));
  EXPECT_EQ(calls, 0);
}

TEST(RegMark, SetOnceReadEverAfter) {
  // The redirect keeps the mark writes away from the machine's real registry.
  test::ScopedRegistryRedirect redirect;
  // The expected key path below contains "Corvane", the name given to Init, so Init runs before
  // any mark is made.
  MultiInst::GetInstance().Init(L"Corvane");
  RegMark mark(L"pccvn.sdk.mark");
  EXPECT_FALSE(mark.IsSet());
  EXPECT_TRUE(mark.Set());
  // A fresh RegMark sees the stored value, a REG_QWORD of 1 under the Mark key.
  EXPECT_TRUE(RegMark(L"pccvn.sdk.mark").IsSet());
  EXPECT_EQ(RegGetQword(HKEY_CURRENT_USER, L"SOFTWARE\\Pelkrow\\Corvane\\Mark", L"pccvn.sdk.mark", 0), 1u);
  // Not a REG_QWORD, or zero: not set.
  RegSetString(HKEY_CURRENT_USER, L"SOFTWARE\\Pelkrow\\Corvane\\Mark", L"text.mark", L"1");
  EXPECT_FALSE(RegMark(L"text.mark").IsSet());
  RegSetQword(HKEY_CURRENT_USER, L"SOFTWARE\\Pelkrow\\Corvane\\Mark", L"zero.mark", 0);
  EXPECT_FALSE(RegMark(L"zero.mark").IsSet());
}

}  // namespace
