# Homebrew formula of quillo-cli: the tool, its pasteboard module, manual page and completions.
class QuilloCli < Formula
  desc "Quillo's selection history from the terminal"
  homepage "https://quillo.example"
  # The release's source tarball. The macOS workflow installs the checkout instead: it puts a
  # git archive of it, with its checksum, in this line's place, in a tap of its own.
  url "https://quillo.example/releases/quillo-cli-0.1.0.tar.gz"
  license "MIT"

  depends_on "cmake" => :build
  # CMake finds utf8proc through its pkg-config file.
  depends_on "pkgconf" => :build
  depends_on "utf8proc"
  # The SDK's SQLite on macOS.
  uses_from_macos "sqlite"

  def install
    system "cmake", "-S", ".", "-B", "build", *std_cmake_args
    system "cmake", "--build", "build"
    # bin/quillo-cli, lib/quillo-cli/modules/quillo-cli-pasteboard.so, share/man/man1/quillo-cli.1.gz,
    # share/doc/quillo-cli, and the completions in share/{bash-completion,zsh,fish}.
    system "cmake", "--install", "build"
  end

  test do
    # Foundation finds the Application Support directory below the home directory that
    # CFFIXED_USER_HOME names, where it is set, and not below $HOME.
    ENV["HOME"] = testpath
    ENV["CFFIXED_USER_HOME"] = testpath
    data = testpath/"Library/Application Support/Quillo"
    data.mkpath
    system "sqlite3", data/"history.sqlite", <<~SQL
      CREATE TABLE items(id TEXT PRIMARY KEY, text, text_lc, date REAL, appName, appName_lc, bundleID, rtf BLOB, html);
      CREATE INDEX items_date ON items(date);
      INSERT INTO items(id, text, text_lc, date, appName, appName_lc, bundleID) VALUES
        ('brew-1', 'Brewed on a Mac', 'brewed on a mac', 1700000000, 'Terminal', 'terminal', 'com.apple.Terminal'),
        ('brew-2', 'Second entry: Grüße', 'second entry: grüße', 1700000100, 'Notes', 'notes', 'com.apple.Notes');
    SQL

    # The tool writes UTF-8 whatever the test's locale.
    quillo = ->(arguments) { shell_output("#{bin}/quillo-cli #{arguments}").force_encoding(Encoding::UTF_8) }
    # Newest first, numbered; the date column is in the local time zone, so only its shape is known.
    rows = quillo.call("history").lines
    assert_equal 2, rows.length
    newest = /\A1\t\d\d-\d\d \d\d:\d\d\tNotes\tSecond entry: Grüße\n\z/
    assert_match newest, rows[0]
    assert_match(/\A2\t\d\d-\d\d \d\d:\d\d\tTerminal\tBrewed on a Mac\n\z/, rows[1])
    # A search folds case beyond ASCII (utf8proc) and numbers within its result; JSON dates are UTC.
    assert_match newest, quillo.call("search GRÜ")
    assert_match '"date" : "2023-11-14T22:13:20Z"', quillo.call("search --json brewed")
    assert_empty quillo.call("search nothing-here")
    assert_predicate man1/"quillo-cli.1.gz", :exist?
    assert_predicate zsh_completion/"_quillo-cli", :exist?
    assert_predicate lib/"quillo-cli/modules/quillo-cli-pasteboard.so", :exist?
  end
end
