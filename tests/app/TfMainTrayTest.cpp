// The main window around its log: the status line and the auto-config address under it, the
// port field's warning, the tray's Start with login, closing where the desktop has no tray and
// where it has one, and a second start.
#include "AppTestSupport.h"
#include "Suites.h"
#include "TestNet.h"

#include "app/Desktop.h"
#include "app/ProxyControl.h"
#include "app/qt/InstanceBell.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>

class TfMainTrayTest : public QObject {
  Q_OBJECT

private slots:
  void init() {
    dir_ = std::make_unique<SettingsDir>();
    port_ = testnet::freePort();
    dir_->storePort(port_);
  }
  void cleanup() { dir_.reset(); }

  // Where it listens and what it has done: the clients as they come and go, each request once
  // it has ended.
  void statusLineFollowsTheProxy() {
    auto window = dir_->openWindow();
    const QString listening = QStringLiteral("Listening on 0.0.0.0:%1").arg(port_);
    QVERIFY2(window->sStatus->text().startsWith(listening), qPrintable(window->sStatus->text()));
    QVERIFY(window->sStatus->text().endsWith(
        QStringLiteral("0 clients now \u00b7 0 requests \u00b7 0 B in, 0 B out")));
    const QString autoConfig = window->sAutoConfig->text();
    QVERIFY2(
        autoConfig.startsWith(QStringLiteral("Proxy auto-config for other devices: http://")) &&
            autoConfig.endsWith(QStringLiteral(":%1/proxy.pac").arg(port_)),
        qPrintable(autoConfig));
    {
      testnet::Client client(port_);
      QVERIFY(client.connected());
      QTRY_VERIFY2(window->sStatus->text().contains(QStringLiteral(" 1 client now ")),
                   qPrintable(window->sStatus->text()));
      QVERIFY(client.send("GET /elsewhere HTTP/1.0\r\n\r\n"));
      QTRY_VERIFY2(window->sStatus->text().contains(QStringLiteral(" 1 request ")),
                   qPrintable(window->sStatus->text()));
    }
    QTRY_VERIFY2(window->sStatus->text().contains(QStringLiteral(" 0 clients now ")),
                 qPrintable(window->sStatus->text()));
    // A refused port leaves the proxy, and the line, where they were.
    window->ePort->setText(QStringLiteral("0"));
    QTest::mouseClick(window->btnSave, Qt::LeftButton);
    QVERIFY(window->sStatus->text().startsWith(listening));
  }

  // Before Save, the field tells what Save would refuse.
  void portFieldSaysWhatIsWrong() {
    auto window = dir_->openWindow();
    for (const char *text : {"80a", "0", "65536", "", "8080", "1"}) {
      window->ePort->setText(QString::fromLatin1(text));
      std::string why;
      const bool valid = portFromText(text, why).has_value();
      QCOMPARE(window->ePort->toolTip(), QString::fromStdString(why));
      QCOMPARE(window->ePort->property("invalid").toBool(), !valid);
      QCOMPARE(window->ePort->toolTip().isEmpty(), valid);
    }
  }

  // Start with login writes the desktop's autostart entry, which starts the program in the
  // tray, and removes it; where the entry cannot be written, the log says so and the check
  // goes back.
  void startWithLoginWritesAndRemovesTheEntry() {
    QTemporaryDir config;
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    auto window = dir_->openWindow();
    QFile entry(config.filePath(QStringLiteral("autostart/calvoran.desktop")));
    QVERIFY(!window->aAutostart->isChecked());
    window->aAutostart->trigger();
    QVERIFY(window->aAutostart->isChecked());
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    entry.close();
    QVERIFY2(text.contains("\nExec=") && text.contains(" --minimized\n"), text.constData());
    window->aAutostart->trigger();
    QVERIFY(!window->aAutostart->isChecked());
    QVERIFY(!entry.exists());

    QDir(config.path()).rmdir(QStringLiteral("autostart"));
    QFile blocker(config.filePath(QStringLiteral("autostart")));
    QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
    blocker.close();
    window->aAutostart->trigger();
    QVERIFY(!window->aAutostart->isChecked());
    QVERIFY2(allLogLines(*window).last().startsWith(QStringLiteral("Error: cannot write ")),
             qPrintable(allLogLines(*window).last()));
    if (saved.isNull())
      qunsetenv("XDG_CONFIG_HOME");
    else
      qputenv("XDG_CONFIG_HOME", saved);
  }

  // With no tray to go to (a bare X server, offscreen), closing the window ends the proxy, as
  // it always did; so does the tray menu's Quit, which exists either way.
  void closingQuitsWhereThereIsNoTray() {
    if (QSystemTrayIcon::isSystemTrayAvailable())
      QSKIP("this desktop has a tray");
    for (bool viaQuit : {false, true}) {
      auto window = dir_->openWindow();
      QVERIFY(!window->trayIcon());
      QVERIFY(window->ps.Active());
      if (viaQuit)
        window->aQuit->trigger();
      else
        QVERIFY(window->close());
      QVERIFY(!window->isVisible());
      QVERIFY(!window->ps.Active());
      QVERIFY(!testnet::Client(port_).connected());
    }
  }

  // With a tray, closing and minimizing hide the window and the proxy goes on; Open brings the
  // window back, Quit ends the proxy.
  void withATrayTheProxyOutlivesTheWindow() {
    auto window = dir_->openWindow();
    window->ShowTrayIcon();
    QVERIFY(window->trayIcon());
    QVERIFY(!window->close());
    QVERIFY(!window->isVisible());
    QVERIFY(window->ps.Active());
    QVERIFY(testnet::Client(port_).connected());
    window->aOpen->trigger();
    QVERIFY(window->isVisible());
    window->showMinimized();
    QTRY_VERIFY(!window->isVisible());
    QVERIFY(window->ps.Active());
    window->aOpen->trigger();
    QVERIFY(window->isVisible() && !window->isMinimized());
    window->aQuit->trigger();
    QVERIFY(!window->isVisible());
    QVERIFY(!window->ps.Active());
    QVERIFY(!testnet::Client(port_).connected());
  }

  // A second start finds the lock taken and rings the first, whose window comes forward; the
  // bell's name goes with the first.
  void aSecondStartBringsTheFirstForward() {
    QTemporaryDir runtime;
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    {
      const SingleInstance first;
      QVERIFY(first.first());
      auto window = dir_->openWindow();
      window->ShowTrayIcon();
      QVERIFY(!window->close());
      const InstanceBell bell([&window] { window->OpenClick(); });
      QVERIFY(bell.listening());
      const SingleInstance second;
      QVERIFY(!second.first());
      QVERIFY(InstanceBell::Ring());
      QTRY_VERIFY(window->isVisible());
    }
    QVERIFY(!InstanceBell::Ring());
    QVERIFY(SingleInstance().first());
    if (saved.isNull())
      qunsetenv("XDG_RUNTIME_DIR");
    else
      qputenv("XDG_RUNTIME_DIR", saved);
  }

private:
  std::unique_ptr<SettingsDir> dir_;
  int port_ = 0;
};

static const bool registered = registerSuite<TfMainTrayTest>("TfMainTrayTest");

#include "TfMainTrayTest.moc"
