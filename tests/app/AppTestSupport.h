#pragma once
// What the window suites share: a private settings directory per test, the window opened on
// it, and the log read back as lines.
#include "app/ProxyControl.h"
#include "app/qt/QtSettings.h"
#include "app/qt/Unit1.h"

#include <QFile>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <string>

inline const QString kBindError =
    QStringLiteral("Error: Could not bind socket. Address and port are already in use.");

// The log's lines as they are, the listening line after each start among them.
inline QStringList allLogLines(const TfMain &window) {
  const QString text = window.mLog->toPlainText();
  return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

// Lines without the "Listening on ..." line that follows each "Calvoran Started": the tests of
// other lines need not spell out the addresses; those of the listening line use allLogLines.
// Headless, a client's line may come between the two, written by its connection's thread.
inline QStringList withoutListeningLines(QStringList lines) {
  bool started = false;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    if (lines[i] == QLatin1String(kStartedLine)) {
      started = true;
    } else if (started && lines[i].startsWith(QLatin1String(kListeningPrefix))) {
      lines.removeAt(i--);
      started = false;
    }
  }
  return lines;
}

inline QStringList logLines(const TfMain &window) {
  return withoutListeningLines(allLogLines(window));
}

// A settings location of its own for each test, so no test reads what another one saved.
class SettingsDir {
public:
  QString path() const { return dir_.path(); }
  std::unique_ptr<Settings> settings() const { return std::make_unique<QtSettings>(dir_.path()); }
  // What is on disk, read past any store object still open in this process.
  std::optional<int> storedPort() const {
    QFile file(dir_.filePath(QStringLiteral("Calvoran.conf")));
    if (!file.open(QIODevice::ReadOnly))
      return std::nullopt;
    for (const QByteArray &line : file.readAll().split('\n')) {
      bool ok = false;
      const int port = line.startsWith("port=") ? line.mid(5).trimmed().toInt(&ok) : 0;
      if (ok)
        return port;
    }
    return std::nullopt;
  }
  void storePort(int port) const { QtSettings(dir_.path()).writePort(port); }
  std::string storedAllow() const { return QtSettings(dir_.path()).readAllow(); }
  void storeAllow(const std::string &list) const { QtSettings(dir_.path()).writeAllow(list); }
  // The store's file as a user might have left it.
  void writeRaw(const QByteArray &contents) const {
    QFile file(dir_.filePath(QStringLiteral("Calvoran.conf")));
    if (file.open(QIODevice::WriteOnly))
      file.write(contents);
  }
  std::unique_ptr<TfMain> openWindow(std::optional<QString> portText = std::nullopt,
                                     const std::optional<std::string> &allowText = {},
                                     const std::optional<std::string> &logText = {}) const {
    StartOptions options;
    if (allowText)
      options.allow = *allowText;
    if (logText)
      options.log = *logText;
    auto window = std::make_unique<TfMain>(settings(), std::move(portText), options);
    window->show();
    return window;
  }

private:
  QTemporaryDir dir_;
};
