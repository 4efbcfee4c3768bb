// The window-independent parts of living on the desktop: the status line's figures and text,
// the listening line, the options that set autostart, the system proxy and a start in the tray,
// the XDG autostart entry, and the single-instance lock.
#include "Suites.h"

#include "app/Desktop.h"
#include "app/Options.h"
#include "app/ProxyControl.h"
#include "app/ProxyStats.h"
#include "app/qt/QtSettings.h"
#include "proxy/IdHTTPProxyServer.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The separator that statusText and trayTipText put between their parts; the expected strings
// below are assembled from it, so each comparison checks the joins as well as the parts.
const char *const kDot = " \xC2\xB7 ";

// Builds an argv with "calvoran" as its first entry and parses it, so {"--autostart", "on"}
// reaches parseOptions as argc 3.
Options parsed(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "calvoran");
  // The strings and the pointer array are static so they stay alive after this function returns;
  // anything parseOptions keeps pointing into argv then still points at live text, until the next
  // call overwrites both.
  static std::vector<std::string> kept;
  kept = arguments;
  static std::vector<char *> pointers;
  // The pointers are rebuilt after each assignment to kept, because the old ones point into the
  // previous call's strings.
  pointers.clear();
  for (std::string &argument : kept)
    pointers.push_back(argument.data());
  return parseOptions(static_cast<int>(pointers.size()), pointers.data());
}

// Sets an environment variable for one test, and puts it back.
class ScopedEnv {
public:
  // A variable that is set but empty still gives a non-null getenv, so old_ then holds an empty
  // string and the destructor restores it as empty rather than unsetting it.
  ScopedEnv(const char *name, const QString &value) : name_(name) {
    if (const char *old = std::getenv(name))
      old_ = old;
    ::setenv(name, value.toLocal8Bit().constData(), 1);
  }
  // Puts back the earlier value, or removes the variable when there was none before the test.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

private:
  // Only the pointer is kept, so the name must outlive this object; every use here passes a string
  // literal.
  const char *name_;
  std::optional<std::string> old_;
};

} // namespace

class DesktopTest : public QObject {
  Q_OBJECT

private slots:
  // IPv6 addresses are bracketed before the port, and the last two entries are joined by "and"
  // while earlier ones are joined by commas.
  void listeningLineNamesEveryAddress() {
    const struct {
      const char *name;
      std::vector<TIdBinding> bindings;
      const char *line;
    } cases[] = {
        {"both families",
         {{"0.0.0.0", 8080}, {"::", 8080}},
         "Listening on 0.0.0.0:8080 and [::]:8080"},
        {"one address", {{"127.0.0.1", 3128}}, "Listening on 127.0.0.1:3128"},
        {"three",
         {{"127.0.0.1", 1}, {"::1", 1}, {"192.0.2.7", 1}},
         "Listening on 127.0.0.1:1, [::1]:1 and 192.0.2.7:1"},
    };
    for (const auto &c : cases) {
      QCOMPARE(QString::fromStdString(listeningLine(c.bindings)), QString::fromLatin1(c.line));
    }
  }

  // Figures from the events as a window hangs them on the proxy, from any thread.
  void statusCountsClientsRequestsAndBytes() {
    // Three connects and one disconnect leave clientsNow at 2; each requestDone counts one
    // request, so the tunnel counts as well, for 3.
    ProxyStats stats;
    stats.clientConnected();
    stats.clientConnected();
    stats.clientConnected();
    stats.clientDisconnected();
    // bytesIn takes BodyBytes plus Traffic.fromOrigin and bytesOut takes BytesSent plus
    // Traffic.fromClient, so 48200 + 12500000 in and 1000 + 100000 out.
    TIdRequestDone get;
    get.BodyBytes = 48200;
    stats.requestDone(get);
    TIdRequestDone put;
    put.BodyBytes = 0;
    put.BytesSent = 1000;
    stats.requestDone(put);
    TIdRequestDone tunnel;
    tunnel.Tunnelled = true;
    tunnel.BodyBytes = 0;
    tunnel.Traffic.fromOrigin = 12500000;
    tunnel.Traffic.fromClient = 100000;
    stats.requestDone(tunnel);
    const ProxyStats::Figures figures = stats.figures();
    QCOMPARE(figures.clientsNow, 2);
    QCOMPARE(figures.requests, 3);
    QCOMPARE(figures.bytesIn, 48200 + 12500000);
    QCOMPARE(figures.bytesOut, 1000 + 100000);

    const std::vector<TIdBinding> bindings{{"0.0.0.0", 8080}, {"::", 8080}};
    // Byte counts scale by 1000 with one decimal place: 12548200 shows as "12.5 MB" and 101000 as
    // "101.0 KB".
    QCOMPARE(statusText(true, bindings, figures),
             std::string("Listening on 0.0.0.0:8080 and [::]:8080") + kDot + "2 clients now" +
                 kDot + "3 requests" + kDot + "12.5 MB in, 101.0 KB out");
    // The aggregate fields run in the order clientsNow, requests, bytesIn, bytesOut; counts of 1
    // take the singular, and 999 stays in bytes.
    QCOMPARE(statusText(false, bindings, ProxyStats::Figures{1, 1, 0, 999}),
             std::string("Not listening") + kDot + "1 client now" + kDot + "1 request" + kDot +
                 "0 B in, 999 B out");
    QCOMPARE(trayTipText(true, 8080, 1),
             std::string("Calvoran") + kDot + "port 8080" + kDot + "1 client now");
    // The stopped tip leaves out both the port and the client count.
    QCOMPARE(trayTipText(false, 8080, 0), std::string("Calvoran") + kDot + "stopped");
  }

