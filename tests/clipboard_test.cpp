// `copy` against real display servers and real clipboard readers: Xvfb with xclip and xsel,
// headless sway with wl-paste, csd-clipboard as the X clipboard manager.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "quillo_cli/clipboard/backends.h"
#include "quillo_cli/clipboard/forms.h"
#include "tests/display.h"
#include "tests/fixture.h"

namespace {

const std::vector<std::string> textTypes = {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT"};
const std::vector<std::string> rtfTypes = {"text/rtf", "application/rtf", "text/richtext"};
// The empty form that marks copy's own selections for the recorder.
const std::vector<std::string> markType = {std::string(kCopyMarkType)};
const std::vector<std::string> metaTargets = {"TARGETS", "TIMESTAMP", "MULTIPLE"};

constexpr bool kSanitized = QUILLO_SANITIZED;

class ClipboardTest : public DisplayTest {
 protected:
  std::vector<std::string> neededPrograms() const override {
    std::vector<std::string> programs = DisplayTest::neededPrograms();
    if (x11()) programs.push_back("xsel");
    return programs;
  }

  Outcome copy(const std::vector<std::string>& args = {}) {
    std::vector<std::string> all = {"copy"};
    all.insert(all.end(), args.begin(), args.end());
    return run(all, {}, onlyThisDisplay());
  }

  // The form types on offer, without X11's TARGETS, TIMESTAMP and MULTIPLE.
  std::vector<std::string> offeredTypes() {
    const Outcome listed = GetParam() == Backend::x11 ? paste("TARGETS") : reader("wl-paste", {"--list-types"});
    std::vector<std::string> types = lines(listed.out);
    std::erase_if(types, [](const std::string& t) {
      return std::find(metaTargets.begin(), metaTargets.end(), t) != metaTargets.end();
    });
    std::sort(types.begin(), types.end());
    return types;
  }

  void insertTexts(const std::vector<std::string>& texts) {
    double date = 1000;
    for (const std::string& text : texts) insert(Row{.text = text, .date = date++});
  }
};

std::vector<std::string> sorted(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  std::sort(all.begin(), all.end());
  return all;
}

TEST_P(ClipboardTest, EveryFormReadsBackExactlyAfterCopyHasExited) {
  createHistory();
  const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93\nsecond line\t end";
  const std::string html = "<p>Gr\xC3\xBC\xC3\x9F" "e <b>bold</b></p>";
  insert(Row{.text = text, .date = 1000, .rtf = rtfWithNul, .html = html});
  const Outcome copied = copy();
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(copied.out, "");
  EXPECT_EQ(copied.err, "");

  struct Case {
    std::vector<std::string> types;
    std::string bytes;
  };
  std::vector<std::string> unicodeTypes = textTypes;
  std::erase(unicodeTypes, "STRING");
  const Case cases[] = {{unicodeTypes, text},
                        {{"STRING"}, "Gr\xFC\xDF" "e ?\nsecond line\t end"},
                        {rtfTypes, rtfWithNul},
                        {{"text/html"}, html}};
  for (const Case& c : cases) {
    for (const std::string& type : c.types) {
      const Outcome pasted = paste(type);
      EXPECT_EQ(pasted.status, 0) << type << ": " << pasted.err;
      EXPECT_EQ(pasted.out, c.bytes) << type;
    }
  }
  if (GetParam() == Backend::x11) {
    EXPECT_EQ(reader("xsel", {"-b", "-o"}).out, text);
  }
}

// STRING is ISO Latin-1; the UTF-8 names keep the stored text.
TEST_P(ClipboardTest, StringServesLatin1) {
  struct Case {
    std::string text;
    std::string latin1;
  };
  const Case cases[] = {
      {"Z\xC3\xBCrich", "\x5a\xfc\x72\x69\x63\x68"},
      {"\xC2\xA0\xC3\xBF \xE2\x9C\x93 10 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xA0\xFF ? 10 ? ?"},
      {"ASCII stays", "ASCII stays"},
  };
  createHistory();
  double date = 1000;
  for (const Case& c : cases) {
    insert(Row{.text = c.text, .date = date++});
    ASSERT_EQ(copy().status, 0);
    EXPECT_EQ(paste("STRING").out, c.latin1) << c.text;
    EXPECT_EQ(paste("UTF8_STRING").out, c.text);
    EXPECT_EQ(paste("text/plain").out, c.text);
  }
}

TEST_P(ClipboardTest, OffersOnlyTheFormsTheEntryHas) {
  struct Case {
    std::optional<std::string> rtf;
    std::optional<std::string> html;
    std::vector<std::string> types;
  };
  const Case cases[] = {
      {{}, {}, sorted({textTypes, markType})},
      {rtfWithNul, {}, sorted({textTypes, rtfTypes, markType})},
      {{}, std::string(), sorted({textTypes, {"text/html"}, markType})},
  };
  createHistory();
  double date = 1000;
  for (const Case& c : cases) {
    insert(Row{.text = "entry", .date = date++, .rtf = c.rtf, .html = c.html});
    const Outcome copied = copy();
    ASSERT_EQ(copied.status, 0) << copied.err;
    EXPECT_EQ(offeredTypes(), c.types) << c.rtf.has_value() << " " << c.html.has_value();
    const bool hasHtml = c.html.has_value();
    const Outcome html = paste("text/html");
    // Present but empty is still an HTML form; absent is none at all.
    EXPECT_EQ(html.status == 0, hasHtml);
    EXPECT_EQ(html.out, "");
  }
}

TEST_P(ClipboardTest, CopyTwoTakesTheSecondNewestAndReplacesTheFirstServer) {
  createHistory();
  insertTexts({"older", "newest"});
  ASSERT_EQ(copy().status, 0);
  EXPECT_EQ(paste("UTF8_STRING").out, "newest");
  const std::vector<pid_t> first = copyServers();
  ASSERT_EQ(first.size(), 1u);

  const Outcome second = copy({"2"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(paste("UTF8_STRING").out, "older");
  EXPECT_TRUE(waitForExit(first[0], 5000)) << "the first server still runs after the clipboard changed hands";
  EXPECT_EQ(copyServers().size(), 1u);
}

TEST_P(ClipboardTest, FailuresLeaveTheClipboardAsItWas) {
  createHistory();
  insertTexts({"older", "newest"});
  ASSERT_EQ(copy().status, 0);
  const std::vector<pid_t> server = copyServers();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"3"}, "only 2 entries in history\n"},
      {{"0"}, "copy takes a 1-based index\n"},
      {{"-1"}, "copy takes a 1-based index\n"},
      {{"two"}, "copy takes a 1-based index\n"},
      {{""}, "copy takes a 1-based index\n"},
  };
  for (const Case& c : cases) {
    const Outcome failed = copy(c.args);
    EXPECT_EQ(failed.status, 1) << c.args[0];
    EXPECT_EQ(failed.err, c.message);
    EXPECT_EQ(paste("UTF8_STRING").out, "newest") << c.args[0];
  }
  EXPECT_EQ(copyServers(), server);
}

TEST_P(ClipboardTest, FiftyMegabytesReadBackWhole) {
  createHistory();
  std::string text;
  text.reserve(50 << 20);
  for (int i = 0; text.size() < (50u << 20); ++i) text += std::to_string(i) + (i % 17 ? " " : "\n");
  insert(Row{.text = text, .date = 1000, .html = "<i>big</i>"});
  const Outcome copied = copy();
  ASSERT_EQ(copied.status, 0) << copied.err;
  // Two readers at once: each needs its own transfer state, and neither may hold up the other.
  Outcome other;
  std::thread second([&] { other = paste("text/plain"); });
  const Outcome pasted = paste("UTF8_STRING");
  second.join();
  for (const Outcome* read : {&pasted, const_cast<const Outcome*>(&other)}) {
    EXPECT_EQ(read->out.size(), text.size());
    EXPECT_TRUE(read->out == text) << "the text read back differs";
  }
  EXPECT_EQ(paste("text/html").out, "<i>big</i>");
}

TEST_P(ClipboardTest, CommandSubstitutionReturnsAtOnce) {
  createHistory();
  insertTexts({"quick"});
  // $(...) waits for every holder of the pipe: a server that kept standard output would hang it.
  std::vector<std::string> environment = onlyThisDisplay();
  std::erase_if(environment, [](const std::string& v) { return v.find('=') == std::string::npos; });
  environment.insert(environment.end(), {"HOME=" + root, "XDG_DATA_HOME=" + dataHome, pathVariable()});
  const auto start = std::chrono::steady_clock::now();
  const Outcome shell = runProgram("/bin/sh", {"-c", "x=$(\"$0\" copy 2>&1); printf '[%s]' \"$x\"", QUILLO_CLI_BINARY}, {},
                               environment);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(shell.out, "[]");
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(copyServers().size(), 1u) << "the server should still be serving";
  EXPECT_EQ(paste("UTF8_STRING").out, "quick");
}

// Copies started together race for the clipboard: a copy that loses to a newer one has not failed.
TEST_P(ClipboardTest, ThirtyCopiesAtOnceAllSucceedAndOneStands) {
  createHistory();
  std::vector<std::string> texts;
  for (int i = 1; i <= 30; ++i) texts.push_back("entry " + std::to_string(i));
  insertTexts(texts);
  std::vector<Outcome> outcomes(texts.size());
  std::vector<std::thread> copies;
  for (size_t i = 0; i < texts.size(); ++i) copies.emplace_back([&, i] { outcomes[i] = copy({std::to_string(i + 1)}); });
  for (std::thread& thread : copies) thread.join();
  for (size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].status, 0) << "copy " << i + 1 << ": " << outcomes[i].err;
    EXPECT_EQ(outcomes[i].err, "");
  }
  // The servers that lost leave; the one left owns the clipboard.
  eventually([] { return copyServers().size() <= 1; });
  EXPECT_EQ(copyServers().size(), 1u);
  const std::string pasted = paste("UTF8_STRING").out;
  EXPECT_NE(std::find(texts.begin(), texts.end(), pasted), texts.end()) << pasted;
}

