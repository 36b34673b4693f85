#!/usr/bin/env bash
# Installs what building and testing quillo-cli needs, with apt-get, when it is missing.
# Usage: scripts/deps.sh [build|demo|test]   (demo adds the sqlite3 shell that makes the sample
# history, test what the test suite needs; build is the default)
set -euo pipefail

packages=(build-essential cmake pkg-config libsqlite3-dev libutf8proc-dev libxcb1-dev libwayland-dev libwayland-bin
  libxcb-xfixes0-dev libxcb-res0-dev)
if [ "${1:-build}" = demo ]; then
  packages+=(sqlite3)
fi
if [ "${1:-build}" = test ]; then
  packages+=(libgtest-dev googletest rapidjson-dev clang libclang-rt-14-dev)
  # --- clipboard test peers ---
  # Display servers, clipboard readers and a clipboard manager that the copy tests run against.
  packages+=(xvfb xclip xsel sway wl-clipboard cinnamon-settings-daemon)
  # A GTK window for the tests that name a copy's application after the active window, and KDE's
  # compositor, whose virtual session tells the active window through Plasma's protocol.
  packages+=(python3-gi gir1.2-gtk-3.0 kwin-wayland)
  # The two desktops as a session has them: headless mutter, which starts Xwayland and runs in a
  # D-Bus session of its own (dbus-run-session), KWin with Xwayland, and a GTK 4 application.
  packages+=(mutter xwayland dbus-daemon gir1.2-gtk-4.0)
  # A Qt application that copies text, HTML and RTF and hands its clipboard over when it quits.
  packages+=(python3-pyqt5)
  # --- end of clipboard test peers ---
  # The macOS files built against GNUstep (quillo-cli-gnustep) and its pasteboard server, gpbs.
  packages+=(libgnustep-gui-dev gnustep-back0.29)
  # Manual page linters, the shells the completions run in, dpkg-shlibdeps for the package and
  # Debian's checker of it.
  packages+=(mandoc groff man-db bash-completion zsh fish dpkg-dev lintian)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "installing: ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
