#include "app/qt/LinkLabel.h"

#include <QDesktopServices>
#include <QMouseEvent>

LinkLabel::LinkLabel(const QString &text, const QUrl &url, QWidget *parent)
    : QLabel(text, parent), url_(url) {
  // The skin's :hover rule needs hover events, which plain labels do not get.
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
  setToolTip(url.toString());
}

void LinkLabel::mouseReleaseEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
    QDesktopServices::openUrl(url_);
  QLabel::mouseReleaseEvent(event);
}
