#pragma once
// The About window: product name and version, the maker, a link to the maker's site. Created
// hidden, shown modally by the main window as often as the user likes; its caption is the main
// window's, copied at every show. User-interface thread only.
#include <QDialog>

class LinkLabel;
class QLabel;

class TfAbout : public QDialog {
  Q_OBJECT
public:
  // `mainWindow` gives the caption and is the parent.
  explicit TfAbout(QWidget &mainWindow);

  QLabel *sLabel1 = nullptr;
  LinkLabel *sWebLabel1 = nullptr;

protected:
  void showEvent(QShowEvent *event) override;

private:
  void FormShow();

  QWidget &mainWindow_;
};
