#include "app/qt/Unit2.h"

#include "app/qt/LinkLabel.h"
#include "app/qt/Skin.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

TfAbout::TfAbout(QWidget &mainWindow)
    : QDialog(&mainWindow, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                               Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      mainWindow_(mainWindow) {
  setObjectName(QStringLiteral("fAbout"));
  setFont(interfaceFont());
  setModal(true);
  setFixedSize(321, 135);

  sLabel1 = new QLabel(QStringLiteral("%1\nby %2")
                           .arg(QString::fromLatin1(kCaption), QString::fromLatin1(kMakerName)),
                       this);
  sLabel1->setObjectName(QStringLiteral("sLabel1"));
  QFont titleFont = interfaceFont();
  titleFont.setPixelSize(16);
  titleFont.setBold(true);
  sLabel1->setFont(titleFont);
  sLabel1->setGeometry(8, 16, 269, 38);

  const QUrl site(QString::fromLatin1(kMakerUrl));
  sWebLabel1 = new LinkLabel(QStringLiteral("Visit %1").arg(site.host()), site, this);
  sWebLabel1->setObjectName(QStringLiteral("sWebLabel1"));
  sWebLabel1->adjustSize();
  sWebLabel1->move(8, 111);
}

void TfAbout::showEvent(QShowEvent *event) {
  FormShow();
  QDialog::showEvent(event);
}

void TfAbout::FormShow() {
  setWindowTitle(mainWindow_.windowTitle());
  // On the desktop's centre rather than over the main window.
  if (const QScreen *screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}