  void desktopOptionsAreRead() {
    // Both the "--option value" and the "--option=value" forms are read, and rest stays empty once
    // every argument has been consumed.
    Options options = parsed({"--autostart", "on", "--system-proxy=off", "--minimized"});
    QCOMPARE(options.error, std::string());
    QCOMPARE(options.autostart, std::optional<bool>(true));
    QCOMPARE(options.systemProxy, std::optional<bool>(false));
    QVERIFY(options.minimized);
    QVERIFY(options.rest.empty());
    options = parsed({"--autostart=off"});
    QCOMPARE(options.autostart, std::optional<bool>(false));
    // An option that is not given stays nullopt, which keeps "not given" apart from "off".
    QCOMPARE(options.systemProxy, std::optional<bool>());
    QVERIFY(!options.minimized);
    QCOMPARE(parsed({"--system-proxy", "yes"}).error,
             std::string("option '--system-proxy' takes \"on\" or \"off\", not \"yes\""));
    QCOMPARE(parsed({"--autostart"}).error,
             std::string("option '--autostart' requires an argument"));
  }

  // The entry starts this program minimized; off removes it, and removing twice is no error.
  void autostartEntryIsWrittenAndRemoved() {
    // The config home points at a temporary directory so the entry is written under it; env is
    // destroyed before config, so the variable is restored before the directory goes.
    QTemporaryDir config;
    const ScopedEnv env("XDG_CONFIG_HOME", config.path());
    std::string error;
    QVERIFY(!autostartEnabled());
    QVERIFY2(setAutostart(true, error), error.c_str());
    QVERIFY(autostartEnabled());
    QFile entry(config.filePath(QStringLiteral("autostart/calvoran.desktop")));
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    QVERIFY2(text.startsWith(QStringLiteral("[Desktop Entry]\nType=Application\n")),
             qPrintable(text));
    // The Exec line quotes the program path and adds --minimized.
    QVERIFY2(text.contains(QStringLiteral("\nExec=\"") + QCoreApplication::applicationFilePath() +
                           QStringLiteral("\" --minimized\n")),
             qPrintable(text));
    QVERIFY2(setAutostart(false, error), error.c_str());
    QVERIFY(!autostartEnabled());
    // Turning it off a second time, with no entry left to remove, still succeeds.
    QVERIFY2(setAutostart(false, error), error.c_str());
  }

  // There is no system proxy to set here: "on" is refused with the reason and nothing is
  // stored; "off" is stored.
  void systemProxyOptionWithoutASystemProxy() {
    QTemporaryDir dir;
    // The settings live in a temporary directory, so nothing outside the test is touched.
    QtSettings settings(dir.path());
    std::string error;
    QVERIFY(!applyDesktopOptions(parsed({"--system-proxy", "on"}), settings, error));
    QVERIFY2(error.starts_with("--system-proxy on: Linux desktops have no system proxy"),
             error.c_str());
    // The refused "on" leaves the key unwritten, so reading it gives an empty text.
    QCOMPARE(settings.readText("system-proxy"), std::string());
    // Cleared so that leftover text from the refusal plays no part in the second call.
    error.clear();
    QVERIFY(applyDesktopOptions(parsed({"--system-proxy", "off"}), settings, error));
    QCOMPARE(settings.readText("system-proxy"), std::string("off"));
    QVERIFY(!systemProxyChosen(settings));
  }

  void secondInstanceIsNotFirst() {
    QTemporaryDir runtime;
    // The runtime directory points at a temporary one, so the lock is taken there and not in the
    // user's own.
    const ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
    {
      // Both holders are alive at once inside this scope; the second finds the lock already taken.
      const SingleInstance first;
      QVERIFY(first.first());
      const SingleInstance second;
      QVERIFY(!second.first());
    }
    // The lock goes with its holder.
    const SingleInstance again;
    // Once both holders are destroyed, a new instance is first again.
    QVERIFY(again.first());
  }
};

// Registration happens during static initialisation, before any suite runs.
static const bool registered = registerSuite<DesktopTest>("DesktopTest");

#include "DesktopTest.moc"
