// The one-line preview and the list row.
#include "quillo_cli/output/list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "quillo_cli/output/dates.h"
#include "quillo_cli/text.h"

namespace {

std::string repeat(std::string_view piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

const std::string kBreak = " \u23CE ";

}  // namespace

TEST(Preview, JoinsLinesAndCutsAfterOneHundredCharacters) {
  const std::string emoji = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // thumbs up, medium skin tone
  const std::string accented = "e\xCC\x81";                      // e + combining acute accent
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";   // two regional indicators
  const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // woman ZWJ girl
  struct Case {
    std::string text, preview;
  };
  const Case cases[] = {
      {"a\r\nb", "a" + kBreak + "b"},
      {"a\n\nb", "a" + kBreak + "b"},
      {"\na\nb\n", "a" + kBreak + "b"},
      {"a\u2028b", "a" + kBreak + "b"},
      {"a\u2029b", "a" + kBreak + "b"},
      {"a\xC2\x85" "b", "a" + kBreak + "b"},
      {"a\vb", "a" + kBreak + "b"},
      {"a\fb", "a" + kBreak + "b"},
      {"a\rb", "a" + kBreak + "b"},
      {"", ""},
      {"\n\r\n", ""},
      {"a\tb", "a\tb"},
      {"  spaced  ", "  spaced  "},
      {repeat("x", 150), repeat("x", 100)},
      {repeat("y", 98) + "\nmore text", repeat("y", 98) + " \u23CE"},
      {repeat("z", 99) + "\nmore", repeat("z", 99) + " "},
      {repeat(emoji, 100), repeat(emoji, 100)},
      {repeat(emoji, 101), repeat(emoji, 100)},
      {repeat(accented, 100), repeat(accented, 100)},
      {repeat(accented, 120), repeat(accented, 100)},
      {repeat(flag, 120), repeat(flag, 100)},
      {repeat(family, 101), repeat(family, 100)},
      {repeat("ab\n", 40), repeat("ab" + kBreak, 20)},
      // A combining mark after a break joins the separator's last space.
      {"a\n\xCC\x81" "b", "a \u23CE \xCC\x81" "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(preview(c.text), c.preview) << c.text;
}

TEST(Preview, SeesTheEndOfPlainAsciiWhereverItFalls) {
  // Runs of plain ASCII are taken a word at a time: the byte that ends one may sit anywhere in it.
  struct Byte {
    std::string bytes, shown;
  };
  const Byte enders[] = {{"\n", kBreak}, {"\x1F", "\x1F"}, {"\x7F", "\x7F"}, {"\xC3\xA9", "\xC3\xA9"},
                         {"\x80", std::string(kReplacement)}, {"\t", "\t"}};
  for (int before = 1; before <= 17; ++before) {
    for (const Byte& ender : enders) {
      const std::string text = repeat("a", before) + ender.bytes + "~bcdefghijklmnopq";
      EXPECT_EQ(preview(text), repeat("a", before) + ender.shown + "~bcdefghijklmnopq") << before << " " << text;
    }
  }
}

TEST(Preview, ShowsIllFormedBytesAsTheirReplacement) {
  // The list previews stored bytes straight away; it must show what the decoded text would.
  const std::string cases[] = {
      "caf\xE9 au lait",         "\xFF\xFE\n\xC0\xAF",    "ab\xE2\x82",         "\xF0\x9F\x91\n\xF0\x9F\x91\x8D",
      "\xED\xA0\x80 surrogate", "e\xCC\x81\xCC",        repeat("x\x80", 120), "\xEF\xBF\xBD genuine",
  };
  for (const std::string& text : cases) EXPECT_EQ(preview(text), preview(decodeUtf8(text))) << text;
}

TEST(Preview, ReadsNoFurtherThanItShows) {
  // The cost does not grow with the text: a 100 MB entry previews at once.
  const std::string huge(100 << 20, 'q');
  EXPECT_EQ(preview(huge), repeat("q", 100));
}

TEST(ListRow, IsTabSeparated) {
  setenv("TZ", "UTC", 1);
  const ListDates dates;
  Entry entry{"first\nsecond", 1714555859.9, "Notes\tApp", "com.example.notes", {}, {}};
  EXPECT_EQ(listRow(3, entry, dates), "3\t05-01 09:30\tNotes\tApp\tfirst" + kBreak + "second");
}

TEST(ListRow, ShowsControlCharactersVisiblyOnATerminal) {
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"\x1B]0;title\x07", "\u241B]0;title\u2407"},
      {"\x1B[2J", "\u241B[2J"},
      {std::string("a\0b\bc\x7F", 6), "a\u2400b\u2408c\u2421"},
      {"\x1F\x01", "\u241F\u2401"},
      {"\xC2\x9B" "31m \xC2\x80 \xC2\x9F", "<U+009B>31m <U+0080> <U+009F>"},
      // TAB stays, and so does everything printable, U+00A0 and U+2400 themselves included.
      {"a\tb \xC2\xA0 \xE2\x90\x80 \xC3\xA9", "a\tb \xC2\xA0 \xE2\x90\x80 \xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(visibleControls(c.text), c.shown) << c.text;

  setenv("TZ", "UTC", 1);
  const ListDates dates;
  const Entry entry{"\x1B[2Jwiped\nnext", 1714555859.9, "App\n\x1B[31m", "", {}, {}};
  EXPECT_EQ(listRow(1, entry, dates, true), "1\t05-01 09:30\tApp\u240A\u241B[31m\t\u241B[2Jwiped" + kBreak + "next");
  // In a pipe the row stays byte for byte.
  EXPECT_EQ(listRow(1, entry, dates), "1\t05-01 09:30\tApp\n\x1B[31m\t\x1B[2Jwiped" + kBreak + "next");
}

TEST(Dates, LocalAndUtc) {
  struct Case {
    const char* zone;
    double date;
    const char* list;
    const char* iso;
  };
  const Case cases[] = {
      {"UTC", 1714555859.9, "05-01 09:30", "2024-05-01T09:30:59Z"},
      {"EET-2", 1714555859.9, "05-01 11:30", "2024-05-01T09:30:59Z"},
      {"America/New_York", 1714555800, "05-01 05:30", "2024-05-01T09:30:00Z"},
      {"UTC", 0, "01-01 00:00", "1970-01-01T00:00:00Z"},
      {"UTC", -0.5, "12-31 23:59", "1969-12-31T23:59:59Z"},
      {"UTC", 951782400, "02-29 00:00", "2000-02-29T00:00:00Z"},
      // Dates no calendar can show are held at the years 1 and 9999.
      {"UTC", 1e300, "12-31 23:59", "9999-12-31T23:59:59Z"},
      {"UTC", -1e300, "01-01 00:00", "0001-01-01T00:00:00Z"},
      {"UTC", HUGE_VAL, "12-31 23:59", "9999-12-31T23:59:59Z"},
      {"UTC", -HUGE_VAL, "01-01 00:00", "0001-01-01T00:00:00Z"},
      {"UTC", std::nan(""), "01-01 00:00", "1970-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    const ListDates dates;  // reads TZ
    EXPECT_EQ(listDate(dates, c.date), c.list) << c.zone << " " << c.date;
    EXPECT_EQ(isoDate(c.date), c.iso) << c.date;
  }
  setenv("TZ", "UTC", 1);
  tzset();
}
