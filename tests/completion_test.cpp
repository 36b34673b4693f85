// End-to-end: the installed completions in real bash (with bash-completion), zsh and fish,
// completing against a real history.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tests/fixture.h"
#include "tests/installed.h"

namespace {

// One offered completion: the word that goes on the command line, and the description the
// shell lists beside it ("" where it shows none).
struct Candidate {
  std::string word;
  std::string description;
  bool operator==(const Candidate&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Candidate& candidate) {
  return out << "{" << candidate.word << ", " << candidate.description << "}";
}

std::string trimmed(std::string text) {
  text.erase(0, text.find_first_not_of(' '));
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

std::vector<std::string> wordsOf(const std::vector<Candidate>& candidates) {
  std::vector<std::string> words;
  for (const Candidate& candidate : candidates) words.push_back(candidate.word);
  return words;
}

// Loads the installed completion of the command (the first argument) the way bash-completion does
// on first use, then runs it on the words given as arguments (the last one is being completed)
// and prints its replies.
constexpr const char* kBashDriver = R"(
. /usr/share/bash-completion/bash_completion
__load_completion "$1" || exit 3
COMP_WORDS=("$@") COMP_CWORD=$(($# - 1)) COMP_LINE="$*" COMP_POINT=${#COMP_LINE}
function=$(complete -p "$1" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
"$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
)";

// Runs the shell that follows in the home directory, where files lie that a completion falling
// back to file names would offer.
constexpr const char* kAtHome = R"(cd "$HOME" && exec "$0" "$@")";

class CompletionTest : public HistoryTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    stage = root + "/stage";
    installTo(stage, "/usr");
  }

  // The environment of a user with the package installed and the fixture's history.
  std::vector<std::string> environment() const {
    return {"HOME=" + root,           "XDG_DATA_HOME=" + dataHome,  "XDG_DATA_DIRS=" + stage + "/usr/share",
            "PATH=" + stage + "/usr/bin:/usr/bin:/bin", "TZ=UTC", "LANG=C.UTF-8", "TERM=xterm", "COLUMNS=80"};
  }

  // What pressing TAB at the end of `line` offers in the shell under test.
  std::vector<Candidate> complete(const std::string& line) {
    const std::string& shell = GetParam();
    std::vector<Candidate> candidates;
    if (shell == "bash") {
      std::vector<std::string> args = {"-c", kAtHome, "/bin/bash", "--norc", "--noprofile", "-c", kBashDriver, "bash"};
      std::istringstream words(line);
      for (std::string word; std::getline(words, word, ' ');) args.push_back(word);
      if (line.back() == ' ') args.push_back("");
      shellRun = runProgram("/bin/sh", args, {}, environment());
      // Several replies are listed as "N  preview"; a single one is the bare word bash inserts.
      for (const std::string& reply : lines(shellRun.out)) {
        if (reply.empty()) continue;
        const size_t gap = reply.find("  ");
        candidates.push_back({reply.substr(0, gap), gap == std::string::npos ? "" : trimmed(reply.substr(gap))});
      }
    } else if (shell == "zsh") {
      shellRun = runProgram("/bin/sh",
                            {"-c", kAtHome, "/usr/bin/zsh", "-f", QUILLO_SOURCE_DIR "/tests/shells/complete.zsh",
                             stage + "/usr/share/zsh/site-functions", line},
                            {}, environment());
      for (const std::string& row : lines(shellRun.out)) {
        const std::string word = row.substr(0, row.find('\t'));
        const std::string shown = row.substr(row.find('\t') + 1);
        const size_t dashes = shown.find(" -- ");
        candidates.push_back({word, dashes == std::string::npos ? "" : shown.substr(dashes + 4)});
      }
    } else {
      shellRun = runProgram("/bin/sh", {"-c", kAtHome, "/usr/bin/fish", "-c", "complete -C -- $argv[1]", line}, {},
                            environment());
      for (const std::string& row : lines(shellRun.out)) {
        const size_t tab = row.find('\t');
        candidates.push_back({row.substr(0, tab), tab == std::string::npos ? "" : row.substr(tab + 1)});
      }
    }
    EXPECT_EQ(shellRun.status, 0) << shellRun.err;
    EXPECT_EQ(shellRun.err, "");
    return candidates;
  }

  // A history of `count` entries: entry N (1 = newest) reads "entry N" and comes from "App N".
  void makeHistory(int count) {
    createHistory();
    for (int n = 1; n <= count; ++n)
      insert(Row{.text = "entry " + std::to_string(n), .date = 1714555800.0 - n * 60,
                 .appName = "App " + std::to_string(n)});
  }

  std::string stage;
  Outcome shellRun;
};

TEST_P(CompletionTest, OffersTheCommandsAndOptions) {
  const struct {
    std::string line;
    std::vector<std::string> words;
  } cases[] = {
      {"quillo-cli ", {"add", "copy", "help", "history", "latest", "search"}},
      {"quillo-cli h", {"help", "history"}},
      {"quillo-cli -n 5 h", {"help", "history"}},
      {"quillo-cli history --", {"--help", "--json"}},
      {"quillo-cli search todo -", {"--help", "--json", "-n"}},
  };
  for (const auto& [line, expected] : cases) {
    std::vector<std::string> words = wordsOf(complete(line));
    std::sort(words.begin(), words.end());  // each shell orders these its own way
    EXPECT_EQ(words, expected) << line;
  }
}

TEST_P(CompletionTest, OffersTheRecordersCommandsAndOptionsAndNeverFileNames) {
  // Files a completion that fell back to file names would offer, whatever was typed.
  for (const char* name : {"notes.txt", "5m", "Firefox", "--file"}) std::ofstream(root + "/" + name).put('\n');
  const std::vector<std::string> options = {"--help",    "--ignore-app", "--max-age", "--max-entries",
                                            "--max-size", "--no-keep",   "--primary"};
  const std::vector<std::string> none;
  const struct {
    std::string line;
    std::vector<std::string> words;
  } cases[] = {
      {"quillo-recorder ", {"forget", "pause", "resume", "status"}},
      {"quillo-recorder p", {"pause"}},
      {"quillo-recorder --", options},
      {"quillo-recorder --max-", {"--max-age", "--max-entries", "--max-size"}},
      {"quillo-recorder --primary --ignore-app Firefox --", options},
      // A command stands first: after an option only options follow.
      {"quillo-recorder --primary ", none},
      {"quillo-recorder --primary p", none},
      // The values: a size, a count, days, an application's name.
      {"quillo-recorder --max-size ", none},
      {"quillo-recorder --max-entries ", none},
      {"quillo-recorder --max-age 3", none},
      {"quillo-recorder --ignore-app ", none},
      {"quillo-recorder --ignore-app F", none},
      {"quillo-recorder forget -", {"--all", "--matching"}},
      {"quillo-recorder forget ", none},
      {"quillo-recorder forget 5", none},
      {"quillo-recorder forget 2 -", none},
      {"quillo-recorder forget --matching ", none},
      {"quillo-recorder forget --all ", none},
      {"quillo-recorder forget --all -", none},
      {"quillo-recorder pause ", none},
      {"quillo-recorder pause 5", none},
      {"quillo-recorder pause -", none},
      {"quillo-recorder resume ", none},
      {"quillo-recorder status -", none},
      {"quillo-recorder --help ", none},
  };
  for (const auto& [line, expected] : cases) {
    std::vector<std::string> words = wordsOf(complete(line));
    std::sort(words.begin(), words.end());
    EXPECT_EQ(words, expected) << line;
  }
  // zsh and fish say what each offers.
  if (GetParam() != "bash") {
    EXPECT_EQ(complete("quillo-recorder pa"),
              (std::vector<Candidate>{{"pause", "record nothing until resumed, or for a duration"}}));
  }
}

TEST_P(CompletionTest, OffersCopyTheEntriesNewestFirstWithTheirPreviews) {
  makeHistory(12);
  std::vector<Candidate> expected;
  for (int n = 1; n <= 12; ++n) expected.push_back({std::to_string(n), "entry " + std::to_string(n)});
  EXPECT_EQ(complete("quillo-cli copy "), expected);
  EXPECT_EQ(complete("quillo-cli --json copy "), expected);
  EXPECT_EQ(wordsOf(complete("quillo-cli copy 1")), (std::vector<std::string>{"1", "10", "11", "12"}));
}

TEST_P(CompletionTest, CompletesCopyToTheChosenEntry) {
  makeHistory(12);
  const std::vector<Candidate> offered = complete("quillo-cli copy 7");
  ASSERT_EQ(wordsOf(offered), std::vector<std::string>{"7"});
  if (GetParam() == "bash") EXPECT_EQ(shellRun.out, "7\n");  // exactly what bash puts on the line
  else EXPECT_EQ(offered[0].description, "entry 7");
  // The index is the last argument copy takes.
  EXPECT_EQ(complete("quillo-cli copy 7 "), std::vector<Candidate>{});
}

TEST_P(CompletionTest, PreviewsShowMultiLineEntriesOnOneLine) {
  createHistory();
  insert(Row{.text = "first line\nsecond line", .date = 1714555800.0, .appName = "Editor"});
  insert(Row{.text = "older", .date = 1714555000.0, .appName = "Editor"});
  EXPECT_EQ(complete("quillo-cli copy "),
            (std::vector<Candidate>{{"1", "first line \u23CE second line"}, {"2", "older"}}));
}

TEST_P(CompletionTest, IsQuietWithoutAHistory) {
  EXPECT_EQ(complete("quillo-cli copy "), std::vector<Candidate>{});  // no database at all
  createHistory();
  EXPECT_EQ(complete("quillo-cli copy "), std::vector<Candidate>{});  // an empty one
}

INSTANTIATE_TEST_SUITE_P(Shells, CompletionTest, ::testing::Values("bash", "zsh", "fish"),
                         [](const auto& info) { return info.param; });

}  // namespace