// The server of a large entry holds its forms and little more: not the rows it did not serve,
// not the query's buffers, not a second copy of any form.
TEST_P(ClipboardTest, ServerHoldsLittleMoreThanItsForms) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory and quarantine count as resident";
  createHistory();
  std::string text;
  size_t umlauts = 0;
  for (; text.size() < (24u << 20); ++umlauts) text += "Z\xC3\xBCrich " + std::to_string(text.size()) + "\n";
  const std::string rtf(8 << 20, 'r'), html = "<p>" + std::string(8 << 20, 'h') + "</p>";
  insert(Row{.text = "oldest", .date = 1000});
  insert(Row{.text = text, .date = 2000, .rtf = rtf, .html = html});
  insert(Row{.text = "newest", .date = 3000});
  struct Case {
    const char* index;
    long long forms;  // the distinct bytes the server serves
    size_t stringSize;
  };
  const Case cases[] = {
      // The text once, its Latin-1 form (one byte less for every "ü"), the RTF and the HTML.
      {"2", static_cast<long long>(2 * text.size() - umlauts + rtf.size() + html.size()), text.size() - umlauts},
      // A small entry behind the large one: nothing of the large one stays.
      {"3", 6, 6},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(copy({c.index}).status, 0);
    eventually([] { return copyServers().size() <= 1; }, 5);
    const std::vector<pid_t> servers = copyServers();
    ASSERT_EQ(servers.size(), 1u);
    const long long resident = residentBytes(servers[0]);
    EXPECT_GT(resident, 0);
    EXPECT_LE(resident, c.forms + (10 << 20)) << "copy " << c.index << ": forms " << c.forms;
    EXPECT_EQ(paste("STRING").out.size(), c.stringSize) << "copy " << c.index;
  }
}

