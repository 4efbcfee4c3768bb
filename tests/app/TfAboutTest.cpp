// The About window: its texts, the README it points to, its caption taken from the main window,
// and the proxy's log going on while it is open.
#include "AppTestSupport.h"
#include "Suites.h"
#include "TestNet.h"

#include "app/qt/LinkLabel.h"
#include "app/qt/Unit2.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

class TfAboutTest : public QObject {
  Q_OBJECT

private slots:
  void init() {
    dir_ = std::make_unique<SettingsDir>();
    port_ = testnet::freePort();
    dir_->storePort(port_);
    fMain_ = dir_->openWindow();
    fAbout_ = std::make_unique<TfAbout>(*fMain_);
    fMain_->SetAboutWindow(fAbout_.get());
  }
  void cleanup() {
    fAbout_.reset();
    fMain_.reset();
    dir_.reset();
  }

  void createdHiddenWithItsTexts() {
    QVERIFY(!fAbout_->isVisible());
    QCOMPARE(fAbout_->objectName(), QStringLiteral("fAbout"));
    QCOMPARE(fAbout_->size(), QSize(321, 135));
    QVERIFY(fAbout_->sLabel1->text().startsWith(QStringLiteral("Calvoran v1.3\n")));
    QVERIFY(fAbout_->sLicence->text().startsWith(QStringLiteral("No licence has been granted")));
    QCOMPARE(fAbout_->findChild<QLabel *>("sWebLabel1"), fAbout_->sWebLabel1);
    QCOMPARE(fAbout_->findChild<QLabel *>("sLicence"), fAbout_->sLicence);

    // Run from the build tree: the source tree's README, named, and within the window.
    const QUrl readme = fAbout_->sWebLabel1->url();
    QVERIFY(readme.isLocalFile());
    QCOMPARE(readme.fileName(), QStringLiteral("README.md"));
    QVERIFY(QFileInfo::exists(readme.toLocalFile()));
    QVERIFY(fAbout_->sWebLabel1->text().startsWith(QStringLiteral("README: ")));
    QCOMPARE(fAbout_->sWebLabel1->toolTip(), readme.toLocalFile());
    QVERIFY(fAbout_->sWebLabel1->geometry().right() < fAbout_->width());
    QCOMPARE(fMain_->sWebLabel1->url(), readme);
  }

  // Installed, the program opens the README under share/doc beside its bin folder.
  void installedReadmeComesFirst() {
    QDir prefix(QCoreApplication::applicationDirPath());
    QVERIFY(prefix.cdUp());
    const QString installed =
        QDir::cleanPath(prefix.filePath(QStringLiteral("share/doc/calvoran/README.md")));
    QVERIFY2(!prefix.exists(QStringLiteral("share")), "the test's prefix is in use");
    const auto removed = qScopeGuard(
        [&prefix] { QDir(prefix.filePath(QStringLiteral("share"))).removeRecursively(); });
    QVERIFY(QDir().mkpath(QFileInfo(installed).path()));
    QFile file(installed);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const TfAbout about(*fMain_);
    QCOMPARE(about.sWebLabel1->url(), QUrl::fromLocalFile(installed));
  }

  void captionIsTheMainWindowsAtEveryShow() {
    fAbout_->show();
    QCOMPARE(fAbout_->windowTitle(), QStringLiteral("Calvoran v1.3"));
    fAbout_->hide();
    fMain_->setWindowTitle(QStringLiteral("Renamed"));
    fAbout_->show();
    QCOMPARE(fAbout_->windowTitle(), QStringLiteral("Renamed"));
    fAbout_->hide();
  }

  // Opened by its button, modal, and the connections' lines keep arriving in the main log.
  void logGoesOnWhileItIsOpen() {
    bool modal = false;
    QString caption;
    QString seen;
    int clientPort = 0;
    // Closes the window whatever happens, so no test stays in its modal loop.
    QTimer::singleShot(15000, fAbout_.get(), &QDialog::reject);
    QTimer::singleShot(0, fAbout_.get(), [&] {
      modal = QApplication::activeModalWidget() == fAbout_.get();
      caption = fAbout_->windowTitle();
      testnet::Client client(port_);
      clientPort = client.port();
      if (QTest::qWaitFor([&] { return logLines(*fMain_).size() >= 2; }, 10000))
        seen = logLines(*fMain_).value(1);
      fAbout_->reject();
    });
    QTest::mouseClick(fMain_->btnAbout, Qt::LeftButton);
    QVERIFY(modal);
    QCOMPARE(caption, QStringLiteral("Calvoran v1.3"));
    QCOMPARE(seen, QStringLiteral("Request from: 127.0.0.1:%1").arg(clientPort));
    QVERIFY(!fAbout_->isVisible());
  }

private:
  std::unique_ptr<SettingsDir> dir_;
  int port_ = 0;
  std::unique_ptr<TfMain> fMain_;
  std::unique_ptr<TfAbout> fAbout_;
};

static const bool registered = registerSuite<TfAboutTest>("TfAboutTest");

#include "TfAboutTest.moc"
