#pragma once
// The program's look: one palette, one style sheet and the icon, shared by both windows.
// User-interface thread only, after the application object exists.
#include "app/Look.h"

#include <QString>
#include <QUrl>

class QApplication;
class QFont;
class QIcon;

// Fusion with the program's palette, style sheet and window icon, for every window; the font
// stays the desktop's.
void applySkin(QApplication &application);
// The program's own icon (the same drawing as calvoran.svg), at the usual sizes.
QIcon calvoranIcon();
// The compact font the About window's fixed layout is measured for (the main window takes the
// desktop's).
QFont interfaceFont();
