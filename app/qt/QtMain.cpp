// The Qt window as the program's entry opens it, on Linux.
#include "app/Window.h"

#include "app/Desktop.h"
#include "app/Options.h"
#include "app/qt/InstanceBell.h"
#include "app/qt/QtSettings.h"
#include "app/qt/Skin.h"
#include "app/qt/Unit1.h"
#include "app/qt/Unit2.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

const char *const kWindowOptionsHelp =
    "Qt's own options (-platform, -style...) are accepted with the window.\n";
const char *const kNoDisplayHelp =
    "\n                 This is also how Calvoran runs when there is no display.";

namespace {

bool hasDisplay() {
  auto set = [](const char *name) {
    const char *value = std::getenv(name);
    return value && *value;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// The window system platform Qt will use: "-platform NAME" on the command line, else
// QT_QPA_PLATFORM; empty for Qt's default.
std::string_view chosenPlatform(const Options &options) {
  for (std::size_t i = 0; i < options.rest.size(); ++i) {
    const std::string_view arg = options.rest[i];
    if ((arg == "-platform" || arg == "--platform") && i + 1 < options.rest.size())
      return options.rest[i + 1];
    if (arg.starts_with("-platform="))
      return arg.substr(10);
  }
  const char *platform = std::getenv("QT_QPA_PLATFORM");
  return platform ? platform : "";
}

// Qt's default and the desktop platforms need a display; offscreen, VNC or a frame buffer
// (which a user picks by name) do not.
bool needsDisplay(std::string_view platform) {
  return platform.empty() || platform.find("xcb") != std::string_view::npos ||
         platform.find("wayland") != std::string_view::npos;
}

} // namespace

std::optional<std::string> whyNoWindow(const Options &options) {
  if (!hasDisplay() && needsDisplay(chosenPlatform(options)))
    return "no display (DISPLAY and WAYLAND_DISPLAY are unset)";
  return std::nullopt;
}

int runWindow(char *program, const Options &options) {
  // Both outlive the application object, which keeps references to them.
  std::vector<char *> qtArgs{program};
  qtArgs.insert(qtArgs.end(), options.rest.begin(), options.rest.end());
  qtArgs.push_back(nullptr);
  int qtArgc = static_cast<int>(qtArgs.size()) - 1;

  QApplication application(qtArgc, qtArgs.data());
  // Whatever Qt did not take as its own is not ours either.
  const QStringList left = QCoreApplication::arguments();
  if (left.size() > 1)
    return usageError("unrecognized option '" + left[1].toStdString() + "'");
  // One window per user: a second start brings the first forward and ends (one started with the
  // session, --minimized, only ends).
  const SingleInstance instance;
  if (!instance.first()) {
    if (!options.minimized && !InstanceBell::Ring())
      std::fputs("calvoran: already running, and its window could not be reached\n", stderr);
    return 0;
  }
  QApplication::setApplicationName(QStringLiteral("Calvoran"));
  QApplication::setApplicationVersion(QStringLiteral(CALVORAN_VERSION));
  QGuiApplication::setDesktopFileName(QStringLiteral("calvoran"));
  applySkin(application);

  std::optional<QString> portText;
  if (options.port)
    portText = QString::fromStdString(*options.port);
  // Creating the main window starts the proxy; the About window comes after, hidden.
  TfMain fMain(std::make_unique<QtSettings>(), portText, options);
  TfAbout fAbout(fMain);
  fMain.SetAboutWindow(&fAbout);
  const InstanceBell bell([&fMain] { fMain.OpenClick(); });
  // --minimized: only the tray's icon, or the window minimized where there is no tray.
  if (!options.minimized)
    fMain.show();
  else if (!fMain.trayIcon())
    fMain.showMinimized();
  return QApplication::exec();
}
