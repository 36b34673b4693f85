// The application a selection came from, found through its process.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

struct SourceApp {
  std::string name;
  std::string id;
};

// What a display system tells of the application a selection came from, each clue empty where it
// cannot be had: the application as the history names it, and the other names it goes by.
struct AppClues {
  SourceApp app;            // its desktop entry's Name and id, else a name of its own; empty when unknown
  std::string process;      // its process's name
  std::string instance;     // X11: its window's WM_CLASS, the instance's name and the class's
  std::string windowClass;
  std::string appId;        // Wayland: its window's app_id
  std::string tool;         // the process name of the clipboard tool that owns the selection for it
  pid_t pid = 0;            // the process it was told from; 0 when none was
};

// Whether the application of `clues` goes by `name`: its desktop entry's id (with or without
// ".desktop") or Name, its process name, its window's WM_CLASS instance or class or its app_id, or
// the clipboard tool that copied for it. A whole name, ASCII case ignored; an empty one is none.
bool goesBy(const AppClues& clues, std::string_view name);

// Whether the display system told anything of the application; one it told nothing of goes by no
// name.
bool anyClue(const AppClues& clues);

// The desktop entry of process `pid` (its Name and its desktop file id), found through the
// launcher's hint in its environment, its systemd scope or its process name; else the process
// name for both. Empty when the process cannot be read.
SourceApp sourceOfProcess(pid_t pid);

// The desktop entry of a window's application id (a Wayland app_id, an X11 WM_CLASS): the entry
// whose desktop file id it is, else the one whose StartupWMClass it is, ignoring case; else the
// id itself for both. Empty for an empty id. Every file read is a regular file, read without
// blocking and no further than a cap.
SourceApp sourceOfAppId(std::string_view appId);

// What the process that owns a selection is, for naming the selection's application.
enum class OwnerKind {
  application,
  // A clipboard tool that copies on someone else's behalf (xclip, xsel, wl-copy run from a
  // shell): the application the user was in is the one to name, not the tool.
  clipboardTool,
  // A compositor or its X bridge (mutter, gnome-shell, kwin_wayland, kwin_x11, Xwayland): it owns
  // an X selection on behalf of a Wayland application, which it does not name.
  displayBridge,
};

struct SelectionOwner {
  SourceApp app;  // as sourceOfProcess finds it; empty for a bridge
  OwnerKind kind = OwnerKind::application;
  std::string process;  // the process's name; empty for a bridge
};

// The process `pid` as a selection's owner, its name read once. On X11 its window's WM_CLASS
// (`instance`, `windowClass`, either empty) is a clue too: the application is the desktop entry of
// its launcher's hint or systemd scope; else of that class, then instance (as sourceOfAppId finds
// it); else of its process name; else that name.
SelectionOwner selectionOwner(pid_t pid, std::string_view instance = "", std::string_view windowClass = "");
