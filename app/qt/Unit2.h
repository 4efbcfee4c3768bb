#pragma once
// The About window: product name and version, the maker, the licence, and where the README is,
// which a click opens. Created hidden, shown modally by the main window as often as the user
// likes; its caption is the main window's, copied at every show. User-interface thread only.
#include <QDialog>
#include <QString>

class LinkLabel;
class QLabel;

class TfAbout : public QDialog {
  Q_OBJECT
public:
  // `mainWindow` gives the caption and is the parent.
  explicit TfAbout(QWidget &mainWindow);

  QLabel *sLabel1 = nullptr;
  QLabel *sLicence = nullptr;
  LinkLabel *sWebLabel1 = nullptr;

protected:
  void showEvent(QShowEvent *event) override;

private:
  void FormShow();

  QWidget &mainWindow_;
};

// The README the links open: README.md where the package and "cmake --install" put it, found
// from the program's own folder; where the program runs from a build tree, nothing is installed
// and it is the source tree's.
QString readmePath();