INSTANTIATE_TEST_SUITE_P(Displays, ClipboardTest, ::testing::Values(Backend::x11, Backend::wayland),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           return info.param == Backend::x11 ? "X11" : "Wayland";
                         });

class X11ClipboardTest : public ClipboardTest {
 protected:
  void TearDown() override {
    stopProcess(manager);
    ClipboardTest::TearDown();
  }

  pid_t manager = -1;  // csd-clipboard, when the test starts it
};

TEST_P(X11ClipboardTest, AnswersTargetsAndTimestamp) {
  createHistory();
  insertTexts({"stamped"});
  ASSERT_EQ(copy().status, 0);
  const std::vector<std::string> targets = lines(paste("TARGETS").out);
  for (const std::string& meta : metaTargets) {
    EXPECT_NE(std::find(targets.begin(), targets.end(), meta), targets.end()) << meta;
  }
  // Read through xcb: how xclip prints an INTEGER differs between its versions.
  const std::string name = displayVariable(display, "DISPLAY");
  const std::vector<std::optional<std::string>> stamp = pasteMultiple(name, {"TIMESTAMP"});
  ASSERT_EQ(stamp.size(), 1u);
  ASSERT_TRUE(stamp[0].has_value());
  EXPECT_EQ(stamp[0]->size(), 4u);
  EXPECT_NE(*stamp[0], std::string(4, '\0')) << "a real server time, not CurrentTime";
}

