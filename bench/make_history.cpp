// Writes a realistic history database of N rows for benchmarks, the same for the same seed.
// Usage: make_history PATH ROWS [SEED]
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quillo_cli/text.h"

namespace {

// splitmix64: small, fast and identical on every platform (unlike std distributions).
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

const char* const kWords[] = {
    "the", "of", "and", "to", "in", "is", "that", "for", "it", "with", "as", "was", "on", "be", "at", "by",
    "this", "had", "not", "are", "but", "from", "or", "have", "an", "they", "which", "one", "you", "were",
    "release", "branch", "meeting", "report", "invoice", "deploy", "server", "config", "review", "draft",
    "TODO", "Monday", "budget", "https://example.com/docs", "user@example.org", "function", "return",
    "Quarterly", "Design", "README", "build", "test", "commit", "merge", "ticket", "customer", "schedule"};
const char* const kForeign[] = {
    "café", "Straße", "naïve", "Ærøskøbing", "Zürich", "ÉCOLE", "Ελληνικά", "ΣΟΦΙΑ", "Καλημέρα", "東京",
    "日本語のテキスト", "中文字符", "한국어", "Привет", "ПРИВЕТ", "👍🏽", "👩‍👧‍👦", "🇩🇪", "🧑🏿‍💻", "e\u0301t\u0301e\u0301"};
struct App {
  const char* name;
  const char* bundle;
};
const App kApps[] = {
    {"Safari", "com.apple.Safari"}, {"Mail", "com.apple.mail"}, {"Notes", "com.apple.Notes"},
    {"Terminal", "cli.quillo.add"}, {"Xcode", "com.apple.dt.Xcode"}, {"Slack", "com.tinyspeck.slackmacgap"},
    {"Firefox", "org.mozilla.firefox"}, {"Messages", "com.apple.MobileSMS"}, {"Pages", "com.apple.iWork.Pages"},
    {"Preview", "com.apple.Preview"}, {"Finder", "com.apple.finder"}, {"Calendar", "com.apple.iCal"},
    {"Word", "com.microsoft.Word"}, {"Excel", "com.microsoft.Excel"}, {"Code", "com.microsoft.VSCode"},
    {"iTerm2", "com.googlecode.iterm2"}, {"Obsidian", "md.obsidian"}, {"Café Notes", "com.example.cafe"},
    {"Téléphone", "com.example.phone"}, {"Zoom", "us.zoom.xos"}};

std::string words(Random& random, size_t count, bool foreign) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (i) text += ' ';
    text += foreign && random.below(3) == 0 ? kForeign[random.below(std::size(kForeign))]
                                            : kWords[random.below(std::size(kWords))];
  }
  return text;
}

std::string lines(Random& random, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (i) text += '\n';
    text += words(random, 3 + random.below(10), false);
  }
  return text;
}

std::string sized(Random& random, size_t bytes, bool foreign) {
  std::string text;
  while (text.size() < bytes) {
    text += lines(random, 8);
    if (foreign) {
      text += ' ';
      text += words(random, 5, true);
    }
    text += "\n\n";
  }
  return text;
}

void check(int result, sqlite3* db) {
  if (result != SQLITE_OK && result != SQLITE_DONE) {
    std::fprintf(stderr, "make_history: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_history PATH ROWS [SEED]\n");
    return 2;
  }
  const long rows = std::atol(argv[2]);
  Random random{argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 42};
  sqlite3* db = nullptr;
  check(sqlite3_open(argv[1], &db), db);
  check(sqlite3_exec(db,
                     "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                     "CREATE TABLE items(id TEXT PRIMARY KEY, text, text_lc, date REAL, appName, appName_lc,"
                     " bundleID, rtf BLOB, html); BEGIN",
                     nullptr, nullptr, nullptr),
        db);
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO items(id, text, text_lc, date, appName, appName_lc, bundleID, rtf, html)"
                           " VALUES(?,?,?,?,?,?,?,?,?)",
                           -1, &insert, nullptr),
        db);
  const double start = 1672531200;                 // 2023-01-01
  const double step = 2 * 365.0 * 86400 / static_cast<double>(rows);  // two years
  const long huge = rows >= 1000 ? 5 : 0;           // a few entries of about 1 MB
  for (long i = 0; i < rows; ++i) {
    std::string text;
    const size_t kind = random.below(1000);
    if (i % (rows / (huge ? huge : 1) + 1) == 7 && huge) text = sized(random, 1 << 20, true);
    else if (kind < 600) text = words(random, 2 + random.below(20), false);
    else if (kind < 750) text = lines(random, 2 + random.below(9));
    else if (kind < 900) text = words(random, 3 + random.below(15), true);
    else if (kind < 990) text = sized(random, 200 + random.below(1800), kind % 2);
    else text = sized(random, 3000 + random.below(17000), kind % 2);
    if (random.below(100000) == 0) text += " quixotic";  // a rare word for searches
    const App& app = kApps[random.below(std::size(kApps))];
    char id[64];
    std::snprintf(id, sizeof id, "%08lX-0000-4000-8000-%012llX", i, static_cast<unsigned long long>(random.next() >> 16));
    const std::string lower = lowercase(text), appLower = lowercase(app.name);
    sqlite3_bind_text(insert, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, lower.data(), static_cast<int>(lower.size()), SQLITE_STATIC);
    sqlite3_bind_double(insert, 4, start + static_cast<double>(i) * step + static_cast<double>(random.below(1000)) / 1000);
    sqlite3_bind_text(insert, 5, app.name, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 6, appLower.data(), static_cast<int>(appLower.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 7, app.bundle, -1, SQLITE_STATIC);
    std::string rtf, html;
    const size_t rich = random.below(100);
    const std::string head = text.substr(0, validUtf8Prefix(text.substr(0, 4000)));
    if (rich < 5) {
      rtf = "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl\\f0\\fswiss Helvetica;}\\f0\\fs24 " + head + "}";
      rtf += '\0';
      sqlite3_bind_blob(insert, 8, rtf.data(), static_cast<int>(rtf.size()), SQLITE_STATIC);
    } else {
      sqlite3_bind_null(insert, 8);
    }
    if (rich < 10) {
      html = "<meta charset=\"utf-8\"><p>" + head + "</p>";
      sqlite3_bind_text(insert, 9, html.data(), static_cast<int>(html.size()), SQLITE_STATIC);
    } else {
      sqlite3_bind_null(insert, 9);
    }
    check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT; CREATE INDEX items_date ON items(date); PRAGMA journal_mode=DELETE", nullptr,
                     nullptr, nullptr),
        db);
  sqlite3_close(db);
  return 0;
}
