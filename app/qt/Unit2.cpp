/*
 * Builds the About dialog and finds the README its link opens. The dialog has a fixed size, and
 * each label sits at an absolute position taken from the Look constants, so no layout moves it.
 * Each time the dialog is shown, showEvent runs FormShow, which copies the main window's caption
 * again and recentres the dialog on the primary screen.
 */
#include "app/qt/Unit2.h"

#include "app/Look.h"
#include "app/qt/LinkLabel.h"
#include "app/qt/Skin.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QUrl>

QString readmePath() {
  // cleanPath resolves any ".." in the path relative to the program's folder, so the tooltip shows
  // a plain path.
  const QString installed = QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                            QStringLiteral("/" CALVORAN_README_FROM_PROGRAM));
  if (QFileInfo::exists(installed))
    return installed;
  return QStringLiteral(CALVORAN_SOURCE_README);
}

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
  // The title keeps the interface font's family but takes a fixed pixel size, so it does not
  // follow the desktop's font size.
  QFont titleFont = interfaceFont();
  titleFont.setPixelSize(kAboutTitlePixels);
  titleFont.setBold(true);
  sLabel1->setFont(titleFont);
  sLabel1->setGeometry(kAboutTitleBox.x, kAboutTitleBox.y, kAboutTitleBox.width,
                       kAboutTitleBox.height);

  sLicence = new QLabel(QString::fromLatin1(kLicenceText), this);
  sLicence->setObjectName(QStringLiteral("sLicence"));
  sLicence->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  sLicence->setGeometry(kAboutLicenceBox.x, kAboutLicenceBox.y, kAboutLicenceBox.width,
                        kAboutLicenceBox.height);

  // A long path loses its middle rather than its file name, measured in the link's own font
  // (the skin's, once polished); the tooltip has all of it.
  const QString readme = readmePath();
  sWebLabel1 = new LinkLabel(QString(), QUrl::fromLocalFile(readme), this);
  sWebLabel1->setObjectName(QStringLiteral("sWebLabel1"));
  sWebLabel1->ensurePolished();
  // The width the text may take is the dialog's width less the link's left offset on each side,
  // which leaves equal margins.
  sWebLabel1->setText(QFontMetrics(sWebLabel1->font())
                          .elidedText(QStringLiteral("README: ") + readme, Qt::ElideMiddle,
                                      kAboutWidth - 2 * kAboutLinkBox.x));
  sWebLabel1->setToolTip(readme);
  // Run after setText so the label is as big as the shortened text before it is moved into place.
  sWebLabel1->adjustSize();
  sWebLabel1->move(kAboutLinkBox.x, kAboutLinkBox.y);
}

void TfAbout::showEvent(QShowEvent *event) {
  // Runs before the base handler, so the caption and place are set before the dialog appears.
  FormShow();
  QDialog::showEvent(event);
}

void TfAbout::FormShow() {
  setWindowTitle(mainWindow_.windowTitle());
  // On the desktop's centre rather than over the main window.
  if (const QScreen *screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}