TEST_P(X11ClipboardTest, ClipboardManagerKeepsTheFormsAfterTheServerLeaves) {
  if (findProgram("csd-clipboard").empty()) GTEST_SKIP() << "csd-clipboard is not installed";
  const std::string name = displayVariable(display, "DISPLAY");
  manager = startClipboardManager(name);
  ASSERT_GT(manager, 0) << "csd-clipboard did not take CLIPBOARD_MANAGER on " << name;
  createHistory();
  insert(Row{.text = "older", .date = 1000, .html = "<i>older</i>"});
  insert(Row{.text = "kept", .date = 2000, .rtf = rtfWithNul, .html = "<b>kept</b>"});
  // The second hand-over replaces what the manager saved from the first.
  for (const std::string index : {"2", "1"}) {
    ASSERT_EQ(copy({index}).status, 0);
    // Once the manager has the contents, our server has nothing left to do.
    EXPECT_TRUE(eventually([] { return copyServers().empty(); }))
        << "the server did not leave after the hand-over of entry " << index;
  }
  EXPECT_EQ(paste("UTF8_STRING").out, "kept");
  EXPECT_EQ(paste("text/rtf").out, rtfWithNul);
  EXPECT_EQ(paste("text/html").out, "<b>kept</b>");
}

TEST_P(X11ClipboardTest, MultipleConvertsEachTargetAndRefusesUnknownOnes) {
  createHistory();
  insert(Row{.text = "many", .date = 1000, .rtf = rtfWithNul, .html = "<u>many</u>"});
  ASSERT_EQ(copy().status, 0);
  const std::string name = displayVariable(display, "DISPLAY");
  const std::vector<std::optional<std::string>> values =
      pasteMultiple(name, {"UTF8_STRING", "image/png", "text/rtf", "text/html"});
  const std::vector<std::optional<std::string>> expected = {"many", std::nullopt, rtfWithNul, "<u>many</u>"};
  EXPECT_EQ(values, expected);
}

// A reader half-way through an INCR transfer when another client takes CLIPBOARD still gets the
// whole form; then the server leaves, and the newer copy stands.
TEST_P(X11ClipboardTest, ATransferUnderWayFinishesAfterTheClipboardChangesHands) {
  createHistory();
  std::string text;
  while (text.size() < (8u << 20)) text += std::to_string(text.size()) + " ";
  insert(Row{.text = "older", .date = 1000});
  insert(Row{.text = text, .date = 2000});
  ASSERT_EQ(copy().status, 0);
  const std::vector<pid_t> first = copyServers();
  ASSERT_EQ(first.size(), 1u);
  const std::string name = displayVariable(display, "DISPLAY");
  Outcome second;
  const std::optional<std::string> pasted =
      pasteIncrementally(name, "UTF8_STRING", [&] { second = copy({"2"}); });
  EXPECT_EQ(second.status, 0) << second.err;
  ASSERT_TRUE(pasted.has_value()) << "the transfer stopped before its end";
  EXPECT_EQ(pasted->size(), text.size());
  EXPECT_TRUE(*pasted == text) << "the text read back differs";
  EXPECT_TRUE(waitForExit(first[0], 2000)) << "the first server still runs after its transfer";
  EXPECT_TRUE(paste("UTF8_STRING").out == "older") << "the newer copy does not stand";
}

