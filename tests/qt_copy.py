#!/usr/bin/python3
# A Qt 5 application that copies argv[1] as text, argv[2] as HTML and argv[3] as RTF, as a word
# processor copies a styled selection; it shows no window (KWin takes an X11 selection to Wayland
# while an X11 window is active: the test opens one). Writes "+" on standard output once the clipboard is its own,
# and serves it until it is stopped (SIGTERM or SIGINT), when it quits as Qt applications do,
# handing the clipboard to the clipboard manager where there is one.
import signal
import sys

from PyQt5.QtCore import QByteArray, QMimeData, QTimer
from PyQt5.QtWidgets import QApplication

text, html, rtf = sys.argv[1], sys.argv[2], sys.argv[3]
give_up_milliseconds = 20000

app = QApplication([sys.argv[0]])
app.setApplicationName("quillo-qt-copy")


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
QTimer.singleShot(0, copy)
sys.exit(app.exec_())
