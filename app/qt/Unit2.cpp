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
  setFixedSize(kAboutWidth, kAboutHeight);

  sLabel1 = new QLabel(QString::fromLatin1(kAboutTitleText), this);
  sLabel1->setObjectName(QStringLiteral("sLabel1"));
  QFont titleFont = interfaceFont();
  titleFont.setPixelSize(kAboutTitlePixels);
  titleFont.setBold(true);
  sLabel1->setFont(titleFont);
  sLabel1->setGeometry(kAboutTitleBox.x, kAboutTitleBox.y, kAboutTitleBox.width,
                       kAboutTitleBox.height);

  const QUrl site(QString::fromLatin1(kMakerUrl));
  sWebLabel1 = new LinkLabel(QString::fromLatin1(kAboutLinkText), site, this);
  sWebLabel1->setObjectName(QStringLiteral("sWebLabel1"));
  sWebLabel1->adjustSize();
  sWebLabel1->move(kAboutLinkBox.x, kAboutLinkBox.y);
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
