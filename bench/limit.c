/* What SQLite itself costs: the tool's statements, bindings and open flags, writing only the raw
   fields through one large buffer. The benchmark's yardstick.
   Usage: limit DB recent N | limit DB search PATTERN N | limit DB add  (add reads stdin)
   recent-held and search-held keep the whole output in memory and write it at the end: the floor
   of any program that holds its rows before writing them. */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char *select_recent =
    "SELECT text, date, appName, bundleID, rtf, html FROM items ORDER BY date DESC LIMIT ?";
static const char *select_search =
    "SELECT text, date, appName, bundleID, rtf, html FROM items WHERE text_lc LIKE ? ESCAPE '\\' OR "
    "appName_lc LIKE ? ESCAPE '\\'\nORDER BY date DESC LIMIT ?";
static const char *insert =
    "INSERT OR REPLACE INTO items(id, text, text_lc, date, appName, appName_lc, bundleID)\nVALUES(?,?,?,?,?,?,?)";

static void die(sqlite3 *db) {
  fprintf(stderr, "limit: %s\n", sqlite3_errmsg(db));
  exit(1);
}

static void field(FILE *out, sqlite3_stmt *statement, int column) {
  const void *bytes = sqlite3_column_blob(statement, column);
  fwrite(bytes, 1, (size_t)sqlite3_column_bytes(statement, column), out);
  fputc('\t', out);
}

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  const int adding = strcmp(argv[2], "add") == 0;
  sqlite3 *db = NULL;
  if (sqlite3_open_v2(argv[1], &db, (adding ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX, NULL) != SQLITE_OK) die(db);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt *statement = NULL;
  if (adding) {
    size_t size = 0, capacity = 1 << 20;
    char *text = malloc(capacity);
    size_t n;
    while ((n = fread(text + size, 1, capacity - size, stdin)) > 0) {
      size += n;
      if (size == capacity) text = realloc(text, capacity *= 2);
    }
    if (sqlite3_prepare_v2(db, insert, -1, &statement, NULL) != SQLITE_OK) die(db);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    sqlite3_bind_text(statement, 1, "00000000-0000-4000-8000-000000000000", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text64(statement, 2, text, size, SQLITE_TRANSIENT, SQLITE_UTF8);
    sqlite3_bind_text64(statement, 3, text, size, SQLITE_TRANSIENT, SQLITE_UTF8);
    sqlite3_bind_double(statement, 4, (double)now.tv_sec + now.tv_nsec / 1e9);
    sqlite3_bind_text(statement, 5, "Terminal", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 6, "terminal", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 7, "cli.quillo.add", -1, SQLITE_TRANSIENT);
    if (sqlite3_step(statement) != SQLITE_DONE) die(db);
  } else {
    static char buffer[1 << 16];
    const int searching = strncmp(argv[2], "search", 6) == 0;
    /* Held: one buffer larger than any output here, touched only as far as it fills, written once
       at the end. */
    const int held = strstr(argv[2], "-held") != NULL;
    const size_t heldCapacity = (size_t)4 << 30;
    if (held) setvbuf(stdout, malloc(heldCapacity), _IOFBF, heldCapacity);
    else setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    FILE *out = stdout;
    if (sqlite3_prepare_v2(db, searching ? select_search : select_recent, -1, &statement, NULL) != SQLITE_OK) die(db);
    if (searching) {
      sqlite3_bind_text(statement, 1, argv[3], -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(statement, 2, argv[3], -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(statement, 3, atoll(argv[4]));
    } else {
      sqlite3_bind_int64(statement, 1, atoll(argv[3]));
    }
    int result;
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
      field(out, statement, 0);
      double date = sqlite3_column_double(statement, 1);
      fwrite(&date, sizeof date, 1, out);
      for (int column = 2; column < 6; ++column) field(out, statement, column);
      fputc('\n', out);
    }
    if (result != SQLITE_DONE) die(db);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return 0;
}