// A MULTIPLE request longer than any honest reader sends is refused whole, and serving goes on.
TEST_P(X11ClipboardTest, AnOversizedMultipleIsRefused) {
  createHistory();
  insertTexts({"kept"});
  ASSERT_EQ(copy().status, 0);
  const std::string name = displayVariable(display, "DISPLAY");
  EXPECT_EQ(pasteMultiple(name, std::vector<std::string>(600, "UTF8_STRING")).size(), 0u);
  EXPECT_EQ(pasteMultiple(name, {"UTF8_STRING"}), std::vector<std::optional<std::string>>{"kept"});
  EXPECT_EQ(paste("UTF8_STRING").out, "kept");
}

INSTANTIATE_TEST_SUITE_P(Displays, X11ClipboardTest, ::testing::Values(Backend::x11),
                         [](const ::testing::TestParamInfo<Backend>&) { return "X11"; });

class WaylandClipboardTest : public ClipboardTest {
 protected:
  // Starts a wl-paste of the text whose output nobody drains, so that it stops taking the text
  // once its pipe is full; `drain` is the pipe's read end, for the test to close.
  pid_t startStalledReader(int& drain) {
    int stuck[2];
    if (pipe(stuck) != 0) return -1;
    const pid_t stalled = startProgram(findProgram("wl-paste"), {"-n", "-t", "UTF8_STRING"}, readerEnvironment(), stuck[1]);
    close(stuck[1]);
    drain = stuck[0];
    return stalled;
  }
};

// xclip takes a whole selection before it writes any of it, so only wl-paste can stall mid-form.
TEST_P(WaylandClipboardTest, AStalledReaderHoldsUpNoOther) {
  createHistory();
  insert(Row{.text = std::string(8 << 20, 'x'), .date = 1000, .html = "<p>meanwhile</p>"});
  ASSERT_EQ(copy().status, 0);
  const std::vector<pid_t> servers = copyServers();
  ASSERT_EQ(servers.size(), 1u);
  int drain = -1;
  const pid_t stalled = startStalledReader(drain);
  ASSERT_GT(stalled, 0);
  // The server is writing to the stalled reader's pipe before the other reader asks.
  EXPECT_TRUE(eventually([&] { return openPipes(servers[0]) > 0; }, 5)) << "the reader's pipe never reached the server";

  // Bounded, so that a server stuck on the first reader fails the test instead of hanging it.
  const Outcome meanwhile =
      reader("timeout", {"5", findProgram("wl-paste"), "-n", "-t", "text/html"});
  EXPECT_EQ(meanwhile.status, 0);
  EXPECT_EQ(meanwhile.out, "<p>meanwhile</p>");
  close(drain);
  stopProcess(stalled);
}

// A reader that stops reading is dropped after a deadline instead of holding its pipe for as long
// as we own the selection.
TEST_P(WaylandClipboardTest, AReaderThatStopsReadingIsDropped) {
  createHistory();
  insert(Row{.text = std::string(8 << 20, 'x'), .date = 1000});
  ASSERT_EQ(copy().status, 0);
  const std::vector<pid_t> servers = copyServers();
  ASSERT_EQ(servers.size(), 1u);
  int drain = -1;
  const pid_t stalled = startStalledReader(drain);
  ASSERT_GT(stalled, 0);
  EXPECT_TRUE(eventually([&] { return openPipes(servers[0]) > 0; }, 5)) << "the reader's pipe never reached the server";
  EXPECT_TRUE(eventually([&] { return openPipes(servers[0]) == 0; }, 15))
      << "the server still holds the pipe of a reader that took nothing for 15 s";
  EXPECT_EQ(paste("text/plain").out.size(), 8u << 20) << "the server should still be serving";
  close(drain);
  stopProcess(stalled);
}

INSTANTIATE_TEST_SUITE_P(Displays, WaylandClipboardTest, ::testing::Values(Backend::wayland),
                         [](const ::testing::TestParamInfo<Backend>&) { return "Wayland"; });

