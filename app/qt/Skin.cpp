/*
 * Gives the program its look: the Fusion style, a palette, a style sheet whose rules pick widgets
 * by object name, class and the invalid property, and an icon painted in code at seven sizes.
 * applySkin sets all of them on the application; calvoranIcon and interfaceFont also serve callers
 * on their own.
 */
#include "app/qt/Skin.h"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QStyleFactory>

namespace {

// Slate greys around one blue accent; the log stays black on white for reading.
constexpr const char *kStyleSheet = R"(
QWidget#fMain, QDialog#fAbout {
  background: #eef1f5;
}
QLabel {
  color: #1d2733;
}
QLabel#sWebLabel1 {
  color: #1f3a93;
  font-weight: bold;
}
QLabel#sWebLabel1:hover {
  color: #2d6cdf;
  text-decoration: underline;
}
QPlainTextEdit#mLog {
  background: #ffffff;
  color: #000000;
  border: 1px solid #b4bfcb;
  selection-background-color: #2d6cdf;
  selection-color: #ffffff;
}
QLineEdit {
  background: #ffffff;
  color: #000000;
  border: 1px solid #9aa7b4;
  border-radius: 3px;
  padding: 0px 3px;
  selection-background-color: #2d6cdf;
  selection-color: #ffffff;
}
QLineEdit:focus {
  border-color: #2d6cdf;
}
QLineEdit[invalid="true"] {
  border-color: #c0392b;
}
QPushButton {
  color: #1d2733;
  background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff, stop:1 #e2e7ed);
  border: 1px solid #9aa7b4;
  border-radius: 3px;
  padding: 0px 6px;
}
QPushButton:hover {
  background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff, stop:1 #d9e6fb);
  border-color: #2d6cdf;
}
QPushButton:focus {
  border-color: #2d6cdf;
}
QPushButton:pressed {
  background: #c8d7ee;
}
QPushButton#btnClear {
  padding: 0px;
  border-radius: 2px;
  font-weight: bold;
}
)";

// The unqualified setColor calls fill every colour group, so the three Disabled lines must come
// last or those calls would overwrite them; disabled text then turns grey while active and
// inactive windows look alike.
QPalette skinPalette() {
  QPalette p;
  const QColor window("#eef1f5");
  const QColor text("#1d2733");
  const QColor accent("#2d6cdf");
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, Qt::white);
  p.setColor(QPalette::AlternateBase, QColor("#f6f8fa"));
  p.setColor(QPalette::Text, Qt::black);
  p.setColor(QPalette::Button, QColor("#e8ecf1"));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::Highlight, accent);
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, QColor("#1f3a93"));
  p.setColor(QPalette::ToolTipBase, QColor("#ffffe8"));
  p.setColor(QPalette::ToolTipText, Qt::black);
  p.setColor(QPalette::PlaceholderText, QColor("#7a8794"));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor("#8a96a3"));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor("#8a96a3"));
  p.setColor(QPalette::Disabled, QPalette::Text, QColor("#8a96a3"));
  return p;
}

// Drawn on a 64-unit grid, as calvoran.svg is: a blue tile with two arrows passing each other,
// traffic going out and coming back through the proxy.
QPixmap iconPixmap(int size) {
  // The tile's rounded corners stay transparent only because the pixmap is cleared first.
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Maps the 64-unit grid to pixels: at size 16 the scale is 0.25, so the 56-unit tile is 14
  // pixels wide with a 1-pixel margin.
  painter.scale(size / 64.0, size / 64.0);
  QLinearGradient tile(0, 4, 0, 60);
  tile.setColorAt(0, QColor("#2d6cdf"));
  tile.setColorAt(1, QColor("#1f3a93"));
  painter.setPen(Qt::NoPen);
  painter.setBrush(tile);
  painter.drawRoundedRect(QRectF(4, 4, 56, 56), 12, 12);
  painter.setBrush(Qt::white);
  // Shaft and head overlap between x 36 and 38; simplified() merges them into one outline so the
  // path's default odd-even fill does not leave the overlap as a hole.
  QPainterPath out;
  out.addRect(QRectF(14, 21, 24, 6));
  out.moveTo(36, 14);
  out.lineTo(50, 24);
  out.lineTo(36, 34);
  out.closeSubpath();
  QPainterPath back;
  back.addRect(QRectF(26, 37, 24, 6));
  back.moveTo(28, 30);
  back.lineTo(14, 40);
  back.lineTo(28, 50);
  back.closeSubpath();
  painter.drawPath(out.simplified());
  painter.drawPath(back.simplified());
  return pixmap;
}

} // namespace

QIcon calvoranIcon() {
  QIcon icon;
  // Each size is painted at its own scale, so small icons are not shrunk from a large one.
  for (int size : {16, 24, 32, 48, 64, 128, 256})
    icon.addPixmap(iconPixmap(size));
  return icon;
}

QFont interfaceFont() {
  QFont font;
  // Narrow sans faces first: the window's fixed layout was measured for them.
  font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Arial"),
                    QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
  // A pixel size rather than a point size keeps the text as many pixels high as the layout was
  // measured for, on any screen.
  font.setPixelSize(kFontPixels);
  return font;
}

void applySkin(QApplication &application) {
  // Without Fusion the default style stays; the palette, style sheet and icon are applied all the
  // same.
  if (QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion")))
    application.setStyle(fusion);
  application.setPalette(skinPalette());
  application.setStyleSheet(QString::fromLatin1(kStyleSheet));
  application.setWindowIcon(calvoranIcon());
}
