#!/usr/bin/python3
# A Qt 5 application that copies argv[1] as text, argv[2] as HTML and argv[3] as RTF once its
# window is active, as a word processor copies a styled selection (KWin takes an X11 client's
# selection to Wayland only from the active window). Writes "+" on standard output once the
# clipboard is its own, and serves it until it is stopped (SIGTERM or SIGINT), when it quits as Qt
# applications do, handing the clipboard to the clipboard manager where there is one.
import signal
import sys

from PyQt5.QtCore import QByteArray, QMimeData, QTimer
from PyQt5.QtWidgets import QApplication, QLabel

text, html, rtf = sys.argv[1], sys.argv[2], sys.argv[3]
give_up_milliseconds = 20000

app = QApplication([sys.argv[0]])
app.setApplicationName("quillo-qt-copy")


def copy_when_active(waited):
    if window.isActiveWindow():
        copy()
    elif waited >= give_up_milliseconds:
        print(f"the window did not become active within {give_up_milliseconds} ms", file=sys.stderr)
        app.exit(1)
    else:
        QTimer.singleShot(20, lambda: copy_when_active(waited + 20))


def copy():
    data = QMimeData()
    data.setText(text)
    data.setHtml(html)
    data.setData("text/rtf", QByteArray(rtf.encode()))
    app.clipboard().setMimeData(data)
    wait_for_ownership(0)


def wait_for_ownership(waited):
    if app.clipboard().ownsClipboard():
        sys.stdout.write("+")
        sys.stdout.flush()
    elif waited >= give_up_milliseconds:
        print("the clipboard did not become ours", file=sys.stderr)
        app.exit(1)
    else:
        QTimer.singleShot(20, lambda: wait_for_ownership(waited + 20))


# Python handles signals only between Qt's events: a timer lets it look often.
for number in (signal.SIGTERM, signal.SIGINT):
    signal.signal(number, lambda *_: app.quit())
tick = QTimer()
tick.start(50)
tick.timeout.connect(lambda: None)
window = QLabel(text)
window.resize(320, 200)
window.show()
window.activateWindow()
QTimer.singleShot(0, lambda: copy_when_active(0))
sys.exit(app.exec_())