// Runs `copy` where the display setup is the test's own.
class CopyReachTest : public HistoryTest {
 protected:
  void TearDown() override {
    for (pid_t server : copyServers()) stopProcess(server);
    stopDisplay(wayland);
    stopDisplay(x);
    HistoryTest::TearDown();
  }

  // Starts an X server and a Wayland compositor side by side (or skips without their peers).
  void startBothDisplays() {
    for (const char* peer : {"Xvfb", "xclip", "sway", "wl-paste"}) {
      if (findProgram(peer).empty()) GTEST_SKIP() << peer << " is not installed";
    }
    adoptOrphans();
    x = startXvfb();
    wayland = startSway();
    ASSERT_EQ(x.problem, "");
    ASSERT_EQ(wayland.problem, "");
  }

  DisplayServer x;
  DisplayServer wayland;
};

// Both kinds of display reachable: Wayland is preferred, and X11's clipboard is left alone.
TEST_F(CopyReachTest, PrefersWaylandWhenBothDisplaysAreReachable) {
  startBothDisplays();
  if (IsSkipped() || HasFatalFailure()) return;
  createHistory();
  insert(Row{.text = "both", .date = 1000});
  std::vector<std::string> environment = x.environment;
  environment.insert(environment.end(), wayland.environment.begin(), wayland.environment.end());
  const Outcome copied = run({"copy"}, {}, environment);
  EXPECT_EQ(copied.status, 0) << copied.err;
  std::vector<std::string> readerEnvironment = environment;
  readerEnvironment.push_back(pathVariable());
  EXPECT_EQ(runProgram(findProgram("wl-paste"), {"-n"}, {}, readerEnvironment).out, "both");
  EXPECT_EQ(runProgram(findProgram("xclip"), {"-selection", "clipboard", "-o"}, {}, readerEnvironment).out, "");
}

// With both displays reachable, copies that lose the race on Wayland have not failed and do not
// try X11: the X clipboard stays untouched by all of them.
TEST_F(CopyReachTest, CopiesThatLoseTheWaylandRaceLeaveX11Alone) {
  startBothDisplays();
  if (IsSkipped() || HasFatalFailure()) return;
  createHistory();
  std::vector<std::string> texts;
  for (int i = 1; i <= 30; ++i) {
    texts.push_back("both " + std::to_string(i));
    insert(Row{.text = texts.back(), .date = 1000.0 + i});
  }
  std::vector<std::string> environment = x.environment;
  environment.insert(environment.end(), wayland.environment.begin(), wayland.environment.end());
  std::vector<Outcome> outcomes(texts.size());
  std::vector<std::thread> copies;
  for (size_t i = 0; i < texts.size(); ++i)
    copies.emplace_back([&, i] { outcomes[i] = run({"copy", std::to_string(i + 1)}, {}, environment); });
  for (std::thread& thread : copies) thread.join();
  for (size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i].status, 0) << "copy " << i + 1 << ": " << outcomes[i].err;
  std::vector<std::string> readerEnvironment = environment;
  readerEnvironment.push_back(pathVariable());
  const std::string pasted = runProgram(findProgram("wl-paste"), {"-n"}, {}, readerEnvironment).out;
  EXPECT_NE(std::find(texts.begin(), texts.end(), pasted), texts.end()) << pasted;
  const Outcome onX = runProgram(findProgram("xclip"), {"-selection", "clipboard", "-o"}, {}, readerEnvironment);
  EXPECT_NE(onX.status, 0) << "an X11 server serves " << onX.out;
  EXPECT_EQ(onX.out, "");
}

// A compositor ends a data-control device when its seat goes away: the server then has nothing
// left to serve and must end, not linger until the display itself goes.
TEST_F(CopyReachTest, TheWaylandServerEndsWithAFinishedDevice) {
  adoptOrphans();
  const std::string runtime = root + "/finishing";
  std::string name;
  const pid_t compositor = startFinishingCompositor(runtime, name);
  ASSERT_GT(compositor, 0);
  ASSERT_FALSE(name.empty());
  createHistory();
  insert(Row{.text = "finished", .date = 1000});
  const Outcome copied = run({"copy"}, {}, {"WAYLAND_DISPLAY=" + name, "XDG_RUNTIME_DIR=" + runtime, "DISPLAY"});
  EXPECT_EQ(copied.status, 0) << copied.err;
  const std::vector<pid_t> servers = copyServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_TRUE(waitForExit(servers[0], 5000)) << "the server outlived its finished device";
  stopProcess(compositor);
}

