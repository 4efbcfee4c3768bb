#include "app/Program.h"

#include "app/Desktop.h"
#include "app/Headless.h"
#include "app/Options.h"
#include "app/Platform.h"
#include "app/Settings.h"
#include "app/Window.h"

#include <cstdio>
#include <string>

int calvoranMain(int argc, char **argv) {
  tuneProcess();
  const Options options = parseOptions(argc, argv);
  if (!options.error.empty())
    return usageError(options.error);
  if (options.help) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::fputs(versionText().c_str(), stdout);
    return 0;
  }
  // What a run that was ended without putting the system proxy back left behind (killed, or
  // the machine lost power) goes back first, unless another instance has its setting in place.
  restoreLeftSystemProxy();
  if (options.autostart || options.systemProxy) {
    const std::unique_ptr<Settings> settings = openUserSettings();
    std::string error;
    const bool done = applyDesktopOptions(options, *settings, error);
    settings->sync();
    if (!done) {
      std::fprintf(stderr, "calvoran: %s\n", error.c_str());
      return 1;
    }
  }
  const std::optional<std::string> noWindow =
      options.headless ? std::nullopt : whyNoWindow(options);
  if (options.headless || noWindow) {
    if (!options.rest.empty())
      return usageError(std::string("unrecognized option '") + options.rest.front() + "'");
    if (noWindow)
      std::fprintf(stderr, "calvoran: %s; running headless\n", noWindow->c_str());
    const std::unique_ptr<Settings> settings = openUserSettings();
    return runHeadless(*settings, options.port, options);
  }
  return runWindow(argv[0], options);
}
