#pragma once
// A one-line label that opens an address (a web page, a local file) when clicked; the skin colours
// it and changes the colour while the pointer is over it. Owned by its parent widget;
// user-interface thread only.
#include <QLabel>
#include <QUrl>

class LinkLabel : public QLabel {
  Q_OBJECT
public:
  LinkLabel(const QString &text, const QUrl &url, QWidget *parent = nullptr);

  const QUrl &url() const { return url_; }

protected:
  void mouseReleaseEvent(QMouseEvent *event) override;

private:
  QUrl url_;
};