TEST_F(CopyReachTest, FallsBackToX11WhenWaylandCannotBeReached) {
  for (const char* peer : {"Xvfb", "xclip"}) {
    if (findProgram(peer).empty()) GTEST_SKIP() << peer << " is not installed";
  }
  adoptOrphans();
  x = startXvfb();
  ASSERT_EQ(x.problem, "");
  createHistory();
  insert(Row{.text = "fallback", .date = 1000});
  std::vector<std::string> environment = x.environment;
  environment.insert(environment.end(), {"WAYLAND_DISPLAY=quillo-absent", "XDG_RUNTIME_DIR=" + root});
  const Outcome copied = run({"copy"}, {}, environment);
  EXPECT_EQ(copied.status, 0);
  EXPECT_EQ(copied.err, "");
  std::vector<std::string> readerEnvironment = x.environment;
  readerEnvironment.push_back(pathVariable());
  EXPECT_EQ(runProgram(findProgram("xclip"), {"-selection", "clipboard", "-o"}, {}, readerEnvironment).out, "fallback");
}

// A module left from another build must not be called: its records may differ from ours.
TEST_F(CopyReachTest, ADisplayModuleOfAnotherVersionFailsWithOneLine) {
  const std::string bin = root + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(QUILLO_CLI_BINARY, bin + "/quillo-cli");
  createHistory();
  insert(Row{.text = "versioned", .date = 1000});
  struct Case {
    std::string module;
    std::string is;
  };
  const Case cases[] = {
      {"other-1.so", "is version 1"},
      {"other-3.so", "is version 3"},
      {"other-unversioned.so", "is of another version"},
  };
  for (const Case& c : cases) {
    std::filesystem::copy_file(std::string(QUILLO_OTHER_MODULES) + "/" + c.module, bin + "/quillo-cli-clipboard.so",
                               std::filesystem::copy_options::overwrite_existing);
    const Outcome failed =
        runProgram(bin + "/quillo-cli", {"copy"}, {}, {"HOME=" + root, "XDG_DATA_HOME=" + dataHome, "DISPLAY=:4242"});
    EXPECT_EQ(failed.status, 1) << c.module;
    EXPECT_EQ(failed.err, "copy: the display module " + bin + "/quillo-cli-clipboard.so " + c.is +
                              "; this quillo-cli needs version " + std::to_string(QUILLO_DISPLAY_MODULE_VERSION) + "\n");
  }
}

TEST_F(CopyReachTest, NoReachableClipboardSaysWhy) {
  createHistory();
  insert(Row{.text = "nowhere", .date = 1000});
  struct Case {
    std::vector<std::string> environment;
    std::string message;
  };
  const Case cases[] = {
      {{"DISPLAY", "WAYLAND_DISPLAY"}, "copy: cannot reach a clipboard: neither WAYLAND_DISPLAY nor DISPLAY is set\n"},
      {{"DISPLAY=", "WAYLAND_DISPLAY="}, "copy: cannot reach a clipboard: neither WAYLAND_DISPLAY nor DISPLAY is set\n"},
      {{"DISPLAY=:4242", "WAYLAND_DISPLAY"}, "copy: cannot reach a clipboard: cannot connect to the X display :4242\n"},
      {{"DISPLAY", "WAYLAND_DISPLAY=quillo-absent", "XDG_RUNTIME_DIR=" + root},
       "copy: cannot reach a clipboard: cannot connect to the Wayland display quillo-absent\n"},
      {{"DISPLAY=:4242", "WAYLAND_DISPLAY=quillo-absent", "XDG_RUNTIME_DIR=" + root},
       "copy: cannot reach a clipboard: cannot connect to the Wayland display quillo-absent; "
       "cannot connect to the X display :4242\n"},
  };
  for (const Case& c : cases) {
    const Outcome failed = run({"copy"}, {}, c.environment);
    EXPECT_EQ(failed.status, 1) << c.message;
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, c.message);
  }
}

}  // namespace
